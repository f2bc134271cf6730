// The presets. The man page and the install test list each one's expansion;
// keep them in step.
#include "control/presets.h"

#include <string>

#include "common/fatal_error.h"
#include "control/installed_schemes.h"

namespace kavel::control {

namespace {

constexpr preset presets[] = {
    // a Video CD track (the target checks the picture size and rate), with the
    // rate-aware decisions: at this size and rate they are worth their time
    {"vcd", "--target=vcd -m2", "vcd.ctl", scheme_vcd},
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

}  // namespace kavel::control
