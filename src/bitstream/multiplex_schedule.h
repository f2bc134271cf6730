// The order in which a multiplexer sends the bytes of its elementary streams:
// fixed-size slots at a constant rate, each carrying bytes of one stream (or
// nothing), chosen so that every access unit has arrived whole by its
// decoding time and no stream's decoder buffer holds more than its bound.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kavel::bitstream {

// One access unit (a coded picture, an audio frame, or a whole PES packet of
// one): where its bytes begin in the stream, and when it leaves the buffer.
struct access_unit {
    uint64_t offset = 0;
    int64_t decoding_time = 0;  // 27 MHz ticks
};

struct mux_stream {
    uint64_t size = 0;
    std::vector<access_unit> units;  // ascending offsets, the first at 0
    uint64_t buffer_bytes = 0;       // the decoder buffer's bound; 0 unbounded
};

struct mux_slot {
    int stream = -1;  // -1 nothing (padding, or what the container puts there itself)
    uint64_t position = 0;
    uint64_t count = 0;
};

struct mux_plan {
    bool in_time = false;  // every unit arrived by its decoding time; the plan stops at the first that does not
    size_t slots = 0;
    std::vector<uint64_t> most_buffered;  // per stream, the fullest its buffer became
};

// Receives each slot as it is planned (slot k, in order), so that a writer
// keeps none of them.
using slot_receiver = std::function<void(size_t k, const mux_slot& slot)>;

struct mux_format {
    int64_t first_slot_time = 0;  // 27 MHz ticks
    int64_t slot_ticks = 0;       // 27 MHz ticks a slot takes to arrive
    // bytes a slot can take of stream s from position on (at least 1)
    std::function<uint64_t(int stream, uint64_t position)> capacity;
    // slots the container fills itself (headers, tables)
    std::function<bool(size_t slot)> reserved;
};

// Earliest deadline first: each free slot carries the stream whose next byte's
// unit is decoded soonest, among those whose buffer has room for the slot's
// bytes; when none has room the slot stays empty. A slot's bytes count as
// arrived when it ends, and leave the buffer with their unit.
mux_plan plan_multiplex(const std::vector<mux_stream>& streams, const mux_format& format,
                        const slot_receiver& receive = {});

// The lowest rate, as the most 27 MHz ticks a slot may take, at which
// every unit arrives in time, found by bisection between a sixteenth and
// twice the average the streams need; set_slot_ticks prepares format for a
// trial. Returns the plan at that rate, format left at it.
mux_plan plan_at_lowest_rate(const std::vector<mux_stream>& streams, mux_format& format, uint64_t slot_payload,
                             const std::function<void(int64_t ticks)>& set_slot_ticks);

// The time of slot k.
inline int64_t slot_time(const mux_format& format, size_t k)
{
    return format.first_slot_time + static_cast<int64_t>(k) * format.slot_ticks;
}

}  // namespace kavel::bitstream
