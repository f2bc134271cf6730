// The kernel table of each level, filled once at start-up, the choice of the
// active one, and the KAVEL_SIMD cap.
#include "kernels/kernel_table.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "common/fatal_error.h"
#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

// Each add function overwrites only the entries its family has at that level, so the calls must
// run from the slowest level to the fastest. An entry with no faster version keeps the one set
// before it. AVX2 passes both tests below and so builds on the SSE4.1 entries.
kernel_table fill_table(simd_level level)
{
    kernel_table table{};
    add_distortion_plain(table);
    add_dct_plain(table);
    add_quantizer_plain(table);
    add_colour_conversion_plain(table);
    add_nonzero_levels_plain(table);
    add_reconstruction_plain(table);
    add_trellis_plain(table);
    add_quality_plain(table);
#if KAVEL_X86_KERNELS
    if (level >= simd_level::sse41) {
        add_distortion_sse41(table);
        add_dct_sse41(table);
        add_colour_conversion_sse41(table);
        add_nonzero_levels_sse41(table);
        add_reconstruction_sse41(table);
        add_precise_idct_sse41(table);
        add_quality_sse41(table);
    }
    if (level >= simd_level::avx2) {
        add_distortion_avx2(table);
        add_dct_avx2(table);
        add_quantizer_avx2(table);
        add_colour_conversion_avx2(table);
        add_trellis_avx2(table);
    }
#else
    (void)level;
#endif
    return table;
}

// One table per level; the numeric value of a simd_level is its index.
constexpr int level_count = 3;

// Filled once, at the first use (start-up at the latest), up to the processor's level.
const std::array<kernel_table, level_count>& tables()
{
    // A function-local static is initialised by the first caller while any other thread waits, so
    // initialisers of other files can call this in any order.
    static const std::array<kernel_table, level_count> filled = [] {
        std::array<kernel_table, level_count> list{};
        // Entries above the detected level stay all null pointers. table_for clamps its index so
        // that none of them is handed out.
        for (int level = 0; level <= static_cast<int>(detected_simd_level()); ++level) {
            list[static_cast<size_t>(level)] = fill_table(static_cast<simd_level>(level));
        }
        return list;
    }();
    return filled;
}

// What KAVEL_SIMD says, and its text for the message.
struct environment_cap {
    simd_cap cap;
    std::string text;
};

environment_cap read_environment()
{
    const char* text = std::getenv("KAVEL_SIMD");
    return {parse_simd_cap(text), text ? text : ""};
}

const environment_cap& environment()
{
    // The variable is read once; later changes to the environment have no effect.
    static const environment_cap cap = read_environment();
    return cap;
}

// Chosen before main even when no initialiser asks for a kernel.
const bool chosen_at_start_up = (detail::choose_table(), true);

}  // namespace

// Constant-initialised, so it is already null when chosen_at_start_up and the initialisers of
// other files run.
std::atomic<const kernel_table*> detail::active_table{nullptr};

const kernel_table& detail::choose_table()
{
    const kernel_table& table = table_for(permitted_simd_level());
    const kernel_table* none = nullptr;
    // a level set meanwhile stays
    active_table.compare_exchange_strong(none, &table, std::memory_order_relaxed);
    // Loaded again instead of returning table, because the exchange fails when another level was
    // stored first.
    return *active_table.load(std::memory_order_relaxed);
}

const kernel_table& table_for(simd_level level)
{
    return tables()[static_cast<size_t>(std::min(level, detected_simd_level()))];
}

simd_cap parse_simd_cap(const char* text)
{
    simd_cap cap;
    if (text == nullptr || text[0] == '\0') return cap;
    const std::string name = text;
    if (name == "plain") {
        cap.level = simd_level::scalar;
    } else if (name == "sse4.1") {
        cap.level = simd_level::sse41;
    } else if (name == "avx2") {
        cap.level = simd_level::avx2;
    } else {
        // The level stays empty, so permitted_simd_level applies no cap for a bad name; only
        // check_simd_environment reports it.
        cap.valid = false;
    }
    return cap;
}

simd_level permitted_simd_level()
{
    const simd_cap& cap = environment().cap;
    // With avx2 asked for on a processor that stops at SSE4.1, the minimum gives sse41.
    return cap.level ? std::min(*cap.level, detected_simd_level()) : detected_simd_level();
}

simd_level active_simd_level()
{
    // Identified by address, which works because active_table only ever points into the array of
    // tables(). Index 0 needs no test: it is what remains.
    const kernel_table* table = &active();
    for (int level = level_count - 1; level > 0; --level) {
        if (table == &tables()[static_cast<size_t>(level)]) return static_cast<simd_level>(level);
    }
    return simd_level::scalar;
}

void set_simd_level(simd_level level)
{
    // With KAVEL_SIMD at sse4.1, a request for avx2 stores the SSE4.1 table.
    detail::active_table.store(&table_for(std::min(level, permitted_simd_level())), std::memory_order_relaxed);
}

void check_simd_environment()
{
    const environment_cap& environment_value = environment();
    if (!environment_value.cap.valid) {
        fatal_error(format_message("KAVEL_SIMD is \"%s\"; use plain, sse4.1 or avx2, or leave it unset\n",
                                   environment_value.text.c_str()));
    }
}

}  // namespace kavel::kernels
