// A slow, direct model of the motion estimation measures and searches for the
// tests: every pel's prediction formed from its own formula, every candidate's
// admissibility from the read area, no kernel sets and no shortcuts.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/value_types.h"
#include "motion/motion_search.h"

namespace kavel::motion::model {

// A luminance plane with `guard` spare lines above and below, so that a test can
// compute what an inadmissible candidate would have read.
struct picture {
    int width = 0;
    int height = 0;
    int guard = 0;
    std::vector<uint8_t> storage;

    picture(int w, int h, int guard_lines = 0)
        : width(w), height(h), guard(guard_lines),
          storage(static_cast<size_t>(w) * static_cast<size_t>(h + 2 * guard_lines), 0)
    {
    }
    uint8_t* data() { return storage.data() + static_cast<size_t>(guard) * width; }
    const uint8_t* data() const { return storage.data() + static_cast<size_t>(guard) * width; }
    // Column c may run off the line into the neighbouring one, as a pointer would.
    uint8_t& at(int c, int r) { return data()[static_cast<std::ptrdiff_t>(r) * width + c]; }
    uint8_t at(int c, int r) const { return data()[static_cast<std::ptrdiff_t>(r) * width + c]; }
};

inline void fill_random(picture& p, std::mt19937& random, int low = 0, int high = 255)
{
    std::uniform_int_distribution<int> value(low, high);
    for (uint8_t& pel : p.storage) pel = static_cast<uint8_t>(value(random));
}

// Random pels smoothed by a 5x5 box three times: texture that a search can follow.
inline void fill_smooth(picture& p, std::mt19937& random)
{
    fill_random(p, random);
    std::vector<int> values(p.storage.begin(), p.storage.end());
    const int lines = p.height + 2 * p.guard;
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<int> next(values.size());
        for (int r = 0; r < lines; ++r) {
            for (int c = 0; c < p.width; ++c) {
                int sum = 0;
                int count = 0;
                for (int dr = -2; dr <= 2; ++dr) {
                    for (int dc = -2; dc <= 2; ++dc) {
                        const int rr = r + dr;
                        const int cc = c + dc;
                        if (rr < 0 || rr >= lines || cc < 0 || cc >= p.width) continue;
                        sum += values[static_cast<size_t>(rr) * p.width + cc];
                        ++count;
                    }
                }
                next[static_cast<size_t>(r) * p.width + c] = sum / count;
            }
        }
        values.swap(next);
    }
    // Stretch the contrast back out, keeping it within 0..255.
    for (size_t i = 0; i < values.size(); ++i) {
        const int stretched = 128 + (values[i] - 128) * 6;
        p.storage[i] = static_cast<uint8_t>(stretched < 0 ? 0 : stretched > 255 ? 255 : stretched);
    }
}

// Prediction of pel (i, j) of the block at (x, y) with vector (h, v).
inline int predict(const picture& reference, int x, int y, int h, int v, int full_pel, int i, int j)
{
    const int h_integer = full_pel ? h : (h >> 1);
    const int v_integer = full_pel ? v : (v >> 1);
    const int half_h = full_pel ? 0 : (h & 1);
    const int half_v = full_pel ? 0 : (v & 1);
    const int c = x + h_integer + i;
    const int r = y + v_integer + j;
    // Only the pels the half flags call for are read.
    const int a = reference.at(c, r);
    if (half_h && half_v) {
        return (a + reference.at(c + 1, r) + reference.at(c, r + 1) + reference.at(c + 1, r + 1) + 2) / 4;
    }
    if (half_h) return (a + reference.at(c + 1, r) + 1) / 2;
    if (half_v) return (a + reference.at(c, r + 1) + 1) / 2;
    return a;
}

inline uint32_t measure(int current, int prediction, int error_criterion)
{
    const int difference = current - prediction;
    return static_cast<uint32_t>(error_criterion ? difference * difference : std::abs(difference));
}

// current: the block's first pel, line stride `stride`.
inline uint32_t block_error(const uint8_t* current, int stride, const picture& reference, int x, int y, int h,
                            int v, int full_pel, int error_criterion)
{
    uint32_t total = 0;
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) {
            total += measure(current[j * stride + i], predict(reference, x, y, h, v, full_pel, i, j), error_criterion);
        }
    }
    return total;
}

inline uint32_t bidirectional_error(const uint8_t* current, int stride, const picture& forward,
                                    const picture& backward, int x, int y, motion_vector forward_mv,
                                    int full_pel_forward, motion_vector backward_mv, int full_pel_backward,
                                    int error_criterion)
{
    uint32_t total = 0;
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) {
            const int pf =
                predict(forward, x, y, forward_mv.horizontal, forward_mv.vertical, full_pel_forward, i, j);
            const int pb =
                predict(backward, x, y, backward_mv.horizontal, backward_mv.vertical, full_pel_backward, i, j);
            total += measure(current[j * stride + i], (pf + pb + 1) / 2, error_criterion);
        }
    }
    return total;
}

inline uint32_t variance(const uint8_t* current, int stride, int error_criterion)
{
    uint64_t s = 0;
    uint64_t s2 = 0;
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) {
            s += current[j * stride + i];
            s2 += current[j * stride + i] * current[j * stride + i];
        }
    }
    if (error_criterion) return static_cast<uint32_t>(s2 - s * s / 256);
    const int mean = static_cast<int>(s / 256);
    uint32_t deviation = 0;
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) deviation += static_cast<uint32_t>(std::abs(current[j * stride + i] - mean));
    }
    return deviation;
}

