#include "bitstream/time_stamps.h"

#include <algorithm>
#include <array>

namespace kavel::bitstream {

namespace {

// The eight picture rates as pictures per second, numerator and denominator.
constexpr std::array<std::array<int64_t, 2>, 8> picture_rates = {
    {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1}, {60000, 1001}, {60, 1}}};

}  // namespace

picture_times video_times(const std::vector<picture_mark>& pictures, int picture_rate, int64_t start)
{
    const auto& rate = picture_rates[static_cast<size_t>(std::clamp(picture_rate, 1, 8) - 1)];
    const auto period_start = [&](int64_t k) { return start + k * 90000 * rate[1] / rate[0]; };
    bool reordered = false;
    int32_t latest = -1;
    for (const picture_mark& p : pictures) {
        reordered = reordered || p.display_number < latest;
        latest = std::max(latest, p.display_number);
    }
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
    return first + n * 1152 * 90000 / sample_rate;
}

}  // namespace kavel::bitstream
