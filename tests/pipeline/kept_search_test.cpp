// A picture coded again under a constant rate takes its macroblocks' searches
// from the coding before instead of searching again.
#include <gtest/gtest.h>

#include "job/coding_mode.h"
#include "job/encoder_state.h"
#include "motion/motion_search.h"
#include "pipeline/picture_coding.h"

namespace kavel::coder {
namespace {

// A P row of 3 macroblocks under -m0 -b, the reference and the row one grey.
struct p_row {
    coding_params params;
    encoder_state job;
    frame_store older = make_frame_store(48, 32), newer = make_frame_store(48, 32);
    vector_field older_field, newer_field;
    row_task task;
    row_scratch scratch;
    analysed_row row;

    p_row()
    {
        params.block_match = motion::logarithmic_block_match;
        params.bit_rate_kbps = 1000;
        job.params = &params;
        job.mode = choose_coding_mode(params);
        job.horizontal_size = job.padded_width = 48;
        job.vertical_size = job.padded_height = 32;
        job.intra_matrix = default_intra_matrix;
        job.non_intra_matrix.fill(16);
        for (frame_store* store : {&older, &newer}) std::fill(store->luminance.begin(), store->luminance.end(), 100);
        scratch.strip = make_strip(48);
        std::fill(scratch.strip.luminance.begin(), scratch.strip.luminance.end(), 100);
        older_field.frame = 0;
        newer_field.frame = 3;
        newer_field.reference_frame = 0;
        newer_field.vectors.assign(6, motion_vector{});
        task.picture.picture_type = picture_type_p;
        task.picture.quant_scale = 8;
        task.references = {&older, &newer, nullptr, &older_field, &newer_field, 3};
    }
};

TEST(KeptSearch, APictureCodedAgainTakesTheSearchesOfTheCodingBefore)
{
    p_row p;
    std::vector<motion::mode_decision> kept(6);
    p.task.references.searches = kept.data();
    analyse_row(p.job, p.task, p.scratch, p.row);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(kept[i].mode, macroblock_mode::forward) << i;
        EXPECT_EQ(p.row.macroblocks[i].mode, macroblock_mode::forward) << i;
    }
    // what the first coding found is taken as it is, not searched again
    kept[1].mode = macroblock_mode::intra;
    kept[2].searched_forward = {4, -2};
    p.task.references.searches_known = true;
    analyse_row(p.job, p.task, p.scratch, p.row);
    EXPECT_EQ(p.row.macroblocks[0].mode, macroblock_mode::forward);
    EXPECT_EQ(p.row.macroblocks[1].mode, macroblock_mode::intra);
    // (the picture's field takes the searched vector, in half pels)
    EXPECT_EQ(p.newer_field.vectors[2], (motion_vector{4, -2}));
    // without kept searches every row is searched
    p.task.references.searches = nullptr;
    analyse_row(p.job, p.task, p.scratch, p.row);
    EXPECT_EQ(p.row.macroblocks[1].mode, macroblock_mode::forward);
}

}  // namespace
}  // namespace kavel::coder
