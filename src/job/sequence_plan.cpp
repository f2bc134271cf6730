#include "job/sequence_plan.h"

#include <algorithm>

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

// Under a constant rate, each picture of a y4m input against its references at
// half size (a P picture the last anchor planned, a B picture the two last),
// for the propagation; an anchor becomes the later reference.
// The reach of a vector of r_size at half size: f_code's range of whole pels, halved.
int half_size_reach(int r_size)
{
    return (16 << r_size) / 2 - 1;
}

picture_dependence look_at_dependence(sequence_plan& plan, int32_t frame_number, const picture_params& entry)
{
    const int picture_type = entry.picture_type;
    picture_dependence dependence;
    if (!plan.mode.constant_rate) return dependence;
    const uint8_t* luminance = input::peek_stream_luminance(*plan.frames, frame_number);
    if (!luminance) return dependence;
    const input::frame_source& frames = *plan.frames;
    half_picture half = halve_picture(luminance, frames.y4m.width, frames.y4m.height, frames.y4m.width);
    const half_picture* forward = nullptr;
    const half_picture* backward = nullptr;
    if (picture_type == picture_type_p && plan.anchor_index[1] >= 0) {
        forward = &plan.anchors[1];
        dependence.references[0] = plan.anchor_index[1];
    }
    if (picture_type == picture_type_b && plan.anchor_index[0] >= 0) {
        forward = &plan.anchors[0];
        backward = &plan.anchors[1];
        dependence.references[0] = plan.anchor_index[0];
        dependence.references[1] = plan.anchor_index[1];
    }
    const int reach[2] = {half_size_reach(entry.forward_r_size), half_size_reach(entry.backward_r_size)};
    dependence.costs = analyse_macroblocks(half, forward, backward, reach);
    // (only the rate-aware decisions follow the noise)
    const size_t pels = static_cast<size_t>(frames.y4m.width) * static_cast<size_t>(frames.y4m.height);
    if (picture_type == picture_type_p && forward && plan.anchor_luminance.size() == pels) {
        dependence.noise256 = noise_floor(luminance, plan.anchor_luminance.data(), frames.y4m.width,
                                          frames.y4m.height, dependence.costs);
    }
    if (picture_type != picture_type_b) {
        if (plan.mode.rate_aware) plan.anchor_luminance.assign(luminance, luminance + pels);
        plan.anchors[0] = std::move(plan.anchors[1]);
        plan.anchor_index[0] = plan.anchor_index[1];
        plan.anchors[1] = std::move(half);
        plan.anchor_index[1] = plan.first_picture + static_cast<int64_t>(plan.pictures.size());
    }
    return dependence;
}

void push_picture(sequence_plan& plan, int32_t frame_number, int position)
{
    int64_t intra_cost = 0;
    if (const auto looked = plan.intra_costs.find(frame_number); looked != plan.intra_costs.end()) {
        intra_cost = looked->second;
        plan.intra_costs.erase(looked);
    }
    const picture_params& entry = plan.params->scheme[static_cast<size_t>(position)];
    picture_dependence dependence = look_at_dependence(plan, frame_number, entry);
    plan.pictures.push_back({frame_number, entry, intra_cost, std::move(dependence)});
}

void add_picture(sequence_plan& plan, int32_t frame_number, int position, int temporal_reference)
{
    // A group's header goes out with its first anchor, so that a scene cut in
    // the B frames that would open it can still give them to the group before.
    if (plan.pending_group && !is_b(plan, position)) {
        plan.events.push_back(*plan.pending_group);
        plan.group_first_frame = plan.pending_group->frame_number;
        plan.pending_group.reset();
    }
    sequence_event event;
    event.frame_number = frame_number;
    event.scheme_position = position;
    event.temporal_reference = plan.params->xing_mode ? static_cast<int>(frame_number) : temporal_reference;
    plan.events.push_back(event);
    push_picture(plan, frame_number, position);
}

// The scheme's first I entry and first P entry (-1 when it has none).
int first_entry(const sequence_plan& plan, int picture_type)
{
    for (int position = 0; position < plan.params->scheme_length; ++position) {
        if (plan.params->scheme[static_cast<size_t>(position)].picture_type == picture_type) return position;
    }
    return -1;
}

