/* kavel: the MPEG-1 video encoder as a C library.
 *
 * An encoder is made from the same parameters as the program's command line:
 * the coding scheme (control-file text, or its entries as a table) and the
 * options. It takes pictures from memory, 8-bit 4:2:0 planes or rows of R, G,
 * B bytes (converted as the program converts PPM frames), in display order,
 * and hands the coded stream to a function of yours or keeps it in a buffer.
 * It writes the bytes the program writes for the same pictures, parameters
 * and a y4m stream read from standard input.
 *
 * Every function that can fail returns KAVEL_FAILED and keeps the program's
 * message for it (kavel_message). Nothing here prints, exits or aborts; no
 * state is shared between encoders, so separate encoders may run in separate
 * threads at once. One encoder is used by one thread at a time.
 */
#ifndef KAVEL_H
#define KAVEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(KAVEL_BUILDING_LIBRARY)
#define KAVEL_API __attribute__((visibility("default")))
#else
#define KAVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KAVEL_VERSION_MAJOR 1
#define KAVEL_VERSION_MINOR 0

typedef enum kavel_status { KAVEL_OK = 0, KAVEL_FAILED = 1 } kavel_status;

typedef enum kavel_picture_kind {
    KAVEL_PLANES_420 = 0, /* Y, Cb, Cr planes; chrominance (width + 1) / 2 x (height + 1) / 2 */
    KAVEL_RGB = 1         /* one plane of rows of R, G, B bytes, top row first */
} kavel_picture_kind;

/* One picture. Strides are the bytes from the start of one row to the next. */
typedef struct kavel_picture {
    const uint8_t* planes[3];
    ptrdiff_t strides[3];
} kavel_picture;

/* Receives console text: the lines the program prints under -v for the
 * pictures and macroblocks it codes (and at -v2 the scheme as read). */
typedef void (*kavel_console_function)(void* context, const char* text, size_t length);

/* One line of a control file: type 'I', 'P' or 'B', quant_scale 1..31, for P
 * and B the forward r_size 0..6 and full-pel flag 0..1, for B the backward ones. */
typedef struct kavel_scheme_entry {
    char type;
    int quant_scale;
    int forward_r_size;
    int full_pel_forward_vector;
    int backward_r_size;
    int full_pel_backward_vector;
} kavel_scheme_entry;

/* The parameters of a job. kavel_default_settings fills in the program's
 * defaults; the comments name the command-line option each field stands for.
 * Fields are only ever added at the end, and size tells a library which of
 * them its caller knows. */
typedef struct kavel_settings {
    size_t size; /* sizeof(kavel_settings) as the caller's kavel.h has it; kavel_default_settings sets it */
    int width;   /* picture size in pels, 1..4095 */
    int height;
    kavel_picture_kind kind;
    const char* control_text;          /* the control file's text; when NULL, scheme is used */
    const kavel_scheme_entry* scheme;  /* scheme_length entries, 1..32 */
    int scheme_length;
    int picture_rate;    /* -f: picture_rate code 1..8 (default 3, 25 Hz) */
    int block_match;     /* -m: 0 logarithmic, 1 full search, 2 rate-aware */
    int error_criterion; /* -d: 0 absolute difference, 1 squared difference */
    int bit_rate_kbps;   /* -b: constant bit rate 1..32767 kbit/s; 0 variable rate */
    int system_stream;   /* -s: the video inside an MPEG-1 system stream */
    int xing;            /* -x: Xing compatible stream */
    int threads;         /* -j: worker threads, 0 one per processor */
    const uint8_t* intra_matrix;     /* 64 values 1..255, raster order, as a matrix file; or NULL */
    const uint8_t* non_intra_matrix; /* the same; or NULL */
    /* Options as the command line writes them, one argument each, applied
     * after the fields above: the letters -f -m -d -b -s -x -j -v (several may
     * share an argument, as in "-m1s") and --ts, --aspect=W:H, --scene-cuts.
     * A NULL-terminated list, or NULL. The program's own options (-t, -q,
     * -p and its other long options: they name files, print or read the
     * input twice) and letters no option has are refused. */
    const char* const* options;
    int verbosity;                  /* -v: console lines, for console (needed for 1 and above) */
    kavel_console_function console; /* or NULL; called by kavel_configure (-v2) and kavel_encode */
    void* console_context;
} kavel_settings;

/* Receives the next bytes of the stream; returns 0, or anything else to end
 * the job with "Couldn't write <name>\n". */
typedef int (*kavel_write_function)(void* context, const uint8_t* bytes, size_t count);

/* Gives the next picture in display order: fills picture and returns 1, or
 * returns 0 after the last picture, or -1 to end the job ("Couldn't read a
 * picture\n"). The planes are read before the next call. */
typedef int (*kavel_read_function)(void* context, kavel_picture* picture);

typedef struct kavel_encoder kavel_encoder;

/* The library's version, "1.0". */
KAVEL_API const char* kavel_version(void);

KAVEL_API void kavel_default_settings(kavel_settings* settings);

/* A new encoder, or NULL when there is no memory for one. */
KAVEL_API kavel_encoder* kavel_encoder_new(void);
KAVEL_API void kavel_encoder_free(kavel_encoder* encoder);

/* Checks the settings and the scheme with the program's checks and messages,
 * and keeps them for the jobs that follow. */
KAVEL_API kavel_status kavel_configure(kavel_encoder* encoder, const kavel_settings* settings);

/* One whole job: the pictures that read gives, in display order, coded to
 * write; when write is NULL the stream is kept (kavel_output). read, write
 * and the console function are called on the calling thread only, never two
 * at once; the encoder's own worker threads (threads) never call them. */
KAVEL_API kavel_status kavel_encode(kavel_encoder* encoder, kavel_read_function read, void* read_context,
                                    kavel_write_function write, void* write_context);

/* The same for count pictures at hand. */
KAVEL_API kavel_status kavel_encode_pictures(kavel_encoder* encoder, const kavel_picture* pictures, size_t count,
                                             kavel_write_function write, void* write_context);

/* The stream of the last job whose write was NULL; valid until the next job
 * or kavel_encoder_free. */
KAVEL_API const uint8_t* kavel_output(const kavel_encoder* encoder, size_t* size);

/* The message of the last failure ("" after success), as the program writes
 * it to standard error, line end included where the program has one. A job
 * whose pictures do not fit the buffer under bit_rate_kbps fails as the
 * program does, after the whole stream is written. */
KAVEL_API const char* kavel_message(const kavel_encoder* encoder);

#ifdef __cplusplus
}
#endif

#endif /* KAVEL_H */
