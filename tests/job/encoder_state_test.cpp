// Encoder state: padded sizes, matrices, block moves and the reference copy.
#include <gtest/gtest.h>

#include <memory>

#include "common/fatal_error.h"
#include "job/encoder_state.h"
#include "support/test_support.h"

namespace kavel::coder {
namespace {

// Tests what init_encoder derives from a job's parameters, and the block helpers that move pels
// between planes and 8x8 blocks. The fixture owns the parameters, the frame source and the state;
// a test changes the parameters first and then calls start, which fills in the size and starts the
// state with an output file in a scratch folder. The block tests work on small hand-made buffers
// whose strides differ from 8, so that a mixed-up row step shows as a wrong value.
struct started_encoder {
    // Members are destroyed in reverse order, so the folder outlives the state that was started
    // with an output path inside it.
    testing::scratch_dir dir;
    coding_params params;
    input::frame_source frames;
    std::unique_ptr<encoder_state> state = std::make_unique<encoder_state>();

    void start(int width, int height)
    {
        params.horizontal_size = static_cast<int16_t>(width);
        params.vertical_size = static_cast<int16_t>(height);
        init_encoder(*state, params, frames, dir.file("out.mpg"));
    }
};

TEST(EncoderState, PaddedSizesAndPlanes)
{
    // Width, height and the expected padded sizes, each rounded up to a multiple of 16: 100
    // becomes 112, 1 becomes 16 and 17 becomes 32, while 112, 16, 352 and 240 are multiples
    // already and must not grow.
    const std::tuple<int, int, int, int> cases[] = {{100, 100, 112, 112}, {112, 16, 112, 16}, {1, 17, 16, 32}, {352, 240, 352, 240}};
    for (const auto& [width, height, padded_width, padded_height] : cases) {
        started_encoder encoder;
        encoder.start(width, height);
        const encoder_state& state = *encoder.state;
        EXPECT_EQ(state.padded_width, padded_width);
        EXPECT_EQ(state.padded_height, padded_height);
        const size_t plane = static_cast<size_t>(padded_width) * static_cast<size_t>(padded_height);
        const frame_store store = make_frame_store(state.padded_width, state.padded_height);
        EXPECT_EQ(store.luminance.size(), plane);
        EXPECT_EQ(store.cb.size(), plane / 4);
        EXPECT_EQ(store.cr.size(), plane / 4);
        const strip_buffers strip = make_strip(state.padded_width);
        EXPECT_EQ(strip.luminance.size(), 16u * static_cast<size_t>(padded_width));
        // A strip has 8 chrominance lines of half the padded width, hence 4 times that width: 448
        // bytes for 112.
        EXPECT_EQ(strip.cb.size(), 4u * static_cast<size_t>(padded_width));
        EXPECT_EQ(strip.cr.size(), 4u * static_cast<size_t>(padded_width));
    }
}

TEST(EncoderState, Matrices)
{
    started_encoder defaults;
    defaults.start(16, 16);
    // The decoders' own default: it is never sent, so a different entry would
    // only show as a mismatch where that coefficient is coded.
    const quant_matrix stated = {
        8,  16, 19, 22, 26, 27, 29, 34,  //
        16, 16, 22, 24, 27, 29, 34, 37,  //
        19, 22, 26, 27, 29, 34, 34, 38,  //
        22, 22, 26, 27, 29, 34, 37, 40,  //
        22, 26, 27, 29, 32, 35, 40, 48,  //
        26, 27, 29, 32, 35, 40, 48, 58,  //
        26, 27, 29, 34, 38, 46, 56, 69,  //
        27, 29, 35, 38, 46, 56, 69, 83,  //
    };
    EXPECT_EQ(defaults.state->intra_matrix, stated);
    for (const auto weight : defaults.state->non_intra_matrix) EXPECT_EQ(weight, 16);

    started_encoder loaded;
    loaded.params.load_intra_matrix = 1;
    loaded.params.load_non_intra_matrix = 1;
    for (size_t i = 0; i < 64; ++i) {
        loaded.params.intra_matrix[i] = static_cast<uint8_t>(99 + i);
        // Halving the index keeps the weights within a byte: the last is 200 + 31 = 231, where 200
        // + 63 would wrap round to 7.
        loaded.params.non_intra_matrix[i] = static_cast<uint8_t>(200 + i / 2);
    }
    loaded.start(16, 16);
    EXPECT_EQ(loaded.state->intra_matrix[0], 8);  // the intra DC divisor is fixed
    EXPECT_EQ(loaded.state->intra_matrix[1], 100);
    EXPECT_EQ(loaded.state->intra_matrix[63], 162);
    EXPECT_EQ(loaded.state->non_intra_matrix[0], 200);
    EXPECT_EQ(loaded.state->non_intra_matrix[63], 231);
}

// -m2 without matrix files weighs intra blocks 16 + 3 (u + v) / 2 (the DC 8)
// and non-intra blocks 16 + u + v; matrix files, -b and the other block
// matches keep the usual ones.
TEST(EncoderState, RateAwareJobsWeighWithTheirOwnSlopes)
{
    quant_matrix sloped_intra{};
    quant_matrix sloped{};
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            // The product is formed before the integer division, so odd sums round down: u + v = 1
            // gives 16 + 3 / 2 = 17, and the last entry is 16 + 42 / 2 = 37. The non-intra slope
            // ends at 16 + 14 = 30.
            sloped_intra[static_cast<size_t>(8 * v + u)] = static_cast<int16_t>(16 + 3 * (u + v) / 2);
            sloped[static_cast<size_t>(8 * v + u)] = static_cast<int16_t>(16 + u + v);
        }
    }
    sloped_intra[0] = 8;
    quant_matrix flat;
    flat.fill(16);
    quant_matrix loaded_weights;
    loaded_weights.fill(20);
    struct matrix_case {
        const char* behaviour;
        int block_match, bit_rate_kbps, load_intra, load_non_intra;
        const quant_matrix& intra;
        const quant_matrix& non_intra;
    };
    // The intra file row expects flat non-intra weights, not sloped ones: loading one matrix is
    // enough to turn off the slope of the other as well.
    const matrix_case cases[] = {
        {"-m2", 2, 0, 0, 0, sloped_intra, sloped},
        {"-m0", 0, 0, 0, 0, default_intra_matrix, flat},
        {"-m1", 1, 0, 0, 0, default_intra_matrix, flat},
        {"-m2 -b", 2, 1150, 0, 0, default_intra_matrix, flat},
        {"-m2, an intra matrix file", 2, 0, 1, 0, loaded_weights, flat},
        {"-m2, both matrix files", 2, 0, 1, 1, loaded_weights, loaded_weights},
    };
    for (const matrix_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        started_encoder encoder;
        encoder.params.block_match = static_cast<int16_t>(c.block_match);
        encoder.params.bit_rate_kbps = static_cast<int16_t>(c.bit_rate_kbps);
        encoder.params.load_intra_matrix = static_cast<int16_t>(c.load_intra);
        encoder.params.load_non_intra_matrix = static_cast<int16_t>(c.load_non_intra);
        // Both matrices are filled with 20 even where the load flags are 0, so a row without
        // matrix files also shows that these values are ignored.
        encoder.params.intra_matrix.fill(20);
        encoder.params.non_intra_matrix.fill(20);
        encoder.start(16, 16);
        quant_matrix intra = c.intra;
        // The 20 loaded for the intra DC must come out as the fixed 8; the non-intra matrix has no
        // such exception and keeps its 20 there.
        intra[0] = 8;
        EXPECT_EQ(encoder.state->intra_matrix, intra);
        EXPECT_EQ(encoder.state->non_intra_matrix, c.non_intra);
    }
}

