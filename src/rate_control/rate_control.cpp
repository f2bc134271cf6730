// The buffer model and quantizer plan of the constant rate (-b); see rate_control.h.
#include "rate_control/rate_control.h"

#include <algorithm>
#include <cmath>

namespace kavel::coder {

namespace {

constexpr int64_t vbv_delay_limit = 65534;  // 0xFFFF marks a variable rate
constexpr int32_t scale16_min = 16;
constexpr int32_t scale16_max = 31 * 16;
constexpr int short_cycle_coarseness = 3;

int64_t mul_div(int64_t a, int64_t b, int64_t c)
{
    return static_cast<int64_t>(static_cast<__int128>(a) * b / c);
}

int64_t ceil_div(int64_t a, int64_t b)
{
    return a <= 0 ? 0 : (a + b - 1) / b;
}

int type_index(int picture_type)
{
    return picture_type - 1;
}

// f_code above 4 in a picture with this entry, beyond the constrained parameters.
bool has_long_vectors(const picture_params& entry)
{
    if (entry.picture_type != picture_type_i && entry.forward_r_size > 3) return true;
    return entry.picture_type == picture_type_b && entry.backward_r_size > 3;
}

int64_t bits_of(const rate_control& control, int64_t units)
{
    return units / control.units_per_bit;
}

}  // namespace

rate_declaration declare_rate(const coding_params& params, bool vectors_fit)
{
    rate_declaration declaration;
    const int64_t rate = int64_t{params.bit_rate_kbps} * 1000;
    declaration.bit_rate_field = static_cast<uint32_t>(ceil_div(rate, 400));
    const picture_rate_fraction ratio = exact_picture_rate(params.picture_rate);
    const int64_t macroblocks = int64_t{(params.horizontal_size + 15) / 16} * ((params.vertical_size + 15) / 16);
    const bool size_fits = params.horizontal_size <= 768 && params.vertical_size <= 576 && macroblocks <= 396 &&
                           macroblocks * ratio.numerator <= 396 * 25 * ratio.denominator && params.picture_rate <= 5;
    const bool rate_fits = declaration.bit_rate_field <= 4640;  // 1,856,000 bit/s
    if (size_fits && rate_fits) {
        declaration.vbv_buffer_size_field = 20;
    } else {
        declaration.vbv_buffer_size_field =
            static_cast<int32_t>(std::max<int64_t>(112, ceil_div(int64_t{params.bit_rate_kbps} * 112, 15000)));
    }
    declaration.constrained_parameters_flag = size_fits && rate_fits && vectors_fit ? 1 : 0;
    return declaration;
}

void start_rate_control(rate_control& control, const coding_params& params)
{
    const rate_declaration declaration = declare_rate(params, true);
    const picture_rate_fraction ratio = exact_picture_rate(params.picture_rate);
    control.bit_rate = int64_t{declaration.bit_rate_field} * 400;
    control.rate_numerator = ratio.numerator;
    control.rate_denominator = ratio.denominator;
    control.units_per_bit = 90000 * ratio.numerator;
    control.units_per_tick = control.bit_rate * ratio.numerator;
    control.units_per_picture = control.bit_rate * ratio.denominator * 90000;
    // vbv_delay is measured from the end of the picture start code: with no header
    // before it, a full buffer must still be within 65534 ticks of it.
    const int64_t declared = int64_t{declaration.vbv_buffer_size_field} * 16384 * control.units_per_bit;
    control.buffer_units = std::min(declared, vbv_delay_limit * control.units_per_tick + 32 * control.units_per_bit);
    // Start seven eighths full: room for the first I picture, and for the cycle's
    // smaller pictures to refill it without stuffing.
    control.fullness = control.buffer_units / 8 * 7;
    control.data_start = 0;
    control.coded_pictures = 0;

    control.coding_types.clear();
    control.coding_quality.clear();
    control.coding_intra_cost.clear();
    control.coding_dependence.clear();
    control.propagated_from = 0;
    control.propagated_to = -1;
    control.propagated_ratio.clear();
    control.last_intra_cost = 0;
    control.first_listed = 0;
    control.order_complete = false;
    control.long_vectors = false;
    control.long_vectors_possible = false;
    for (int position = 0; position < params.scheme_length; ++position) {
        if (has_long_vectors(params.scheme[static_cast<size_t>(position)])) control.long_vectors_possible = true;
    }

    // Starting complexities, bits * scale16 per pel (8, 3 and 2.1 bits at quant_scale 1),
    // in the proportions 160 : 60 : 42 of Test Model 5; each is replaced once its type is coded.
    const int64_t pels = int64_t{params.horizontal_size} * params.vertical_size;
    control.complexity[0] = pels * 8 * 16;
    control.complexity[1] = control.complexity[0] * 60 / 160;
    control.complexity[2] = control.complexity[0] * 42 / 160;
    control.complexity[3] = control.complexity[2];
    control.cycle_budget = 0;
    control.cycle_start = 0;
    control.steep_weighted = 0;
    control.steep_weights = 0;
    control.anchor_scale16 = 0;
    control.macroblock_rows = (params.vertical_size + 15) / 16;
}

int64_t listed_pictures(const rate_control& control)
{
    return control.first_listed + static_cast<int64_t>(control.coding_types.size());
}

void list_picture(rate_control& control, const picture_params& entry, int64_t intra_cost,
                  picture_dependence dependence)
{
    control.coding_intra_cost.push_back(intra_cost);
    control.coding_dependence.push_back(std::move(dependence));
    control.coding_types.push_back(static_cast<int8_t>(entry.picture_type));
    control.coding_quality.push_back(entry.quant_scale);
    if (has_long_vectors(entry)) control.long_vectors = true;
}

void end_coding_order(rate_control& control)
{
    control.order_complete = true;
}

bool vectors_fit(const rate_control& control)
{
    return !control.long_vectors;
}

int64_t fullness_bits(const rate_control& control)
{
    return bits_of(control, control.fullness);
}

int64_t buffer_bits(const rate_control& control)
{
    return bits_of(control, control.buffer_units);
}

std::vector<int16_t> row_quantizers(int rows, int32_t scale16)
{
    std::vector<int16_t> row_quant(static_cast<size_t>(rows));
    int64_t previous = 0;
    for (int row = 0; row < rows; ++row) {
        const int64_t through = (int64_t{row + 1} * scale16 + 8) / 16;
        row_quant[static_cast<size_t>(row)] = static_cast<int16_t>(std::clamp<int64_t>(through - previous, 1, 31));
        previous = through;
    }
    return row_quant;
}

namespace {

// Whether picture j has a place in the plan of -p2.
bool planned(const rate_control& control, int64_t j)
{
    return control.first_pass && j < static_cast<int64_t>(control.targets.size());
}

picture_quantizers quantizers_at(const rate_control& control, int32_t scale16)
{
    picture_quantizers quantizers;
    quantizers.scale16 = std::clamp(scale16, scale16_min, scale16_max);
    quantizers.row_quant = row_quantizers(control.macroblock_rows, quantizers.scale16);
    return quantizers;
}

}  // namespace

namespace {

// The type and control-file quant_scale of picture j in coding order (j at least
// first_listed); type 0 past the pictures listed.
picture_params coding_entry(const rate_control& control, int64_t j)
{
    if (j >= listed_pictures(control)) return {};
    const auto at = static_cast<size_t>(j - control.first_listed);
    picture_params entry;
    entry.picture_type = control.coding_types[at];
    entry.quant_scale = control.coding_quality[at];
    return entry;
}

// Which complexity describes picture j: its type's, with the B pictures split into
// the first after an anchor in coding order and the others: the two B pictures
// between anchors of the same content can differ in bits by a factor of two at one
// quantizer (pixels_352x288 under -m0).
int slot_of(const rate_control& control, int64_t j, int picture_type)
{
    if (picture_type != picture_type_b) return type_index(picture_type);
    return j > 0 && coding_entry(control, j - 1).picture_type == picture_type_b ? 3 : 2;
}

// The lookahead's intra cost of picture j.
int64_t intra_cost_of(const rate_control& control, int64_t j)
{
    if (j < control.first_listed || j >= listed_pictures(control)) return 0;
    return control.coding_intra_cost[static_cast<size_t>(j - control.first_listed)];
}

// The complexity the plan expects of picture j (of this type): its type's; for
// an I picture the lookahead has looked at, the last I picture's in proportion to
// their intra costs (a scene of other detail, within a factor of eight); under
// -p2 what the first pass found of it, scaled as its slot came out.
int64_t expected_complexity(const rate_control& control, int64_t j, int picture_type)
{
    const int slot = slot_of(control, j, picture_type);
    if (planned(control, j)) {
        const picture_target& target = control.targets[static_cast<size_t>(j)];
        return std::max<int64_t>(16, mul_div(target.complexity, control.pass_scale[slot], 4096));
    }
    const int64_t intra_cost = intra_cost_of(control, j);
    if (picture_type == picture_type_i && control.seen[0] && intra_cost > 0 && control.last_intra_cost > 0) {
        const int64_t ratio = std::clamp<int64_t>(mul_div(intra_cost, 4096, control.last_intra_cost), 512, 32768);
        return std::max<int64_t>(16, mul_div(control.complexity[0], ratio, 4096));
    }
    return control.complexity[slot];
}

bool is_last_picture(const rate_control& control, int64_t j)
{
    return control.order_complete && j + 1 >= listed_pictures(control);
}

// How far the plan of the next picture looks: to the third I picture after it (to
// see whether the cycle after the next is the job's last; picture_bit_limit looks
// to the first).
bool horizon_listed(const rate_control& control)
{
    if (control.order_complete) return true;
    const int64_t n = control.coded_pictures;
    const int64_t listed = listed_pictures(control);
    int intra = 0;
    for (int64_t j = n + 1; j < listed; ++j) {
        if (coding_entry(control, j).picture_type == picture_type_i && ++intra == 3) return true;
    }
    return false;
}

}  // namespace

bool wants_coding_order(const rate_control& control)
{
    if (control.order_complete) return false;
    // Before the sequence header: until a picture shows that the f_code limit is broken.
    if (control.coded_pictures == 0 && control.long_vectors_possible && !control.long_vectors) return true;
    return !horizon_listed(control);
}

int64_t picture_bit_limit(const rate_control& control, int picture_type)
{
    const int64_t fullness = bits_of(control, control.fullness);
    if (picture_type == picture_type_i) return fullness;
    // A P or B picture leaves room for the next I picture at the coarsest scale
    // (a quarter more than its complexity says: its DC codes do not shrink with
    // the scale; see below), counting on each picture between to take an eighth of
    // its arrival, at least what a copy of its reference takes (its picture header,
    // and per row a slice header and the two macroblocks a slice writes), and at
    // least what its complexity says at the coarsest scale, up to half its arrival:
    // after a cut the pictures at the coarsest scale took three times an eighth,
    // and the last ones before the I picture were copies.
    const int64_t n = control.coded_pictures;
    const int64_t per_picture = bits_of(control, control.units_per_picture);
    const int64_t least = std::max<int64_t>(per_picture / 8, 128 + 72 * int64_t{control.macroblock_rows});
    int64_t between = 0;
    for (int64_t k = 1; n + k < listed_pictures(control); ++k) {
        const int type = coding_entry(control, n + k).picture_type;
        if (type != picture_type_i) {
            const int64_t coarsest = expected_complexity(control, n + k, type) / scale16_max;
            between += std::max(least, std::min(per_picture / 2, coarsest));
            continue;
        }
        // Bits fall more slowly than the scale rises: from the scale the I
        // picture's complexity was measured at to 31, as the square root.
        // Under -p2 that scale is the first pass's of that picture, and its
        // complexity there what it was (not scaled as the last I picture came out).
        const first_pass_picture* first =
            planned(control, n + k) ? &(*control.first_pass)[static_cast<size_t>(n + k)] : nullptr;
        const int64_t measured =
            std::clamp<int64_t>(first ? first->scale16 : control.intra_scale16, scale16_min, scale16_max);
        const auto root = static_cast<int64_t>(std::sqrt(static_cast<double>(measured * scale16_max)));
        const int64_t complexity = first ? pass_complexity(*first) : expected_complexity(control, n + k, picture_type_i);
        const int64_t reserve = complexity / root / 4 * 5;
        return std::max<int64_t>(0, std::min(fullness, fullness + k * per_picture - between - reserve));
    }
    return fullness;
}

namespace {

// The buffer: never plan past seven eighths of what it holds; rather not so little
// that the buffer would overflow, but at no more than half the scale (bits rise much
// faster than the scale falls there, and stuffing keeps the buffer too). Then the rows.
picture_quantizers within_buffer(const rate_control& control, int picture_type, int64_t complexity, int64_t scale16,
                                 int quality)
{
    const int64_t most = std::max<int64_t>(1, picture_bit_limit(control, picture_type) / 8 * 7);
    // After the last picture nothing leaves the buffer: it cannot overflow any more.
    const bool last = is_last_picture(control, control.coded_pictures);
    const int64_t least = bits_of(control, control.fullness + control.units_per_picture - control.buffer_units);
    if (least > 0 && !last) scale16 = std::max(scale16 / 2, std::min(scale16, complexity / least));
    scale16 = std::clamp<int64_t>(std::max(scale16, ceil_div(complexity, most)), scale16_min, scale16_max);
    picture_quantizers quantizers = quantizers_at(control, static_cast<int32_t>(scale16));
    quantizers.quality = quality;
    quantizers.picture_type = picture_type;
    quantizers.expected_bits = complexity / quantizers.scale16;
    return quantizers;
}

}  // namespace

namespace {

// The pictures plan_picture looks over: picture n (of this type), the rest of
// its cycle and the whole next one (to window_end), and which of them are the
// I pictures of short cycles.
struct plan_window {
    const rate_control& control;
    int64_t n = 0;
    int picture_type = 0;
    int64_t count = 0;          // pictures listed: the whole job, or beyond the horizon of this plan
    int64_t earlier_start = 0;  // the cycle start before picture n's
    int64_t cycle_end = 0;
    int64_t window_end = 0;

