// The frame list reader: the first name and the frame count, against the list
// split here the plain way (carriage returns and NUL bytes dropped, Ctrl-Z
// ends the list, names between white space). The input is the list file.
#include <cstdint>
#include <string>
#include <vector>

#include "common/fatal_error.h"
#include "common/job_record.h"
#include "input/frame_source.h"
#include "fuzz_support.h"

using namespace kavel;

namespace {

std::vector<std::string> expected_names(const uint8_t* data, size_t size)
{
    std::vector<std::string> names;
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\x1a') break;
        if (c == '\r' || c == '\0') continue;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f') {
            if (!word.empty()) names.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) names.push_back(word);
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A list that begins like a y4m stream is one (fuzz_image_y4m's part).
    if (input::is_y4m_signature(data, size)) return 0;
    const std::string list_name = fuzz::scratch_folder() + "/frames.lst";
    fuzz::write_file(list_name, data, size);
    const std::vector<std::string> names = expected_names(data, size);

    input::frame_source source;
    input_settings settings;
    std::string first;
    try {
        first = input::first_frame_name(source, list_name, settings);
    } catch (const fatal_exit& failure) {
        fuzz::require(names.empty(), "a list with names read as empty");
        fuzz::require(failure.message == "error reading infile", "unexpected message for an empty list");
        return 0;
    }
    fuzz::require(!names.empty(), "a name read from a list without one");
    fuzz::require(first == names[0], "first name differs");
    fuzz::require(input::count_frames(source) == static_cast<int32_t>(names.size()), "frame count differs");
    input::rewind_frame_list(source);
    input::close_frame_list(source);
    return 0;
}