TEST(EncoderState, OutputThatCannotBeCreated)
{
    coding_params params;
    params.horizontal_size = 16;
    params.vertical_size = 16;
    input::frame_source frames;
    auto state = std::make_unique<encoder_state>();
    try {
        init_encoder(*state, params, frames, "/nonexistent/folder/out.mpg");
        // Reached only if nothing was thrown; FAIL records the failure and leaves the test. An
        // exception of another type passes the handler below and is reported by GoogleTest.
        FAIL();
    } catch (const fatal_exit& failure) {
        EXPECT_EQ(failure.message, "Couldn't create /nonexistent/folder/out.mpg\n");
    }
}

TEST(EncoderState, BlocksOut)
{
    started_encoder encoder;
    encoder.start(32, 16);
    // A 10-byte stride shows that rows are written stride apart.
    block values{};
    values.fill(1);
    values[0] = -200;
    values[1] = 0;
    values[2] = 127;
    values[3] = 200;
    values[4] = -256;
    values[5] = 255;
    std::vector<uint8_t> out(8 * 10, 42);
    // Output is the value plus 128, clamped to 0..255: -200 gives -72 and so 0, 0 gives 128, 127
    // just reaches 255, and 200 gives 328 and so 255. The fill value 1 gives the 129 checked in
    // the second row.
    put_block(values, out.data(), 10);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 128);
    EXPECT_EQ(out[2], 255);
    EXPECT_EQ(out[3], 255);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 255);
    EXPECT_EQ(out[8], 42);  // beyond the 8 columns nothing is touched
    EXPECT_EQ(out[10 + 7], 129);
}

