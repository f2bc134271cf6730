// Turns a run of PPM frames into raw 4:2:0 Y, Cb, Cr exactly as kavel converts
// them, so that another encoder can be given the same pictures and both decoded
// streams can be measured against the same luminance.
// Usage: ppm_to_yuv TEMPLATE FIRST COUNT OUTPUT.yuv   (TEMPLATE like dir/f%03d.ppm)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernels/kernel_table.h"

namespace {

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// P6 with maximum value 255, no comments: what the test sequences hold.
std::vector<uint8_t> read_ppm(const std::string& name, int& width, int& height)
{
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (!file) fail("cannot open " + name);
    int maximum = 0;
    if (std::fscanf(file, "P6 %d %d %d", &width, &height, &maximum) != 3 || maximum != 255) fail("not P6: " + name);
    std::fgetc(file);
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    if (std::fread(rgb.data(), 1, rgb.size(), file) != rgb.size()) fail("short file " + name);
    std::fclose(file);
    return rgb;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) fail("usage: ppm_to_yuv TEMPLATE FIRST COUNT OUTPUT.yuv");
    const int first = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    std::FILE* out = std::fopen(argv[4], "wb");
    if (!out) fail(std::string("cannot create ") + argv[4]);
    for (int frame = first; frame < first + count; ++frame) {
        char name[4096];
        std::snprintf(name, sizeof name, argv[1], frame);
        int width = 0, height = 0;
        const std::vector<uint8_t> rgb = read_ppm(name, width, height);
        if (width % 2 || height % 2) fail("odd picture size");
        const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
        std::vector<uint8_t> y(w * h), cb(w * h / 4), cr(w * h / 4);
        for (size_t line = 0; line < h; ++line) {
            kavel::kernels::active().convert_line(rgb.data() + line * w * 3, width, line % 2 == 1, y.data() + line * w,
                                       cb.data() + line / 2 * (w / 2), cr.data() + line / 2 * (w / 2));
        }
        std::fwrite(y.data(), 1, y.size(), out);
        std::fwrite(cb.data(), 1, cb.size(), out);
        std::fwrite(cr.data(), 1, cr.size(), out);
    }
    std::fclose(out);
    return 0;
}
