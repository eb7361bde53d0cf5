// The vectorised degree recurrence. Compiled once per target with that target's flags and
// LEGENDRE_SIMD_TARGET naming its namespace; the vector width follows from those flags.
#include <cstdint>
#include <cstring>

#include "legendre_kernels.hpp"

#ifndef LEGENDRE_SIMD_TARGET
#error "LEGENDRE_SIMD_TARGET must name the target namespace"
#endif

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {

// Independent vectors per block: enough to keep the divider busy through its latency, few
// enough that x and both running terms of every vector stay in registers.
#if defined(__AVX512F__)
constexpr int vector_bytes = 64;
constexpr int vectors = 8;
#elif defined(__AVX2__)
constexpr int vector_bytes = 32;
constexpr int vectors = 4;
#else
constexpr int vector_bytes = 16;
constexpr int vectors = 4;
#endif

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

// out[0..block) = P_nu^mu(x[0..block)); out doubles as the home of the order terms.
void run_block(const float* x, float* out, const order_plan& plan, long nu) {
    if (plan.mu == 0) {
        for (int j = 0; j < block; ++j) out[j] = 1.0f;  // order_term's value for order zero, without the calls
    } else {
        for (int j = 0; j < block; ++j) out[j] = order_term(x[j], plan);
    }
    if (nu == plan.mu) return;

    const std::uint64_t m = static_cast<std::uint64_t>(plan.mu);
    const std::uint64_t last = static_cast<std::uint64_t>(nu);
    vfloat xv[vectors], p_nu[vectors], p_nu_prev[vectors];
    const vfloat first = splat(coefficient(2 * m + 1));
#pragma GCC unroll 16
    for (int k = 0; k < vectors; ++k) {
        xv[k] = load(x + k * lanes);
        p_nu_prev[k] = load(out + k * lanes);
        p_nu[k] = (first * xv[k]) * p_nu_prev[k];
    }

    auto step = [&](vfloat c_lead, vfloat c_prev, vfloat c_div) {
#pragma GCC unroll 16
        for (int k = 0; k < vectors; ++k) {
            vfloat a = (c_lead * xv[k]) * p_nu[k];
            vfloat b = c_prev * p_nu_prev[k];
            vfloat p = (a - b) / c_div;
            p_nu_prev[k] = p_nu[k];
            p_nu[k] = p;
        }
    };

    std::uint64_t n = m + 2;
    if (last <= exact_float_integer_max / 2) {
        // Every coefficient stays below 2^24, so stepping it by exact float additions gives
        // the same float as converting the integer afresh.
        vfloat c_lead = splat(coefficient(2 * n - 1));
        vfloat c_prev = splat(coefficient(n + m - 1));
        vfloat c_div = splat(coefficient(n - m));
        const vfloat two = splat(2.0f), one = splat(1.0f);
        for (; n <= last; ++n) {
            step(c_lead, c_prev, c_div);
            c_lead += two;
            c_prev += one;
            c_div += one;
        }
    } else {
        for (; n <= last; ++n)
            step(splat(coefficient(2 * n - 1)), splat(coefficient(n + m - 1)), splat(coefficient(n - m)));
    }

#pragma GCC unroll 16
    for (int k = 0; k < vectors; ++k) store(out + k * lanes, p_nu[k]);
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
