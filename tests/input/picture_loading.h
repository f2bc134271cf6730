// Helpers of the input tests: random pictures, and a whole picture loaded
// through the public calls as the coder does, strip after strip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/job_record.h"
#include "input/image_formats.h"

namespace kavel::input {

std::vector<uint8_t> random_picture(int width, int height, unsigned seed);

// All strips of a picture one after another: per strip 16 luminance lines of
// padded_width, then the Cb and the Cr lines (8 of padded_width / 2 each).
struct loaded_picture {
    image_format format;
    int width = 0;
    int height = 0;
    int padded_width = 0;
    std::vector<uint8_t> luminance, cb, cr;
    int y(int x, int line) const { return luminance[static_cast<size_t>(line) * padded_width + x]; }
    int u(int x, int line) const { return cb[static_cast<size_t>(line) * padded_width / 2 + x]; }
    int v(int x, int line) const { return cr[static_cast<size_t>(line) * padded_width / 2 + x]; }
};

// Probes the file, then opens it as frame 0 of a one-name frame list and loads every strip.
loaded_picture load_picture(const std::string& image_path, bool quarter_resolution = false);

}  // namespace kavel::input
