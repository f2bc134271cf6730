// Predicted macroblocks: skipping, vector sending and the macroblock header
// codes, and their lengths as counted.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bitstream/bit_writer.h"
#include "decisions/predicted_macroblock.h"

namespace kavel::coder {
namespace {

constexpr macroblock_mode intra = macroblock_mode::intra, fwd = macroblock_mode::forward,
                          bwd = macroblock_mode::backward, both = macroblock_mode::interpolated;

// A state for a picture of 3 x 2 macroblocks, writing into memory, with the
// current macroblock's mode, vectors and predictors.
std::unique_ptr<encoder_state> picture_of(int type, macroblock_mode mode, motion_vector forward, motion_vector backward,
                                          motion_vector forward_pred, motion_vector backward_pred = {})
{
    auto state = std::make_unique<encoder_state>();
    state->mb_mode = mode;
    state->forward_mv = forward;
    state->backward_mv = backward;
    state->forward_mv_pred = forward_pred;
    state->backward_mv_pred = backward_pred;
    state->padded_width = 48;
    state->padded_height = 32;
    state->picture.picture_type = static_cast<int16_t>(type);
    state->picture.forward_r_size = 1;
    state->picture.backward_r_size = 2;
    bitstream::init_bit_writer(state->writer);
    return state;
}

std::string bits_of(const bitstream::bit_writer& writer)
{
    const uint32_t count = bitstream::bit_count(writer);
    std::string bits;
    const auto& bytes = bitstream::written_bytes(writer);
    for (uint32_t i = 0; i < count; ++i) {
        if (i / 8 < bytes.size()) {
            bits += (bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
        } else {
            const int pending_index = static_cast<int>(i - 8 * bytes.size());
            bits += (writer.accumulator >> (63 - pending_index)) & 1 ? '1' : '0';
        }
    }
    return bits;
}

struct skip_case {
    const char* name;
    int type;
    macroblock_mode mode, previous_mode;
    motion_vector forward, backward, forward_pred, backward_pred;
    int x, y, cbp;
    bool skipped, send_vectors;
};

TEST(PredictedMacroblock, SkipAndVectorDecisions)
{
    const motion_vector zero{}, a{3, -2}, b{-5, 1};
    const skip_case cases[] = {
        {"p_zero_uncoded_middle_is_skipped", 2, fwd, fwd, zero, zero, a, zero, 16, 0, 0, true, true},
        {"p_zero_uncoded_first_is_written", 2, fwd, intra, zero, zero, a, zero, 0, 0, 0, false, true},
        {"p_zero_uncoded_last_is_written", 2, fwd, fwd, zero, zero, a, zero, 32, 16, 0, false, true},
        {"p_zero_coded_sends_no_vectors", 2, fwd, fwd, zero, zero, a, zero, 16, 0, 4, false, false},
        {"p_vector_uncoded_is_written", 2, fwd, fwd, a, zero, a, zero, 16, 0, 0, false, true},
        {"p_vector_coded", 2, fwd, fwd, a, zero, zero, zero, 16, 0, 1, false, true},
        {"p_intra_never_skipped", 2, intra, fwd, zero, zero, zero, zero, 16, 0, 63, false, false},
        {"b_same_as_previous_is_skipped", 3, both, both, a, b, a, b, 16, 16, 0, true, true},
        {"b_after_intra_is_written", 3, fwd, intra, zero, zero, zero, zero, 16, 0, 0, false, true},
        {"b_other_used_vector_is_written", 3, both, both, a, a, a, b, 16, 0, 0, false, true},
        {"b_unused_direction_does_not_matter", 3, fwd, fwd, a, b, a, zero, 16, 0, 0, true, true},
        {"b_backward_unused_forward", 3, bwd, bwd, zero, b, a, b, 16, 0, 0, true, true},
        {"b_coded_is_written", 3, both, both, a, b, a, b, 16, 0, 2, false, true},
        {"b_last_is_written", 3, both, both, a, b, a, b, 32, 16, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = picture_of(c.type, c.mode, c.forward, c.backward, c.forward_pred, c.backward_pred);
        const macroblock_header header = decide_macroblock_header(*state, c.x, c.y, c.cbp, c.previous_mode);
        EXPECT_EQ(header.skipped, c.skipped);
        EXPECT_EQ(header.send_vectors, c.send_vectors);
    }
}

TEST(PredictedMacroblock, HeaderCodes)
{
    struct code_case {
        const char* name;
        int type;
        macroblock_mode mode;
        int cbp;
        motion_vector forward, backward, forward_pred;
        std::string bits;
        int quant_scale = 0;  // with macroblock_quant and this quantizer_scale (5 is 00101)
    };
    // r_size 1: a difference of 0 is "1"; of +3 is motion_code 2 ("001", sign 0) with motion_r 0;
    // r_size 2 backward: -5 is motion_code -2 ("001", sign 1) and motion_r 00;
    // coded_block_pattern 32 is 1010 and 60 is 111.
    const code_case cases[] = {
        {"i_picture", 1, intra, 63, {}, {}, {}, "1"},
        {"p_intra", 2, intra, 63, {}, {}, {}, "00011"},
        {"p_uncoded_zero_vector", 2, fwd, 0, {}, {}, {}, "001" "1" "1"},
        {"p_coded_without_vectors", 2, fwd, 32, {}, {}, {}, "01" "1010"},
        {"p_coded_with_vector", 2, fwd, 60, {3, 0}, {}, {}, "1" "0010" "0" "1" "111"},
        {"b_forward_uncoded", 3, fwd, 0, {0, 0}, {}, {0, 0}, "0010" "1" "1"},
        {"b_backward_coded", 3, bwd, 60, {}, {-5, 0}, {}, "011" "0011" "00" "1" "111"},
        {"b_interpolated_uncoded", 3, both, 0, {3, 0}, {-5, 0}, {}, "10" "0010" "0" "1" "0011" "00" "1"},
        {"b_intra", 3, intra, 63, {}, {}, {}, "00011"},
        {"i_picture_quant", 1, intra, 63, {}, {}, {}, "01" "00101", 5},
        {"p_intra_quant", 2, intra, 63, {}, {}, {}, "000001" "00101", 5},
        {"p_coded_without_vectors_quant", 2, fwd, 32, {}, {}, {}, "00001" "00101" "1010", 5},
        {"p_coded_with_vector_quant", 2, fwd, 60, {3, 0}, {}, {}, "00010" "00101" "0010" "0" "1" "111", 5},
        {"b_forward_coded_quant", 3, fwd, 60, {3, 0}, {}, {}, "000011" "11111" "0010" "0" "1" "111", 31},
        {"b_backward_coded_quant", 3, bwd, 60, {}, {-5, 0}, {}, "000010" "00001" "0011" "00" "1" "111", 1},
        {"b_interpolated_coded_quant", 3, both, 60, {3, 0}, {-5, 0}, {},
         "00010" "00101" "0010" "0" "1" "0011" "00" "1" "111", 5},
        {"b_intra_quant", 3, intra, 63, {}, {}, {}, "000001" "00101", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = picture_of(c.type, c.mode, c.forward, c.backward, c.forward_pred);
        macroblock_header header = decide_macroblock_header(*state, 16, 0, c.cbp, c.mode);
        const int plain_bits = macroblock_header_bits(*state, header, c.cbp);
        header.quant = c.quant_scale != 0;
        header.quant_scale = c.quant_scale;
        write_macroblock_header(*state, header, c.cbp);
        EXPECT_EQ(bits_of(state->writer), c.bits);
        EXPECT_EQ(macroblock_header_bits(*state, header, c.cbp), static_cast<int>(c.bits.size()));
        if (header.quant) {
            EXPECT_EQ(macroblock_quant_bits(c.type, c.mode, header.send_vectors),
                      static_cast<int>(c.bits.size()) - plain_bits);
        }
    }
}

}  // namespace
}  // namespace kavel::coder
