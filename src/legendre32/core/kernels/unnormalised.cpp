// The vector kernels: order terms in double lanes, the degree recurrence in float lanes, one
// degree or every degree per pass. Compiled once per target with that target's flags and
// LEGENDRE_SIMD_TARGET naming its namespace; the vector width follows from those flags.
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "kernels/dispatch.hpp"
#include "kernels/power.hpp"
#include "reference/reciprocal.hpp"

#ifndef LEGENDRE_SIMD_TARGET
#error "LEGENDRE_SIMD_TARGET must name the target namespace"
#endif

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {

#include "kernels/target.hpp"

// Independent vectors per block: enough to keep the divider busy through the latency of the
// multiply-subtract-divide chain of one step (eight measured fastest on AVX2); x is re-read from
// the stack each step so the two running terms of every vector can stay in registers.
#ifndef LEGENDRE_VECTORS
#define LEGENDRE_VECTORS 8
#endif
constexpr int vectors = LEGENDRE_VECTORS;
constexpr int block = lanes * vectors;

// Where the target has FMA, the quotient of a recurrence step by d = n - mu is formed as
// fma(a, yd, RN(a * yld)), which gives the bits of IEEE division whenever |a| >= 2^-64 and
// d <= 2^20 (proof in legendre_reciprocal.cpp); a step with a smaller |a| in any lane, or a larger
// d, divides. The first free_vectors of a block's vectors go division-free and the rest keep the
// divider: the two run on different execution units, so a mix is fastest (measured per target:
// 2 of 8 on AVX2, whose 16 registers the division-free step crowds; 6 of 8 on AVX-512F). The
// counts can be set at build time to measure other mixes; every mix gives the same bits.
#if defined(__AVX512F__)
#define LEGENDRE_DIVISION_FREE 1
#ifndef LEGENDRE_FREE_VECTORS_AVX512
#define LEGENDRE_FREE_VECTORS_AVX512 6
#endif
constexpr int free_vectors = LEGENDRE_FREE_VECTORS_AVX512;
// The smallest |a| of a lane so far; NaN lanes keep what they had (min returns its second operand
// when either is NaN, and the running minimum starts at +inf, never NaN).
inline vfloat smaller_magnitude(vfloat a, vfloat least) { return (vfloat)_mm512_min_ps(_mm512_abs_ps((__m512)a), (__m512)least); }
inline bool any_below_min_dividend(vfloat least) {
    return _mm512_cmp_ps_mask((__m512)least, _mm512_set1_ps(division_free_min_dividend), _CMP_LT_OQ) != 0;
}
inline vfloat fused(vfloat a, vfloat b, vfloat c) { return (vfloat)_mm512_fmadd_ps((__m512)a, (__m512)b, (__m512)c); }
#elif defined(__AVX2__) && defined(__FMA__)
#define LEGENDRE_DIVISION_FREE 1
#ifndef LEGENDRE_FREE_VECTORS_AVX2
#define LEGENDRE_FREE_VECTORS_AVX2 2
#endif
constexpr int free_vectors = LEGENDRE_FREE_VECTORS_AVX2;
inline vfloat smaller_magnitude(vfloat a, vfloat least) {
    return (vfloat)_mm256_min_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), (__m256)a), (__m256)least);
}
inline bool any_below_min_dividend(vfloat least) {
    return _mm256_movemask_ps(_mm256_cmp_ps((__m256)least, _mm256_set1_ps(division_free_min_dividend), _CMP_LT_OQ)) != 0;
}
inline vfloat fused(vfloat a, vfloat b, vfloat c) { return (vfloat)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c); }
#else
#define LEGENDRE_DIVISION_FREE 0
#endif

// The order term in double lanes: the same operations as order_term, lane by lane.
typedef root_power<vdouble, vint> lane_power;