TEST(EncoderState, PredictedBlocksInAndOut)
{
    // Source with stride 10, prediction with stride 16, as in the coder.
    std::vector<uint8_t> source(8 * 10, 7), prediction(8 * 16, 9);
    source[0] = 0;
    prediction[0] = 255;
    source[1] = 255;
    prediction[1] = 0;
    source[10] = 100;
    prediction[16] = 60;
    block values{};
    // The difference is source minus prediction, each walked with its own stride. Entry 8 starts
    // the second row, so it pairs source[10] with prediction[16]: 100 - 60 = 40. Untouched
    // positions give 7 - 9 = -2, and the first two entries reach both ends of the range, -255 and
    // 255.
    get_difference(values, source.data(), 10, prediction.data(), 16);
    EXPECT_EQ(values[0], -255);
    EXPECT_EQ(values[1], 255);
    EXPECT_EQ(values[8], 40);
    EXPECT_EQ(values[63], -2);

    // Positions not set below add -1 to a prediction of 9, which is the 8 expected in the last
    // corner.
    values.fill(-1);
    values[0] = -128;  // 255 - 128
    values[1] = 127;   // 0 + 127
    values[2] = -10;   // 9 - 10 clamps to 0
    values[3] = 127;
    values[8] = 127;   // 60 + 127
    prediction[3] = 200;  // 200 + 127 clamps to 255
    std::vector<uint8_t> out(8 * 10, 42);
    put_sum(values, prediction.data(), 16, out.data(), 10);
    EXPECT_EQ(out[0], 127);
    EXPECT_EQ(out[1], 127);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 255);
    EXPECT_EQ(out[8], 42);
    EXPECT_EQ(out[10], 187);
    EXPECT_EQ(out[10 * 7 + 7], 8);

    std::vector<uint8_t> copy(8 * 10, 42);
    copy_area(prediction.data(), 16, copy.data(), 10);
    for (int row = 0; row < 8; ++row) {
        for (int column = 0; column < 10; ++column) {
            // Columns 8 and 9 lie between the copied area and the next row of the 10-byte stride,
            // so they must keep their 42.
            const int expected = column < 8 ? prediction[static_cast<size_t>(16 * row + column)] : 42;
            EXPECT_EQ(copy[static_cast<size_t>(10 * row + column)], expected) << row << "," << column;
        }
    }
}

}  // namespace
}  // namespace kavel::coder
