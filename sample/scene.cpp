// The synthetic scenes: value-noise textures from integer hashes, the
// background panned and the object moved in sixteenths of a pel per frame.
#include "scene.h"

#include <algorithm>
#include <cstdio>

namespace kavel::sample {

namespace {

uint32_t lattice_hash(int32_t x, int32_t y, uint32_t seed)
{
    uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h & 255;
}

// Value noise at a point given in sixteenths of a pel, lattice spacing 2^shift pels;
// bilinear between lattice values, result 0..255.
int value_noise(int64_t x16, int64_t y16, int shift, uint32_t seed)
{
    const int cell_bits = shift + 4;
    const int64_t cell = int64_t{1} << cell_bits;
    const int64_t bias = int64_t{1} << 40;  // keeps the floor division on non-negative numbers
    const int64_t bx = x16 + bias, by = y16 + bias;
    const int32_t ix = static_cast<int32_t>(bx >> cell_bits), iy = static_cast<int32_t>(by >> cell_bits);
    const int64_t fx = bx & (cell - 1), fy = by & (cell - 1);
    const int64_t a = lattice_hash(ix, iy, seed), b = lattice_hash(ix + 1, iy, seed);
    const int64_t c = lattice_hash(ix, iy + 1, seed), d = lattice_hash(ix + 1, iy + 1, seed);
    const int64_t top = a * (cell - fx) + b * fx;
    const int64_t bottom = c * (cell - fx) + d * fx;
    return static_cast<int>((top * (cell - fy) + bottom * fy) >> (2 * cell_bits));
}

// A few octaves of noise: broad shapes with some fine texture, like a natural scene.
int texture(int64_t x16, int64_t y16, uint32_t seed)
{
    const int broad = value_noise(x16, y16, 6, seed);
    const int middle = value_noise(x16, y16, 4, seed + 1);
    const int fine = value_noise(x16, y16, 2, seed + 2);
    return (broad * 9 + middle * 5 + fine * 2) / 16;
}

uint8_t to_byte(int value)
{
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

std::vector<uint8_t> render_frame(int width, int height, int frame, const scene_motion& motion)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    const int64_t pan_x = int64_t{motion.pan_x16} * frame, pan_y = int64_t{motion.pan_y16} * frame;
    const int64_t object_x = int64_t{width} * 16 / 3 + int64_t{motion.object_x16} * frame;
    const int64_t object_y = int64_t{height} * 16 / 2 + int64_t{motion.object_y16} * frame;
    const int64_t radius16 = int64_t{motion.object_radius} * 16;
    size_t at = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Content that moves right appears at smaller source coordinates.
            int64_t sx = int64_t{x} * 16 - pan_x, sy = int64_t{y} * 16 - pan_y;
            uint32_t seed = 1;
            int tint = 0;
            const int64_t dx = int64_t{x} * 16 - object_x, dy = int64_t{y} * 16 - object_y;
            if (radius16 > 0 && dx * dx + dy * dy < radius16 * radius16) {
                sx = dx;
                sy = dy;
                seed = 7;
                tint = 40;
            }
            const int luma = texture(sx, sy, seed);
            const int warm = value_noise(sx, sy, 7, seed + 5) - 128;
            rgb[at++] = to_byte(luma + warm / 3 + tint);
            rgb[at++] = to_byte(luma - warm / 6);
            rgb[at++] = to_byte(luma - warm / 3 - tint);
        }
    }
    return rgb;
}

bool write_ppm_file(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fprintf(file, "P6\n%d %d\n255\n", width, height) > 0 &&
                         std::fwrite(rgb.data(), 1, rgb.size(), file) == rgb.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace kavel::sample
