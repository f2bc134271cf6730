// Reading and checking the control file: one coding-scheme entry per line.
#include "control/control_file.h"

#include <cstdio>
#include <vector>

#include "common/fatal_error.h"
#include "common/text_file.h"

namespace kavel::control {

namespace {

// Lines are read through a buffer of 62 characters: at most 61 per read, up to
// and including a line end. A longer line is continued by the next read, and
// that rest counts as a line of its own.
constexpr size_t line_buffer_size = 62;

// Cuts text into pieces of at least one character, so empty text yields none. A line of 70
// characters plus its line end comes out as 61 characters and then 9 with the line end, and that
// second piece must pass as an entry itself. A blank line comes out as a lone line end, which
// parse_control_text refuses as an invalid type.
std::vector<std::string> split_reads(const std::string& text)
{
    std::vector<std::string> reads;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = position;
        while (end < text.size() && end - position < line_buffer_size - 1) {
            // The line end is taken in before the loop stops, so the next piece starts behind it.
            if (text[end++] == '\n') break;
        }
        reads.push_back(text.substr(position, end - position));
        position = end;
    }
    return reads;
}

// The numbers after the type letter, read one after another as a scanf of
// " %d %d %d %d %d" would: the first one that fails ends the conversion.
struct line_numbers {
    long long value[5] = {};
    // How many leading elements of value were read; the others keep 0 and must not be taken for
    // input.
    int converted = 0;
};

line_numbers convert_numbers(const std::string& line)
{
    line_numbers numbers;
    // Index 0 holds the type letter, so the scan starts behind it.
    size_t position = 1;
    while (numbers.converted < 5) {
        const number_scan scan = scan_number(line, position);
        if (!scan.found) break;
        numbers.value[numbers.converted++] = scan.value;
        position = scan.end;
    }
    return numbers;
}

// In the order of line_numbers::value, so one index picks both a number and its name.
const char* const field_names[5] = {"quant_scale", "forward_r_size", "full_pel_forward_vector",
                                    "backward_r_size", "full_pel_backward_vector"};

long long needed_number(const line_numbers& numbers, int index, int line_number)
{
    if (index >= numbers.converted) {
        fatal_error(format_message("line %d of ctlfile: %s is missing or not a number\n", line_number,
                                   field_names[index]));
    }
    return numbers.value[index];
}

// The range test runs on the wide value, before narrowing: 65537 would otherwise turn into 1 and
// pass as a quant_scale.
int16_t checked(long long value, long long low, long long high, const char* message)
{
    if (value < low || value > high) fatal_error(message);
    return static_cast<int16_t>(value);
}

// The picture type a line's first character names; Xing mode codes I pictures only.
int16_t picture_type_of(char type_char, bool xing_mode)
{
    switch (type_char) {
    case 'I': case 'i':
        return picture_type_i;
    case 'P': case 'p':
        if (xing_mode) fatal_error("no P frames allowed in Xing mode");
        return picture_type_p;
    case 'B': case 'b':
        if (xing_mode) fatal_error("no B frames allowed in Xing mode");
        return picture_type_b;
    default:
        fatal_error("invalid type\n");
    }
}

// The numbers the entry's picture type needs, each checked against its range.
void read_entry_numbers(picture_params& entry, const line_numbers& numbers, int line_number)
{
    entry.quant_scale = checked(needed_number(numbers, 0, line_number), 1, 31,
                                "invalid quant_scale, must be in range 1..31");
    if (entry.picture_type != picture_type_i) {
        entry.forward_r_size = checked(needed_number(numbers, 1, line_number), 0, 6,
                                       "invalid forward_r_size, must be in range 0..6");
        entry.full_pel_forward_vector = checked(needed_number(numbers, 2, line_number), 0, 1,
                                                "invalid full_pel_forward_vector, must be 0 or 1");
    }
    if (entry.picture_type == picture_type_b) {
        entry.backward_r_size = checked(needed_number(numbers, 3, line_number), 0, 6,
                                        "invalid backward_r_size, must be in range 0..6");
        entry.full_pel_backward_vector = checked(needed_number(numbers, 4, line_number), 0, 1,
                                                 "invalid full_pel_backward_vector, must be 0 or 1");
    }
}

void print_entry(const coding_params& params, char type_char, const picture_params& entry)
{
    std::fprintf(console_of(params), "type=%c, quant=%d", type_char, entry.quant_scale);
    if (entry.picture_type != picture_type_i) {
        std::fprintf(console_of(params), " forw_r_size=%d, full_pel_forw=%d", entry.forward_r_size,
                     entry.full_pel_forward_vector);
    }
    if (entry.picture_type == picture_type_b) {
        std::fprintf(console_of(params), " back_r_size=%d, full_pel_back=%d", entry.backward_r_size,
                     entry.full_pel_backward_vector);
    }
    std::fprintf(console_of(params), "\n");
}

// A scheme ends with an anchor, and its first anchor is an I picture.
void check_scheme_order(const coding_params& params)
{
    const int count = params.scheme_length;
    if (count == 0) fatal_error("no or invalid coding scheme specified");
    if (params.scheme[static_cast<size_t>(count - 1)].picture_type == picture_type_b) {
        fatal_error("coding scheme doesn't end with I or P");
    }
    for (int i = 0; i < count; ++i) {
        const int type = params.scheme[static_cast<size_t>(i)].picture_type;
        if (type == picture_type_b) continue;
        if (type == picture_type_p) fatal_error("coding scheme contains a P before the first I");
        break;
    }
}

}  // namespace

void parse_control_text(const std::string& text, coding_params& params)
{
    int count = 0;
    for (const std::string& line : split_reads(text)) {
        if (count == max_scheme_length) fatal_error("too many lines in ctlfile");
        const char type_char = line.empty() ? '\0' : line[0];
        const line_numbers numbers = convert_numbers(line);
        picture_params& entry = params.scheme[static_cast<size_t>(count)];
        entry.picture_type = picture_type_of(type_char, params.xing_mode);
        read_entry_numbers(entry, numbers, count + 1);
        if (params.verbosity >= 2) print_entry(params, type_char, entry);
        ++count;
    }
    params.scheme_length = static_cast<int16_t>(count);
    check_scheme_order(params);
}

void read_control_file(const std::string& file_name, coding_params& params)
{
    const auto text = read_text_file(file_name);
    if (!text) fatal_error("Couldn't open control file");
    parse_control_text(*text, params);
}

}  // namespace kavel::control
