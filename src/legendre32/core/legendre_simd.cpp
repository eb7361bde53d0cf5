// The vectorised degree recurrence. Compiled once per target with that target's flags and
// LEGENDRE_SIMD_TARGET naming its namespace; the vector width follows from those flags.
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "legendre_kernels.hpp"
#include "legendre_power.hpp"

#ifndef LEGENDRE_SIMD_TARGET
#error "LEGENDRE_SIMD_TARGET must name the target namespace"
#endif

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {

// Independent vectors per block: enough to keep the divider busy through the latency of the
// multiply-subtract-divide chain of one step (eight measured fastest on AVX2); x is re-read from
// the stack each step so the two running terms of every vector can stay in registers.
#if defined(__AVX512F__)
constexpr int vector_bytes = 64;
#elif defined(__AVX2__)
constexpr int vector_bytes = 32;
#else
constexpr int vector_bytes = 16;
#endif
constexpr int vectors = 8;

typedef float vfloat __attribute__((vector_size(vector_bytes)));
constexpr int lanes = vector_bytes / static_cast<int>(sizeof(float));
constexpr int block = lanes * vectors;

inline vfloat splat(float v) { return vfloat{} + v; }

// memcpy: the caller's pointers need only float alignment.
inline vfloat load(const float* p) {
    vfloat v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, vfloat v) { std::memcpy(p, &v, sizeof v); }

// The order term in double lanes: the same operations as order_term, lane by lane.
constexpr int double_lanes = vector_bytes / static_cast<int>(sizeof(double));
#if defined(__AVX512F__)
typedef double8 vdouble;
typedef int8 vint;
#elif defined(__AVX2__)
typedef double4 vdouble;
typedef int4 vint;
#else
typedef double2 vdouble;
typedef int2 vint;
#endif
typedef root_power<vdouble, vint> lane_power;

inline vdouble square_root(vdouble v) {
#if defined(__AVX512F__)
    return (vdouble)_mm512_sqrt_pd((__m512d)v);
#elif defined(__AVX2__)
    return (vdouble)_mm256_sqrt_pd((__m256d)v);
#elif defined(__SSE2__)
    return (vdouble)_mm_sqrt_pd((__m128d)v);
#else
    for (int i = 0; i < double_lanes; ++i) v[i] = std::sqrt(v[i]);
    return v;
#endif
}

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
    // Lanes whose power is not certain get pow afterwards, out of the vector loop.
    int uncertain[block];
    double uncertain_root[block];
    int uncertain_count = 0;
    for (int j = 0; j < block; j += double_lanes) {
        vdouble q;
        for (int i = 0; i < double_lanes; ++i) {
            const float square = x[j + i] * x[j + i];  // rounded to float32 before widening
            q[i] = static_cast<double>(square);
        }
        const vdouble r = square_root(1.0 - q);
        vdouble t = r;
        if (plan.mu > 1) {
            vint certain;
            t = lane_power::power(r, plan.mu, certain);
            for (int i = 0; i < double_lanes; ++i) {
                uncertain[uncertain_count] = j + i;
                uncertain_root[uncertain_count] = r[i];
                uncertain_count += certain[i] == 0;
            }
        }
        const vdouble term = t * plan.c;
        for (int i = 0; i < double_lanes; ++i) out[j + i] = static_cast<float>(term[i]);
    }
    for (int u = 0; u < uncertain_count; ++u)
        out[uncertain[u]] = static_cast<float>(std::pow(uncertain_root[u], static_cast<double>(plan.mu)) * plan.c);
}

// out[0..block) = P_nu^mu(x[0..block)); out doubles as the home of the order terms.
void run_block(const float* x, float* out, const order_plan& plan, long nu) {
    order_terms(x, out, plan);
    if (nu == plan.mu) return;

    const std::uint64_t m = static_cast<std::uint64_t>(plan.mu);
    const std::uint64_t last = static_cast<std::uint64_t>(nu);
    // Two arrays of running terms whose roles alternate each degree: a step overwrites the older
    // term with the next one, so no register copies rotate the pair.
    vfloat xv[vectors], older[vectors], newer[vectors];
    const vfloat first = splat(coefficient(2 * m + 1));
#pragma GCC unroll 16
    for (int k = 0; k < vectors; ++k) {
        xv[k] = load(x + k * lanes);
        older[k] = load(out + k * lanes);
        newer[k] = (first * xv[k]) * older[k];
    }

    struct coefficients {
        vfloat lead, prev, div;  // 2n-1, n+mu-1, n-mu
    };
    // older <- P_n from newer = P_(n-1) and older = P_(n-2), each operation rounding on its own.
    auto step = [&xv](const vfloat (&p_nu)[vectors], vfloat (&p_nu_prev)[vectors], const coefficients& c) {
#pragma GCC unroll 16
        for (int k = 0; k < vectors; ++k) {
            vfloat a = (c.lead * xv[k]) * p_nu[k];
            vfloat b = c.prev * p_nu_prev[k];
            p_nu_prev[k] = (a - b) / c.div;
        }
    };
    auto degrees = [&](auto next) {
        std::uint64_t n = m + 2;
        for (; n + 1 <= last; n += 2) {
            step(newer, older, next());
            step(older, newer, next());
        }
        const bool odd_count = n == last;
        if (odd_count) step(newer, older, next());
#pragma GCC unroll 16
        for (int k = 0; k < vectors; ++k) store(out + k * lanes, odd_count ? older[k] : newer[k]);
    };

    std::uint64_t n = m + 2;
    if (last <= exact_float_integer_max / 2) {
        // Every coefficient stays below 2^24, so stepping it by exact float additions gives
        // the same float as converting the integer afresh.
        coefficients c{splat(coefficient(2 * n - 1)), splat(coefficient(n + m - 1)), splat(coefficient(n - m))};
        const vfloat two = splat(2.0f), one = splat(1.0f);
        degrees([&] {
            coefficients now = c;
            c.lead += two;
            c.prev += one;
            c.div += one;
            return now;
        });
    } else {
        degrees([&] {
            coefficients now{splat(coefficient(2 * n - 1)), splat(coefficient(n + m - 1)), splat(coefficient(n - m))};
            ++n;
            return now;
        });
    }
}

}  // namespace

void legendre_block(const float* x, float* out, std::size_t n, const order_plan& plan, long nu) {
    std::size_t i = 0;
    for (; i + block <= n; i += block) run_block(x + i, out + i, plan, nu);
    if (i == n) return;
    // The tail runs as one padded block: lanes never mix, so the padding cannot change the bits.
    float x_pad[block] = {}, out_pad[block];
    std::memcpy(x_pad, x + i, (n - i) * sizeof(float));
    run_block(x_pad, out_pad, plan, nu);
    std::memcpy(out + i, out_pad, (n - i) * sizeof(float));
}

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
