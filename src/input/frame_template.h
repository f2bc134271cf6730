// File-name templates of the -t option: a name with one integer conversion of
// the printf kind (%d, %03d, %5x, ...), formatted with each frame's number.
// The template comes from the command line, so it is checked and then
// formatted here by our own code, never handed to printf as a format.
#pragma once

#include <string>

namespace kavel::input {

// One d, i, u, o, x or X conversion with its flags, width and precision.
struct int_conversion {
    bool left_justify = false;  // -
    bool plus_sign = false;     // +
    bool space_sign = false;    // ' '
    bool alternate = false;     // #
    bool zero_pad = false;      // 0
    int width = 0;
    int precision = -1;  // -1: none given
    char conversion = 'd';
};

struct frame_template {
    std::string prefix;  // literal text before the conversion, %% already folded to %
    int_conversion number;
    std::string suffix;  // literal text after it
};

// Widths and precisions above this cannot name a file (a name component has at most 255 bytes).
inline constexpr int max_template_field = 255;

// Checks the template and splits it, or ends the job with a message naming it.
frame_template parse_frame_template(const std::string& text);

// The conversion applied to value as printf would: d and i signed, u, o, x, X
// of the value taken as unsigned int.
std::string format_conversion(const int_conversion& conversion, int value);

std::string frame_file_name(const frame_template& name_template, int number);

// Whether a file exists whose name is the template formatted with a number
// beyond `number` (as the conversion orders them: signed for d and i): the
// folder of the names is listed, or, when the conversion lies in a folder's
// name, the next 100 numbers are tried.
bool later_number_exists(const frame_template& name_template, int number);

}  // namespace kavel::input
