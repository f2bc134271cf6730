// The C API: an encoder's settings checked as the command line's, pictures
// from memory in the y4m frame layout, the stream to a function or a buffer,
// and every failure caught here and kept as its message.
#include "kavel.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "coder/sequence_loop.h"
#include "common/fatal_error.h"
#include "common/file_handle.h"
#include "common/job_record.h"
#include "common/text_file.h"
#include "control/control_file.h"
#include "control/options.h"
#include "control/program_flow.h"
#include "input/frame_source.h"
#include "input/image_formats.h"

// Adapts the encoder to a C interface in two stages. Configuring turns the caller's settings into
// checked coding parameters and keeps them in this struct; encoding then works on a copy of them,
// pulls pictures through a read callback and sends the stream to a write callback or into the
// output buffer. Configuring must have succeeded first, or the encode is refused. Failures travel
// as exceptions up to one guard, which leaves their text in the struct. Output and console text
// pass through C streams whose writes call back into the caller's functions, so the coder itself
// sees ordinary stream handles.
struct kavel_encoder {
    // Cleared when a configure call starts and set as its last step, so settings that failed
    // halfway can't be used for encoding.
    bool configured = false;
    kavel::coding_params params;
    kavel::input_settings options;  // what the option arguments set besides params
    kavel_picture_kind kind = KAVEL_PLANES_420;
    // Kept apart from params because the C stream built on it lives for one call only; each job
    // opens its own.
    kavel_console_function console = nullptr;
    void* console_context = nullptr;
    // Emptied at the start of each job, also of one that has a write function. A job that fails
    // midway leaves here what was written until then.
    std::vector<uint8_t> output;  // the stream of the last job without a write function
    std::string message;
};

