// What the fuzz targets share: a scratch folder on a memory file system for the
// files that the readers open by name, and the way a target reports a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::fuzz {

// This process's folder (under /dev/shm when there is one), made on first use
// and removed at exit. Each process has its own, so -jobs and -fork runs do not
// share files.
const std::string& scratch_folder();

// An empty folder under scratch_folder() for one run: whatever the last run
// left there is gone.
std::string fresh_run_folder();

void write_file(const std::string& path, const uint8_t* data, size_t size);
void write_file(const std::string& path, std::string_view text);

// The file's bytes; empty when it does not exist.
std::vector<uint8_t> read_file(const std::string& path);

// A broken invariant: says which on standard error and aborts, so libFuzzer
// keeps the input as a crash.
[[noreturn]] void finding(const char* what);

inline void require(bool condition, const char* what)
{
    if (!condition) finding(what);
}

// Sends standard output to /dev/null: the readers print their values at high
// verbosity, and a target runs millions of times.
void quiet_standard_output();

}  // namespace kavel::fuzz
