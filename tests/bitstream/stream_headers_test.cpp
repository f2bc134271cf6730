// Sequence, group-of-pictures, picture and slice headers bit for bit, with
// loaded matrices, time codes and the Xing user data.
#include "bitstream/stream_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "bit_string.h"
#include "bitstream/vlc_tables.h"

namespace kavel::bitstream {
namespace {

using testing::hex_bytes;
using testing::without_blanks;
using testing::written_bits;

// The low n bits of value as text, highest first: field(5, 4) is "0101". Expected headers are
// built with it, independently of the bit writer.
std::string field(uint32_t value, int n)
{
    std::string text;
    for (int bit = n - 1; bit >= 0; --bit) text += ((value >> bit) & 1) ? '1' : '0';
    return text;
}

// 23 zeros and a one; the byte that names the start code follows. The blanks stay in, so expected
// texts pass through without_blanks before they are compared.
const std::string start_code_prefix = "00000000 00000000 00000001";

// The matrices a sequence header without loaded ones stands for.
const quant_matrix& default_intra = default_intra_matrix;
// 16 everywhere is the MPEG-1 default for non-intra blocks, so this matrix is sent only when
// marked as loaded.
const quant_matrix flat_non_intra = [] {
    quant_matrix weights;
    weights.fill(16);
    return weights;
}();

// The base of the sequence header tests: each takes a fresh copy and changes only the fields it is
// about. Code 3 is 25 pictures a second; the fields not set here keep the defaults of
// coding_params.
coding_params cif_params()
{
    coding_params params;
    params.horizontal_size = 352;
    params.vertical_size = 288;
    params.picture_rate = 3;
    return params;
}

TEST(stream_headers, cif_sequence_header_and_first_gop_bytes)
{
    bit_writer writer;
    init_bit_writer(writer);
    put_sequence_header(writer, cif_params(), default_intra, flat_non_intra);
    // 32 bits of start code, 62 of fixed fields and the two matrix flags, both 0. The header thus
    // ends on a byte boundary.
    EXPECT_EQ(bit_count(writer), 96u);
    // Frame 0 gives an all-zero time code, so the only ones after the start code are the marker
    // bit (08) and closed_gop (40). The header has 59 bits, which align_bits fills up to 64.
    put_gop_header(writer, 0, 1, 3);
    align_bits(writer);
    EXPECT_EQ(written_bytes(writer), hex_bytes("00 00 01 B3 16 01 20 13 FF FF E0 A4  00 00 01 B8 00 08 00 40"));
}

// The picture_rate field, the low half of the header's eighth byte, for every code.
TEST(stream_headers, sequence_header_declares_every_picture_rate)
{
    // 1 to 8 are the rate codes MPEG-1 defines.
    for (int code = 1; code <= 8; ++code) {
        coding_params params = cif_params();
        params.picture_rate = static_cast<int16_t>(code);
        bit_writer writer;
        init_bit_writer(writer);
        put_sequence_header(writer, params, default_intra, flat_non_intra);
        align_bits(writer);
        const std::vector<uint8_t> bytes = written_bytes(writer);
        ASSERT_EQ(bytes.size(), 12u);
        EXPECT_EQ(bytes[7], 0x10 | code) << code;  // pel_aspect_ratio 1 (square), then the rate
    }
}

TEST(stream_headers, xing_sequence_header_is_followed_by_user_data)
{
    coding_params params = cif_params();
    params.xing_mode = 1;
    bit_writer writer;
    init_bit_writer(writer);
    put_sequence_header(writer, params, default_intra, flat_non_intra);
    // Read without aligning, so bits short of a whole byte would not show up here; the 20 expected
    // bytes are complete ones.
    EXPECT_EQ(written_bytes(writer),
              hex_bytes("00 00 01 B3 16 01 20 13 FF FF E0 A4  00 00 01 B2 00 00 00 E8"));
}

TEST(stream_headers, loaded_matrices_go_out_in_zigzag_order)
{
    coding_params params = cif_params();
    params.load_intra_matrix = 1;
    params.load_non_intra_matrix = 1;
    quant_matrix intra{};
    quant_matrix non_intra{};
    // The intra weights run from 1 to 64 and the others from 200 down to 137. No weight occurs
    // twice in either matrix or in both, so a wrong scan order or swapped matrices cannot go
    // unnoticed, and each fits its 8-bit field.
    for (size_t i = 0; i < 64; ++i) {
        intra[i] = static_cast<int16_t>(i + 1);
        non_intra[i] = static_cast<int16_t>(200 - i);
    }
    bit_writer writer;
    init_bit_writer(writer);
    put_sequence_header(writer, params, intra, non_intra);
    const std::string bits = written_bits(writer);
    ASSERT_EQ(bits.size(), 96u + 2 * 512);

    // The flags sit after the 94 fixed bits, each followed by its 64 bytes.
    std::string expected = "1";
    // Each entry of zigzag is the raster index of the next weight sent, and raster + 1 is the
    // weight stored there.
    for (const int16_t raster : zigzag) expected += field(static_cast<uint32_t>(raster + 1), 8);
    expected += "1";
    for (const int16_t raster : zigzag) expected += field(static_cast<uint32_t>(200 - raster), 8);
    // The second flag is bit 94 + 1 + 512 = 607 of the header, straight after the last intra
    // weight.
    EXPECT_EQ(bits.substr(94), expected);
}

// A matrix goes out when a file loaded it or when it is not the decoders'
// default (the encoder's own choice); the default not loaded stays implicit.
TEST(stream_headers, matrices_go_out_when_loaded_or_not_the_default)
{
    quant_matrix sloped_intra = default_intra;
    // A single changed weight must be enough to send the whole matrix. This one goes out last and
    // the non-intra one below second, so the checks at the end of the loop find them at known
    // places.
    sloped_intra[63] = 37;
    quant_matrix sloped_non_intra = flat_non_intra;
    sloped_non_intra[1] = 17;
    // The matrices are held by reference and must outlive the cases. flags is the expected result,
    // and the header's length and field positions are worked out from it as well.
    struct header_case {
        const char* behaviour;
        int16_t load_intra, load_non_intra;
        const quant_matrix& intra;
        const quant_matrix& non_intra;
        const char* flags;  // load_intra_quantizer_matrix, load_non_intra_quantizer_matrix
    };
    const header_case cases[] = {
        {"defaults, not loaded", 0, 0, default_intra, flat_non_intra, "00"},
        {"defaults, loaded", 1, 1, default_intra, flat_non_intra, "11"},
        {"intra other than the default", 0, 0, sloped_intra, flat_non_intra, "10"},
        {"non-intra other than flat 16", 0, 0, default_intra, sloped_non_intra, "01"},
        {"both other", 0, 0, sloped_intra, sloped_non_intra, "11"},
    };
    for (const header_case& c : cases) {
        coding_params params = cif_params();
        params.load_intra_matrix = c.load_intra;
        params.load_non_intra_matrix = c.load_non_intra;
        bit_writer writer;
        init_bit_writer(writer);
        put_sequence_header(writer, params, c.intra, c.non_intra);
        const std::string bits = written_bits(writer);
        const bool intra_sent = c.flags[0] == '1';
        const bool non_intra_sent = c.flags[1] == '1';
        // Each matrix sent adds 64 weights of 8 bits: 96, 608 or 1120 bits in all. A wrong length
        // ends the test here, before the positions below are read.
        ASSERT_EQ(bits.size(), 96u + 512 * (intra_sent + non_intra_sent)) << c.behaviour;
        EXPECT_EQ(bits[94], c.flags[0]) << c.behaviour;
        // The intra weights come between the two flags, so the second is bit 95 without them and
        // bit 607 with them.
        const size_t second_flag = 95 + (intra_sent ? 512 : 0);
        EXPECT_EQ(bits[second_flag], c.flags[1]) << c.behaviour;
        // the last intra weight in zig-zag order is raster 63; the second non-intra one raster 1
        if (intra_sent) {
            // 504 is 63 weights of 8 bits, so this reads the 64th.
            EXPECT_EQ(bits.substr(95 + 504, 8), field(uint32_t(c.intra[63]), 8)) << c.behaviour;
        }
        if (non_intra_sent) {
            // Skips the flag itself and the first weight, which has raster index 0.
            EXPECT_EQ(bits.substr(second_flag + 1 + 8, 8), field(uint32_t(c.non_intra[1]), 8)) << c.behaviour;
        }
    }
}

// expected lists hours, minutes, seconds and pictures. Frame 90061 at 25 a second is 90000 for the
// hour, 50 for two seconds and 11 pictures over: {1, 0, 2, 11}.
struct time_code_case {
    const char* behaviour;
    int32_t frame;
    int picture_rate;
    time_code expected;
};

class time_codes : public ::testing::TestWithParam<time_code_case> {};

TEST_P(time_codes, gop_header_carries_the_time_code)
{
    const time_code_case& example = GetParam();
    // The time code is checked by itself first, so a wrong calculation can be told from a wrong
    // header field.
    EXPECT_EQ(frame_time_code(example.frame, example.picture_rate), example.expected);

    bit_writer writer;
    init_bit_writer(writer);
    put_gop_header(writer, example.frame, 0, example.picture_rate);
    const time_code& t = example.expected;
    // The 5-bit field keeps the low bits of the hours.
    std::string fields = "0";  // drop_frame_flag
    fields += field(static_cast<uint32_t>(t.hours), 5);
    fields += field(static_cast<uint32_t>(t.minutes), 6);
    fields += "1";  // marker_bit
    fields += field(static_cast<uint32_t>(t.seconds), 6);
    fields += field(static_cast<uint32_t>(t.pictures), 6);
    fields += "00";  // closed_gop, broken_link
    // written_bits takes its count before it aligns the writer, so the 59 bits are compared
    // without padding.
    EXPECT_EQ(written_bits(writer), without_blanks(start_code_prefix + "10111000") + fields);
}

// Frame 93132 at 25 a second shows the carries: 90000 frames are one hour, 3125 of the remaining
// 3132 are 2 minutes and 5 seconds, and 7 pictures are left. The hour 33 is expected whole from
// frame_time_code but goes into the header as 1, its low five bits.
INSTANTIATE_TEST_SUITE_P(
    stream_headers, time_codes,
    ::testing::Values(time_code_case{"frame_100_at_25", 100, 3, {0, 0, 4, 0}},
                      time_code_case{"frame_90061_at_25", 90061, 3, {1, 0, 2, 11}},
                      time_code_case{"frame_40000_at_25", 40000, 3, {0, 26, 40, 0}},
                      time_code_case{"last_picture_of_a_second_at_60", 59, 8, {0, 0, 0, 59}},
                      time_code_case{"ntsc_rate_counts_as_30", 1799, 4, {0, 0, 59, 29}},
                      time_code_case{"hours_past_31_keep_their_low_bits", 33 * 3600 * 24, 1, {33, 0, 0, 0}},
                      // past the first minute, at the last picture of the first hour, and
                      // past it, at every picture rate (23.976 counts as 24, 29.97 as 30, 59.94 as 60)
                      time_code_case{"minute_at_23_976", 1467, 1, {0, 1, 1, 3}},
                      time_code_case{"hour_end_at_23_976", 86399, 1, {0, 59, 59, 23}},
                      time_code_case{"hour_at_23_976", 89407, 1, {1, 2, 5, 7}},
                      time_code_case{"minute_at_24", 1467, 2, {0, 1, 1, 3}},
                      time_code_case{"hour_end_at_24", 86399, 2, {0, 59, 59, 23}},
                      time_code_case{"hour_at_24", 89407, 2, {1, 2, 5, 7}},
                      time_code_case{"minute_at_25", 1528, 3, {0, 1, 1, 3}},
                      time_code_case{"hour_end_at_25", 89999, 3, {0, 59, 59, 24}},
                      time_code_case{"hour_at_25", 93132, 3, {1, 2, 5, 7}},
                      time_code_case{"minute_at_29_97", 1833, 4, {0, 1, 1, 3}},
                      time_code_case{"hour_end_at_29_97", 107999, 4, {0, 59, 59, 29}},
                      time_code_case{"hour_at_29_97", 111757, 4, {1, 2, 5, 7}},
                      time_code_case{"minute_at_30", 1833, 5, {0, 1, 1, 3}},
                      time_code_case{"hour_end_at_30", 107999, 5, {0, 59, 59, 29}},
                      time_code_case{"hour_at_30", 111757, 5, {1, 2, 5, 7}},
                      time_code_case{"minute_at_50", 3053, 6, {0, 1, 1, 3}},
                      time_code_case{"hour_end_at_50", 179999, 6, {0, 59, 59, 49}},
                      time_code_case{"hour_at_50", 186257, 6, {1, 2, 5, 7}},
                      time_code_case{"minute_at_59_94", 3663, 7, {0, 1, 1, 3}},
                      time_code_case{"hour_end_at_59_94", 215999, 7, {0, 59, 59, 59}},
                      time_code_case{"hour_at_59_94", 223507, 7, {1, 2, 5, 7}},
                      time_code_case{"minute_at_60", 3663, 8, {0, 1, 1, 3}},
                      time_code_case{"hour_end_at_60", 215999, 8, {0, 59, 59, 59}},
                      time_code_case{"hour_at_60", 223507, 8, {1, 2, 5, 7}}),
    [](const auto& info) { return std::string(info.param.behaviour); });

struct picture_header_case {
    const char* behaviour;
    int temporal_reference;
    picture_params picture;
    bool xing_mode;
    const char* bits;  // after the picture_start_code, alignment included
};

class picture_headers : public ::testing::TestWithParam<picture_header_case> {};

TEST_P(picture_headers, exact_bits)
{
    const picture_header_case& example = GetParam();
    bit_writer writer;
    init_bit_writer(writer);
    put_picture_header(writer, example.temporal_reference, example.picture, example.xing_mode);
    EXPECT_EQ(written_bits(writer), without_blanks(start_code_prefix + "00000000" + example.bits));
}

// temporal_reference(10) picture_coding_type(3) vbv_delay(16) [full_pel f_code]... extra_bit 0, align
INSTANTIATE_TEST_SUITE_P(
    stream_headers, picture_headers,
    ::testing::Values(
        picture_header_case{"i_picture_62_bits_and_two_of_padding", 5, {1, 8, 0, 0, 0, 0}, false,
                            "0000000101 001 1111111111111111 0 00"},
        picture_header_case{"p_picture_66_bits_and_six_of_padding", 2, {2, 8, 2, 1, 0, 0}, false,
                            "0000000010 010 1111111111111111 1 011 0 000000"},
        picture_header_case{"b_picture_70_bits_and_two_of_padding", 1, {3, 8, 1, 0, 6, 1}, false,
                            "0000000001 011 1111111111111111 0 010 1 111 0 00"},
        picture_header_case{"temporal_reference_modulo_1024", 1029, {1, 8, 0, 0, 0, 0}, false,
                            "0000000101 001 1111111111111111 0 00"},
        picture_header_case{"xing_extra_information_and_user_data", 0, {1, 8, 0, 0, 0, 0}, true,
                            "0000000000 001 1111111111111111 1 11111111 1 11111110 0"
                            "00000000 00000000 00000001 10110010 11111111 11111111"}),
    [](const auto& info) { return std::string(info.param.behaviour); });

TEST(stream_headers, slice_header_and_sequence_end_start_on_byte_boundaries)
{
    bit_writer writer;
    init_bit_writer(writer);
    // One bit puts the writer off the byte boundary, so the slice header has to pad with seven
    // zeros before its start code.
    put_bits(writer, 1, 1);
    put_slice_header(writer, 31);
    // The slice header ends in mid-byte, 38 bits after its start, and must not be padded: these
    // three bits follow directly. The sequence end then adds 7 zeros to reach 48.
    put_bits(writer, 5, 3);
    put_sequence_end(writer);
    EXPECT_EQ(written_bits(writer),
              without_blanks("10000000" + start_code_prefix + "00000001 11111 0" + "101 0000000" +
                             start_code_prefix + "10110111"));
}

// The pels' width over height nearest to each code's, as other encoders choose.
TEST(stream_headers, nearest_pel_aspect_ratio_of_pel_shapes)
{
    struct aspect_case {
        const char* name;
        int64_t width, height;
        int code;
    };
    // A picture of shape 4:3 on 352x288 pels has pels of (4 / 3) / (352 / 288), written in whole
    // numbers as 4 * 288 over 3 * 352, about 1.09. Shapes beyond either end of the table take the
    // code at that end.
    const aspect_case cases[] = {
        {"square", 1, 1, 1},
        {"unknown_is_square", 0, 0, 1},
        {"y4m_A128_117_625_line", 128, 117, 8},
        {"4_3_on_352x288", 4 * 288, 3 * 352, 8},
        {"4_3_on_352x240", 4 * 240, 3 * 352, 12},
        {"16_9_on_720x576", 16 * 576, 9 * 720, 3},
        {"16_9_on_720x480", 16 * 480, 9 * 720, 6},
        {"widest_beyond_the_table", 3, 1, 2},
        {"tallest_beyond_the_table", 1, 3, 14},
        {"between_1_and_9815_nearer_9815", 1040, 1000, 9},
    };
    for (const aspect_case& c : cases) {
        // Adds the case's name to a failure message, since all cases share one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nearest_pel_aspect_ratio(c.width, c.height), c.code);
    }
}

TEST(stream_headers, sequence_header_carries_the_pel_aspect_ratio)
{
    coding_params params = cif_params();
    params.pel_aspect_ratio = 12;
    bit_writer writer;
    init_bit_writer(writer);
    put_sequence_header(writer, params, default_intra, flat_non_intra);
    // The field follows the 32-bit start code and the two 12-bit picture sizes.
    EXPECT_EQ(written_bits(writer).substr(32 + 24, 4), field(12, 4));
}

}  // namespace
}  // namespace kavel::bitstream
