// The one owner of an open C stream: closed when the handle goes. Writers that
// must know whether the last bytes reached the file release the handle and
// close it themselves.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace kavel {

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// Opens a file in the given fopen mode; empty when it cannot be opened.
inline file_handle open_file(const std::string& file_name, const char* mode)
{
    return file_handle(std::fopen(file_name.c_str(), mode));
}

}  // namespace kavel
