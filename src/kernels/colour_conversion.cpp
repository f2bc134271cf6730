// The plain colour conversion kernel, pel pair by pel pair.
#include "kernels/colour_conversion.h"

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

// With second_line true, cb and cr are inputs too: they must already hold the samples the first
// line stored, so the lines of a pair cannot be swapped.
template <bool second_line>
void convert_pairs(const uint8_t* rgb, int width, uint8_t* luminance, uint8_t* cb, uint8_t* cr)
{
    int x = 0;
    for (; x + 1 < width; x += 2, rgb += 6) {
        const ycbcr left = rgb_to_ycbcr(rgb[0], rgb[1], rgb[2]);
        const ycbcr right = rgb_to_ycbcr(rgb[3], rgb[4], rgb[5]);
        luminance[x] = static_cast<uint8_t>(left.y);
        luminance[x + 1] = static_cast<uint8_t>(right.y);
        const int c = x / 2;
        if (second_line) {
            // 258 is 2 * 128 for this line's two differences plus 2 for rounding; the stored
            // sample already carries its 128. With every u at 112, the first line stores 240 and
            // this gives (480 + 224 + 258) >> 2 = 240.
            cb[c] = static_cast<uint8_t>((2 * cb[c] + left.u + right.u + 258) >> 2);
            cr[c] = static_cast<uint8_t>((2 * cr[c] + left.v + right.v + 258) >> 2);
        } else {
            // 256 is twice the offset 128 with no rounding term, so halves go down: u of 1 and 2
            // give 259 >> 1 = 129.
            cb[c] = static_cast<uint8_t>((left.u + right.u + 256) >> 1);
            cr[c] = static_cast<uint8_t>((left.v + right.v + 256) >> 1);
        }
    }
    // The last pel of an odd width has no partner; its colour differences are not used.
    if (x < width) luminance[x] = static_cast<uint8_t>(rgb_to_ycbcr(rgb[0], rgb[1], rgb[2]).y);
}

}  // namespace

void convert_line_plain(const uint8_t* rgb, int width, bool second_line, uint8_t* luminance, uint8_t* cb,
                        uint8_t* cr)
{
    if (second_line) {
        convert_pairs<true>(rgb, width, luminance, cb, cr);
    } else {
        convert_pairs<false>(rgb, width, luminance, cb, cr);
    }
}

void convert_line_pair_plain(const uint8_t* first_rgb, const uint8_t* second_rgb, int width,
                             uint8_t* first_luminance, uint8_t* second_luminance, uint8_t* cb, uint8_t* cr)
{
    // Must run first, as the second call reads back the cb and cr written here.
    convert_pairs<false>(first_rgb, width, first_luminance, cb, cr);
    convert_pairs<true>(second_rgb, width, second_luminance, cb, cr);
}

void add_colour_conversion_plain(kernel_table& table)
{
    // The SSE4.1 kernels also call these two directly for the pels left after their 16-pel steps.
    table.convert_line = convert_line_plain;
    table.convert_line_pair = convert_line_pair_plain;
}

}  // namespace kavel::kernels
