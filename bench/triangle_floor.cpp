// The compute floor of a float32 result of the normalised recurrence: time per value of the
// step the kernels take, (a x) p - b p_prev in 256-bit double lanes, each product rounded on its
// own, then the product with the norm's factor and the rounding to float32, stored into a small
// buffer that stays in L1. The terms stay in registers and the coefficients come from a table in
// L1, so this is the arithmetic alone, without the running terms' or the result's memory
// traffic. Built and run by compute_floor() in bench/common.py (-ffp-contract=off, as the
// package is built, so that no product is fused).
#include <chrono>
#include <cstdio>
#include <cstring>

typedef double vdouble __attribute__((vector_size(32)));
typedef float vfloat __attribute__((vector_size(16)));
// Vectors of points stepped together: x, p and p_prev of each take 12 of AVX2's 16 registers
// (with more, they spill to the stack and the floor measures the spills).
constexpr int chains = 4;
constexpr int degrees = 256;  // coefficients a_l, b_l cycled through

int main() {
    double a[degrees], b[degrees];
    // A Chebyshev-like step (a = 2, b = 1 up to rounding) keeps every term in [-1, 1]: no
    // subnormal ever slows the arithmetic down.
    for (int l = 0; l < degrees; ++l) {
        a[l] = 2.0 - 1e-9 * l;
        b[l] = 1.0 - 1e-9 * l;
    }
    vdouble x[chains], p[chains], q[chains];
    for (int k = 0; k < chains; ++k) {
        for (int i = 0; i < 4; ++i) x[k][i] = 0.9 * ((k * 4 + i) / 16.0) - 0.45;
        p[k] = x[k];
        q[k] = vdouble{} + 1.0;
    }
    const vdouble f = vdouble{} + 0.28209479177387814;
    static float out[degrees][chains * 4];
    const long sweeps = 40000;
    double best = 1e30;
    for (int repeat = 0; repeat < 5; ++repeat) {
        auto start = std::chrono::steady_clock::now();
        for (long s = 0; s < sweeps; ++s) {
            for (int l = 0; l < degrees; ++l) {
                const vdouble al = vdouble{} + a[l], bl = vdouble{} + b[l];
#pragma GCC unroll 8
                for (int k = 0; k < chains; ++k) {
                    const vdouble next = (al * x[k]) * p[k] - bl * q[k];
                    q[k] = p[k];
                    p[k] = next;
                    const vfloat r = __builtin_convertvector(next * f, vfloat);
                    std::memcpy(&out[l][k * 4], &r, sizeof r);
                }
            }
            asm volatile("" ::: "memory");
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best) best = seconds;
    }
    std::printf("%.6f %g\n", best * 1e9 / (double(sweeps) * degrees * chains * 4), double(out[7][5] + p[0][0]));
    return 0;
}