namespace kavel::library {

namespace {

// Stands in the messages where a file name would be, as in "Couldn't write the stream".
constexpr const char* stream_name = "the stream";

// The C functions' one guard: a failure becomes its message and KAVEL_FAILED.
template <typename Job>
kavel_status guarded(kavel_encoder* encoder, Job&& job)
{
    // Cleared first, so that after a success the message is empty rather than that of an earlier
    // failure.
    encoder->message.clear();
    try {
        job();
        return KAVEL_OK;
    } catch (...) {
        // Making the text can itself throw, for example when memory is short; a fixed text then
        // takes its place.
        try {
            encoder->message = failure_message(std::current_exception());
        } catch (...) {
            encoder->message = "unexpected failure\n";
        }
    }
    return KAVEL_FAILED;
}

// A scheme table as the control-file text it stands for, so that it is checked as one.
std::string scheme_text(const kavel_scheme_entry* scheme, int length)
{
    std::string text;
    for (int i = 0; i < length; ++i) {
        const kavel_scheme_entry& e = scheme[i];
        // An entry of type 'P' with quant_scale 8, forward_r_size 2 and zeros elsewhere becomes
        // the line "P 8 2 0 0 0". A zero type is written as a space, since a null character would
        // otherwise land inside the text.
        text += format_message("%c %d %d %d %d %d\n", e.type ? e.type : ' ', e.quant_scale, e.forward_r_size,
                               e.full_pel_forward_vector, e.backward_r_size, e.full_pel_backward_vector);
    }
    return text;
}

// Copies a caller's matrix in the order given. A null pointer leaves both the matrix and its load
// flag as they were, and the flag is set only after every value has passed.
void take_matrix(const uint8_t* values, matrix_file_values& matrix, int16_t& load)
{
    if (!values) return;
    for (size_t i = 0; i < matrix.size(); ++i) {
        // The values are bytes, so zero is the only one that can fail here.
        if (values[i] < 1) fatal_error("quantization coefficient out of range\n");
        matrix[i] = values[i];
    }
    load = 1;
}

// Handed to control::apply_argument as its handler for an unknown letter; it doesn't return, so
// parsing can't go on past the bad option.
[[noreturn]] void refuse_letter(char typed)
{
    fatal_error(format_message("undefined option -%c\n", typed));
}

// The long options that make sense without the program: the others print,
// read files, or read the input twice.
bool library_takes(std::string_view long_option)
{
    // For "aspect=4:3" the name is "aspect"; without an equals sign find gives npos and substr
    // keeps the whole text.
    const std::string_view name = long_option.substr(0, long_option.find('='));
    return name == "ts" || name == "aspect" || name == "scene-cuts";
}

// Takes a null-terminated array of arguments; a null array counts as empty.
void apply_option_arguments(const char* const* arguments, coding_params& params, input_settings& settings)
{
    for (; arguments && *arguments; ++arguments) {
        const std::string_view argument(*arguments);
        // A lone "-" is refused as well, which also makes reading argument[1] below valid.
        if (argument.size() < 2 || argument[0] != '-') {
            fatal_error(format_message("%s is not an option\n", *arguments));
        }
        if (argument[1] == '-' && !library_takes(argument.substr(2))) {
            fatal_error(format_message("option %s is the program's: the library does not take it\n", *arguments));
        }
        control::apply_argument(*arguments, params, settings, refuse_letter);
    }
    // These short options are judged by what they left in the settings after parsing, not by their
    // letters, so asking for exactly one pass is accepted.
    const auto refuse = [](const char* letter) {
        fatal_error(format_message("option -%s is the program's: the library does not take it\n", letter));
    };
    if (settings.template_mode) refuse("t");
    if (settings.quarter_resolution) refuse("q");
    if (params.passes != 1) refuse("p");
}

// Applies the fields first and the option arguments after them, so an argument can override a
// field. Picture size, matrices and the coding scheme follow, the scheme being parsed into the
// parameters already settled.
coding_params params_of(const kavel_settings& settings, input_settings& options, std::FILE* console)
{
    coding_params params;
    params.console = console;
    const auto option = [&](char letter, long long value) { control::set_option(letter, value, params, options); };
    option('F', settings.picture_rate);
    option('M', settings.block_match);
    option('D', settings.error_criterion);
    // Zero means that no rate was given: the option is then not set at all, and the default in
    // params stays.
    if (settings.bit_rate_kbps != 0) option('B', settings.bit_rate_kbps);
    if (settings.system_stream) option('S', 1);
    if (settings.xing) option('X', 1);
    option('J', settings.threads);
    option('V', settings.verbosity);
    apply_option_arguments(settings.options, params, options);
    // Checked only now because verbosity may come from the field or from an option argument.
    if (params.verbosity > 0 && !settings.console) fatal_error("option -v needs a console function\n");
    if (settings.kind != KAVEL_PLANES_420 && settings.kind != KAVEL_RGB) fatal_error("invalid picture kind\n");
    input::settle_picture_size(settings.width, settings.height, input::image_type_y4m, false, 0, params);
    take_matrix(settings.intra_matrix, params.intra_matrix, params.load_intra_matrix);
    take_matrix(settings.non_intra_matrix, params.non_intra_matrix, params.load_non_intra_matrix);
    // Control text takes precedence: when it is given, the scheme table is neither read nor
    // checked.
    if (settings.control_text) {
        control::parse_control_text(clean_text(settings.control_text), params);
    } else {
        if (settings.scheme_length < 0 || settings.scheme_length > max_scheme_length) {
            fatal_error("too many lines in ctlfile");
        }
        // A null table is accepted with length 0, which gives an empty control text.
        if (settings.scheme_length > 0 && !settings.scheme) fatal_error("no or invalid coding scheme specified");
        control::parse_control_text(scheme_text(settings.scheme, settings.scheme_length), params);
    }
    return params;
}

// One plane's rows into the frame buffer, checked for a stride that holds them.
uint8_t* copy_plane(const kavel_picture& picture, int plane, int width_bytes, int rows, int32_t number, uint8_t* out)
{
    const uint8_t* row = picture.planes[plane];
    const ptrdiff_t stride = picture.strides[plane];
    if (!row) fatal_error(format_message("picture %d: plane %d is missing\n", static_cast<int>(number), plane));
    // The sign of the stride is the direction, so its size is what must hold a row. With a single
    // row the stride is never needed and any value passes.
    if ((stride < 0 ? -stride : stride) < width_bytes && rows > 1) {
        fatal_error(format_message("picture %d: plane %d's stride is shorter than its rows\n",
                                   static_cast<int>(number), plane));
    }
    // With 352-byte rows and a stride of 384, 32 bytes are skipped after each row. A negative
    // stride walks backwards through memory, so the plane pointer must name the first row to copy,
    // not the lowest address.
    for (int y = 0; y < rows; ++y, row += stride, out += width_bytes) {
        std::memcpy(out, row, static_cast<size_t>(width_bytes));
    }
    // The position just after this plane, where copy_picture puts the next one without a gap.
    return out;
}

// Packs one picture into the frame layout that start_memory_source set up: interleaved RGB from
// plane 0 alone, or the luminance plane followed by the two chroma planes.
void copy_picture(const input::y4m_stream& layout, kavel_picture_kind kind, const kavel_picture& picture,
                  int32_t number, std::vector<uint8_t>& data)
{
    data.resize(layout.frame_bytes);
    if (kind == KAVEL_RGB) {
        copy_plane(picture, 0, 3 * layout.width, layout.height, number, data.data());
        return;
    }
    uint8_t* out = copy_plane(picture, 0, layout.width, layout.height, number, data.data());
    out = copy_plane(picture, 1, layout.chroma_width, layout.chroma_height, number, out);
    copy_plane(picture, 2, layout.chroma_width, layout.chroma_height, number, out);
}

// The frame source of memory pictures: a y4m stream of unknown length whose
// frames come from read.
void start_memory_source(input::frame_source& frames, const kavel_encoder& encoder, kavel_read_function read,
                         void* context)
{
    const coding_params& params = encoder.params;
    input::y4m_stream& y4m = frames.y4m;
    frames.y4m_mode = true;
    y4m.is_pipe = true;
    y4m.width = params.horizontal_size;
    y4m.height = params.vertical_size;
    if (encoder.kind == KAVEL_RGB) {
        y4m.chroma = input::y4m_chroma::rgb;
        // Widened before multiplying, so the product is not formed in int.
        y4m.frame_bytes = 3 * static_cast<size_t>(y4m.width) * static_cast<size_t>(y4m.height);
    } else {
        y4m.chroma = input::y4m_chroma::c420;
        // Odd sizes round up, so the last column and row keep their chroma. A 353x241 picture has
        // 177x121 chroma planes and takes 85073 + 2 x 21417 = 127907 bytes.
        y4m.chroma_width = (y4m.width + 1) / 2;
        y4m.chroma_height = (y4m.height + 1) / 2;
        y4m.frame_bytes = static_cast<size_t>(y4m.width) * static_cast<size_t>(y4m.height) +
                          2 * static_cast<size_t>(y4m.chroma_width) * static_cast<size_t>(y4m.chroma_height);
    }
    const kavel_picture_kind kind = encoder.kind;
    // The callback is stored inside the very y4m object it refers to, so frames must not be moved
    // or copied while it is in use.
    y4m.next_picture = [&y4m, kind, read, context](std::vector<uint8_t>& data) {
        // Zeroed for each call, so a plane that the read function leaves out is null and gets
        // reported by copy_plane.
        kavel_picture picture{};
        const int given = read(context, &picture);
        // Zero ends the sequence, a negative result fails the job, and any positive one means that
        // the picture was filled in.
        if (given == 0) return false;
        if (given < 0) fatal_error("Couldn't read a picture\n");
        copy_picture(y4m, kind, picture, y4m.frames_read, data);
        return true;
    };
    input::image_format format;
    format.image_type = kind == KAVEL_RGB ? input::image_type_ppm : input::image_type_y4m;
    input::set_picture_format(frames, format, params.horizontal_size, params.vertical_size);
    // An empty input fails here, before encode opens its output stream.
    if (!input::y4m_frame_exists(y4m, 0)) fatal_error("no picture to encode\n");
}

// The stream as a C stream: each write goes to the function, or to the buffer.
struct output_target {
    kavel_write_function write = nullptr;
    void* context = nullptr;
    std::vector<uint8_t>* buffer = nullptr;
    // Stays set once a write has failed; encode looks at it after the coder returns.
    bool failed = false;
};

// A refused write returns 0, not -1: on an unbuffered stream glibc's fwrite
// then reports nothing written, and the writer's check ends the job at once.
ssize_t write_to_target(void* cookie, const char* bytes, size_t count)
{
    auto& target = *static_cast<output_target*>(cookie);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes);
    if (target.write) {
        // The short circuit keeps the caller's function from being called again after it has
        // refused data by a nonzero result.
        target.failed = target.failed || target.write(target.context, data, count) != 0;
    } else {
        // Running out of memory becomes the failed flag, since an exception would have to pass
        // through the C library's stream code.
        try {
            target.buffer->insert(target.buffer->end(), data, data + count);
        } catch (const std::bad_alloc&) {
            target.failed = true;
        }
    }
    return target.failed ? 0 : static_cast<ssize_t>(count);
}

// Console text as a C stream, for the lines the coder prints.
struct console_target {
    kavel_console_function write = nullptr;
    void* context = nullptr;
};

// Reports all bytes as taken whatever the console function did, so console output can't fail a job
// through this stream.
ssize_t write_to_console(void* cookie, const char* text, size_t count)
{
    const auto& target = *static_cast<console_target*>(cookie);
    target.write(target.context, text, count);
    return static_cast<ssize_t>(count);
}

// The console stream of a job, or none: null when there is no console function.
file_handle open_console(console_target& target)
{
    // The stream keeps the address of target as its cookie, so target must outlive the returned
    // handle.
    if (!target.write) return nullptr;
    cookie_io_functions_t functions{};
    functions.write = write_to_console;
    file_handle stream(fopencookie(&target, "w", functions));
    if (!stream) out_of_memory();
    return stream;
}

// As with the console, target must outlive the stream: closing it may still flush bytes into
// write_to_target.
file_handle open_target(output_target& target)
{
    cookie_io_functions_t functions{};
    functions.write = write_to_target;
    file_handle stream(fopencookie(&target, "wb", functions));
    if (!stream) out_of_memory();
    return stream;
}

// Runs one job on a configured encoder, with the source, streams and parameters all local to the
// call, so the same encoder can encode again.
void encode(kavel_encoder& encoder, kavel_read_function read, void* read_context, kavel_write_function write,
            void* write_context)
{
    if (!encoder.configured) fatal_error("the encoder has no settings\n");
    if (!read) fatal_error("Couldn't read a picture\n");
    // Comes after the two checks, so a call refused by them leaves the previous job's stream in
    // place.
    encoder.output.clear();
    // A copy, because the frame count, the streams and perhaps the aspect ratio are changed for
    // this job only.
    coding_params params = encoder.params;
    input::frame_source frames;
    start_memory_source(frames, encoder, read, read_context);
    if (encoder.options.display_aspect_width > 0) control::settle_pel_aspect_ratio(params, encoder.options, frames);
    params.frame_count = -1;
    // Declared before the stream, and so destroyed after it: the flush on closing still finds its
    // target.
    output_target target{write, write_context, &encoder.output};
    file_handle stream = open_target(target);
    params.output_stream = &stream;
    console_target console_function{encoder.console, encoder.console_context};
    const file_handle console = open_console(console_function);
    params.console = console.get();
    const int64_t underflows = coder::encode_sequence(params, frames, stream_name);
    // Tested ahead of the underflows, so that lost output is reported rather than a buffer problem
    // in a stream that never arrived whole.
    if (target.failed) fatal_error(format_message("Couldn't write %s\n", stream_name));
    // the stream is complete, but breaks the buffer model it declares
    if (underflows > 0) fatal_error(coder::underflow_message(params, underflows));
}

// The cursor that lets an array serve as a read callback; the pictures stay the caller's.
struct picture_list {
    const kavel_picture* pictures;
    size_t count;
    size_t next;
};

// Follows the read function's contract: 0 at the end of the list, 1 after handing over a picture.
// It copies the descriptor only, not the planes it points to.
int next_of_list(void* context, kavel_picture* picture)
{
    auto& list = *static_cast<picture_list*>(context);
    if (list.next == list.count) return 0;
    *picture = list.pictures[list.next++];
    return 1;
}

}  // namespace

}  // namespace kavel::library

