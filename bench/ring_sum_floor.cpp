// The compute floor of a ring sum, per (l, m, ring) term: time of the step (a x) p - b p_prev in
// double lanes, each product rounded on its own, and the term fused into its parity's two sums
// with a complex coefficient (real and imaginary part, one fused multiply-add each, as the
// package's sums take it; a ring and its mirror -x share the step and take E + O and E - O at the
// end, so one step makes two terms), the terms and the sums in registers and the coefficients from
// a table in L1: the arithmetic alone, without the memory traffic of the coefficients or the
// results, for one core. Built and run by ring_sum_floor() in bench/common.py (-ffp-contract=off,
// as the package is built, so that only the written fused multiply-adds fuse; -mfma, and
// -mavx512f where the CPU has it, else -mavx2).
#include <immintrin.h>

#include <chrono>
#include <cstdio>

#ifdef __AVX512F__
constexpr int lanes = 8;
// x, p, p_prev and the four sums of each chain take 28 of AVX-512's 32 registers.
constexpr int chains = 4;
#else
constexpr int lanes = 4;
// Two chains take 14 of AVX2's 16 registers (with more, they spill and the floor measures that).
constexpr int chains = 2;
#endif
typedef double vdouble __attribute__((vector_size(8 * lanes)));

// a * b + c rounded once.
static inline vdouble fused(vdouble a, vdouble b, vdouble c) {
#ifdef __AVX512F__
    return (vdouble)_mm512_fmadd_pd((__m512d)a, (__m512d)b, (__m512d)c);
#else
    return (vdouble)_mm256_fmadd_pd((__m256d)a, (__m256d)b, (__m256d)c);
#endif
}
constexpr int degrees = 256;  // coefficients a_l, b_l and the complex a_lm cycled through

int main() {
    double a[degrees], b[degrees], re[degrees], im[degrees];
    // A Chebyshev-like step (a = 2, b = 1 up to rounding) keeps every term in [-1, 1]: no
    // subnormal ever slows the arithmetic down.
    for (int l = 0; l < degrees; ++l) {
        a[l] = 2.0 - 1e-9 * l;
        b[l] = 1.0 - 1e-9 * l;
        re[l] = 1.0 / (l + 1);
        im[l] = -0.5 / (l + 1);
    }
    vdouble x[chains], p[chains], q[chains], even_re[chains], even_im[chains], odd_re[chains], odd_im[chains];
    for (int k = 0; k < chains; ++k) {
        for (int i = 0; i < lanes; ++i) x[k][i] = 0.9 * double(k * lanes + i) / (chains * lanes);
        p[k] = x[k];
        q[k] = vdouble{} + 1.0;
        even_re[k] = even_im[k] = odd_re[k] = odd_im[k] = vdouble{};
    }
    const long sweeps = 40000;
    double best = 1e30;
    for (int repeat = 0; repeat < 5; ++repeat) {
        auto start = std::chrono::steady_clock::now();
        for (long s = 0; s < sweeps; ++s) {
            for (int l = 0; l < degrees; l += 2) {
#pragma GCC unroll 8
                for (int k = 0; k < chains; ++k) {
                    const vdouble next = ((vdouble{} + a[l]) * x[k]) * p[k] - (vdouble{} + b[l]) * q[k];
                    q[k] = p[k];
                    p[k] = next;
                    even_re[k] = fused(vdouble{} + re[l], next, even_re[k]);
                    even_im[k] = fused(vdouble{} + im[l], next, even_im[k]);
                }
#pragma GCC unroll 8
                for (int k = 0; k < chains; ++k) {
                    const vdouble next = ((vdouble{} + a[l + 1]) * x[k]) * p[k] - (vdouble{} + b[l + 1]) * q[k];
                    q[k] = p[k];
                    p[k] = next;
                    odd_re[k] = fused(vdouble{} + re[l + 1], next, odd_re[k]);
                    odd_im[k] = fused(vdouble{} + im[l + 1], next, odd_im[k]);
                }
            }
            asm volatile("" ::: "memory");
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best) best = seconds;
    }
    // Every lane of every sum and term goes into the printed check, so that the compiler keeps all
    // of their arithmetic (with a few lanes in it only, it drops the rest as dead).
    double check = 0;
    for (int k = 0; k < chains; ++k)
        for (int i = 0; i < lanes; ++i) check += even_re[k][i] + even_im[k][i] + odd_re[k][i] + odd_im[k][i] + p[k][i];
    // Two terms (a ring and its mirror) per lane and degree.
    std::printf("%.6f %g\n", best * 1e9 / (2.0 * double(sweeps) * degrees * chains * lanes), check);
    return 0;
}
