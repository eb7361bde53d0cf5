// The unnormalised float32 kernels, unnormalised_float_block and unnormalised_float_rows: the order
// term in double lanes, the degree recurrence in float lanes, one degree or every degree per pass,
// bit for bit legendre_point lane by lane. Compiled once per target (kernels/per_target_unit.hpp);
// the vector width follows from the target's flags. The family's other results take other
// kernels: float64 ones kernels/unnormalised_double.cpp's, float32 derivatives the normalised
// kernels' double steps with the factors F (parallel/plan.hpp).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/per_target_unit.hpp"
#include "steps/negative_order.hpp"
#include "steps/power.hpp"
#include "steps/wide_order_term.hpp"

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {

// Vectors per block by target (kernels/target.hpp). A block's x is re-read from the stack each
// step, so that the two running terms of every vector can stay in registers.
constexpr int vectors = unnormalised_vectors;
constexpr int block = float_lanes * vectors;

// The order term in double lanes: the same operations as order_term, lane by lane.
typedef root_power<target_lanes> lane_power;

// The orders past 17 (order_term's wide branch), in double lanes: s = 1 - q from the float32
// square, NaN and s = 0 lanes as order_term takes them.
void wide_order_terms(const float* x, float* out, const order_plan& plan) {
    if (plan.mu > finite_order_max) {
        for (int j = 0; j < block; ++j) out[j] = order_term(x[j], plan);
        return;
    }
    constexpr int groups = block / double_lanes;
    for (int g = 0; g < groups; ++g) {
        vdouble s;
        for (int i = 0; i < double_lanes; ++i) {
            const float square = x[g * double_lanes + i] * x[g * double_lanes + i];  // float32 first
            s[i] = 1.0 - static_cast<double>(square);
        }
        const vint usable = (s > 0.0) & (s == s);  // NaN and 0 take order_term's own answer
        const vdouble magnitude = wide_order<target_lanes>::magnitude(usable ? s : vdouble{} + 1.0, plan);
        for (int i = 0; i < double_lanes; ++i) {
            const int j = g * double_lanes + i;
            if (!usable[i]) {
                out[j] = order_term(x[j], plan);
            } else {
                out[j] = static_cast<float>(plan.negative ? -magnitude[i] : magnitude[i]);
            }
        }
    }
}

// out[0..block) = P_mu^mu(x[0..block)), bit for bit as order_term gives it.
void order_terms(const float* x, float* out, const order_plan& plan) {
    if (plan.mu == 0) {
        for (int j = 0; j < block; ++j) out[j] = 1.0f;
        return;
    }
    if (plan.mu > exact_order_max) {
        wide_order_terms(x, out, plan);
        return;
    }
    constexpr int groups = block / double_lanes;
    vdouble r[groups], t[groups];
    vint certain[groups];
    for (int g = 0; g < groups; ++g) {
        vdouble q;
        for (int i = 0; i < double_lanes; ++i) {
            const float square = x[g * double_lanes + i] * x[g * double_lanes + i];  // float32 first
            q[i] = static_cast<double>(square);
        }
        r[g] = target_lanes::square_root(1.0 - q);
    }
    lane_power::power(r, plan.mu, t, certain);
    // Lanes whose rounding is in doubt take pow's own answer.
    for (int g = 0; g < groups; ++g)
        for (int i = 0; i < double_lanes; ++i)
            if (!certain[g][i]) t[g][i] = std::pow(r[g][i], static_cast<double>(plan.mu));
    for (int g = 0; g < groups; ++g) {
        const vdouble term = t[g] * plan.c;
        for (int i = 0; i < double_lanes; ++i) out[g * double_lanes + i] = static_cast<float>(term[i]);
    }
}

// A block's rows with a negative order's relation applied to each as it is stored, at the
// kernel's width while the row is still in registers. The recurrence's values are never
// signalling NaNs (every one comes out of an arithmetic operation), so where the target's
// product keeps a quiet NaN's bits the product alone gives the relation's NaN lanes.
struct related_rows {
    const block_rows& rows;
    negative_order_walk& ratios;
    std::uint32_t sign;

    void store_row(std::uint64_t k, const vfloat (&v)[vectors]) const {
        const double ratio = ratios.at(k);
        vfloat r[vectors];
#pragma GCC unroll 16
        for (int j = 0; j < vectors; ++j) {
            const vfloat scaled = times_double(v[j], ratio);
            r[j] = times_double_keeps_nan ? sign_flipped(scaled, sign) : related(v[j], scaled, sign);
        }
        rows.store_row(k, r);
    }
};

// Every-degree rows spanning at least this many bytes (from the first row's start to the last
// row's end: the whole result when the rows are one array's) go out by streaming stores. A
// block's rows lie a row stride apart, so the plain stores of one block touch as many lines in as
// many pages as there are degrees, each line read for ownership first; measured on an AVX-512F
// Xeon (Skylake-SP class) over 196 rows, plain stores won below 4 MiB (0.13 ns a result at
// 0.5 MiB, in the core's cache) and lost above it (1.2-1.4 ns against 0.7 at 7.5 MiB).
constexpr std::size_t streamed_rows_bytes = std::size_t(4) << 20;

// Streaming stores leave whole lines, and a line both streamed and stored plainly (its other
// elements another block's) measured slower than plain stores alone (1.2-2.9 ns a result against
// 0.75 aligned, same machine and rows): rows are streamed only where every block's start on a
// line boundary, and other calls take plain stores.
constexpr std::size_t line_bytes = 64;
constexpr int line_floats = static_cast<int>(line_bytes / sizeof(float));
static_assert(line_floats % float_lanes == 0, "a line holds whole vectors");

// A block's rows, each starting on a line boundary: its whole lines by streaming stores, the rest
// of a short block's (the call's last points) by plain ones.
struct streamed_rows {
    const block_rows& rows;

    void store_row(std::uint64_t k, const vfloat (&v)[vectors]) const {
        float* row = rows.out + rows.layout->offset(k);
        if (rows.valid == static_cast<std::size_t>(block)) {
#pragma GCC unroll 16
            for (int j = 0; j < vectors; ++j) {
                const vfloat w = v[j];
                stream_vector(row + j * float_lanes, &w);
            }
            return;
        }
        float staged[block];
        for (int j = 0; j < vectors; ++j) store(staged + j * float_lanes, v[j]);
        const std::size_t valid = rows.valid;
        std::size_t i = 0;
        for (; i + line_floats <= valid; i += line_floats)
            for (int j = 0; j < line_floats; j += float_lanes) stream_vector(row + i + j, staged + i + j);
        std::memcpy(row + i, staged + i, (valid - i) * sizeof(float));
    }
};

// Whether every-degree rows of out in this layout go out by streaming stores.
bool rows_streamed(const float* out, const row_layout& layout, const order_plan& plan, long nu_max) {
    const std::size_t span = (layout.offset(static_cast<std::uint64_t>(nu_max - plan.mu)) + layout.row_stride) * sizeof(float);
    return layout.column == 1 && span >= streamed_rows_bytes && reinterpret_cast<std::uintptr_t>(out) % line_bytes == 0 &&
           layout.row_stride * sizeof(float) % line_bytes == 0;
}

// The recurrence over one block of x, from the order term up to degree nu, its rows stored to
// rows (block_rows, streamed_rows or related_rows). With every_row, each degree is stored as it passes;
// otherwise only the last.
template <bool every_row, class Rows>
void run_block(const float* x, const Rows& rows, const order_plan& plan, long nu, const stop_flag* stop) {
    float first_row[block];
    order_terms(x, first_row, plan);

    const std::uint64_t m = static_cast<std::uint64_t>(plan.mu);
    const std::uint64_t last = static_cast<std::uint64_t>(nu);
    // Two arrays of running terms whose roles alternate each degree: a step overwrites the older
    // term with the next one, so no register copies rotate the pair.
    vfloat xv[vectors], older[vectors], newer[vectors];
#pragma GCC unroll 16
    for (int k = 0; k < vectors; ++k) older[k] = load(first_row + k * float_lanes);
    if (every_row || last == m) rows.store_row(0, older);
    if (last == m) return;

    const vfloat first = splat(coefficient(2 * m + 1));
#pragma GCC unroll 16
    for (int k = 0; k < vectors; ++k) {
        xv[k] = load(x + k * float_lanes);
        newer[k] = (first * xv[k]) * older[k];
    }
    if (every_row) rows.store_row(1, newer);

    struct coefficients {
        vfloat lead, prev, div;    // 2n-1, n+mu-1, n-mu
        const reciprocal* recip;  // the division-free constants of n-mu, or null: divide
    };
    // Constants for every divisor this block's steps can use division-free. The every-degree
    // kernel divides: bound by storing its rows, it measured slower with the division-free step
    // on every machine tried (0.85x on AVX-512F and on a Zen 3's AVX2, within noise on a Xeon's
    // AVX2), and within noise again with its rows streamed (a Skylake-SP class Xeon, AVX-512F and
    // AVX2, 196 rows of 10^4 points: 0.8 ns a result either way, at the streaming stores' own
    // rate), while the one-degree kernel gains on the Xeons (1.2x AVX2, 1.4-2x AVX-512F).
    const std::uint64_t steps = last - m;
    const reciprocal* recips =
        !every_row && target_division_free && division_free_enabled() ? reciprocal_table(static_cast<std::uint32_t>(
                                     steps < division_free_max_divisor ? steps : division_free_max_divisor))
                               : nullptr;
    auto recip_of = [recips](std::uint64_t d) { return recips != nullptr && d <= division_free_max_divisor ? recips + d : nullptr; };

    // older <- P_n from newer = P_(n-1) and older = P_(n-2), each operation rounding on its own.
    auto step = [&xv](const vfloat (&p_nu)[vectors], vfloat (&p_nu_prev)[vectors], const coefficients& c) {
        vfloat difference[vectors];
#pragma GCC unroll 16
        for (int k = 0; k < vectors; ++k) {
            vfloat a = (c.lead * xv[k]) * p_nu[k];
            vfloat b = c.prev * p_nu_prev[k];
            difference[k] = a - b;
        }
        if (c.recip != nullptr && division_free_quotients<free_vectors>(difference, *c.recip, c.div, p_nu_prev)) return;
#pragma GCC unroll 16
        for (int k = 0; k < vectors; ++k) p_nu_prev[k] = difference[k] / c.div;
    };
    // Two degrees a pass, so the look at the stop flag comes at an even n - m.
    constexpr std::uint64_t stop_interval = every_row ? stop_check_rows : stop_check_steps;
    static_assert(stop_interval % 2 == 0, "a look every pass of two degrees");
    auto degrees = [&](auto next) {
        std::uint64_t n = m + 2;
        for (; n + 1 <= last; n += 2) {
            if (stop_requested_at(n - m, stop_interval, stop)) return;
            step(newer, older, next());
            if (every_row) rows.store_row(n - m, older);
            step(older, newer, next());
            if (every_row) rows.store_row(n + 1 - m, newer);
        }
        const bool odd_count = n == last;
        if (odd_count) {
            step(newer, older, next());
            if (every_row) rows.store_row(n - m, older);
        }
        if (!every_row) rows.store_row(0, odd_count ? older : newer);
    };

    // The degree whose coefficients next() hands out; degrees() keeps its own count of steps.
    std::uint64_t n = m + 2;
    if (last <= exact_float_integer_max / 2) {
        // Every coefficient stays below 2^24, so stepping it by exact float additions gives
        // the same float as converting the integer afresh.
        coefficients c{splat(coefficient(2 * n - 1)), splat(coefficient(n + m - 1)), splat(coefficient(n - m)), nullptr};
        const vfloat two = splat(2.0f), one = splat(1.0f);
        degrees([&] {
            coefficients now = c;
            now.recip = recip_of(n - m);
            ++n;
            c.lead += two;
            c.prev += one;
            c.div += one;
            return now;
        });
    } else {
        degrees([&] {
            coefficients now{splat(coefficient(2 * n - 1)), splat(coefficient(n + m - 1)), splat(coefficient(n - m)),
                             recip_of(n - m)};
            ++n;
            return now;
        });
    }
}

}  // namespace

