// The normalised kernels: the steps of legendre_normalised.cpp in double lanes, one degree or every
// degree per pass. Compiled once per target, as legendre_simd.cpp is; bit for bit the scalar steps,
// lane by lane, since every lane performs the same double operations in the same order and the
// range bookkeeping (exponents and the 2^-600 rescaling) is exact.
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "legendre_kernels.hpp"
#include "legendre_normalised.hpp"
#include "legendre_power.hpp"

#ifndef LEGENDRE_SIMD_TARGET
#error "LEGENDRE_SIMD_TARGET must name the target namespace"
#endif

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {

#include "legendre_vector.hpp"

// Independent vectors per block: two running terms each must stay in registers (32 on AVX-512,
// 16 below it).
#if defined(__AVX512F__)
constexpr int vectors = 8;
#else
constexpr int vectors = 4;
#endif
constexpr int block = double_lanes * vectors;

typedef std::uint64_t vuint __attribute__((vector_size(vector_bytes)));

inline vdouble dsplat(double v) { return vdouble{} + v; }

inline bool any(vint mask) {
    std::int64_t seen = 0;
    for (int i = 0; i < double_lanes; ++i) seen |= mask[i];
    return seen != 0;
}

inline vint exponents(vdouble v) { return (vint)((((vuint)v) >> 52) & 0x7ff) - 1023; }
inline vdouble zero_exponent(vdouble v) {
    return (vdouble)((((vuint)v) & 0x800fffffffffffffULL) | 0x3ff0000000000000ULL);
}
inline vdouble renormalised(vdouble v, vint& e) {
    e += exponents(v);
    return zero_exponent(v);
}
inline vdouble powers_of_two(vint e) { return (vdouble)((vuint)(e + 1023) << 52); }

inline vdouble magnitude(vdouble v) { return (vdouble)((vuint)v & 0x7fffffffffffffffULL); }

struct lane_state {
    vdouble x[vectors];
    vdouble p_prev[vectors], p[vectors];
    vint j[vectors];  // the value is p * 2^(-600 j)
};

// Pbar_mu^mu of every lane into s.p_prev, as sectoral() in legendre_normalised.cpp forms it.
void sectoral(lane_state& s, const norm_plan& plan) {
    const vdouble start = dsplat(plan.start), one = dsplat(1.0);
    const std::uint64_t m = static_cast<std::uint64_t>(plan.mu);
    for (int v = 0; v < vectors; ++v) {
        const vdouble x = s.x[v];
        const vint is_nan = x != x;
        s.j[v] = vint{};
        if (m == 0) {
            s.p_prev[v] = is_nan ? x : start;
            continue;
        }
        const vdouble root = square_root((1.0 - x) * (1.0 + x));
        const vint is_zero = root == 0.0;
        // Zero (and NaN) lanes power a stand-in 1.0, so their exponent bits stay meaningful.
        const vdouble stand_in = (is_zero | is_nan) ? one : root;
        vint base_e{};
        const vdouble base = renormalised(stand_in, base_e);
        vint e{};
        vdouble acc = one;
        for (int bit = 63 - __builtin_clzll(m); bit >= 0; --bit) {
            e += e;
            acc = renormalised(acc * acc, e);
            if ((m >> bit) & 1) {
                acc = renormalised(acc * base, e);
                e += base_e;
            }
        }
        const vdouble mantissa = renormalised(start * acc, e);
        vint j{};
        const vint too_small = e < scaled_exponent_floor;
        if (any(too_small)) {
            for (int i = 0; i < double_lanes; ++i)
                if (too_small[i]) j[i] = (scaled_exponent_floor - e[i] + scale_step_bits - 1) / scale_step_bits;
        }
        vdouble value = mantissa * powers_of_two(e + scale_step_bits * j);
        value = is_zero ? start * 0.0 : value;
        s.p_prev[v] = is_nan ? x : value;
        s.j[v] = (is_zero | is_nan) ? vint{} : j;
    }
}

// Where a block's results go, as in legendre_simd.cpp: one row, or every degree by a row layout;
// only the first `valid` lanes are written.
struct block_rows {
    float* out;
    const row_layout* layout;
    std::size_t valid;

    void store_row(std::uint64_t k, const vdouble (&p)[vectors], const vint (&j)[vectors], double factor) const {
        float* row = out + (layout != nullptr ? layout->offset(k) : 0);
        float staged[block];
        const vdouble f = dsplat(factor);
        for (int v = 0; v < vectors; ++v) {
            // A scaled value lies below 2^-300: a float32 zero of its sign.
            const vdouble zero_of_sign = (vdouble)((vuint)p[v] & 0x8000000000000000ULL);
            const vdouble value = j[v] > 0 ? zero_of_sign : p[v] * f;
            const vfloat_half rounded = __builtin_convertvector(value, vfloat_half);
            std::memcpy(staged + v * double_lanes, &rounded, sizeof rounded);
        }
        std::memcpy(row, staged, valid * sizeof(float));
    }
};

template <bool every_row>
void run_block(const float* x, const block_rows& rows, const norm_plan& plan, long nu, const stop_flag* stop) {
    lane_state s;
    for (int v = 0; v < vectors; ++v) {
        vfloat_half xf;
        std::memcpy(&xf, x + v * double_lanes, sizeof xf);
        s.x[v] = __builtin_convertvector(xf, vdouble);
    }
    sectoral(s, plan);
    const std::uint64_t steps = static_cast<std::uint64_t>(nu - plan.mu);
    if (every_row || steps == 0) rows.store_row(0, s.p_prev, s.j, plan_factor(plan, 0));
    if (steps == 0) return;

    // The running terms in locals whose address never leaves this function, so that they stay
    // in registers across the steps (s itself was handed to sectoral()).
    vdouble x_d[vectors], p[vectors], p_prev[vectors];
    vint j[vectors];
    bool scaled = false;
    for (int v = 0; v < vectors; ++v) {
        x_d[v] = s.x[v];
        p_prev[v] = s.p_prev[v];
        j[v] = s.j[v];
        scaled |= any(j[v] > 0);
    }
    // Rescales the lanes whose newest term has grown to 2^300 while still scaled.
    auto rescale = [&p, &p_prev, &j, &scaled] {
        bool still = false;
        for (int v = 0; v < vectors; ++v) {
            const vint due = (j[v] > 0) & (magnitude(p[v]) >= rescale_threshold);
            p[v] = due ? p[v] * 0x1p-600 : p[v];
            p_prev[v] = due ? p_prev[v] * 0x1p-600 : p_prev[v];
            j[v] += due;  // due is -1 where true
            still |= any(j[v] > 0);
        }
        scaled = still;
    };

    const vdouble second = dsplat(plan.second);
    for (int v = 0; v < vectors; ++v) p[v] = (second * x_d[v]) * p_prev[v];
    if (scaled) rescale();
    if (every_row) rows.store_row(1, p, j, plan_factor(plan, 1));

    const std::uint64_t tabled_end = steps < plan.tabled ? steps + 1 : plan.tabled;
    auto step = [&](double a_k, double b_k) {
        const vdouble a = dsplat(a_k), b = dsplat(b_k);
#pragma GCC unroll 16
        for (int v = 0; v < vectors; ++v) {
            const vdouble next = (a * x_d[v]) * p[v] - b * p_prev[v];
            p_prev[v] = p[v];
            p[v] = next;
        }
        if (scaled) rescale();
    };
    std::uint64_t k = 2;
    for (; k < tabled_end; ++k) {
        if (stop != nullptr && (k & 1023) == 0 && stop->load(std::memory_order_relaxed)) return;
        step(plan.a[k], plan.b[k]);
        if (every_row) rows.store_row(k, p, j, plan_factor(plan, k));
    }
    for (; k <= steps; ++k) {  // past the tables
        if (stop != nullptr && (k & 1023) == 0 && stop->load(std::memory_order_relaxed)) return;
        step(plan_a(plan, k), plan_b(plan, k));
        if (every_row) rows.store_row(k, p, j, plan_factor(plan, k));
    }
    if (!every_row) rows.store_row(0, p, j, plan_factor(plan, steps));
}

template <bool every_row>
void run_blocks(const float* x, float* out, std::size_t n, const row_layout* layout, const norm_plan& plan, long nu,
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

void normalised_block(const float* x, float* out, std::size_t n, const norm_plan& plan, long nu, const stop_flag* stop) {
    run_blocks<false>(x, out, n, nullptr, plan, nu, stop);
}

void normalised_rows(const float* x, float* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu_max,
                     const stop_flag* stop) {
    run_blocks<true>(x, out, n, &rows, plan, nu_max, stop);
}

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
