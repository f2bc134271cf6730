// Synthetic test scenes: a textured background that pans, with a textured
// object moving against it. Integer arithmetic only, so every machine makes the
// same frames. Used for the bundled sample and by the end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavel::sample {

struct scene_motion {
    // movement per frame in sixteenths of a pel (positive: content moves right / down)
    int pan_x16 = 0;
    int pan_y16 = 0;
    int object_x16 = 0;
    int object_y16 = 0;
    int object_radius = 0;  // 0: no object
};

// One frame as R, G, B bytes, top line first.
std::vector<uint8_t> render_frame(int width, int height, int frame, const scene_motion& motion);

// Writes R, G, B bytes as a raw PPM (P6) file; false when the file cannot be written.
bool write_ppm_file(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

}  // namespace kavel::sample
