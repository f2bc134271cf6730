// Helpers shared by the test programs: scratch folders, files and running the
// kavel program as a user would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kavel::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::filesystem::path& path() const { return root; }
    std::string file(const std::string& name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};

void write_file(const std::string& path, const std::string& contents);
void write_file(const std::string& path, const std::vector<uint8_t>& contents);
std::vector<uint8_t> read_file(const std::string& path);
std::string read_text(const std::string& path);

struct run_result {
    int exit_status = -1;  // exit code, or -1 when the program did not exit normally
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs the program with these arguments (without argv[0]) in the given folder,
// with standard input read from input_file.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& working_dir = ".", const std::string& input_file = "/dev/null");

// The same for the kavel binary of this build.
run_result run_kavel(const std::vector<std::string>& args, const std::string& working_dir = ".",
                     const std::string& input_file = "/dev/null");

// A check run_kavel makes after every run, with the run's arguments, folder and
// result: the end-to-end tests check there the buffer of every constant-rate
// stream a job writes.
using kavel_run_check = void (*)(const std::vector<std::string>& args, const std::string& working_dir,
                                 const run_result& result);
void set_kavel_run_check(kavel_run_check check);

}  // namespace kavel::testing
