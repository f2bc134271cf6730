// A cheap look at the source pictures before they are coded, as lookahead
// encoders take it: each picture's luminance at half size, its intra cost (the
// activity of its 8 x 8 blocks there, one a macroblock) and its inter cost
// against the picture before it in display order (the error of a short
// predicted search, at most the intra cost, per block). Integer arithmetic
// only, so that the same pictures always give the same figures.
#pragma once

#include <cstdint>
#include <vector>

namespace kavel::coder {

struct picture_analysis {
    int64_t intra_cost = 0;
    int64_t inter_cost = 0;  // equal to intra_cost for the first picture
};

struct lookahead {
    int width = 0, height = 0;  // of the half-size pictures, whole blocks
    std::vector<uint8_t> previous, current;
    // the vector of each block of the previous picture, in half-size pels
    std::vector<int8_t> previous_vectors, vectors;
    bool has_previous = false;
};

// Analyses the next picture in display order (luminance of width x height pels,
// lines stride bytes apart) against the one before it.
picture_analysis analyse_picture(lookahead& state, const uint8_t* luminance, int width, int height, int stride);

// The intra cost alone of a picture (as analyse_picture gives it), without the
// search: what the plan of an I picture needs.
int64_t intra_cost(const uint8_t* luminance, int width, int height, int stride);

// A picture at half size as the lookahead sees it: whole blocks of 8 x 8 pels
// (one a macroblock), the last line and column repeated.
struct half_picture {
    int columns = 0, rows = 0;  // blocks
    std::vector<uint8_t> pels;  // columns * 8 pels a line
};
half_picture halve_picture(const uint8_t* luminance, int width, int height, int stride);

// Each macroblock's costs in a picture: intra (its block's activity and 64, as
// intra_cost counts it), inter against the better of the references given (at
// most the intra cost), which reference that is (0 forward, 1 backward, -1
// none beats intra) and its vector in half-size pels (dx, dy), within reach of
// each reference (half-size pels either way, at most 12). A picture with a
// forward reference only (a P picture) is searched wider, in rings of 4 and 2
// pels round the seed.
struct macroblock_costs {
    int columns = 0, rows = 0;
    std::vector<int32_t> intra, inter;
    std::vector<int8_t> reference;
    std::vector<int8_t> vectors;
};
macroblock_costs analyse_macroblocks(const half_picture& picture, const half_picture* forward,
                                     const half_picture* backward, const int reach[2]);

// How noisy a P picture is, in 1/256 of a level per pel: the error at full
// size of the macroblock a tenth of the way up from the best predicted
// (against its reference at the half-size vector doubled, and the whole pels
// round it). Noise that changes from picture to picture leaves every block an
// error no vector removes, where clean content (animation, and camera
// pictures' flat areas) predicts many blocks almost exactly; at half size the
// noise is averaged away, and the mispredicted detail of a fast pan comes out
// as large. Both pictures width x height pels, lines width apart; -1 where no
// macroblock lies inside.
int32_t noise_floor(const uint8_t* luminance, const uint8_t* reference, int width, int height,
                    const macroblock_costs& costs);

// Whether a picture does not predict from the one before: its inter cost is more
// than three quarters of its intra cost (a cut between shots comes out near 1,
// a noisy picture of a moving camera below a half).
bool is_scene_cut(const picture_analysis& analysis);

}  // namespace kavel::coder