// --scene-cuts: the look at each frame of a y4m input once, in display order,
// against the one before; whether the frame does not predict from the one before.
void look_through(sequence_plan& plan, int32_t last)
{
    const input::frame_source& frames = *plan.frames;
    while (plan.looked_frames <= last && exists(plan, plan.looked_frames)) {
        const int32_t frame_number = plan.looked_frames++;
        const uint8_t* luminance = input::peek_stream_luminance(*plan.frames, frame_number);
        if (!luminance) continue;
        const picture_analysis analysis =
            analyse_picture(plan.cuts, luminance, frames.y4m.width, frames.y4m.height, frames.y4m.width);
        plan.intra_costs[frame_number] = analysis.intra_cost;
        if (frame_number > 0 && is_scene_cut(analysis)) plan.cut_frames.insert(frame_number);
    }
}

bool starts_scene(sequence_plan& plan, int32_t frame_number)
{
    if (!plan.params->scene_cuts) return false;
    look_through(plan, frame_number);
    return plan.cut_frames.erase(frame_number) > 0;
}

// Whether a cut comes within half a cycle after the frame (--scene-cuts).
bool cut_follows(sequence_plan& plan, int32_t frame_number)
{
    const int32_t reach = std::max(1, plan.params->scheme_length / 2);
    look_through(plan, frame_number + reach);
    const auto next = plan.cut_frames.upper_bound(frame_number);
    return next != plan.cut_frames.end() && *next <= frame_number + reach;
}

// Under a constant rate without --scene-cuts, the intra cost alone of each frame
// of a y4m input that becomes an I picture, for its plan.
void look_at_intra_frame(sequence_plan& plan, int32_t frame_number)
{
    if (plan.params->scene_cuts || !plan.mode.constant_rate) return;
    if (plan.params->scheme[static_cast<size_t>(plan.scheme_position)].picture_type != picture_type_i) return;
    const input::frame_source& frames = *plan.frames;
    const uint8_t* luminance = input::peek_stream_luminance(*plan.frames, frame_number);
    if (luminance) plan.intra_costs[frame_number] = intra_cost(luminance, frames.y4m.width, frames.y4m.height, frames.y4m.width);
}

// A scene starts at the frame: the B frames held back before it are coded
// against the frame before it, made the scheme's first P entry (its I entry when
// the scheme has none); they stay in the group before when they would have
// opened the next one. The frame takes the scheme's I entry and opens a new
// closed group.
void cut_scene(sequence_plan& plan, int32_t frame_number)
{
    if (plan.deferred_b_count > 0) {
        const int p_entry = first_entry(plan, picture_type_p);
        const int anchor = p_entry >= 0 ? p_entry : first_entry(plan, picture_type_i);
        const int count = plan.deferred_b_count;
        const bool group_before = plan.pending_group.has_value();
        plan.pending_group.reset();
        const auto reference = [&](int32_t frame, int k) {
            return group_before ? static_cast<int>(frame - plan.group_first_frame) : plan.temporal_reference - 1 - k;
        };
        add_picture(plan, frame_number - 1, anchor, reference(frame_number - 1, 0));
        for (int k = count - 1; k >= 1; --k) {
            add_picture(plan, frame_number - 1 - k, plan.scheme_position - 1 - k, reference(frame_number - 1 - k, k));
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
    plan.mode = choose_coding_mode(params);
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
        plan.pending_group = gop;
        plan.cut_pending = false;
    }
    // The stream never ends on a held-back B frame: the last frame becomes the next anchor.
    if (!exists(plan, frame_number + 1)) {
        while (is_b(plan, plan.scheme_position)) ++plan.scheme_position;
    }
    look_at_intra_frame(plan, frame_number);
    // An I picture that a cut would follow within half a cycle serves few
    // pictures: a P picture instead, its group (not written yet) left to the
    // group before, which the cut then ends. Under a constant rate the same for
    // the job's last frame: an I picture there serves only the B frames held
    // back before it, and took bits that the pictures before needed.
    int position = plan.scheme_position;
    const int p_entry = first_entry(plan, picture_type_p);
    const bool last_frame = plan.mode.constant_rate && !exists(plan, frame_number + 1);
    if (!params.xing_mode && frame_number > 0 && !is_b(plan, position) &&
        params.scheme[static_cast<size_t>(position)].picture_type == picture_type_i && p_entry >= 0 &&
        (last_frame || (params.scene_cuts && cut_follows(plan, frame_number)))) {
        if (plan.pending_group) {
            plan.temporal_reference += static_cast<int>(plan.pending_group->frame_number - plan.group_first_frame);
            plan.pending_group.reset();
        }
        position = p_entry;
    }
    if (is_b(plan, position)) {
        ++plan.deferred_b_count;
    } else {
        add_picture(plan, frame_number, position, plan.temporal_reference);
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
        list_picture(control, picture->entry, picture->intra_cost, picture->dependence);
    }
}

}  // namespace kavel::coder
