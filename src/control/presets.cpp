// The presets and the picture sizes their targets take. The man page lists
// each one's expansion; keep them in step.
#include "control/presets.h"

#include <string>

#include "common/fatal_error.h"
#include "control/installed_schemes.h"

namespace kavel::control {

namespace {

constexpr preset presets[] = {
    // Video CD: 352x288 at 25 Hz or 352x240 at 29.97 Hz, 1150 kbit/s in a system stream
    {"vcd", "-s -b1150", "constant_rate.ctl", scheme_constant_rate, 352, 288, 240},
    // web players: I and P pictures only (no reordering delay), constant rate, a transport stream
    {"web", "--ts -b1500", "ip.ctl", scheme_ip},
    // fixed fine quantizers and the rate-aware decisions
    {"archive", "-m2", "archive.ctl", scheme_archive},
    // the logarithmic search
    {"fast", "-m0", "ibbp.ctl", scheme_ibbp},
};

}  // namespace

const preset& find_preset(std::string_view name)
{
    for (const preset& candidate : presets) {
        if (candidate.name == name) return candidate;
    }
    std::string names;
    for (const preset& candidate : presets) {
        names += names.empty() ? "" : ", ";
        names += candidate.name;
    }
    fatal_error(format_message("unknown preset %s; the presets are %s\n", std::string(name).c_str(), names.c_str()));
}

void check_preset_size(const preset& chosen, const coding_params& params)
{
    if (chosen.width == 0) return;
    const bool fits = params.horizontal_size == chosen.width &&
                      ((params.vertical_size == chosen.height_625 && params.picture_rate == 3) ||
                       (params.vertical_size == chosen.height_525 && params.picture_rate == 4));
    if (!fits) {
        fatal_error(format_message(
            "--preset=%s needs pictures of %dx%d at 25 Hz (-f3) or %dx%d at 29.97 Hz (-f4); this job's are %dx%d at "
            "picture rate code %d\n",
            std::string(chosen.name).c_str(), chosen.width, chosen.height_625, chosen.width, chosen.height_525,
            params.horizontal_size, params.vertical_size, params.picture_rate));
    }
}

}  // namespace kavel::control
