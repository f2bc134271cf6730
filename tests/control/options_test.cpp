// The command line: option letters, values, positional arguments, usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fatal_error.h"
#include "control/options.h"
#include "support/test_support.h"

namespace kavel::control {
namespace {

// Two kinds of cases share this document's fixtures: those that call the option parser in-process
// through parse, and those that run the whole program with run_kavel. parse gathers what one call
// produced, on success or refusal, into a single value, so a test can compare settings, warnings
// and failure text side by side. with_files puts options ahead of three fixed positional names,
// because option parsing ends at the first name. The whole-program cases add what the parser alone
// cannot show: exit status, which stream a text goes to, and which step of a job fails first.
struct parsed {
    coding_params params;
    input_settings settings;
    std::vector<std::string> positional;
    std::string warnings;
    // Stays empty when the parser returns. After a refusal it holds the message, and positional
    // stays empty because the assignment never completes.
    std::string failure;
};

parsed parse(std::vector<std::string> args)
{
    // The program name takes slot 0, so the tests list the user's arguments only. args is a copy,
    // so the caller's list is untouched.
    args.insert(args.begin(), "kavel");
    std::vector<const char*> argv;
    // These pointers refer into the strings of args, so the insert above has to come first:
    // growing the vector later could move the strings and leave the pointers dangling.
    for (const auto& arg : args) argv.push_back(arg.c_str());
    parsed result;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // A refusal arrives as an exception. Catching it here lets both captures be closed on either
    // path, which gtest needs before the next parse can start a capture of the same stream.
    try {
        result.positional = parse_options(static_cast<int>(argv.size()), argv.data(), result.params, result.settings);
    } catch (const fatal_exit& failure) {
        result.failure = failure.message;
    }
    ::testing::internal::GetCapturedStdout();
    // Only standard error is kept, since warnings go there; the captured standard output is
    // dropped.
    result.warnings = ::testing::internal::GetCapturedStderr();
    return result;
}

// Three names is the smallest count accepted without a preset. The parser does not open them: the
// cases succeed although no such files are created.
const std::vector<std::string> files = {"ctl", "list", "out.mpg"};

std::vector<std::string> with_files(std::vector<std::string> options)
{
    // Options must stand before the names. Placed after "ctl", a "-x" would be taken as one more
    // positional argument.
    options.insert(options.end(), files.begin(), files.end());
    return options;
}

TEST(Options, DefaultsWithoutOptions)
{
    // params and settings start default-constructed, so the values below are what a job gets when
    // nothing is asked for. Of the numbers checked, only the picture rate starts at something
    // other than 0.
    const parsed p = parse(files);
    EXPECT_EQ(p.failure, "");
    EXPECT_EQ(p.positional, files);
    EXPECT_EQ(p.params.picture_rate, 3);
    EXPECT_EQ(p.params.block_match, 0);
    EXPECT_EQ(p.params.error_criterion, 0);
    EXPECT_EQ(p.params.xing_mode, 0);
    EXPECT_EQ(p.params.verbosity, 0);
    EXPECT_FALSE(p.settings.template_mode);
    EXPECT_FALSE(p.settings.quarter_resolution);
}

TEST(Options, LettersAndValues)
{
    struct option_case {
        std::vector<std::string> options;
        // The rows fill these by position, so the order here must match the table: "-v12x" gives
        // verbosity 12, then zeros and picture rate 3, then xing 1.
        int verbosity, block_match, error_criterion, picture_rate, xing, quarter, template_mode, first_frame;
        std::string warnings;
    };
    // Letters may be joined in one argument and in either case; a number ends at the first
    // character that cannot belong to it. A signed value takes effect, but its characters are then
    // read again as letters: "-v-1" sets verbosity to -1 and warns about "-" and about "1". A lone
    // "-" is skipped silently, and of two "-v" the later wins.
    const option_case cases[] = {
        {{"-v12x"}, 12, 0, 0, 3, 1, 0, 0, 0, ""},
        {{"-X"}, 0, 0, 0, 3, 1, 0, 0, 0, ""},
        {{"-qx"}, 0, 0, 0, 3, 1, 1, 0, 0, ""},
        {{"-q", "-x"}, 0, 0, 0, 3, 1, 1, 0, 0, ""},
        {{"-v2m1"}, 2, 1, 0, 3, 0, 0, 0, 0, ""},
        {{"-m2d1"}, 0, 2, 1, 3, 0, 0, 0, 0, ""},
        {{"-d1x"}, 0, 0, 1, 3, 1, 0, 0, 0, ""},
        {{"-F8"}, 0, 0, 0, 8, 0, 0, 0, 0, ""},
        {{"-t5"}, 0, 0, 0, 3, 0, 0, 1, 5, ""},
        {{"-T-3"}, 0, 0, 0, 3, 0, 0, 1, -3, "undefined option -- ignored\nundefined option -3 ignored\n"},
        {{"-v-1"}, -1, 0, 0, 3, 0, 0, 0, 0, "undefined option -- ignored\nundefined option -1 ignored\n"},
        {{"-", "-v3"}, 3, 0, 0, 3, 0, 0, 0, 0, ""},
        {{"-z"}, 0, 0, 0, 3, 0, 0, 0, 0, "undefined option -z ignored\n"},
        {{"-Zq"}, 0, 0, 0, 3, 0, 1, 0, 0, "undefined option -Z ignored\n"},
        {{"-v+7"}, 7, 0, 0, 3, 0, 0, 0, 0, "undefined option -+ ignored\nundefined option -7 ignored\n"},
        {{"-v1", "-v2"}, 2, 0, 0, 3, 0, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        // The trace shows only the first argument of a row, so the two rows starting with "-q" or
        // "-v1" are told apart by their expected values.
        SCOPED_TRACE(c.options[0]);
        const parsed p = parse(with_files(c.options));
        EXPECT_EQ(p.failure, "");
        EXPECT_EQ(p.positional, files);
        EXPECT_EQ(p.params.verbosity, c.verbosity);
        EXPECT_EQ(p.params.block_match, c.block_match);
        EXPECT_EQ(p.params.error_criterion, c.error_criterion);
        EXPECT_EQ(p.params.picture_rate, c.picture_rate);
        EXPECT_EQ(p.params.xing_mode, c.xing);
        EXPECT_EQ(p.settings.quarter_resolution, c.quarter != 0);
        EXPECT_EQ(p.settings.template_mode, c.template_mode != 0);
        // One letter sets two things: "-t5" turns template mode on and makes 5 the first frame
        // number.
        EXPECT_EQ(p.settings.first_frame_number, c.first_frame);
        EXPECT_EQ(p.warnings, c.warnings);
    }
}

TEST(Options, FatalValues)
{
    // Messages are compared whole, including whether they end in a newline. Two checks are
    // visible: the number itself must fit -32768..32767, then the option's own range applies. So
    // "-b0" reports the bit rate range, while "-B32768" fails earlier as out of range. A sign
    // without digits, as in "-t-", counts as no number, and the letter is echoed in the case it
    // was typed.
    const std::pair<std::string, std::string> cases[] = {
        {"-m3", "invalid block match type"},
        {"-m-1", "invalid block match type"},
        {"-d2", "invalid error criterion"},
        {"-f9", "invalid picture rate"},
        {"-F0", "invalid picture rate"},
        {"-v", "option -v needs a number right after the letter\n"},
        {"-vx", "option -v needs a number right after the letter\n"},
        {"-t-", "option -t needs a number right after the letter\n"},
        {"-V32768", "value of option -V is out of range\n"},
        {"-v-32769", "value of option -v is out of range\n"},
        {"-t99999999999999999999999", "value of option -t is out of range\n"},
        {"-j-1", "invalid thread count\n"},
        {"-J-15", "invalid thread count\n"},
        {"-b0", "invalid bit rate, must be in range 1..32767 kbit/s\n"},
        {"-b-5", "invalid bit rate, must be in range 1..32767 kbit/s\n"},
        {"-B32768", "value of option -B is out of range\n"},
        {"-b", "option -b needs a number right after the letter\n"},
    };
    for (const auto& [option, message] : cases) {
        SCOPED_TRACE(option);
        EXPECT_EQ(parse(with_files({option})).failure, message);
    }
    // The two ends of the number range are accepted; one step beyond each, 32768 and -32769, is
    // refused in the table above.
    EXPECT_EQ(parse(with_files({"-v-32768"})).params.verbosity, -32768);
    EXPECT_EQ(parse(with_files({"-v32767"})).params.verbosity, 32767);
}

TEST(Options, ThreadCount)
{
    // An explicit "-j0" gives the same value as no option at all. In "-J8v2" the number stops at
    // the "v", which is then read as the next letter.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, 0}, {{"-j0"}, 0}, {{"-j1"}, 1}, {{"-J8v2"}, 8}, {{"-j3", "-j15"}, 15},
    };
    for (const auto& [options, threads] : cases) {
        // The first case has no options, and indexing an empty vector is undefined, hence the
        // test.
        SCOPED_TRACE(options.empty() ? "" : options[0]);
        const parsed p = parse(with_files(options));
        EXPECT_EQ(p.failure, "");
        EXPECT_EQ(p.params.threads, threads);
    }
}

TEST(Options, ConstantBitRate)
{
    EXPECT_EQ(parse(files).params.bit_rate_kbps, 0);  // variable rate
    EXPECT_EQ(parse(with_files({"-b1150"})).params.bit_rate_kbps, 1150);
    EXPECT_EQ(parse(with_files({"-B1"})).params.bit_rate_kbps, 1);
    // Three letters in one argument: v takes 1, b takes 32767, the largest rate allowed, and m
    // takes 1. A value must not swallow the letter after it.
    const parsed combined = parse(with_files({"-v1b32767m1"}));
    EXPECT_EQ(combined.params.bit_rate_kbps, 32767);
    EXPECT_EQ(combined.params.block_match, 1);
    EXPECT_EQ(combined.params.verbosity, 1);
}

TEST(Options, AspectIsTwoWholeNumbers)
{
    const parsed wide = parse(with_files({"--aspect=16:9"}));
    EXPECT_EQ(wide.failure, "");
    EXPECT_EQ(wide.settings.display_aspect_width, 16);
    EXPECT_EQ(wide.settings.display_aspect_height, 9);
    const std::string refusal =
        "option --aspect needs the display aspect as W:H, two whole numbers 1..65535 (for example 4:3)\n";
    // Each value breaks one rule: no colon, an empty side, a zero, a third part, a decimal point,
    // one above 65535, a sign, and nothing at all. They share one message.
    for (const char* value : {"--aspect=4", "--aspect=4:", "--aspect=:3", "--aspect=0:3", "--aspect=4:3:1",
                              "--aspect=1.33", "--aspect=65536:1", "--aspect=-4:3", "--aspect="}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parse(with_files({value})).failure, refusal);
    }
    // Without "=" there is no value to judge, so this message differs from the one for the empty
    // "--aspect=".
    EXPECT_EQ(parse(with_files({"--aspect"})).failure, "option --aspect needs a value: --aspect=...\n");
}

TEST(Options, LongOptionsAreNamedWhole)
{
    // The message names the option without its "=3". For an option that takes no value, "=" alone
    // is already too much, as "--version=" shows.
    const std::pair<std::string, std::string> cases[] = {
        {"--frobnicate", "unknown option --frobnicate\n"},
        {"--frobnicate=3", "unknown option --frobnicate\n"},
        {"--xv1", "unknown option --xv1\n"},  // not the letters -x, -v1
        {"--help=1", "option --help takes no value\n"},
        {"--version=", "option --version takes no value\n"},
    };
    for (const auto& [option, message] : cases) {
        SCOPED_TRACE(option);
        EXPECT_EQ(parse(with_files({option})).failure, message);
    }
    // A lone "--" is still the letter '-', which is not an option.
    const parsed lone = parse(with_files({"--"}));
    EXPECT_EQ(lone.failure, "");
    EXPECT_EQ(lone.warnings, "undefined option -- ignored\n");
}

TEST(Options, PresetsApplyWhereTheyStand)
{
    struct preset_case {
        std::vector<std::string> options;
        int bit_rate, system_stream, transport_stream, block_match, verbosity;
    };
    // Presets write their fields at the point where they stand, left to right. "-m1" before fast
    // ends as 0, so fast sets block matching itself instead of leaving it alone. "--preset=web"
    // with "-b900" replaces the 1500 but keeps the transport stream, and archive leaves an earlier
    // "-v2" as it was.
    const preset_case cases[] = {
        {{"--preset=vcd"}, 1150, 1, 0, 2, 0},
        {{"--preset=web"}, 1500, 0, 1, 0, 0},
        {{"--preset=archive"}, 0, 0, 0, 2, 0},
        {{"--preset=fast", "-m1"}, 0, 0, 0, 1, 0},  // an option after the preset overrides it
        {{"-m1", "--preset=fast"}, 0, 0, 0, 0, 0},  // the preset overrides one before it
        {{"--preset=web", "-b900", "-v1"}, 900, 0, 1, 0, 1},
        {{"-v2", "--preset=archive"}, 0, 0, 0, 2, 2},
    };
    for (const preset_case& c : cases) {
        // First and last option together tell apart rows that begin alike; a row with one option
        // shows it twice.
        SCOPED_TRACE(c.options.front() + " " + c.options.back());
        std::vector<std::string> args = c.options;
        // Two names are enough under a preset, where no control file is given.
        args.insert(args.end(), {"in.y4m", "out.mpg"});
        const parsed p = parse(args);
        // Stops the test here, because after a refusal the fields would hold only a partly applied
        // command line.
        ASSERT_EQ(p.failure, "");
        EXPECT_EQ(p.positional, (std::vector<std::string>{"in.y4m", "out.mpg"}));
        EXPECT_EQ(p.params.bit_rate_kbps, c.bit_rate);
        EXPECT_EQ(p.params.system_stream, c.system_stream);
        EXPECT_EQ(p.params.transport_stream, c.transport_stream);
        EXPECT_EQ(p.params.block_match, c.block_match);
        EXPECT_EQ(p.params.verbosity, c.verbosity);
    }
    EXPECT_EQ(parse({"--preset=dvd", "in", "out"}).failure, "unknown preset dvd; the presets are vcd, web, archive, fast\n");
    EXPECT_EQ(parse({"--preset=", "in", "out"}).failure, "unknown preset ; the presets are vcd, web, archive, fast\n");
    // After a preset a lone "-" is the infile (standard input); before one it is skipped.
    EXPECT_EQ(parse({"--preset=vcd", "-", "out.mpg"}).positional, (std::vector<std::string>{"-", "out.mpg"}));
    // Options may still follow the preset. The first "-" then counts as a name and ends them, so
    // the second is a name as well.
    EXPECT_EQ(parse({"--preset=vcd", "-v1", "-", "-"}).positional, (std::vector<std::string>{"-", "-"}));
    const parsed before = parse({"-", "--preset=vcd", "in", "out.mpg"});
    EXPECT_EQ(before.positional, (std::vector<std::string>{"in", "out.mpg"}));
    EXPECT_EQ(before.warnings, "");
    // Under a preset two to four positional arguments: [intra.mat] [inter.mat] infile output.mpg.
    EXPECT_EQ(parse({"--preset=fast", "a", "b", "c", "d"}).failure, "");
    for (const auto& args : {std::vector<std::string>{"--preset=fast", "a"}, {"--preset=fast", "a", "b", "c", "d", "e"}}) {
        // rfind with position 0 can match only at the start, so this is a prefix test. One and
        // five names lie just outside the two to four allowed.
        EXPECT_EQ(parse(args).failure.rfind("Usage:   KAVEL", 0), 0u);
    }
}

TEST(Options, Reports)
{
    const parsed p = parse(with_files({"--progress", "--stats=log.json", "--psnr", "--ssim"}));
    ASSERT_EQ(p.failure, "");
    EXPECT_TRUE(p.params.progress);
    EXPECT_EQ(p.params.stats_file, "log.json");
    EXPECT_TRUE(p.params.measure_psnr);
    EXPECT_TRUE(p.params.measure_ssim);
    // The parser stores "-" unchanged, so whoever opens the statistics output has to recognise it.
    EXPECT_EQ(parse(with_files({"--stats=-"})).params.stats_file, "-");
    // An empty file name and a missing value are told apart, each with its own message.
    EXPECT_EQ(parse(with_files({"--stats="})).failure,
              "option --stats needs a file name: --stats=FILE, or --stats=- for standard error\n");
    EXPECT_EQ(parse(with_files({"--stats"})).failure, "option --stats needs a value: --stats=...\n");
    EXPECT_EQ(parse(with_files({"--psnr=1"})).failure, "option --psnr takes no value\n");
}

TEST(Options, PositionalArguments)
{
    // Options end at the first argument without a leading "-".
    const parsed later = parse({"ctl", "-x", "list", "out.mpg"});
    // The "-x" keeps its place among the names and changes no setting. The total of four is still
    // within the three to five allowed.
    EXPECT_EQ(later.positional, (std::vector<std::string>{"ctl", "-x", "list", "out.mpg"}));
    EXPECT_EQ(later.params.xing_mode, 0);

    EXPECT_EQ(parse({"a", "b", "c", "d", "e"}).failure, "");
    // None, two and six names are refused. In the third list "-x" is consumed as an option and
    // does not count towards the three names needed.
    for (const auto& args : {std::vector<std::string>{}, {"a", "b"}, {"-x", "a", "b"}, {"a", "b", "c", "d", "e", "f"}}) {
        EXPECT_EQ(parse(args).failure.rfind("Usage:   KAVEL [options] [intra.mat] [inter.mat] ctlfile infile output.mpg\n", 0), 0u);
    }
}

TEST(CommandLine, NoArgumentsPrintsBannerAndUsage)
{
    const auto result = testing::run_kavel({});
    EXPECT_EQ(result.exit_status, 1);
    // The banner goes to standard output and the usage to standard error, so either can be
    // redirected apart from the other. Failed jobs, as in StepsRunInOrder, print no banner.
    EXPECT_EQ(result.out,
              "KAVEL V1.0, 93/06/27, MPEG encoder\n"
              "MPEG-1 video encoder for PPM, Targa and HSI raw frame sequences\n\n");
    EXPECT_EQ(result.err,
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
              "         output.mpg: encoded MPEG file\n");
}

TEST(CommandLine, HelpAndVersionPrintOnStandardOutputAndSucceed)
{
    const std::string banner_lines =
        "KAVEL V1.0, 93/06/27, MPEG encoder\nMPEG-1 video encoder for PPM, Targa and HSI raw frame sequences\n";
    // The usage text of a run without arguments serves as the expected start of the help, so its
    // wording is spelled out in one test only.
    const auto usage = testing::run_kavel({});
    // Where an option may stand, and before the argument count is checked.
    for (const auto& args : {std::vector<std::string>{"--help"}, {"-v1", "--help", "a"}}) {
        const auto help = testing::run_kavel(args);
        EXPECT_EQ(help.exit_status, 0);
        EXPECT_EQ(help.err, "");
        // banner_lines already ends its last line, so the added newline is the blank line before
        // the usage. More text follows the usage, hence a prefix test; the line below looks in it
        // for --version.
        EXPECT_EQ(help.out.rfind(banner_lines + "\n" + usage.err, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos);
    }
    const auto version = testing::run_kavel({"--version", "ctl", "list", "out.mpg"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, banner_lines + "kavel version " KAVEL_VERSION "\n");
    // After the first positional argument they are file names like any other.
    const auto late = testing::run_kavel({"ctl", "list", "--help"});
    EXPECT_EQ(late.exit_status, 1);
    // The run got as far as opening "ctl", which shows that "--help" was counted as the third name
    // and not obeyed.
    EXPECT_EQ(late.err, "Couldn't open control file");
}

TEST(CommandLine, StepsRunInOrder)
{
    testing::scratch_dir dir;
    testing::write_file(dir.file("good.ctl"), "I 8\n");
    testing::write_file(dir.file("bad.ctl"), "Q 8\n");
    testing::write_file(dir.file("bad.mat"), "0");
    struct step_case {
        std::vector<std::string> args;
        std::string err;
    };
    // Rows hold more than one possible failure, and the text on standard error shows which step
    // came first. In the row with bad.mat, the single 0 is refused for its value before the
    // shortage of numbers is noticed.
    const step_case cases[] = {
        {{"-F9", "good.ctl", "list", "out.mpg"}, "invalid picture rate"},
        // The control file is read before the frame list is opened.
        {{"bad.ctl", "missing.list", "out.mpg"}, "invalid type\n"},
        // The matrix file is read before the control file.
        {{"bad.mat", "bad.ctl", "missing.list", "out.mpg"}, "quantization coefficient out of range\n"},
        // With options after the first positional argument, the control file becomes the intra matrix.
        {{"good.ctl", "-x", "list", "out.mpg"},
         "good.ctl holds fewer than 64 numbers (or something that is not a number)\n"},
        // An undefined option warns and the job goes on.
        {{"-z", "bad.ctl", "list", "out.mpg"}, "undefined option -z ignored\ninvalid type\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // The scratch directory is passed along so that the bare file names in the rows are found
        // there.
        const auto result = testing::run_kavel(c.args, dir.path().string());
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(CommandLine, MatrixFileLinesAtVerbosityOne)
{
    testing::scratch_dir dir;
    std::string flat;
    // A matrix needs 64 numbers; fewer would end the job with the message expected for good.ctl in
    // StepsRunInOrder.
    for (int i = 0; i < 64; ++i) flat += "16 ";
    testing::write_file(dir.file("intra.mat"), flat);
    testing::write_file(dir.file("inter.mat"), flat);
    // An empty line is no valid control entry, so the job stops right after both matrices are read
    // and no frames are needed.
    testing::write_file(dir.file("bad.ctl"), "\n");
    const auto result = testing::run_kavel({"-v1", "intra.mat", "inter.mat", "bad.ctl", "list", "out.mpg"},
                                           dir.path().string());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "reading intra_quant_matrix (intra.mat)\nreading non_intra_quant_matrix (inter.mat)\n");
    EXPECT_EQ(result.err, "invalid type\n");
}

}  // namespace
}  // namespace kavel::control
