// End-to-end checking: frames written as image files, our streams decoded by
// independent decoders (ffmpeg, mpeg2dec), pictures compared by PSNR, and the
// headers of our own output read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coder/sequence_loop.h"
#include "scene.h"

namespace kavel::testing {

enum class image_kind { ppm, targa16, targa24_bottom_up, targa24_top_down, hsi };

// A luminance plane of width x height.
struct luma_picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pels;
};

// Writes frames 0..count-1 of the scene as image files plus a frame list
// "frames.txt" in dir; returns the luminance the encoder should see of each
// (halved when quarter is set, as the encoder reads it).
std::vector<luma_picture> write_scene(const std::string& dir, image_kind kind, int width, int height, int count,
                                      const sample::scene_motion& motion, bool quarter = false);

struct decoded_stream {
    bool ok = false;
    std::string errors;
    std::vector<luma_picture> pictures;  // display order
};

decoded_stream decode_with_ffmpeg(const std::string& stream);
decoded_stream decode_with_mpeg2dec(const std::string& stream);

double psnr(const luma_picture& a, const luma_picture& b);

// Luminance of a reconstruction, cropped to the picture size.
luma_picture luma_of(const coder::frame_store& store, int padded_width, int width, int height);

// Encodes in-process as the program would (frame list mode) and returns the
// encoder's reconstructions of its I and P pictures, and with b_pictures of its
// B pictures too, in coding order.
std::vector<coder::reconstructed_picture> encode_in_process(const std::string& dir, const std::string& control_text,
                                                            const std::string& output, bool quarter = false,
                                                            int block_match = 0, int error_criterion = 0,
                                                            bool b_pictures = false, int bit_rate_kbps = 0,
                                                            int picture_rate = 3,
                                                            first_pass_record* first_pass_recorded = nullptr);

// The headers of a stream, in stream order.
struct stream_header {
    char kind = 0;           // 'S' sequence, 'G' group of pictures, 'P' picture, 'E' sequence end
    size_t offset = 0;       // of its start code in the stream
    int width = 0, height = 0;
    int closed_gop = 0;
    int hours = 0, minutes = 0, seconds = 0, pictures = 0;
    int temporal_reference = 0;
    int picture_type = 0;
};
std::vector<stream_header> read_headers(const std::vector<uint8_t>& stream);

}  // namespace kavel::testing
