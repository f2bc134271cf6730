// Damaged frames: image files that cannot give the picture the first frame's
// header promised. The job codes them as it reads them (bytes past the end of
// a file read as 255, and a file that is not a regular one is not read past
// its header), names each on standard error when it is opened (a PNG frame
// whose compressed data breaks off, once its picture is coded), and counts
// them; the program flow ends the job with status 1 once the stream is
// complete. Every image kind reports through here.
#pragma once

#include <cstdio>
#include <string>

#include "input/frame_source.h"

namespace kavel::input {

inline constexpr const char* damage_shorter = "shorter than the picture";
inline constexpr const char* damage_size = "not the size of the first frame";
inline constexpr const char* damage_kind = "not the image kind of the first frame";
inline constexpr const char* damage_not_regular = "not a regular file";
inline constexpr const char* damage_image_data = "its image data is damaged";

// Whether the open file of a frame can be read past its header: only a regular
// file can (a device or a pipe may never end, a folder has no bytes).
bool is_regular_file(std::FILE* file);

// Why the regular file of the frame being opened is damaged, or null when it
// is not: its header against the first frame's kind, row order and size, and
// its length against the pixels the picture needs from pixel_data_offset on.
// Leaves the file at an unknown position.
const char* frame_damage(const frame_source& source, int64_t pixel_data_offset, std::FILE* file);

// Writes "frame %s: %s\n" with the file name and the reason to standard error
// (after the console lines so far) and counts the frame.
void report_damaged_frame(frame_source& source, const std::string& file_name, const char* reason);

// Damage that shows only once the frame is read: a PNG frame whose compressed
// data stopped giving rows. Reports it when the frame was not reported when
// opened; called once the picture is coded from it.
void report_decoding_damage(frame_source& source, const open_image& image);

}  // namespace kavel::input
