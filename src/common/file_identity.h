// Which file a name or an open file is, by device and inode, so that links and
// other spellings of one path compare equal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kavel {

struct file_identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const file_identity&) const = default;
};

// The file a name leads to (links followed); nothing when there is none.
std::optional<file_identity> identify_file(const std::string& file_name);
std::optional<file_identity> identify_file(std::FILE* file);

}  // namespace kavel
