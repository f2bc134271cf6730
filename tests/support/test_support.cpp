// Scratch folders, whole-file reads and writes, and running a program with
// its output captured.
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace kavel::testing {

namespace {
// Atomic, so that folders made at once by several threads of one process still get different
// names.
std::atomic<int> scratch_counter{0};
}

scratch_dir::scratch_dir()
{
    std::random_device seed;
    // The process id keeps test programs running side by side apart, and the counter the folders
    // of one process; the random part helps against a folder left by an earlier process with the
    // same id.
    const auto name = "kavel-test-" + std::to_string(::getpid()) + "-" +
                      std::to_string(scratch_counter++) + "-" + std::to_string(seed() % 100000);
    root = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(root);
}

scratch_dir::~scratch_dir()
{
    // With an error code remove_all reports a file system error instead of throwing, which in a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void write_file(const std::string& path, const std::string& contents)
{
    std::ofstream file(path, std::ios::binary);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // A failed open is caught here too: it sets the stream's fail state, and the write then does
    // nothing.
    if (!file) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::vector<uint8_t>& contents)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    // Stream buffer iterators take the bytes as they are; formatted input would skip white space.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path)
{
    const auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& working_dir, const std::string& input_file)
{
    scratch_dir capture;
    const auto out_path = capture.file("stdout");
    const auto err_path = capture.file("stderr");

    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // The files are opened before chdir, so a relative input_file is looked up from the
        // caller's folder, but a relative program path from working_dir.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open(input_file.c_str(), O_RDONLY);
        // _exit skips the exit handlers and stdio buffers copied from the parent. A caller sees
        // 127 both for a failed setup and for a failed execv.
        if (out < 0 || err < 0 || in < 0 || ::chdir(working_dir.c_str()) != 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child's status is in.
    while (::waitpid(child, &status, 0) < 0) {
    }
    run_result result;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Both files must be read before returning, as capture's destructor removes them.
    result.out = read_text(out_path);
    result.err = read_text(err_path);
    return result;
}

namespace {
kavel_run_check run_check = nullptr;
}  // namespace

void set_kavel_run_check(kavel_run_check check)
{
    run_check = check;
}

run_result run_kavel(const std::vector<std::string>& args, const std::string& working_dir,
                     const std::string& input_file)
{
    // Made absolute here because execv runs after the child has changed folder.
    run_result result = run_program(std::filesystem::absolute(KAVEL_BINARY).string(), args, working_dir, input_file);
    if (run_check) run_check(args, working_dir, result);
    return result;
}

}  // namespace kavel::testing
