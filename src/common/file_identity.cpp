// Device and inode of a file name or an open file.
#include "common/file_identity.h"

#include <sys/stat.h>

namespace kavel {

namespace {

file_identity identity_of(const struct stat& info)
{
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<file_identity> identify_file(const std::string& file_name)
{
    struct stat info {};
    if (stat(file_name.c_str(), &info) != 0) return std::nullopt;
    return identity_of(info);
}

std::optional<file_identity> identify_file(std::FILE* file)
{
    struct stat info {};
    if (!file || fstat(fileno(file), &info) != 0) return std::nullopt;
    return identity_of(info);
}

}  // namespace kavel
