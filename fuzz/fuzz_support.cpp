/*
 * Gives the fuzz targets a scratch folder of their own, whole-file reads and writes, and one way
 * to report a failure. The folder is made on the first call to scratch_folder and its path is kept
 * for the rest of the process; fresh_run_folder empties and remakes a subfolder of it. A normal
 * exit deletes the tree, but finding aborts, which skips exit handlers and leaves the files in
 * place.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavel::fuzz {

namespace {

std::string make_scratch_folder()
{
    std::string base = "/dev/shm";
    if (access(base.c_str(), W_OK) != 0) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/kavel-fuzz-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so pattern then holds the real folder
    // name.
    if (mkdtemp(pattern.data()) == nullptr) finding("cannot make a scratch folder");
    return pattern;
}

void remove_scratch_folder()
{
    std::error_code ignored;
    std::filesystem::remove_all(scratch_folder(), ignored);
}

}  // namespace

const std::string& scratch_folder()
{
    static const std::string folder = [] {
        std::string made = make_scratch_folder();
        return made;
    }();
    // Registered after folder is built: exit work runs in reverse order, so the handler can still
    // read the path before the string is destroyed.
    static const bool cleanup_registered = std::atexit(remove_scratch_folder) == 0;
    (void)cleanup_registered;
    return folder;
}

std::string fresh_run_folder()
{
    const std::string folder = scratch_folder() + "/run";
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    // Also catches a failed removal above, since mkdir refuses a folder that still exists.
    if (mkdir(folder.c_str(), 0700) != 0) finding("cannot make the run folder");
    return folder;
}

void write_file(const std::string& path, const uint8_t* data, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) finding("cannot create a scratch file");
    // write may accept fewer bytes than asked: if 4 of 10 are taken, the next pass sends the
    // remaining 6 from data + 4.
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0) finding("cannot write a scratch file");
        data += written;
        size -= static_cast<size_t>(written);
    }
    close(fd);
}

void write_file(const std::string& path, std::string_view text)
{
    write_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> bytes;
    const int fd = open(path.c_str(), O_RDONLY);
    // A file that cannot be opened gives the same empty result as an empty file.
    if (fd < 0) return bytes;
    uint8_t chunk[65536];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    close(fd);
    return bytes;
}

void finding(const char* what)
{
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::fflush(stderr);
    // Raises SIGABRT, which libFuzzer treats as a crash of the current input.
    std::abort();
}

void quiet_standard_output()
{
    std::fflush(stdout);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) finding("cannot send standard output to /dev/null");
}

}  // namespace kavel::fuzz
