// Frame sources: the name of each frame's image file, from a frame list file
// or a -t template, and the opening of that file at its first pixel. Frames are
// requested in coding order, so the B frames that a forward read passes over
// keep their names until they are coded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/job_record.h"
#include "input/file_reading.h"
#include "input/frame_template.h"
#include "input/image_formats.h"
#include "input/png_frames.h"
#include "input/y4m_stream.h"

namespace kavel::input {

// An image file opened at its first pixel. Its rows are read at offsets, so the
// strips of one picture can be read by several threads at once.
struct open_image {
    file_handle file;
    int64_t pixel_data_offset = 0;
    png_frame png;  // a PNG frame takes over file; its rows decode in order only
    std::vector<uint8_t> y4m_frame;  // a y4m frame's planes, taken from the stream
    // why the frame is damaged (see frame_damage.h), and its file's name; the
    // report waits for the frame's turn in coding order, or (decoding damage)
    // until the picture is coded
    const char* damage = nullptr;
    std::string name;
};

// What reading one strip needs besides the file: the file rows as read and one
// line as R, G, B. One per thread.
struct strip_reading {
    std::vector<uint8_t> row_bytes;
    std::vector<uint8_t> line_rgb;
};

struct frame_source {
    // where the names come from: the options, and the template or the open list file
    input_settings settings;
    frame_template name_template;
    file_handle frame_list;
    byte_reader list_reader;
    bool list_at_end = false;  // a Ctrl-Z byte ended the list
    std::string list_text;     // a frame list given on standard input, read whole

    // an infile that is a y4m stream instead of a frame list
    bool y4m_mode = false;
    y4m_stream y4m;
    bool stream_damage_reported = false;

    // names taken by open_frame (in list mode since the rewind), and the names of
    // the frames that the latest forward read passed over, in display order
    int32_t names_taken = 0;
    std::vector<std::string> name_cache;

    // what the first frame fixed for all frames
    image_format format;
    int horizontal_size = 0;
    int vertical_size = 0;
    int64_t file_row_bytes = 0;  // one row of the file, full size under quarter resolution
    int file_width = 0;          // pels of a file row, full size under quarter resolution
    int file_height = 0;         // rows of the file, full size under quarter resolution

    // frames opened so far that frame_damage found damaged
    int32_t damaged_frames = 0;

    // the frame opened by open_frame, and the buffers load_strip reads it with
    open_image image;
    strip_reading reading;
};

// Names frame 0. Template mode: checks the template (before any file is opened)
// and formats it with first_frame_number. List mode: opens the list file
// ("Couldn't open %s\n") and reads its first name ("error reading infile").
// An infile "-" is standard input. An infile that begins with the y4m
// signature is a y4m stream instead: y4m_mode is set and the name is empty.
// An infile that is not a regular file (a named pipe, /dev/stdin) is read
// once from its start, as standard input is.
std::string first_frame_name(frame_source& source, const std::string& infile, const input_settings& settings);

// The probe of a y4m stream: its header, the type and size lines and checks
// of probe_first_image, and the picture rate of its F field unless -f was
// given: one of the eight MPEG-1 rates within a thousandth, or the job ends
// ("y4m picture rate %s is not an MPEG-1 picture rate; choose one with -fN\n").
image_format probe_y4m(frame_source& source, int verbosity, coding_params& params);

// Frames of the job: in template mode frame 0 and the unbroken run of numbers
// after it whose files open; in list mode the names in the list; for a y4m
// file its frames up to the end or to damage (reported as a damaged frame, or
// fatal at frame 0), and -1 (not known) for a y4m stream read once (standard
// input, a named pipe).
// Each frame file's name after frame 0's is handed to each_name, when given.
int32_t count_frames(frame_source& source, const std::function<void(const std::string&)>& each_name = {});

// Template mode: the name of the file whose absence ended the count of
// frame_count frames, when a file of a later number exists; else empty.
std::string missing_frame_before_later_ones(const frame_source& source, int32_t frame_count);

// List mode: back to the first name, with nothing taken yet. No-op for templates.
void rewind_frame_list(frame_source& source);

void close_frame_list(frame_source& source);

// Fixes the kind, row order and (coded) size of every frame; called after the
// probe of the first image and before the first open_frame.
void set_picture_format(frame_source& source, const image_format& format, int horizontal_size, int vertical_size);

// Opens frame frame_number's file at its first pixel ("Couldn't open input
// file"), and reports it when it is damaged (frame_damage.h); the frame opened
// before is closed, and its decoding damage reported. Each request is beyond every frame named so far, or one of the
// frames the latest forward read passed over.
void open_frame(frame_source& source, int32_t frame_number);

// The same, handing the opened file to the caller, who reports its damage
// (report_damaged_frame) when the frame is coded; source keeps only the names.
open_image open_frame_image(frame_source& source, int32_t frame_number);

// open_frame_image in two steps for files: the name, in coding order
// ("error reading infile\n", "frame %d requested out of coding order\n"); then
// the opening ("Couldn't open input file"), which only reads source and may
// wait (a named pipe), so another thread can do it.
// With out_of_descriptors given, a file that cannot be opened for want of a
// descriptor sets it and gives an empty image instead, to be opened again later.
std::string frame_file(frame_source& source, int32_t frame_number);
open_image open_frame_file(const frame_source& source, const std::string& name,
                           bool* out_of_descriptors = nullptr);

// The same for a y4m stream's frame, read from the stream in coding order.
open_image take_stream_frame(frame_source& source, int32_t frame_number);

// A taken y4m frame's image, its rows all loaded: its planes' memory goes back to the stream.
void give_back_stream_frame(frame_source& source, open_image& image);

// The luminance of a y4m stream's frame (source.y4m's width x height, lines of
// its width) before it is taken, for a look ahead; null when the input is not a
// y4m stream, or the stream holds no such frame any more.
const uint8_t* peek_stream_luminance(frame_source& source, int32_t frame_number);

void close_frame(frame_source& source);

// Whether the job has frame frame_number (frame_count is -1 when not known):
// a y4m stream on standard input is read ahead to the frame's header, and
// damage found on the way is reported as count_frames reports it.
bool frame_exists(frame_source& source, int32_t frame_count, int32_t frame_number);

}  // namespace kavel::input