    // The end of the cycle that starts at from: the next I picture in coding order.
    int64_t next_cycle(int64_t from) const
    {
        int64_t end = from + 1;
        while (end < count && coding_entry(control, end).picture_type != picture_type_i) ++end;
        return end;
    }

    // The I picture of a cycle shorter than half the cycle before (the job's
    // last, or one a scene cut ends early) serves few pictures: it is planned at
    // three times the scale (the pictures before pay for it), and the scale goes
    // on after it as before it.
    bool short_cycle(int64_t j) const
    {
        if (j == 0 || coding_entry(control, j).picture_type != picture_type_i) return false;
        const int64_t end = next_cycle(j);
        if (end >= count && !control.order_complete) return false;
        int64_t previous = earlier_start;
        if (j > n) {
            previous = j - 1;
            while (previous > n && coding_entry(control, previous).picture_type != picture_type_i) --previous;
            if (previous == n && picture_type != picture_type_i) previous = control.cycle_start;
        }
        return 2 * (std::min(end, count) - j) < j - previous;
    }
};

// Picture n's window, after its cycle's share of the rate came into the budget
// (a cycle runs from an I picture to the next in coding order; what is left over
// carries on).
plan_window open_window(rate_control& control, int picture_type)
{
    plan_window window{control, control.coded_pictures, picture_type, listed_pictures(control), control.cycle_start};
    const int64_t n = window.n;
    window.cycle_end = window.next_cycle(n);
    if (picture_type == picture_type_i || n == 0) {
        control.cycle_budget += (window.cycle_end - n) * control.units_per_picture;
        control.cycle_start = n;
    }
    // The window ends after the whole next cycle, so that the last pictures of a
    // cycle do not alone make up for what the others spent; and after a short
    // cycle behind it, which would otherwise come into view all at once and be
    // paid for by the one cycle before it.
    window.window_end = window.cycle_end < window.count ? window.next_cycle(window.cycle_end) : window.cycle_end;
    if (window.window_end < window.count && window.short_cycle(window.window_end)) {
        window.window_end = window.next_cycle(window.window_end);
    }
    return window;
}

// The quality each picture of the window is planned at, in 1/256 of a
// quant_scale: the control file's; where the lookahead has looked at the
// pictures, the geometric mean of it and the quality of what the picture
// passes on (the window's coarsest quality times the propagation's multiplier,
// see propagation.h). The mean, because the propagation alone lost on
// animation (0.5 dB luma PSNR at 1150 kbit/s on 352x288) where the control
// file's ratios suit it, and gained on camera-like and noisy sequences.
std::vector<int64_t> propagated_qualities(rate_control& control, const plan_window& window, int quality,
                                          int& coarsest)
{
    std::vector<int64_t> quality256;
    coarsest = quality;
    for (int64_t j = window.n; j < window.window_end; ++j) {
        const picture_params entry = coding_entry(control, j);
        quality256.push_back(int64_t{entry.picture_type != 0 ? entry.quant_scale : quality} * 256);
        coarsest = std::max<int>(coarsest, entry.quant_scale);
    }
    const auto costs_of = [&](int64_t j) -> const macroblock_costs& {
        return control.coding_dependence[static_cast<size_t>(j - control.first_listed)].costs;
    };
    if (window.n >= listed_pictures(control) || costs_of(window.n).intra.empty()) return quality256;
    // Nothing after the I picture that ends the window passes anything on
    // into it but the B pictures before that I picture in display order.
    int64_t walk_end = window.window_end;
    if (walk_end < window.count) {
        ++walk_end;
        while (walk_end < window.count && coding_entry(control, walk_end).picture_type == picture_type_b) ++walk_end;
    }
    if (control.propagated_to != walk_end || control.propagated_from > window.n) {
        const std::vector<std::vector<int64_t>> propagated =
            propagate(control.coding_dependence, control.first_listed, window.n, walk_end);
        control.propagated_ratio.clear();
        for (int64_t j = window.n; j < walk_end; ++j) {
            const std::vector<int64_t>& inherited = propagated[static_cast<size_t>(j - window.n)];
            control.propagated_ratio.push_back(propagation_ratio(costs_of(j), inherited));
        }
        control.propagated_from = window.n;
        control.propagated_to = walk_end;
    }
    for (int64_t j = window.n; j < window.window_end; ++j) {
        if (costs_of(j).intra.empty()) continue;
        const int64_t ratio = control.propagated_ratio[static_cast<size_t>(j - control.propagated_from)];
        const int64_t passed_on = int64_t{coarsest} * 256 * propagation_multiplier(ratio) / 4096;
        int64_t& q = quality256[static_cast<size_t>(j - window.n)];
        q = std::max<int64_t>(64, integer_sqrt(q * passed_on));
    }
    return quality256;
}

// The qualities of the window; where the bits fall more steeply than as 1 /
// scale, the spread between them shrinks: the optimum of squared error
// against bits as scale^-k puts each picture's scale as a power 1 / (k + 2)
// of what sets it apart (its complexity, what lives on of it), so their ratios
// shrink in log by 3 / (k + 2) against the straight 1 / scale that the control
// file's and the propagation's ratios are made for (on a noisy zoom, k 2 to 3:
// 0.2 to 0.3 dB luma PSNR at the same rate).
//
// Noise draws them closer still (to 3/8 of the spread in log), and the I
// pictures no finer than the first P picture after them: the propagation's
// look at half size does not see the noise, which nothing predicted from an
// I picture inherits, and says it lives on 4 to 5 times; on the noisy zoom
// the I pictures took 45 % of the bits at 1.1 dB above the P pictures
// (0.1 dB luma PSNR at the same rate, with -b's lambda raised for noise).
std::vector<int64_t> window_qualities(rate_control& control, const plan_window& window, int quality, int noise256)
{
    constexpr int64_t noisy_shrink256 = 96;
    int coarsest = quality;
    std::vector<int64_t> quality256 = propagated_qualities(control, window, quality, coarsest);
    const int64_t steepness = bits_steepness(control);
    if (steepness <= 256) return quality256;
    const int64_t steep_shrink256 = 3 * 256 * 256 / (steepness + 512);
    const int64_t shrink256 = steep_shrink256 + (noisy_shrink256 - steep_shrink256) * noise256 / 256;
    const int64_t top = log2_256(int64_t{coarsest} * 256);
    for (int64_t& q : quality256) {
        const int64_t below = top - log2_256(std::max<int64_t>(1, q));
        if (below > 0) q = std::max<int64_t>(64, exp2_256(top - below * shrink256 / 256));
    }
    const auto at = [&](int64_t j) -> int64_t& { return quality256[static_cast<size_t>(j - window.n)]; };
    for (int64_t j = window.n; j < window.window_end; ++j) {
        if (coding_entry(control, j).picture_type != picture_type_i) continue;
        for (int64_t p = j + 1; p < window.window_end; ++p) {
            if (coding_entry(control, p).picture_type != picture_type_p) continue;
            at(j) = std::max(at(j), at(p) * noise256 / 256);
            break;
        }
    }
    return quality256;
}

// Step 1: the scale (in 1/16) at which the window spends the budget, each
// picture at bits = complexity / (scale * its quality).
int64_t budget_scale16(const plan_window& window, const std::vector<int64_t>& quality256)
{
    const rate_control& control = window.control;
    __int128 weights = 0;
    for (int64_t j = window.n; j < window.window_end; ++j) {
        const picture_params entry = coding_entry(control, j);
        const int type = entry.picture_type != 0 ? entry.picture_type : window.picture_type;
        const int64_t q256 = quality256[static_cast<size_t>(j - window.n)] *
                             (window.short_cycle(j) ? short_cycle_coarseness : 1);
        weights += static_cast<__int128>(expected_complexity(control, j, type)) * 256 * 256 / (16 * q256);
    }
    const int64_t per_picture_bits = bits_of(control, control.units_per_picture);
    const int64_t budget_bits = std::max(
        bits_of(control, control.cycle_budget + (window.window_end - window.cycle_end) * control.units_per_picture),
        (window.window_end - window.n) * per_picture_bits / 4);
    const int64_t plan_quality = quality256[0] * (window.short_cycle(window.n) ? short_cycle_coarseness : 1);
    return static_cast<int64_t>(weights * 16 * plan_quality / (static_cast<__int128>(budget_bits) * 256 * 256));
}

}  // namespace

picture_quantizers plan_picture(rate_control& control, int picture_type, int quality)
{
    if (planned(control, control.coded_pictures)) {
        // -p2: the plan's bits, less what the pictures before took beyond theirs.
        const int64_t n = control.coded_pictures;
        if (picture_type == picture_type_i || n == 0) control.cycle_start = n;
        // What they took beyond it is made up over half a buffer of the plan's
        // bits, the scale moving as bits = complexity / scale would have it.
        const picture_target& target = control.targets[static_cast<size_t>(n)];
        const int64_t bits = corrected_target_bits(control.targets, n, control.plan_drift, buffer_bits(control) / 2);
        const int64_t scale16 = scale_for_bits(target.scale16, target.slice_bits, bits, target.exponent16);
        picture_quantizers quantizers =
            within_buffer(control, picture_type, expected_complexity(control, n, picture_type), scale16, quality);
        quantizers.noise256 = noise_weight(control);
        return quantizers;
    }
    const plan_window window = open_window(control, picture_type);
    const int64_t n = window.n;
    const bool coarse = window.short_cycle(n);
    const int noise256 = noise_weight(control);
    const std::vector<int64_t> qualities = window_qualities(control, window, quality, noise256);
    int64_t scale16 = budget_scale16(window, qualities);
    const int64_t quality256 = qualities[0];

    // Pictures of one quality look alike when their scale changes slowly: the scale
    // the budget asks for moves slowly; what the buffer then asks of a single picture
    // does not carry over to the next. The first picture of a type is planned from
    // the budget alone: the scale before it came from a guess of its complexity,
    // which the pictures coded since may have shown far off (flat content makes
    // the first I picture several times cheaper than the guess).
    int64_t scale = std::max<int64_t>(1, scale16 * 256 * 256 / quality256);
    const int slot = slot_of(control, n, picture_type);
    if (control.last_scale > 0 && control.seen[slot]) {
        const int64_t most = coarse ? control.last_scale * short_cycle_coarseness : control.last_scale * 9 / 8;
        scale = std::clamp(scale, control.last_scale * 7 / 8, most + 1);
    }
    if (!coarse) control.last_scale = scale;
    scale16 = scale * quality256 / (256 * 256);
    picture_quantizers quantizers =
        within_buffer(control, picture_type, expected_complexity(control, n, picture_type), scale16, quality);
    quantizers.quality256 = quality256;
    quantizers.noise256 = noise256;
    return quantizers;
}

bool picture_is_off(const rate_control& control, int picture_type, const picture_quantizers& quantizers,
                    int64_t used_bits)
{
    const int64_t expected = quantizers.expected_bits;
    const bool coarser = quantizers.scale16 < scale16_max;
    // A B picture is not coded again finer: nothing predicts from it.
    // A P picture is not coded again finer than its reference: the guess of its
    // complexity from the I picture's can be far above what it takes (animation:
    // a tenth of the I picture), and the second rescale chased the guessed bits
    // (anim_720x528 -m2 at 2000 kbit/s: 20,000 bits at quant_scale 20, 31,000 at
    // 10, then 179,000 at 5, finer than its I picture's 7.9).
    const int64_t finest = picture_type == picture_type_p ? std::max<int64_t>(scale16_min, control.anchor_scale16)
                                                          : scale16_min;
    const bool finer = quantizers.scale16 > finest && picture_type != picture_type_b;
    // The other B pictures start from the first one's measured complexity, not from a guess.
    const int slot = slot_of(control, control.coded_pictures, picture_type);
    // the buffer after the picture at least half full, the next I picture's room kept
    const bool roomy =
        2 * (picture_bit_limit(control, picture_type) - used_bits) >= bits_of(control, control.buffer_units);
    if (!control.seen[slot] && !(slot == 3 && control.seen[2]) && !planned(control, control.coded_pictures)) {
        // The starting guess of the complexity was wrong. The first I picture of a
        // job may take more while the buffer stays half full.
        const bool first_intra = picture_type == picture_type_i && control.coded_pictures == 0;
        return (coarser && 2 * used_bits > 3 * expected && !(first_intra && roomy)) ||
               (finer && 3 * used_bits < 2 * expected);
    }
    // Far more than planned takes what the next pictures need from the buffer;
    // a P picture is kept while the buffer stays roomy: after a cut its plan
    // came from the scene before, and coded again at that plan's bits it was a
    // near copy of its reference.
    const bool kept = roomy && picture_type == picture_type_p;
    return coarser && used_bits > 2 * expected + bits_of(control, control.units_per_picture) / 2 && !kept;
}

picture_quantizers rescale_picture(const rate_control& control, const picture_quantizers& previous,
                                   int64_t used_bits, int32_t too_large_scale16)
{
    // The complexity it really has; bits fall about as the scale rises, and one step
    // moves the scale by a factor of two at most.
    const int64_t complexity = std::max<int64_t>(16, used_bits * previous.scale16);
    int64_t scale16 = std::clamp<int64_t>(complexity / std::max<int64_t>(1, previous.expected_bits),
                                          previous.scale16 / 2, previous.scale16 * 2);
    if (previous.picture_type == picture_type_p && scale16 < previous.scale16) {
        scale16 = std::min<int64_t>(previous.scale16, std::max(scale16, control.anchor_scale16));
    }
    if (scale16 < previous.scale16 && too_large_scale16 > 0) {
        scale16 = std::min<int64_t>(previous.scale16, std::max<int64_t>(scale16, (too_large_scale16 + previous.scale16 + 1) / 2));
    }
    picture_quantizers quantizers = within_buffer(control, previous.picture_type, complexity, scale16, previous.quality);
    quantizers.quality256 = previous.quality256;
    quantizers.expected_bits = previous.expected_bits;
    return quantizers;
}

picture_quantizers replan_picture(const rate_control& control, const picture_quantizers& previous,
                                  int64_t too_many_bits)
{
    // Bits fall about as the scale rises: aim at seven eighths of the limit.
    const int64_t limit = std::max<int64_t>(1, picture_bit_limit(control, previous.picture_type) / 8 * 7);
    const int64_t scale16 = std::max<int64_t>(previous.scale16 + 16, mul_div(previous.scale16, too_many_bits, limit));
    picture_quantizers quantizers = quantizers_at(control, static_cast<int32_t>(std::min<int64_t>(scale16, scale16_max)));
    quantizers.quality = previous.quality;
    quantizers.quality256 = previous.quality256;
    quantizers.picture_type = previous.picture_type;
    quantizers.expected_bits = previous.expected_bits;
    return quantizers;
}

int vbv_delay_for(rate_control& control, uint32_t start_code_position)
{
    const int64_t header_units = (int64_t{start_code_position - control.data_start} + 32) * control.units_per_bit;
    if (control.coded_pictures == 0) {
        // The first picture decides when decoding starts: a whole number of ticks.
        const int64_t ticks = std::max<int64_t>(0, (control.fullness - header_units) / control.units_per_tick);
        control.fullness = header_units + ticks * control.units_per_tick;
    }
    return static_cast<int>(std::clamp<int64_t>((control.fullness - header_units) / control.units_per_tick, 0,
                                                vbv_delay_limit));
}

int64_t stuffing_bytes(const rate_control& control, uint32_t end_position)
{
    if (is_last_picture(control, control.coded_pictures)) return 0;
    const int64_t used = int64_t{end_position - control.data_start} * control.units_per_bit;
    const int64_t excess = control.fullness - used + control.units_per_picture - control.buffer_units;
    return ceil_div(excess, 8 * control.units_per_bit);
}

void learn_steepness(rate_control& control, int picture_type, const std::vector<int16_t>& row_quant,
                     const std::vector<int32_t>& row_bits)
{
    if (!control.follows_steepness || picture_type != picture_type_p || row_bits.size() != row_quant.size() ||
        row_quant.empty()) {
        return;
    }
    const int16_t finer = *std::min_element(row_quant.begin(), row_quant.end());
    int64_t finer_rows = 0, coarser_rows = 0, finer_logs = 0, coarser_logs = 0;
    int16_t coarser = finer;
    for (size_t row = 0; row < row_quant.size(); ++row) {
        const int64_t log_bits = log2_256(std::max<int32_t>(1, row_bits[row]));
        if (row_quant[row] == finer) {
            ++finer_rows;
            finer_logs += log_bits;
        } else {
            coarser = row_quant[row];
            ++coarser_rows;
            coarser_logs += log_bits;
        }
    }
    if (coarser_rows == 0) return;
    const int64_t rise = log2_256(coarser) - log2_256(finer);
    const int64_t fall = finer_logs / finer_rows - coarser_logs / coarser_rows;
    const int64_t weight = rise * rise * std::min(finer_rows, coarser_rows);
    control.steep_weighted += std::clamp<int64_t>(fall * 256 / rise, 0, 1024) * weight;
    control.steep_weights += weight;
}

int64_t bits_steepness(const rate_control& control)
{
    // at least the weight of 16 row pairs a quant_scale step apart at 4 and 5
    constexpr int64_t enough = 16 * 82 * 82;
    if (control.steep_weights < enough) return 256;
    // Below 1.5 it counts as 1: there the estimate says little (animation
    // came out at 1 to 1.3), and following it moved the pictures of a
    // sequence whose plan is on a knife's edge (anim_720x528 at 1000 kbit/s
    // with r_size 2: 0.8 dB less at the same rate).
    const int64_t steepness = std::min<int64_t>(1024, control.steep_weighted / control.steep_weights);
    return steepness < 384 ? 256 : steepness;
}

int64_t log2_256(int64_t value)
{
    int64_t whole = 0;
    while ((value >> whole) > 1) ++whole;
    // the mantissa in [1, 2) with 30 fraction bits, its log2 a bit at a time by squaring
    auto mantissa = static_cast<uint64_t>(whole > 30 ? value >> (whole - 30) : value << (30 - whole));
    int64_t fraction = 0;
    for (int bit = 7; bit >= 0; --bit) {
        mantissa = (mantissa * mantissa) >> 30;
        if (mantissa >= (uint64_t{2} << 30)) {
            mantissa >>= 1;
            fraction |= int64_t{1} << bit;
        }
    }
    return whole * 256 + fraction;
}

int64_t exp2_256(int64_t exponent)
{
    // 2^(bit / 256) for the fraction's bits, with 30 fraction bits
    static constexpr uint64_t roots[8] = {1076653033, 1079572136, 1085434106, 1097253708,
                                          1121280436, 1170923762, 1276901417, 1518500250};
    uint64_t result = uint64_t{1} << 30;
    for (int bit = 0; bit < 8; ++bit) {
        if (exponent & (int64_t{1} << bit)) result = (result * roots[bit]) >> 30;
    }
    const int64_t whole = exponent >> 8;
    return static_cast<int64_t>(whole >= 30 ? result << (whole - 30) : result >> (30 - whole));
}

void finish_picture(rate_control& control, int picture_type, const picture_quantizers& quantizers,
                    uint32_t end_position, uint32_t slice_bits, bool learn)
{
    const int64_t used = int64_t{end_position - control.data_start} * control.units_per_bit;
    control.fullness += control.units_per_picture - used;
    control.cycle_budget -= used;
    control.data_start = end_position;
    const int index = slot_of(control, control.coded_pictures, picture_type);
    if (picture_type == picture_type_i && learn) control.last_intra_cost = intra_cost_of(control, control.coded_pictures);
    ++control.coded_pictures;
    // The list keeps the picture before the next one (slot_of looks at it).
    while (control.first_listed + 1 < control.coded_pictures && !control.coding_types.empty()) {
        control.coding_types.pop_front();
        control.coding_quality.pop_front();
        control.coding_intra_cost.pop_front();
        control.coding_dependence.pop_front();
        ++control.first_listed;
    }
    // The scale the rows really had, times the bits they took.
    const int64_t scale16 = mean_scale16(quantizers.row_quant);
    const int64_t complexity = std::max<int64_t>(16, int64_t{slice_bits} * scale16);
    if (picture_type != picture_type_b) control.anchor_scale16 = scale16;
    if (!learn) return;
    const int64_t coded = control.coded_pictures - 1;
    if (planned(control, coded)) {
        const int64_t first = control.targets[static_cast<size_t>(coded)].complexity;
        // A quarter of the way (in log) to what this picture showed: one
        // picture's surprise (a P picture coded far from its first pass's scale,
        // whose bits fall faster than the model says) otherwise moved the next
        // picture of its slot as much, and that one came out far below its plan
        // (anim_352x288: planned at quant_scale 1.7, raised to 3.6 by the buffer
        // limit, 37,520 bits for a plan of 123,769).
        const int64_t ratio = std::clamp<int64_t>(mul_div(complexity, 4096, first), 1024, 16384);
        control.pass_scale[index] = exp2_256((3 * log2_256(control.pass_scale[index]) + log2_256(ratio)) / 4);
    }
    // Where bits fall k times as fast as the scale rises, a picture coded at
    // another scale than the last of its type misleads the next plan k times
    // over (the scale swung between a third and twice the mean from one P
    // picture to the next on a noisy zoom): P and B complexities move by 1 / k
    // of the way.
    const int64_t steepness = bits_steepness(control);
    if (control.seen[index] && picture_type != picture_type_i && steepness > 256) {
        control.complexity[index] += (complexity - control.complexity[index]) * 256 / steepness;
    } else {
        control.complexity[index] = complexity;
    }
    if (picture_type == picture_type_i) control.intra_scale16 = scale16;
    if (!control.seen[index] && picture_type == picture_type_i) {
        // Until a P or B picture has been coded, guess them from the I picture.
        if (!control.seen[1]) control.complexity[1] = control.complexity[0] * 60 / 160;
        if (!control.seen[2]) control.complexity[2] = control.complexity[0] * 42 / 160;
        if (!control.seen[3]) control.complexity[3] = control.complexity[0] * 42 / 160;
    }
    // The other B pictures, until one is coded, like the first.
    if (index == 2 && !control.seen[3]) control.complexity[3] = control.complexity[2];
    control.seen[index] = true;
}

int32_t mean_scale16(const std::vector<int16_t>& row_quant)
{
    int64_t sum = 0;
    for (const int16_t q : row_quant) sum += q;
    return static_cast<int32_t>(sum * 16 / std::max<int64_t>(1, static_cast<int64_t>(row_quant.size())));
}

int noise_weight(const rate_control& control)
{
    if (!control.follows_steepness) return 0;
    constexpr size_t pictures = 6;
    constexpr int64_t clean = 704, noisy = 832;  // 2.75 and 3.25 levels per pel
    std::vector<int32_t> floors;
    for (int64_t j = std::max(control.coded_pictures, control.first_listed);
         j < listed_pictures(control) && floors.size() < pictures; ++j) {
        const int32_t floor = control.coding_dependence[static_cast<size_t>(j - control.first_listed)].noise256;
        if (coding_entry(control, j).picture_type == picture_type_p && floor >= 0) floors.push_back(floor);
    }
    if (floors.empty()) return 0;
    const auto middle = floors.begin() + static_cast<ptrdiff_t>(floors.size() / 2);
    std::nth_element(floors.begin(), middle, floors.end());
    return static_cast<int>(std::clamp<int64_t>((*middle - clean) * 256 / (noisy - clean), 0, 256));
}

int64_t type_complexity(const rate_control& control, int picture_type)
{
    return control.complexity[slot_of(control, control.coded_pictures, picture_type)];
}

void plan_from_first_pass(rate_control& control, const std::vector<first_pass_picture>& pictures,
                          int32_t p_steepness256)
{
    buffer_budget budget;
    budget.picture_bits = bits_of(control, control.units_per_picture);
    budget.buffer_bits = buffer_bits(control);
    budget.start_bits = fullness_bits(control);
    // Room for what the sizes come out off the plan; the coding keeps an eighth
    // of the buffer's fullness below each I picture anyway.
    budget.underflow_margin = budget.buffer_bits / 8;
    budget.overflow_margin = budget.picture_bits / 2;
    budget.total_bits = static_cast<int64_t>(pictures.size()) * budget.picture_bits;
    control.first_pass = &pictures;
    control.targets = plan_two_pass(pictures, budget, fit_rate_model(pictures, p_steepness256));
    control.plan_drift = 0;
}

void account_planned_picture(rate_control& control, int64_t used_bits)
{
    const int64_t n = control.coded_pictures;
    if (!planned(control, n)) return;
    // The buffer after the picture as planned and as it is, each held to the
    // top by stuffing: bits stuffed away are not there to spend later.
    const first_pass_picture& first = (*control.first_pass)[static_cast<size_t>(n)];
    const int64_t buffer = buffer_bits(control);
    const int64_t arrival = bits_of(control, control.units_per_picture);
    if (n == 0) control.plan_fullness = fullness_bits(control);
    const int64_t planned_bits = first.other_bits + control.targets[static_cast<size_t>(n)].slice_bits;
    control.plan_fullness = std::min(buffer, control.plan_fullness - planned_bits + arrival);
    control.plan_drift = control.plan_fullness - std::min(buffer, fullness_bits(control) - used_bits + arrival);
}

}  // namespace kavel::coder
