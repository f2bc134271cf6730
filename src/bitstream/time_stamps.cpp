/*
 * Derives 90 kHz decoding and presentation times from coding order, display numbers and the exact
 * picture rate, and audio times from frame counts.
 */
#include "bitstream/time_stamps.h"

#include <algorithm>

#include "common/value_types.h"

namespace kavel::bitstream {

picture_times video_times(const std::vector<picture_mark>& pictures, int picture_rate, int64_t start)
{
    const picture_rate_fraction rate = exact_picture_rate(std::clamp(picture_rate, 1, 8));
    // Multiplying from k each time keeps rounding from adding up: at 24000/1001, k = 1 gives 3753
    // ticks and k = 4 gives 15015.
    const auto period_start = [&](int64_t k) { return start + k * 90000 * rate.denominator / rate.numerator; };
    bool reordered = false;
    int32_t latest = -1;
    for (const picture_mark& p : pictures) {
        reordered = reordered || p.display_number < latest;
        latest = std::max(latest, p.display_number);
    }
    // Display numbers 2, 0, 1 are decoded at periods 0, 1, 2 and shown at 3, 1, 2, so none is
    // shown before it is decoded.
    const int64_t delay = reordered ? 1 : 0;
    picture_times times;
    int32_t first_shown = pictures.empty() ? 0 : pictures[0].display_number;
    for (size_t i = 0; i < pictures.size(); ++i) {
        times.presentation.push_back(period_start(pictures[i].display_number + delay));
        times.decoding.push_back(period_start(static_cast<int64_t>(i)));
        first_shown = std::min(first_shown, pictures[i].display_number);
    }
    times.first_presentation = period_start(first_shown + delay);
    return times;
}

int64_t audio_frame_time(int64_t first, int64_t n, int32_t sample_rate)
{
    // Rounded down once per frame: at 44100 Hz frame 1 is at 2351, frame 49 at exactly 115200.
    return first + n * 1152 * 90000 / sample_rate;
}

}  // namespace kavel::bitstream
