#include "job/sequence_plan.h"

namespace kavel::coder {

namespace {

bool is_b(const sequence_plan& plan, int position)
{
    return plan.params->scheme[static_cast<size_t>(position)].picture_type == picture_type_b;
}

bool exists(sequence_plan& plan, int32_t frame_number)
{
    return input::frame_exists(*plan.frames, plan.params->frame_count, frame_number);
}

void add_picture(sequence_plan& plan, int32_t frame_number, int position, int temporal_reference)
{
    sequence_event event;
    event.frame_number = frame_number;
    event.scheme_position = position;
    event.temporal_reference = plan.params->xing_mode ? static_cast<int>(frame_number) : temporal_reference;
    plan.events.push_back(event);
    plan.pictures.push_back({frame_number, plan.params->scheme[static_cast<size_t>(position)]});
    if (!is_b(plan, position)) plan.group_has_anchor = true;
}

// The scheme's first I entry and first P entry (-1 when it has none).
int first_entry(const sequence_plan& plan, int picture_type)
{
    for (int position = 0; position < plan.params->scheme_length; ++position) {
        if (plan.params->scheme[static_cast<size_t>(position)].picture_type == picture_type) return position;
    }
    return -1;
}

// Whether the frame does not predict from the one before (--scene-cuts). Every
// frame is looked at once, in display order.
bool starts_scene(sequence_plan& plan, int32_t frame_number)
{
    if (!plan.params->scene_cuts) return false;
    const input::frame_source& frames = *plan.frames;
    const uint8_t* luminance = input::peek_stream_luminance(*plan.frames, frame_number);
    if (!luminance) return false;
    const picture_analysis analysis =
        analyse_picture(plan.cuts, luminance, frames.y4m.width, frames.y4m.height, frames.y4m.width);
    return frame_number > 0 && is_scene_cut(analysis);
}

// A scene starts at the frame: the B frames held back before it are coded
// against the frame before it, made the scheme's first P entry (its I entry when
// the scheme has no P or the group no I picture yet), and the frame takes the scheme's I entry and opens a
// new closed group.
void cut_scene(sequence_plan& plan, int32_t frame_number)
{
    if (plan.deferred_b_count > 0) {
        // (a group's first picture in coding order is an I picture)
        const int p_entry = first_entry(plan, picture_type_p);
        const int anchor = plan.group_has_anchor && p_entry >= 0 ? p_entry : first_entry(plan, picture_type_i);
        const int count = plan.deferred_b_count;
        sequence_event event;
        event.frame_number = frame_number - 1;
        event.scheme_position = anchor;
        event.temporal_reference = plan.params->xing_mode ? static_cast<int>(frame_number - 1) : plan.temporal_reference - 1;
        plan.events.push_back(event);
        plan.pictures.push_back({frame_number - 1, plan.params->scheme[static_cast<size_t>(anchor)]});
        for (int k = count - 1; k >= 1; --k) {
            add_picture(plan, frame_number - 1 - k, plan.scheme_position - 1 - k, plan.temporal_reference - 1 - k);
        }
        plan.deferred_b_count = 0;
    }
    plan.scheme_position = first_entry(plan, picture_type_i);
    plan.temporal_reference = 0;
    plan.cut_pending = true;
}

}  // namespace

void start_plan(sequence_plan& plan, const coding_params& params, input::frame_source& frames)
{
    plan = {};
    plan.params = &params;
    plan.frames = &frames;
    // Leading B entries belong before the I picture of later groups; the first group has none.
    while (is_b(plan, plan.scheme_position)) ++plan.scheme_position;
}

bool plan_next_frame(sequence_plan& plan)
{
    if (plan.complete) return false;
    const int32_t frame_number = plan.next_frame;
    if (!exists(plan, frame_number)) {
        plan.complete = true;
        return false;
    }
    const coding_params& params = *plan.params;
    if (starts_scene(plan, frame_number) && !params.xing_mode) cut_scene(plan, frame_number);
    if (frame_number == 0 || (!params.xing_mode && plan.temporal_reference == 0)) {
        sequence_event gop;
        gop.gop_header = true;
        gop.frame_number = frame_number;
        gop.closed_gop = frame_number == 0 || plan.cut_pending ? 1 : 0;
        plan.events.push_back(gop);
        plan.cut_pending = false;
        plan.group_has_anchor = false;
    }
    // The stream never ends on a held-back B frame: the last frame becomes the next anchor.
    if (!exists(plan, frame_number + 1)) {
        while (is_b(plan, plan.scheme_position)) ++plan.scheme_position;
    }
    if (is_b(plan, plan.scheme_position)) {
        ++plan.deferred_b_count;
    } else {
        add_picture(plan, frame_number, plan.scheme_position, plan.temporal_reference);
        for (int k = plan.deferred_b_count; k >= 1; --k) {
            add_picture(plan, frame_number - k, plan.scheme_position - k, plan.temporal_reference - k);
        }
        plan.deferred_b_count = 0;
    }
    ++plan.temporal_reference;
    if (++plan.scheme_position == params.scheme_length) {
        plan.scheme_position = 0;
        plan.temporal_reference = 0;
    }
    ++plan.next_frame;
    return true;
}

bool take_event(sequence_plan& plan, sequence_event& event)
{
    while (plan.events.empty()) {
        if (!plan_next_frame(plan)) return false;
    }
    event = plan.events.front();
    plan.events.pop_front();
    return true;
}

const planned_picture* picture_at(sequence_plan& plan, int64_t index)
{
    while (plan.first_picture + static_cast<int64_t>(plan.pictures.size()) <= index) {
        if (!plan_next_frame(plan)) return nullptr;
    }
    return &plan.pictures[static_cast<size_t>(index - plan.first_picture)];
}

void drop_front_picture(sequence_plan& plan)
{
    plan.pictures.pop_front();
    ++plan.first_picture;
}

void list_coding_order(sequence_plan& plan, rate_control& control)
{
    while (wants_coding_order(control)) {
        const planned_picture* picture = picture_at(plan, listed_pictures(control));
        if (!picture) {
            end_coding_order(control);
            return;
        }
        list_picture(control, picture->entry);
    }
}

}  // namespace kavel::coder
