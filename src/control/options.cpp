// Parsing the command line: option letters and their values, --help,
// --version and the positional arguments.
#include "control/options.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/fatal_error.h"
#include "common/text_file.h"
#include "control/presets.h"

namespace kavel::control {

namespace {

// Follows the banner in two places: the --help and --version output, and the usage failure at the
// end of parse_options.
constexpr const char* notice = "MPEG-1 video encoder for PPM, Targa and HSI raw frame sequences";

// Printed by --help together with help_additions, but passed on its own to fatal_error when the
// number of positional arguments is wrong.
constexpr const char* usage_text =
    "Usage:   KAVEL [options] [intra.mat] [inter.mat] ctlfile infile output.mpg\n"
    "Options: -vn verbosity level\n"
    "         -m0 logarithmic block matching\n"
    "         -m1 full search block matching\n"
    "         -d0 use absolute difference criterion\n"
    "         -d1 use squared difference criterion\n"
    "         -tn infile is template string, n=number of first frame\n"
    "         -fn set picture rate code to n\n"
    "         -q  quarter resolution\n"
    "         -x  generate Xing compatible file\n"
    "         intra.mat, inter.mat:  optional quantization matrices\n"
    "         ctlfile:    coding parameters (see documentation)\n"
    "         infile:     name of framelist-file or template string\n"
    "         output.mpg: encoded MPEG file\n";

// What --help adds to the usage text: the additions to the original program.
constexpr const char* help_additions =
    "Also:    -bn constant bit rate of n kbit/s (1..32767)\n"
    "         -pn under -b: 1 pass (the default) or 2 (an input file: the first records each picture's cost)\n"
    "         -s  write an MPEG-1 system stream (packs of 2048 bytes, time stamps) around the video\n"
    "         infile:     also a y4m stream; - reads a y4m stream or a frame list from standard input\n"
    "         -jn worker threads, n = 0 (the default): one per processor\n"
    "         output.mpg: - writes the stream to standard output, the console lines to standard error\n"
    "         --target=vcd: a Video CD track: 352x288 at 25 Hz or 352x240 at 29.97 Hz, -s -b1150, White Book packs\n"
    "         --audio=FILE: audio beside the video (-s, --ts, --target=vcd): 16-bit PCM WAV or MPEG-1 Layer II\n"
    "         --ts: an MPEG-2 transport stream (188-byte packets, PAT, PMT, PCR) around the video\n"
    "         --scene-cuts: a frame that does not predict from the one before opens a closed group (y4m input)\n"
    "         --aspect=W:H: the display aspect, as 4:3 or 16:9 (default: a y4m stream's A field, else square pels)\n"
    "         --preset=NAME: the control file and options of a usual job (vcd, web, archive, fast),\n"
    "                    left out of the arguments; options after it override its own\n"
    "         --progress: a status line on standard error\n"
    "         --stats=FILE: a JSON line per picture and a summary (- is standard error)\n"
    "         --psnr, --ssim: the reconstruction measured against the source\n"
    "         --help, --version: this text, the version\n";

#ifndef KAVEL_VERSION
// Stands in when the build defines no version. Any definition must be a C string, because
// print_and_finish passes it to printf as a %s argument.
#define KAVEL_VERSION "unknown"
#endif

// Runs from inside the option loop, so arguments before --help or --version have already been
// applied and checked, while those after it are not looked at.
[[noreturn]] void print_and_finish(bool help)
{
    std::printf("%s, MPEG encoder\n%s\n", banner, notice);
    if (help) {
        std::printf("\n%s%s", usage_text, help_additions);
    } else {
        std::printf("kavel version %s\n", KAVEL_VERSION);
    }
    // Throwing instead of exiting lets run_program flush standard output and return status 1 if
    // the text could not be written.
    throw finished_early{};
}

// The value after the option letter at argument[letter]: a signed decimal
// number. The scan moves on past the digits that directly follow the letter (a
// sign is not among them, so -v-1 goes on with the letters - and 1).
int16_t option_value(const char* argument, size_t& letter)
{
    const std::string_view text(argument);
    const number_scan scan = scan_number(text, letter + 1);
    if (!scan.found) {
        fatal_error(format_message("option -%c needs a number right after the letter\n", argument[letter]));
    }
    // Checked on the wide scanned value, before the cast to int16_t could wrap it into range.
    if (scan.value < -32768 || scan.value > 32767) {
        fatal_error(format_message("value of option -%c is out of range\n", argument[letter]));
    }
    while (argument[letter + 1] >= '0' && argument[letter + 1] <= '9') ++letter;
    // The letter index now rests on the last digit, and the caller's loop increment steps past it.
    // In -b1150s it moves from 1 to 5, and the loop goes on with the s at 6.
    return static_cast<int16_t>(scan.value);
}

// The long options: --name, or --name=value for those that take one. A
// feature adds its row here and keeps its value in the params or settings
// it belongs to.
struct long_option {
    // Compared as a whole, so abbreviations of a name do not match.
    std::string_view name;
    // Also decides whether an equals sign is refused or required; apply_long_option checks this
    // before it calls apply.
    bool takes_value;
    // A plain function pointer, so the lambdas in the table can capture nothing. The value is a
    // view into the argument, which under a preset is a temporary string: a handler that keeps it
    // must copy it, as --audio and --stats do.
    void (*apply)(std::string_view value, coding_params& params, input_settings& settings);
};

// "W:H", two whole numbers 1..65535.
void apply_aspect(std::string_view value, coding_params&, input_settings& settings)
{
    const size_t colon = value.find(':');
    // Accepts digits only, without sign or blank. An empty text leaves number at 0 and fails the
    // final range test.
    const auto whole = [](std::string_view text, int32_t& number) {
        number = 0;
        for (const char c : text) {
            // The size test comes before the multiplication, so number never exceeds 655359 and
            // cannot overflow. 70000 passes through the loop and is refused by the range test
            // after it; a sixth digit after 70000 is refused here.
            if (c < '0' || c > '9' || number > 65535) return false;
            number = number * 10 + (c - '0');
        }
        return number >= 1 && number <= 65535;
    };
    // Splits at the first colon, so 4:3:2 fails on its second half, "3:2". Both numbers end up at
    // least 1, which lets settle_pel_aspect_ratio take a width above 0 as the sign that an aspect
    // was given.
    if (colon == std::string_view::npos || !whole(value.substr(0, colon), settings.display_aspect_width) ||
        !whole(value.substr(colon + 1), settings.display_aspect_height)) {
        fatal_error("option --aspect needs the display aspect as W:H, two whole numbers 1..65535 (for example 4:3)\n");
    }
}

// The preset's options apply where it stands, so that options after it override them.
void apply_preset(std::string_view name, coding_params& params, input_settings& settings)
{
    const preset& chosen = find_preset(name);
    // Besides selecting the scheme later, a non-empty name tells parse_options to expect one
    // positional argument fewer and to take a lone "-" as the infile.
    settings.preset_name = std::string(chosen.name);
    std::string_view rest = chosen.options;
    // Takes one option per round: "--target=vcd -m2" is cut at the blank at 12, then "-m2" finds
    // no blank and empties rest. Exactly one blank may separate options, since apply_argument
    // reads from the second character and must not be given an empty string.
    while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        // The copy supplies the terminating NUL that apply_argument scans for; a view into the
        // preset's options ends at a blank instead.
        apply_argument(std::string(rest.substr(0, blank)).c_str(), params, settings);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
}

constexpr long_option long_options[] = {
    {"aspect", true, apply_aspect},
    {"audio", true, [](std::string_view value, coding_params&, input_settings& settings) {
         // "--audio=" has its equals sign and so passes the check in apply_long_option; the empty
         // name has to be caught here.
         if (value.empty()) fatal_error("option --audio needs a file name: --audio=FILE\n");
         settings.audio_file = std::string(value);
     }},
    {"target", true, [](std::string_view value, coding_params& params, input_settings&) {
         if (value != "vcd") fatal_error("option --target takes vcd (a Video CD track)\n");
         // Only the flag is set here. parse_options derives the system stream and the bit rate
         // once all options are known, so the order of --target, -b and --ts does not matter.
         params.video_cd = 1;
     }},
    {"ts", false, [](std::string_view, coding_params& params, input_settings&) { params.transport_stream = 1; }},
    {"scene-cuts", false, [](std::string_view, coding_params& params, input_settings&) { params.scene_cuts = 1; }},
    {"help", false, [](std::string_view, coding_params&, input_settings&) { print_and_finish(true); }},
    {"version", false, [](std::string_view, coding_params&, input_settings&) { print_and_finish(false); }},
    {"preset", true, apply_preset},
    {"progress", false, [](std::string_view, coding_params& params, input_settings&) { params.progress = true; }},
    {"stats", true,
     [](std::string_view value, coding_params& params, input_settings&) {
         if (value.empty()) fatal_error("option --stats needs a file name: --stats=FILE, or --stats=- for standard error\n");
         params.stats_file = std::string(value);
     }},
    {"psnr", false, [](std::string_view, coding_params& params, input_settings&) { params.measure_psnr = true; }},
    {"ssim", false, [](std::string_view, coding_params& params, input_settings&) { params.measure_ssim = true; }},
};

// Applies one "--name" or "--name=value" argument (argument points past the
// two dashes).
void apply_long_option(std::string_view argument, coding_params& params, input_settings& settings)
{
    // The first equals sign ends the name, so a value may contain more of them: --stats=a=b gives
    // the value "a=b". Without one, substr takes the whole argument as the name.
    const size_t equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    for (const long_option& option : long_options) {
        if (option.name != name) continue;
        if (option.takes_value && equals == std::string_view::npos) {
            fatal_error(format_message("option --%s needs a value: --%s=...\n", std::string(name).c_str(),
                                       std::string(name).c_str()));
        }
        if (!option.takes_value && equals != std::string_view::npos) {
            // The name is copied because the view is not NUL-terminated: for --psnr=1 a raw %s
            // would run on into "=1".
            fatal_error(format_message("option --%s takes no value\n", std::string(name).c_str()));
        }
        // For an option with a value, equals is a real position here, as the check above has ended
        // the job otherwise.
        option.apply(option.takes_value ? argument.substr(equals + 1) : std::string_view(), params, settings);
        return;
    }
    fatal_error(format_message("unknown option --%s\n", std::string(name).c_str()));
}

}  // namespace

void warn_undefined_letter(char typed)
{
    std::fprintf(stderr, "undefined option -%c ignored\n", typed);
}

void apply_argument(const char* argument, coding_params& params, input_settings& settings,
                    void (*undefined_letter)(char typed))
{
    // A bare "--" is not a long option: it falls through to the letter loop, where its second dash
    // goes to undefined_letter. A lone "-" passes through the loop without effect.
    if (argument[1] == '-' && argument[2] != '\0') {
        apply_long_option(argument + 2, params, settings);
        return;
    }
    for (size_t letter = 1; argument[letter] != '\0'; ++letter) {
        const char typed = argument[letter];
        // Folded for the switch and for set_option, which knows upper case only; the character as
        // typed is kept for the undefined-letter message.
        const char folded = (typed >= 'a' && typed <= 'z') ? static_cast<char>(typed - 'a' + 'A') : typed;
        switch (folded) {
        case 'V': case 'M': case 'D': case 'T': case 'F': case 'B': case 'J': case 'P':
            // option_value takes letter by reference and advances it over the digits, which is
            // what allows several options in one argument, such as -v2m0q.
            set_option(folded, option_value(argument, letter), params, settings);
            break;
        case 'Q': case 'X': case 'S':
            set_option(folded, 1, params, settings);
            break;
        default:
            undefined_letter(typed);
            break;
        }
    }
}

void set_option(char letter, long long value, coding_params& params, input_settings& settings)
{
    // Needed although option_value has checked the same range, since other callers may pass any
    // long long: 70000 would otherwise become 4464 in the cast.
    if (value < -32768 || value > 32767) {
        fatal_error(format_message("value of option -%c is out of range\n", static_cast<char>(letter - 'A' + 'a')));
    }
    const auto number = static_cast<int16_t>(value);
    switch (letter) {
    case 'V':
        params.verbosity = number;
        break;
    case 'M':
        params.block_match = number;
        // 2 is valid too, though the usage text lists only 0 and 1; the vcd and archive presets
        // set it.
        if (params.block_match < 0 || params.block_match > 2) fatal_error("invalid block match type");
        break;
    case 'D':
        params.error_criterion = number;
        if (params.error_criterion != 0 && params.error_criterion != 1) fatal_error("invalid error criterion");
        break;
    case 'T':
        settings.template_mode = true;
        settings.first_frame_number = number;
        break;
    case 'F':
        params.picture_rate = number;
        // Recorded separately because parse_options presets the rate to 3, so the value alone
        // cannot show whether -f was given.
        settings.picture_rate_given = true;
        if (params.picture_rate < 1 || params.picture_rate > 8) fatal_error("invalid picture rate");
        break;
    case 'B':
        params.bit_rate_kbps = number;
        // Refusing 0 keeps it free to mean that no rate was given, which parse_options relies on
        // for Video CD. The upper limit comes from the int16_t range check above.
        if (params.bit_rate_kbps < 1) fatal_error("invalid bit rate, must be in range 1..32767 kbit/s\n");
        break;
    case 'Q':
        settings.quarter_resolution = true;
        break;
    case 'X':
        params.xing_mode = 1;
        break;
    case 'S':
        params.system_stream = 1;
        break;
    case 'J':
        params.threads = number;
        if (params.threads < 0) fatal_error("invalid thread count\n");
        break;
    case 'P':
        params.passes = number;
        // Whether two passes are possible is settled later by check_two_passes, which needs the
        // bit rate and the input's name.
        if (params.passes != 1 && params.passes != 2) fatal_error("invalid number of passes: -p1 or -p2\n");
        break;
    }
}

std::vector<std::string> parse_options(int argc, const char* const* argv, coding_params& params,
                                       input_settings& settings)
{
    // Set before the loop so that -f, or a preset's options, can replace it.
    params.picture_rate = 3;
    int index = 1;
    // Ends at the first argument without a leading dash. Everything after it is positional, so an
    // output name of "-" is kept as a name.
    for (; index < argc && argv[index][0] == '-'; ++index) {
        // Under a preset no control file ends the options: a lone "-" there is
        // the infile, standard input (elsewhere it is skipped, as always).
        if (argv[index][1] == '\0' && !settings.preset_name.empty()) break;
        apply_argument(argv[index], params, settings);
    }

    if (params.system_stream && params.transport_stream) {
        fatal_error("options -s and --ts choose two containers: give one of them\n");
    }
    if (params.video_cd) {
        // The container check above does not cover this case, because system_stream is set for a
        // Video CD only further down.
        if (params.transport_stream) fatal_error("a Video CD track is a system stream: --target=vcd and --ts do not go together\n");
        if (params.bit_rate_kbps != 0 && params.bit_rate_kbps != 1150) {
            fatal_error("a Video CD track is 1150 kbit/s: --target=vcd sets -b1150, leave out -b\n");
        }
        params.bit_rate_kbps = 1150;
        params.system_stream = 1;
    }
    // Must follow the Video CD block, which sets system_stream; that way --target=vcd counts as a
    // container without -s.
    if (!settings.audio_file.empty() && !video_in_container(params)) {
        fatal_error("option --audio needs a container: -s, --ts or --target=vcd\n");
    }

    std::vector<std::string> positional(argv + index, argv + argc);
    // a preset stands for the control file
    const size_t fewest = settings.preset_name.empty() ? 3 : 2;
    // Up to two matrix files may precede the fixed names: three to five arguments in all, or two
    // to four under a preset.
    if (positional.size() < fewest || positional.size() > fewest + 2) {
        std::printf("%s, MPEG encoder\n%s\n\n", banner, notice);
        fatal_error(usage_text);
    }
    // The order is kept: read_scheme consumes names from the front, and run_job takes the last one
    // as the output.
    return positional;
}

}  // namespace kavel::control
