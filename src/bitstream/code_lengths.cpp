// Code lengths read from the same tables the writers use, so that a length
// and the bits written cannot disagree.
#include "bitstream/code_lengths.h"

#include <cstdlib>

#include "bitstream/vlc_tables.h"

namespace kavel::bitstream {

int motion_component_bits(int delta, int r_size)
{
    const int f = 1 << r_size;
    // Wraps the difference into -16f..16f-1; a mask can do this because 32f is a power of two.
    // With r_size 1 (f = 2), 40 becomes -24, and the magnitude is (24 + 1) >> 1 = 12.
    delta = ((delta + 16 * f) & (32 * f - 1)) - 16 * f;
    const int magnitude = (std::abs(delta) + f - 1) >> r_size;
    if (magnitude == 0) return motion_code_vlc[0].length;
    return motion_code_vlc[static_cast<size_t>(magnitude)].length + 1 + r_size;
}

int coefficient_bits(int run, int level)
{
    const unsigned m = static_cast<unsigned>(std::abs(level)) - 1;
    int length = 0;
    if (run < 2 && m < 40) {
        length = coeff_vlc_runs_0_1[static_cast<size_t>(run)][m].length;
    } else if (run >= 2 && run < 32 && m < 5) {
        length = coeff_vlc_runs_2_31[static_cast<size_t>(run - 2)][m].length;
    }
    // A length of 0 marks a pair without a code of its own, which is escaped; otherwise one more
    // bit holds the sign.
    if (length > 0) return length + 1;
    // Magnitudes up to 127 (m up to 126) take the 20-bit escape, larger ones the 28-bit one.
    return m < 127 ? 20 : 28;
}

int first_coefficient_bits(int run, int level)
{
    if (run == 0 && (level == 1 || level == -1)) return 2;
    return coefficient_bits(run, level);
}

int non_intra_block_bits(const block& levels)
{
    int bits = end_of_block_vlc.length;
    int position = 0;
    bool first = true;
    for (int scan = 0; scan < 64; ++scan) {
        const int level = levels[static_cast<size_t>(zigzag[static_cast<size_t>(scan)])];
        if (level == 0) continue;
        // The run is the count of zeros since the last coded level: levels at scan 0 and 3 give
        // runs 0 and 2.
        bits += first ? first_coefficient_bits(scan - position, level) : coefficient_bits(scan - position, level);
        first = false;
        position = scan + 1;
    }
    return bits;
}

const kernels::run_level_bits& run_level_table()
{
    static const kernels::run_level_bits table = [] {
        kernels::run_level_bits built{};
        for (int run = 0; run < 64; ++run) {
            for (int level = 1; level < 256; ++level) {
                built.bits[run][level] = static_cast<uint8_t>(coefficient_bits(run, level));
            }
        }
        return built;
    }();
    return table;
}

int address_increment_bits(int increment)
{
    // Subtracting 1 first keeps 33 free of an escape; 34 takes one and leaves increment 1, entry 0
    // of the table.
    const int escapes = (increment - 1) / 33;
    return escapes * macroblock_escape_vlc.length +
           address_increment_vlc[static_cast<size_t>(increment - 1 - 33 * escapes)].length;
}

int coded_block_pattern_bits(int pattern)
{
    return cbp_vlc[static_cast<size_t>(pattern - 1)].length;
}

}  // namespace kavel::bitstream
