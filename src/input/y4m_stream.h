// y4m (YUV4MPEG2) input: one stream of frames in Y, Cb, Cr planes, from a file
// or standard input. 4:2:0 of every chroma siting is coded as it is, 4:4:4
// takes the 2x2 chrominance averaging of the RGB path, mono gets chrominance
// 128. Frames are read strictly in stream order; the frames that a forward
// read passes over (the B frames before their reference) wait in memory.
// The library's pictures come the same way, from a function instead of a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "input/file_reading.h"

namespace kavel::input {

// rgb: rows of R, G, B bytes, converted as the RGB frame files are (memory pictures only)
enum class y4m_chroma { c420, c444, mono, rgb };

struct y4m_stream {
    // where the frames come from: an owned file, or standard input (not owned)
    file_handle owned_file;
    std::FILE* file = nullptr;
    bool is_pipe = false;
    // or pictures from memory: fills the buffer with the next frame's data (the
    // layout below) and returns true, or returns false after the last one
    std::function<bool(std::vector<uint8_t>&)> next_picture;
    std::vector<uint8_t> given;  // what next_picture gave for frame frames_read

    // the stream header
    int width = 0;
    int height = 0;
    y4m_chroma chroma = y4m_chroma::c420;
    std::string rate_field;  // the F field's text after the letter; empty when absent
    int rate_numerator = 0;  // the F field when it reads as a fraction, else 0
    int rate_denominator = 0;
    int aspect_numerator = 0;  // the A field, the pels' own aspect; 0 when absent or unknown
    int aspect_denominator = 0;
    std::string colour_space;  // the C field, "420jpeg" when absent

    // layout of one frame's data: Y, then Cb and Cr of chroma_width x chroma_height
    // (rgb: width x height pels of three bytes)
    int chroma_width = 0;
    int chroma_height = 0;
    size_t frame_bytes = 0;

    // frames read so far, and whether the header of frame frames_read has been
    // read (true) or the stream has ended before it (false); checked lazily
    int32_t frame_count = -1;  // -1 for standard input, where it is not known in advance
    int32_t frames_read = 0;
    int next_header = -1;  // -1 not looked for yet, 0 none, 1 read

    // Where the stream stopped being y4m before its end: the number of the
    // frame whose header is damaged, and why (null while none is found).
    // Frames from there on are not read.
    const char* damage = nullptr;
    int32_t damaged_frame = -1;

    // frames read but not yet coded, by frame number, and spare buffers. In a
    // file whose frames are counted, a frame a forward read passes over is not
    // read: where its data starts is kept, and it is read when it is opened or
    // peeked at (a look ahead would otherwise fault in every frame between).
    struct held_frame {
        int32_t number;
        std::vector<uint8_t> data;
        bool cut_short;      // the stream ended inside the frame's data
        off_t offset = -1;   // where its data starts in the file, while it is not read
    };
    std::vector<held_frame> held;
    std::vector<std::vector<uint8_t>> spare;
    // in such a file, the luminance of the frame last peeked at, read on its
    // own: a look ahead at every frame then holds none of them
    std::vector<uint8_t> peeked;
    int32_t peeked_number = -1;
    int32_t current = -1;  // the open frame, one of held
};

// True when the first bytes are a y4m stream's signature "YUV4MPEG2 ".
bool is_y4m_signature(const uint8_t* bytes, size_t count);

// Reads the rest of the stream header; the file stands just after the
// signature. Fails with a message for a header that cannot be used.
void read_y4m_header(y4m_stream& stream);

// The MPEG-1 picture_rate code (1..8) whose rate is nearest the F field and
// within a thousandth of it, or 0.
int y4m_picture_rate_code(const y4m_stream& stream);

inline constexpr const char* damage_header_cut = "the stream ends inside its frame header";
inline constexpr const char* damage_header = "its frame header is damaged";

// Frames of a y4m file, counted by walking its frame headers up to the end of
// the file or the first damaged header (see damage); the file is then back at
// its first frame. Not for standard input.
int32_t count_y4m_frames(y4m_stream& stream);

// Whether frame number exists: for standard input this may read ahead to the
// frame's header, keeping the frames it passes in memory.
bool y4m_frame_exists(y4m_stream& stream, int32_t number);

// Makes frame number the open frame, reading forward to it if needed
// ("Couldn't open input file" when the stream has ended before it).
void open_y4m_frame(y4m_stream& stream, int32_t number);

// The luminance of frame number (its data's first width x height bytes)
// without opening it, reading forward to it if needed (the frames passed are
// kept until they are opened; in a counted file one passed over is read again,
// its luminance alone); null when the stream ends before it or the frame has
// been taken.
const uint8_t* peek_y4m_luminance(y4m_stream& stream, int32_t number);

// The open frame's data; bytes the stream did not give read as 255.
const uint8_t* y4m_frame_data(const y4m_stream& stream);

// Whether the stream ended inside the open frame's data.
bool y4m_frame_cut_short(const y4m_stream& stream);

// Drops the open frame.
void close_y4m_frame(y4m_stream& stream);

// Hands the open frame's data to the caller (bytes the stream did not give are
// 255); the stream keeps no open frame.
std::vector<uint8_t> take_y4m_frame(y4m_stream& stream);

// Takes back the data of a frame taken, for a later frame to be read into:
// frames held for a look ahead are then not allocated (and faulted in) afresh.
void give_back_y4m_frame(y4m_stream& stream, std::vector<uint8_t> data);

}  // namespace kavel::input
