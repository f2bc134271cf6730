// Reading and checking a quantizer matrix file, with its -v2 listing.
#include "control/matrix_file.h"

#include <cstdio>

#include "common/fatal_error.h"
#include "common/text_file.h"

namespace kavel::control {

// Scans the text for 64 numbers one after another, checking and storing each at once; text after
// the 64th is not looked at, and a failure part way leaves the earlier values already written.
void read_matrix_file(const std::string& file_name, matrix_file_values& values, int verbosity)
{
    const auto text = read_text_file(file_name);
    if (!text) fatal_error(format_message("Couldn't open %s\n", file_name.c_str()));

    size_t position = 0;
    for (int i = 0; i < 64; ++i) {
        const number_scan scan = scan_number(*text, position);
        if (!scan.found) {
            fatal_error(format_message("%s holds fewer than 64 numbers (or something that is not a number)\n",
                                       file_name.c_str()));
        }
        position = scan.end;
        // Checked before narrowing to 8 bits, where 256 would become 0.
        if (scan.value < 1 || scan.value > 255) fatal_error("quantization coefficient out of range\n");
        // Index 7, 15 and so on end a line, giving eight rows of eight.
        if (verbosity >= 2) std::printf("%3d%c", static_cast<int>(scan.value), i % 8 == 7 ? '\n' : ' ');
        values[static_cast<size_t>(i)] = static_cast<uint8_t>(scan.value);
    }
}

}  // namespace kavel::control
