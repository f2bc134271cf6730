// Reads every frame of a job through the input layer, as the encoder does
// (probe, every strip of every picture, colour conversion), and codes nothing:
// the reading half of a job, for side-by-side runs against other programs'
// decoding of the same files. Prints the frame count and a checksum.
// Usage: read_frames [-q] [-tN] infile   (infile: frame list, template or y4m, - for standard input)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fatal_error.h"
#include "input/frame_source.h"
#include "input/image_formats.h"
#include "input/strip_loader.h"

int main(int argc, char** argv)
{
    using namespace kavel;
    input_settings settings;
    int index = 1;
    for (; index < argc - 1; ++index) {
        if (std::strcmp(argv[index], "-q") == 0) {
            settings.quarter_resolution = true;
        } else if (std::strncmp(argv[index], "-t", 2) == 0) {
            settings.template_mode = true;
            settings.first_frame_number = std::atoi(argv[index] + 2);
        }
    }
    if (index != argc - 1) {
        std::fputs("Usage: read_frames [-q] [-tN] infile\n", stderr);
        return 1;
    }
    try {
        coding_params params;
        input::frame_source frames;
        const std::string first = input::first_frame_name(frames, argv[index], settings);
        const input::image_format format = frames.y4m_mode ? input::probe_y4m(frames, 0, params)
                                                           : input::probe_first_image(first, settings.quarter_resolution, 0, params);
        const int32_t count = input::count_frames(frames);
        input::rewind_frame_list(frames);
        input::set_picture_format(frames, format, params.horizontal_size, params.vertical_size);
        const int padded_width = (params.horizontal_size + 15) / 16 * 16;
        std::vector<uint8_t> luminance(16 * static_cast<size_t>(padded_width)), cb(4 * static_cast<size_t>(padded_width)),
            cr(4 * static_cast<size_t>(padded_width));
        uint64_t checksum = 0;
        int32_t frame = 0;
        for (; input::frame_exists(frames, count, frame); ++frame) {
            input::open_frame(frames, frame);
            for (int y = 0; y < params.vertical_size; y += 16) {
                input::load_strip(frames, y, std::min(16, params.vertical_size - y),
                                  {padded_width, luminance.data(), cb.data(), cr.data()});
                checksum = checksum * 31 + luminance[static_cast<size_t>(y % 16)] + cb[0] + cr[7];
            }
            input::close_frame(frames);
        }
        std::printf("%d frames, checksum %llu\n", static_cast<int>(frame), static_cast<unsigned long long>(checksum));
    } catch (const fatal_exit& failure) {
        std::fputs(failure.message.c_str(), stderr);
        return 1;
    }
    return 0;
}