using namespace kavel::library;

extern "C" {

const char* kavel_version(void)
{
    return "1.0";
}

// The size written here is what kavel_configure compares, so callers start from this function and
// change fields afterwards.
void kavel_default_settings(kavel_settings* settings)
{
    if (!settings) return;
    *settings = kavel_settings{};
    settings->size = sizeof(kavel_settings);
    settings->kind = KAVEL_PLANES_420;
    settings->picture_rate = 3;
}

// Gives null when memory is short instead of throwing into C code. The other functions accept that
// null, so a caller may check late.
kavel_encoder* kavel_encoder_new(void)
{
    return new (std::nothrow) kavel_encoder;
}

void kavel_encoder_free(kavel_encoder* encoder)
{
    delete encoder;
}

// Replaces the whole configuration. After a failure the encoder stays unconfigured, even if it was
// configured before.
kavel_status kavel_configure(kavel_encoder* encoder, const kavel_settings* settings)
{
    if (!encoder) return KAVEL_FAILED;
    return guarded(encoder, [&] {
        encoder->configured = false;
        if (!settings) kavel::fatal_error("the encoder has no settings\n");
        // this version's fields, all of them (a later one will take an earlier size too)
        if (settings->size != sizeof(kavel_settings)) {
            kavel::fatal_error("the settings are not this library's: fill them with kavel_default_settings\n");
        }
        // Reset, so that option arguments of an earlier configuration don't carry over.
        encoder->options = {};
        // the scheme as read goes to the console at -v2, as the program's does
        console_target console_function{settings->console, settings->console_context};
        const kavel::file_handle console = open_console(console_function);
        encoder->params = params_of(*settings, encoder->options, console.get());
        // The console stream closes when this lambda ends; the stored parameters must not keep its
        // pointer.
        encoder->params.console = nullptr;
        encoder->console = settings->console;
        encoder->console_context = settings->console_context;
        encoder->kind = settings->kind;
        encoder->configured = true;
    });
}

kavel_status kavel_encode(kavel_encoder* encoder, kavel_read_function read, void* read_context,
                          kavel_write_function write, void* write_context)
{
    if (!encoder) return KAVEL_FAILED;
    return guarded(encoder, [&] { encode(*encoder, read, read_context, write, write_context); });
}

kavel_status kavel_encode_pictures(kavel_encoder* encoder, const kavel_picture* pictures, size_t count,
                                   kavel_write_function write, void* write_context)
{
    // A null array counts as empty and so fails with "no picture to encode". The list can live on
    // the stack because reading ends with the call.
    picture_list list{pictures, pictures ? count : 0, 0};
    return kavel_encode(encoder, next_of_list, &list, write, write_context);
}

// The bytes remain the encoder's: the next encode or freeing the encoder makes the pointer
// invalid.
const uint8_t* kavel_output(const kavel_encoder* encoder, size_t* size)
{
    if (size) *size = encoder ? encoder->output.size() : 0;
    return encoder ? encoder->output.data() : nullptr;
}

// Points into the encoder's own string, so it must be copied if it is needed after the next
// configure or encode call.
const char* kavel_message(const kavel_encoder* encoder)
{
    return encoder ? encoder->message.c_str() : "no encoder\n";
}

}  // extern "C"
