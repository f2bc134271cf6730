// Random pictures, and pictures loaded strip after strip as the coder does.
#include "picture_loading.h"

#include <fstream>
#include <random>

#include "input/frame_source.h"
#include "input/strip_loader.h"

namespace kavel::input {

// Supplies test pictures in two ways: interleaved RGB bytes from a seeded generator, and an image
// file taken through the input calls into separate luminance and chrominance planes. The loading
// path writes a one-name list beside the image, probes the image for format and size, sets up the
// source with them, then appends one strip after another to the planes.
std::vector<uint8_t> random_picture(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (auto& value : rgb) value = static_cast<uint8_t>(random());
    return rgb;
}

loaded_picture load_picture(const std::string& image_path, bool quarter_resolution)
{
    const std::string list_path = image_path + ".list";
    // The temporary stream is destroyed at the end of this statement, so the list is flushed and
    // closed before it is read.
    std::ofstream(list_path) << image_path << "\n";

    input_settings settings;
    settings.quarter_resolution = quarter_resolution;
    coding_params params;
    frame_source source;
    const std::string first = first_frame_name(source, list_path, settings);
    loaded_picture picture;
    picture.format = probe_first_image(first, quarter_resolution, 0, params);
    count_frames(source);
    rewind_frame_list(source);
    picture.width = params.horizontal_size;
    picture.height = params.vertical_size;
    picture.padded_width = (picture.width + 15) & ~15;
    set_picture_format(source, picture.format, picture.width, picture.height);
    open_frame(source, 0);

    const size_t stride = static_cast<size_t>(picture.padded_width);
    for (int y0 = 0; y0 < picture.height; y0 += 16) {
        const size_t luma_at = picture.luminance.size();
        const size_t chroma_at = picture.cb.size();
        // Offsets, not pointers, are kept across the resizes, which may move the planes. A 20-line
        // picture loads 16 and then 4 lines, yet both strips get 16 lines of room.
        picture.luminance.resize(luma_at + 16 * stride);
        picture.cb.resize(chroma_at + 4 * stride);
        picture.cr.resize(chroma_at + 4 * stride);
        load_strip(source, y0, std::min(16, picture.height - y0),
                   {picture.padded_width, picture.luminance.data() + luma_at, picture.cb.data() + chroma_at,
                    picture.cr.data() + chroma_at});
    }
    close_frame(source);
    close_frame_list(source);
    return picture;
}

}  // namespace kavel::input