// Every pel the candidate reads lies inside the padded plane.
inline bool reads_inside(int width, int height, int x, int y, int h, int v, int full_pel)
{
    auto inside = [](int position, int component, int full, int size) {
        const int first = position + (full ? component : (component >> 1));
        const int last = position + (full ? component : ((component + 1) >> 1)) + 15;
        return first >= 0 && last <= size - 1;
    };
    return inside(x, h, full_pel, width) && inside(y, v, full_pel, height);
}

struct search_outcome {
    uint32_t d0 = 0;
    uint32_t dmin = 0;
    motion_vector mv;
    int evaluations = 0;  // candidates evaluated besides the zero vector
};

// The candidate grids of one pass or stage listed in visiting order, each
// evaluated in full; the first strictly smaller error wins.
inline search_outcome search(const uint8_t* current, const picture& reference, int x, int y, int r_size,
                             int full_pel, int block_match, int error_criterion)
{
    const int f = 1 << r_size;
    search_outcome out;
    out.d0 = block_error(current, reference.width, reference, x, y, 0, 0, full_pel, error_criterion);
    out.dmin = out.d0;
    auto grid = [&](int range, int step) {
        const motion_vector centre = out.mv;
        for (int dv = -range; dv <= range; dv += step) {
            for (int dh = -range; dh <= range; dh += step) {
                const int h = centre.horizontal + dh;
                const int v = centre.vertical + dv;
                if ((dh == 0 && dv == 0) || !reads_inside(reference.width, reference.height, x, y, h, v, full_pel)) {
                    continue;
                }
                ++out.evaluations;
                const uint32_t e = block_error(current, reference.width, reference, x, y, h, v, full_pel, error_criterion);
                if (e < out.dmin) {
                    out.dmin = e;
                    out.mv = {static_cast<int16_t>(h), static_cast<int16_t>(v)};
                }
            }
        }
    };
    if (block_match == full_search_block_match) {
        if (full_pel) {
            grid(16 * f - 1, 1);
        } else {
            grid(16 * f - 2, 2);
            grid(1, 1);
        }
    } else {
        for (int step = 8 * f; step >= 1; step /= 2) grid(step, step);
    }
    return out;
}

// The logarithmic search with seeds: the search from zero; then, apart, the
// zero vector and the seeds within +-(16f - 1) (each once), and around the best
// of them, from its vector rounded down to whole pels, stages at 1 pel and (half
// pels) 1 half pel; the search from zero keeps its result unless that is beaten.
inline search_outcome seeded_search(const uint8_t* current, const picture& reference, int x, int y, int r_size,
                                    int full_pel, int error_criterion, const std::vector<motion_vector>& seeds)
{
    search_outcome out = search(current, reference, x, y, r_size, full_pel, logarithmic_block_match, error_criterion);
    const int limit = (16 << r_size) - 1;
    auto usable = [&](int h, int v) {
        return std::abs(h) <= limit && std::abs(v) <= limit &&
               reads_inside(reference.width, reference.height, x, y, h, v, full_pel);
    };
    auto error = [&](int h, int v) {
        ++out.evaluations;
        return block_error(current, reference.width, reference, x, y, h, v, full_pel, error_criterion);
    };
    uint32_t best = out.d0;
    motion_vector best_mv;
    for (size_t i = 0; i < seeds.size(); ++i) {
        const motion_vector s = seeds[i];
        bool repeated = false;
        for (size_t j = 0; j < i; ++j) repeated |= seeds[j] == s;
        if (repeated || !usable(s.horizontal, s.vertical)) continue;
        // the search from zero's vector is not measured again, but counts
        const uint32_t e = s == out.mv ? (++out.evaluations, out.dmin) : error(s.horizontal, s.vertical);
        if (e < best) {
            best = e;
            best_mv = s;
        }
    }
    // no short search around the search from zero's own vector
    if (best_mv == out.mv) return out;
    const int round = full_pel ? ~0 : ~1;
    motion_vector around_mv{static_cast<int16_t>(best_mv.horizontal & round),
                            static_cast<int16_t>(best_mv.vertical & round)};
    uint32_t around = around_mv == best_mv ? best : error(around_mv.horizontal, around_mv.vertical);
    for (int step = full_pel ? 1 : 2; step >= 1; step /= 2) {
        const motion_vector centre = around_mv;
        for (int dv = -step; dv <= step; dv += step) {
            for (int dh = -step; dh <= step; dh += step) {
                const int h = centre.horizontal + dh, v = centre.vertical + dv;
                if ((dh == 0 && dv == 0) || !usable(h, v)) continue;
                const uint32_t e = error(h, v);
                if (e < around) {
                    around = e;
                    around_mv = {static_cast<int16_t>(h), static_cast<int16_t>(v)};
                }
            }
        }
    }
    if (around < best) {
        best = around;
        best_mv = around_mv;
    }
    if (best < out.dmin) {
        out.dmin = best;
        out.mv = best_mv;
    }
    return out;
}

}  // namespace kavel::motion::model