// out[0..block) = P_mu^mu(x[0..block)), bit for bit as order_term gives it.
void order_terms(const float* x, float* out, const order_plan& plan) {
    if (plan.mu == 0) {
        for (int j = 0; j < block; ++j) out[j] = 1.0f;
        return;
    }
    if (plan.mu > exact_order_max) {
        for (int j = 0; j < block; ++j) out[j] = order_term(x[j], plan);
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
        r[g] = square_root(1.0 - q);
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

// Where a block's results go: only P_nu^mu (one row), or every degree from mu to nu, row k
// (degree mu + k) starting row_stride floats after row k - 1. Only the first `valid` lanes
// are written, so a padded tail never spills past the caller's rows.
struct block_rows {
    float* out;
    const row_layout* layout;
    std::size_t valid;

    void store_row(std::uint64_t k, const vfloat (&v)[vectors]) const {
        float* row = out + (layout != nullptr ? layout->offset(k) : 0);  // one row: no layout
        if (valid == static_cast<std::size_t>(block)) {
#pragma GCC unroll 16
            for (int j = 0; j < vectors; ++j) store(row + j * lanes, v[j]);
        } else {
            float staged[block];
            for (int j = 0; j < vectors; ++j) store(staged + j * lanes, v[j]);
            std::memcpy(row, staged, valid * sizeof(float));
        }
    }
};

// The recurrence over one block of x, from the order term up to degree nu. With every_row,
// each degree is stored as it passes; otherwise only the last.
template <bool every_row>
void run_block(const float* x, const block_rows& rows, const order_plan& plan, long nu, const stop_flag* stop) {
    float first_row[block];
    order_terms(x, first_row, plan);

    const std::uint64_t m = static_cast<std::uint64_t>(plan.mu);
    const std::uint64_t last = static_cast<std::uint64_t>(nu);
    // Two arrays of running terms whose roles alternate each degree: a step overwrites the older
    // term with the next one, so no register copies rotate the pair.
    vfloat xv[vectors], older[vectors], newer[vectors];
#pragma GCC unroll 16
    for (int k = 0; k < vectors; ++k) older[k] = load(first_row + k * lanes);
    if (every_row || last == m) rows.store_row(0, older);
    if (last == m) return;

    const vfloat first = splat(coefficient(2 * m + 1));
#pragma GCC unroll 16
    for (int k = 0; k < vectors; ++k) {
        xv[k] = load(x + k * lanes);
        newer[k] = (first * xv[k]) * older[k];
    }
    if (every_row) rows.store_row(1, newer);

    struct coefficients {
        vfloat lead, prev, div;    // 2n-1, n+mu-1, n-mu
        const reciprocal* recip;  // the division-free constants of n-mu, or null: divide
    };
    // Constants for every divisor this block's steps can use division-free.
    const std::uint64_t steps = last - m;
    const reciprocal* recips =
        LEGENDRE_DIVISION_FREE && division_free_enabled() ? reciprocal_table(static_cast<std::uint32_t>(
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
#if LEGENDRE_DIVISION_FREE
        if (c.recip != nullptr) {
            vfloat least = splat(INFINITY);
#pragma GCC unroll 16
            for (int k = 0; k < free_vectors; ++k) least = smaller_magnitude(difference[k], least);
            if (!any_below_min_dividend(least)) {
                const vfloat yd = splat(c.recip->yd), yld = splat(c.recip->yld);
#pragma GCC unroll 16
                for (int k = 0; k < vectors; ++k)
                    p_nu_prev[k] = k < free_vectors ? fused(difference[k], yd, difference[k] * yld) : difference[k] / c.div;
                return;
            }
        }
#endif
#pragma GCC unroll 16
        for (int k = 0; k < vectors; ++k) p_nu_prev[k] = difference[k] / c.div;
    };
    auto degrees = [&](auto next) {
        std::uint64_t n = m + 2;
        for (; n + 1 <= last; n += 2) {
            // A relaxed load every 1024 degrees: cancellation within microseconds at no cost.
            if (((n - m) & 1023) == 0 && stop_requested(stop)) return;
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

// Full blocks straight from x; the tail as one zero-padded block. Lanes never mix, so the
// padding cannot change the bits of the valid ones.
template <bool every_row>
void run_blocks(const float* x, float* out, std::size_t n, const row_layout* layout, const order_plan& plan, long nu,
                const stop_flag* stop) {
    std::size_t i = 0;
    for (; i + block <= n; i += block) run_block<every_row>(x + i, block_rows{out + i, layout, block}, plan, nu, stop);
    if (i < n) {
        float x_pad[block] = {};
        std::memcpy(x_pad, x + i, (n - i) * sizeof(float));
        run_block<every_row>(x_pad, block_rows{out + i, layout, n - i}, plan, nu, stop);
    }
}

}  // namespace

void legendre_block(const float* x, float* out, std::size_t n, const order_plan& plan, long nu, const stop_flag* stop) {
    run_blocks<false>(x, out, n, nullptr, plan, nu, stop);
}

void legendre_rows(const float* x, float* out, std::size_t n, const row_layout& rows, const order_plan& plan, long nu_max,
                   const stop_flag* stop) {
    run_blocks<true>(x, out, n, &rows, plan, nu_max, stop);
}

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
