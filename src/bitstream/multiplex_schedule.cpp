/*
 * Simulates a constant-rate multiplex slot by slot and searches for the slowest rate that still
 * meets the decoding times. plan_multiplex walks the slots in time order; for each one that is not
 * reserved, choose_stream first drops the units already decoded and then picks a stream, and send
 * books its bytes and checks the units they complete. Both work on one stream_progress per stream,
 * so they must run in that order. plan_at_lowest_rate repeats the whole simulation for each slot
 * duration it tries.
 */
#include "bitstream/multiplex_schedule.h"

#include <algorithm>
#include <limits>

namespace kavel::bitstream {

namespace {

struct stream_progress {
    uint64_t sent = 0;       // bytes in slots so far
    size_t next_unit = 0;    // the unit holding byte `sent`
    size_t decoded = 0;      // units 0 .. decoded - 1 have left the buffer
    uint64_t removed = 0;    // their bytes
};

uint64_t unit_end(const mux_stream& stream, size_t unit)
{
    return unit + 1 < stream.units.size() ? stream.units[unit + 1].offset : stream.size;
}

bool anything_left(const std::vector<mux_stream>& streams, const std::vector<stream_progress>& progress)
{
    for (size_t s = 0; s < streams.size(); ++s) {
        if (progress[s].sent < streams[s].size) return true;
    }
    return false;
}

// The stream a free slot at now carries (stream -1: none has room), with what it carries.
mux_slot choose_stream(const std::vector<mux_stream>& streams, const mux_format& format,
                       std::vector<stream_progress>& progress, int64_t now)
{
    mux_slot chosen;
    int64_t chosen_deadline = std::numeric_limits<int64_t>::max();
    for (size_t s = 0; s < streams.size(); ++s) {
        const mux_stream& stream = streams[s];
        stream_progress& p = progress[s];
        if (p.sent >= stream.size) continue;
        while (p.decoded < stream.units.size() && stream.units[p.decoded].decoding_time <= now) {
            p.removed = unit_end(stream, p.decoded);
            ++p.decoded;
        }
        const uint64_t count = std::min(format.capacity(static_cast<int>(s), p.sent), stream.size - p.sent);
        // A unit may fall due before all its bytes are sent, so removed can exceed sent; the min
        // keeps the unsigned difference at 0 instead of wrapping.
        const uint64_t held = p.sent - std::min(p.sent, p.removed);
        // With a bound of 4000 and 3000 bytes held, a slot of 1500 is refused and the stream waits
        // for a unit to leave.
        if (stream.buffer_bytes > 0 && held + count > stream.buffer_bytes) continue;
        const int64_t deadline = stream.units[p.next_unit].decoding_time;
        // Strictly less, so on equal deadlines the stream with the lower index wins.
        if (deadline < chosen_deadline) {
            chosen = {static_cast<int>(s), p.sent, count};
            chosen_deadline = deadline;
        }
    }
    return chosen;
}

// Sends the chosen slot's bytes, arriving at arrival; false where a unit they complete arrives after its
// decoding time.
bool send(const mux_stream& stream, const mux_slot& slot, int64_t arrival, stream_progress& p,
          uint64_t& most_buffered)
{
    p.sent += slot.count;
    const uint64_t held = p.sent - std::min(p.sent, p.removed);
    most_buffered = std::max(most_buffered, held);
    // every unit completed by this slot must be decoded no earlier than it arrives
    while (p.next_unit < stream.units.size() && unit_end(stream, p.next_unit) <= p.sent) {
        // Arrival is the slot's end; a unit decoded at exactly that tick is still in time.
        if (stream.units[p.next_unit].decoding_time < arrival) return false;
        ++p.next_unit;
    }
    if (p.next_unit >= stream.units.size()) p.next_unit = stream.units.size() - 1;
    return true;
}

}  // namespace

mux_plan plan_multiplex(const std::vector<mux_stream>& streams, const mux_format& format, const slot_receiver& receive)
{
    mux_plan plan;
    plan.in_time = true;
    plan.most_buffered.assign(streams.size(), 0);
    std::vector<stream_progress> progress(streams.size());
    for (size_t k = 0; anything_left(streams, progress); ++k) {
        const int64_t now = slot_time(format, k);
        plan.slots = k + 1;
        const mux_slot slot = format.reserved && format.reserved(k) ? mux_slot{}
                                                                     : choose_stream(streams, format, progress, now);
        // Called for empty and reserved slots too, and before send checks the slot, so a receiver
        // also sees the one that fails the plan.
        if (receive) receive(k, slot);
        if (slot.stream < 0) continue;
        const size_t s = static_cast<size_t>(slot.stream);
        if (!send(streams[s], slot, now + format.slot_ticks, progress[s], plan.most_buffered[s])) {
            plan.in_time = false;
            return plan;  // the caller tries another rate
        }
    }
    return plan;
}

mux_plan plan_at_lowest_rate(const std::vector<mux_stream>& streams, mux_format& format, uint64_t slot_payload,
                             const std::function<void(int64_t ticks)>& set_slot_ticks)
{
    uint64_t bytes = 0;
    int64_t last = 1;
    for (const mux_stream& stream : streams) {
        bytes += stream.size;
        for (const access_unit& unit : stream.units) last = std::max(last, unit.decoding_time);
    }
    const uint64_t slots = std::max<uint64_t>(1, bytes / slot_payload);
    // 2,000,000 bytes in slots of 2000 over 270,000,000 ticks average 270,000 ticks a slot. The
    // floor of 16 keeps fast, a sixteenth of this, at 1 or more.
    const int64_t average = std::max<int64_t>(16, (last - format.first_slot_time) / static_cast<int64_t>(slots));
    const auto trial = [&](int64_t ticks) {
        set_slot_ticks(ticks);
        return plan_multiplex(streams, format);
    };
    int64_t fast = average / 16;
    int64_t slow = average * 2;
    while (slow - fast > 1) {
        const int64_t middle = (fast + slow) / 2;
        (trial(middle).in_time ? fast : slow) = middle;
    }
    // Run once more because the last trial may have been a slower one that failed. This leaves
    // format at fast, and in_time of the returned plan tells whether that rate holds.
    return trial(fast);
}

}  // namespace kavel::bitstream
