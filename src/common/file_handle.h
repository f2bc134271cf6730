// The one owner of an open C stream: closed when the handle goes. Writers that
// must know whether the last bytes reached the file release the handle and
// close it themselves.
#pragma once

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "common/fatal_error.h"

namespace kavel {

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// Opens a file in the given fopen mode; empty when it cannot be opened. An
// open that fails for want of memory ends the job ("malloc failed\n").
inline file_handle open_file(const std::string& file_name, const char* mode)
{
    std::FILE* file = std::fopen(file_name.c_str(), mode);
    if (!file && errno == ENOMEM) out_of_memory();
    return file_handle(file);
}

}  // namespace kavel
