// Writes the bundled sample sequence: PPM frames of a slow pan with an object
// moving across it, named frame000.ppm, frame001.ppm, ... in the given folder.
#include <cstdio>
#include <filesystem>
#include <string>

#include "scene.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample_frames FOLDER\n");
        return 1;
    }
    constexpr int width = 352, height = 288, frames = 30;
    const kavel::sample::scene_motion motion{24, 8, -40, 12, 40};
    std::filesystem::create_directories(argv[1]);
    for (int frame = 0; frame < frames; ++frame) {
        const auto rgb = kavel::sample::render_frame(width, height, frame, motion);
        char name[32];
        std::snprintf(name, sizeof name, "frame%03d.ppm", frame);
        const std::string path = (std::filesystem::path(argv[1]) / name).string();
        if (!kavel::sample::write_ppm_file(path, width, height, rgb)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
