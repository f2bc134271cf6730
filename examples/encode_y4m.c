/* encode_y4m: a y4m stream of 4:2:0 pictures on standard input, coded with
 * libkavel under the coding scheme of CONTROL_FILE, the stream on standard
 * output: the same bytes as `kavel CONTROL_FILE - -`.
 *
 *   cc encode_y4m.c $(pkg-config --cflags --libs kavel) -o encode_y4m
 *   ./encode_y4m CONTROL_FILE < in.y4m > out.m1v
 */
#include <kavel.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Feeds a y4m stream from standard input to the encoder through two callbacks: next_picture
   supplies one frame per call and write_bytes passes the coded bytes on to standard output. This
   struct is the state they need between calls. read_header has to run first, because it sets the
   size and allocates the single frame buffer that next_picture refills each time. main owns that
   buffer, and reads the failed flag to choose its error message. */
struct y4m_input {
    FILE* file;
    int width;
    int height;
    size_t frame_bytes;
    unsigned char* frame;
    int failed;
};

/* One header line without its line end; 0 at the end of the file. */
static int read_line(FILE* file, char* line, size_t size)
{
    size_t length = 0;
    int c;
    while ((c = getc(file)) != EOF && c != '\n') {
        /* A line longer than the buffer is cut to size - 1 characters but still consumed up to its
           line end, so the next read starts in the right place. */
        if (length + 1 < size) line[length++] = (char)c;
    }
    line[length] = '\0';
    return c == '\n';
}

/* The picture_rate code of an F field, or 0 when it is none of the eight. */
static int rate_code(long numerator, long denominator)
{
    static const long rates[8][2] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001},
                                     {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};
    for (int code = 1; code <= 8; ++code) {
        /* Cross-multiplying compares the fractions exactly, so unreduced ones match too:
           60000:2002 gives 60060000 on both sides for 30000:1001, code 4. The denominator test
           keeps 0:0 from matching every rate. */
        if (denominator > 0 && numerator * rates[code - 1][1] == denominator * rates[code - 1][0]) return code;
    }
    return 0;
}

/* Width, height and picture rate from the stream header; 0 for a stream this example does not read. */
static int read_header(struct y4m_input* input, int* picture_rate)
{
    char line[4096];
    if (!read_line(input->file, line, sizeof line) || strncmp(line, "YUV4MPEG2 ", 10) != 0) return 0;
    for (char* field = strtok(line + 10, " "); field; field = strtok(NULL, " ")) {
        long numerator = 0, denominator = 0;
        switch (field[0]) {
        case 'W': input->width = atoi(field + 1); break;
        case 'H': input->height = atoi(field + 1); break;
        case 'F':
            /* An F field that is not a ratio is passed over, leaving the rate the caller put in
               *picture_rate. */
            if (sscanf(field + 1, "%ld:%ld", &numerator, &denominator) == 2) {
                const int code = rate_code(numerator, denominator);
                if (code == 0) return 0;
                *picture_rate = code;
            }
            break;
        case 'C':
            /* Only the prefix counts, so 420jpeg and 420mpeg2 both pass; a header without a C
               field is taken as 4:2:0. */
            if (strncmp(field + 1, "420", 3) != 0) return 0;
            break;
        default: break;
        }
    }
    /* Both sizes start at 0 in main, so a missing W or H field is caught here as well. */
    if (input->width < 1 || input->height < 1) return 0;
    /* Odd sizes round up: 5x3 has chroma planes of 3x2, making a frame of 15 + 2 * 6 = 27 bytes. */
    const size_t chroma = (size_t)((input->width + 1) / 2) * (size_t)((input->height + 1) / 2);
    input->frame_bytes = (size_t)input->width * (size_t)input->height + 2 * chroma;
    input->frame = malloc(input->frame_bytes);
    return input->frame != NULL;
}

static int next_picture(void* context, kavel_picture* picture)
{
    struct y4m_input* input = context;
    char line[4096];
    if (!read_line(input->file, line, sizeof line)) return 0;
    /* Only the start of the line is compared, so parameters after FRAME are ignored. */
    if (strncmp(line, "FRAME", 5) != 0 || fread(input->frame, 1, input->frame_bytes, input->file) != input->frame_bytes) {
        input->failed = 1;
        return -1;
    }
    const int chroma_width = (input->width + 1) / 2;
    const size_t luma = (size_t)input->width * (size_t)input->height;
    const size_t chroma = (size_t)chroma_width * (size_t)((input->height + 1) / 2);
    /* The planes lie back to back in the buffer, at offsets 0, 15 and 21 for 5x3, and stay valid
       only until the next call overwrites them. */
    picture->planes[0] = input->frame;
    picture->planes[1] = input->frame + luma;
    picture->planes[2] = input->frame + luma + chroma;
    picture->strides[0] = input->width;
    picture->strides[1] = chroma_width;
    picture->strides[2] = chroma_width;
    return 1;
}

static int write_bytes(void* context, const uint8_t* bytes, size_t count)
{
    return fwrite(bytes, 1, count, (FILE*)context) == count ? 0 : -1;
}

/* The control file's text, or NULL. */
static char* read_text(const char* name)
{
    FILE* file = fopen(name, "rb");
    if (!file) return NULL;
    size_t size = 0, capacity = 4096;
    char* text = malloc(capacity);
    for (size_t got; text && (got = fread(text + size, 1, capacity - size - 1, file)) > 0;) {
        size += got;
        /* One byte is always kept back for the terminator: the first 4096 bytes are full at 4095
           characters, and then the capacity doubles. */
        if (capacity - size - 1 == 0) text = realloc(text, capacity *= 2);
    }
    fclose(file);
    if (text) text[size] = '\0';
    return text;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fputs("Usage: encode_y4m CONTROL_FILE < in.y4m > out.m1v\n", stderr);
        return 1;
    }
    char* control_text = read_text(argv[1]);
    if (!control_text) {
        fputs("Couldn't open control file", stderr);
        return 1;
    }
    kavel_settings settings;
    kavel_default_settings(&settings);
    struct y4m_input input = {stdin, 0, 0, 0, NULL, 0};
    if (!read_header(&input, &settings.picture_rate)) {
        fputs("encode_y4m reads y4m streams of 4:2:0 pictures at an MPEG-1 picture rate\n", stderr);
        return 1;
    }
    settings.width = input.width;
    settings.height = input.height;
    settings.control_text = control_text;

    kavel_encoder* encoder = kavel_encoder_new();
    int status = 1;
    if (!encoder) {
        fputs("malloc failed\n", stderr);
    } else if (kavel_configure(encoder, &settings) != KAVEL_OK ||
               kavel_encode(encoder, next_picture, &input, write_bytes, stdout) != KAVEL_OK) {
        /* The failed flag tells a bad input frame from the encoder's own errors, whose text is
           fetched while the encoder still exists. */
        fputs(input.failed ? "a frame of the y4m stream is cut short\n" : kavel_message(encoder), stderr);
    } else if (fflush(stdout) != 0) {
        /* Buffered output can still fail to be written here, so status becomes 0 only after the
           flush. */
        fputs("Couldn't write standard output\n", stderr);
    } else {
        status = 0;
    }
    kavel_encoder_free(encoder);
    free(input.frame);
    free(control_text);
    return status;
}