namespace {

// The blocks of x[0..n), each block's rows stored as they are or related.
template <bool every_row>
void run_all(const float* x, float* out, std::size_t n, const row_layout* layout, const order_plan& plan, long nu,
             const stop_flag* stop) {
    if (plan.relation == nullptr) {
        if constexpr (every_row) {
            if (rows_streamed(out, *layout, plan, nu)) {
                run_blocks<block>(x, out, n, layout, [&](const float* x_block, const block_rows& rows) {
                    run_block<every_row>(x_block, streamed_rows{rows}, plan, nu, stop);
                });
                stream_fence();
                return;
            }
        }
        run_blocks<block>(x, out, n, layout,
                          [&](const float* x_block, const block_rows& rows) {
                              run_block<every_row>(x_block, rows.signed_by(plan.flip), plan, nu, stop);
                          });
        return;
    }
    run_blocks<block>(x, out, n, layout, [&](const float* x_block, const block_rows& rows) {
        negative_order_walk ratios(*plan.relation);
        run_block<every_row>(x_block, related_rows{rows, ratios, plan.relation->sign}, plan, nu, stop);
    });
}

}  // namespace

void unnormalised_float_block(const float* x, float* out, std::size_t n, const order_plan& plan, long nu, const stop_flag* stop) {
    run_all<false>(x, out, n, nullptr, plan, nu, stop);
}

void unnormalised_float_rows(const float* x, float* out, std::size_t n, const row_layout& rows, const order_plan& plan, long nu_max,
                             const stop_flag* stop) {
    run_all<true>(x, out, n, &rows, plan, nu_max, stop);
}

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
