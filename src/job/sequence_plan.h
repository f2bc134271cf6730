// The coding order of the job, planned a little at a time: frames in display
// order become pictures in coding order, B frames waiting for the next I or P
// frame, and group-of-pictures headers start each cycle of the coding scheme.
// A y4m stream on standard input does not tell its length, so the plan looks
// only one frame ahead of what it has planned; the constant rate asks it to plan
// further ahead. With --scene-cuts a frame that does not predict from the one
// before becomes an I picture that starts a closed group: the B frames held back
// before it are coded against the frame before it, made a P picture of the group
// before.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "common/job_record.h"
#include "input/frame_source.h"
#include "job/coding_mode.h"
#include "rate_control/lookahead.h"
#include "rate_control/rate_control.h"

namespace kavel::coder {

// What the stream holds after the sequence header, in order: group-of-pictures
// headers and pictures.
struct sequence_event {
    bool gop_header = false;
    int32_t frame_number = 0;
    int closed_gop = 0;          // group-of-pictures headers
    int scheme_position = 0;     // pictures
    int temporal_reference = 0;  // pictures, as written
};

// One picture of the job, in coding order.
struct planned_picture {
    int32_t frame_number = 0;
    picture_params entry;
    int64_t intra_cost = 0;  // the lookahead's, 0 where the frame was not looked at
    picture_dependence dependence;  // under -b, a y4m input: its macroblocks against its references
};

struct sequence_plan {
    const coding_params* params = nullptr;
    input::frame_source* frames = nullptr;
    coding_mode mode;  // the job's (see coding_mode.h)

    // the walk through the frames in display order
    int32_t next_frame = 0;
    int deferred_b_count = 0;
    int temporal_reference = 0;
    int scheme_position = 0;
    bool complete = false;
    bool cut_pending = false;  // the next group header starts a scene: a closed group
    // the header of the group the held-back B frames open, written with its first
    // anchor; and the first frame of the group written last
    std::optional<sequence_event> pending_group;
    int32_t group_first_frame = 0;

    // a y4m input: with --scene-cuts the look at each frame against the one
    // before; the intra costs of the frames looked at (those, or under -b the I
    // pictures') and not yet planned as pictures
    lookahead cuts;
    std::map<int32_t, int64_t> intra_costs;
    // --scene-cuts: the frames looked at so far, and the cuts among them not yet planned
    int32_t looked_frames = 0;
    std::set<int32_t> cut_frames;

    // under -b, a y4m input: the last two anchors planned at half size, and
    // their coding-order indices (the later second)
    half_picture anchors[2];
    int64_t anchor_index[2] = {-1, -1};
    // and the later one's luminance at full size, for the noise of the P picture after it
    std::vector<uint8_t> anchor_luminance;

    std::deque<sequence_event> events;     // planned and not yet taken
    std::deque<planned_picture> pictures;  // the pictures planned, from coding-order index first_picture on
    int64_t first_picture = 0;
};

void start_plan(sequence_plan& plan, const coding_params& params, input::frame_source& frames);

// Plans the next frame of the display order; false when every frame is planned.
bool plan_next_frame(sequence_plan& plan);

// The next event, planning as needed; false at the end of the sequence.
bool take_event(sequence_plan& plan, sequence_event& event);

// The picture with this coding-order index (not below first_picture), planning
// as needed; null beyond the last picture.
const planned_picture* picture_at(sequence_plan& plan, int64_t index);

// The front picture is written: forget it.
void drop_front_picture(sequence_plan& plan);

// Under a constant rate: plans ahead as far as the rate control wants the coding
// order (wants_coding_order), listing the pictures in it, and ends the order when
// the plan ends.
void list_coding_order(sequence_plan& plan, rate_control& control);

}  // namespace kavel::coder
