// The compute floor of a float32 result of the normalised recurrence: time per value of the
// step the kernels take, (a x) p - b p_prev in 256-bit double lanes, each product rounded on its
// own, then the product with the norm's factor and the rounding to float32, stored into a small
// buffer that stays in L1. The terms stay in registers and the coefficients come from a table in
// L1, so this is the arithmetic alone, without the running terms' or the result's memory
// traffic. Built and run by compute_floor() in bench/common.py (-ffp-contract=off, as the
// package is built, so that no product is fused).
//
// Without arguments it steps 16 points through 256 degrees over and over: the floor per value
// of a long order. With "L_MAX POINTS" it walks that triangle's shape instead, every order m from
// 0 to L_MAX over degrees m .. L_MAX with only the vectors that hold points (the last group of
// vectors may be short), the terms restarted at each order: the floor of that shape, short
// orders and partial groups included. It prints ns per value either way.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

typedef double vdouble __attribute__((vector_size(32)));
typedef float vfloat __attribute__((vector_size(16)));
// Vectors of points stepped together: x, p and p_prev of each take 12 of AVX2's 16 registers
// (with more, they spill to the stack and the floor measures the spills).
constexpr int chains = 4;
constexpr int lanes = 4;
constexpr int degrees = 256;  // coefficients a_l, b_l cycled through

struct Table {
    double a[degrees], b[degrees];
    Table() {
        // A Chebyshev-like step (a = 2, b = 1 up to rounding) keeps every term in [-1, 1]: no
        // subnormal ever slows the arithmetic down.
        for (int l = 0; l < degrees; ++l) {
            a[l] = 2.0 - 1e-9 * l;
            b[l] = 1.0 - 1e-9 * l;
        }
    }
};

static float out[degrees][chains * lanes];

// Degrees first .. last (exclusive) of n vectors of points, from their terms p and q.
template <int n>
[[gnu::always_inline]] inline void walk(const Table& t, const vdouble* x, vdouble* p, vdouble* q, int first, int last) {
    const vdouble f = vdouble{} + 0.28209479177387814;
    for (int l = first; l < last; ++l) {
        const int c = l & (degrees - 1);
        const vdouble al = vdouble{} + t.a[c], bl = vdouble{} + t.b[c];
#pragma GCC unroll 8
        for (int k = 0; k < n; ++k) {
            const vdouble next = (al * x[k]) * p[k] - bl * q[k];
            q[k] = p[k];
            p[k] = next;
            const vfloat r = __builtin_convertvector(next * f, vfloat);
            std::memcpy(&out[c][k * lanes], &r, sizeof r);
        }
    }
}

// One order's walk of a group of n vectors, the terms started afresh.
template <int n>
[[gnu::noinline]] void order(const Table& t, const vdouble* x0, int first, int last) {
    vdouble x[n], p[n], q[n];
    for (int k = 0; k < n; ++k) {
        x[k] = x0[k];
        p[k] = x0[k];
        q[k] = vdouble{} + 1.0;
    }
    walk<n>(t, x, p, q, first, last);
    for (int k = 0; k < n; ++k) asm volatile("" : "+x"(p[k]));
}

int main(int argc, char** argv) {
    const Table t;
    vdouble x[chains], p[chains], q[chains];
    for (int k = 0; k < chains; ++k) {
        for (int i = 0; i < lanes; ++i) x[k][i] = 0.9 * ((k * lanes + i) / 16.0) - 0.45;
        p[k] = x[k];
        q[k] = vdouble{} + 1.0;
    }
    const bool shape = argc == 3;
    const long l_max = shape ? std::atol(argv[1]) : 0, points = shape ? std::atol(argv[2]) : 0;
    const long vectors = (points + lanes - 1) / lanes;
    const double values = shape ? double((l_max + 1) * (l_max + 2) / 2) * double(points) : double(degrees) * chains * lanes;
    // Enough sweeps for about 10^8 values a repeat, and the best of 9 repeats: on a shared machine
    // the least time is the one the arithmetic alone sets.
    const long sweeps = values >= 1e8 ? 1 : long(1e8 / values);
    double best = 1e30;
    for (int repeat = 0; repeat < 9; ++repeat) {
        auto start = std::chrono::steady_clock::now();
        for (long s = 0; s < sweeps; ++s) {
            if (!shape) {
                walk<chains>(t, x, p, q, 0, degrees);
            } else {
                for (long m = 0; m <= l_max; ++m) {
                    for (long v = 0; v < vectors; v += chains) {
                        switch (vectors - v < chains ? vectors - v : chains) {
                            case 1: order<1>(t, x, int(m), int(l_max + 1)); break;
                            case 2: order<2>(t, x, int(m), int(l_max + 1)); break;
                            case 3: order<3>(t, x, int(m), int(l_max + 1)); break;
                            default: order<4>(t, x, int(m), int(l_max + 1)); break;
                        }
                    }
                }
            }
            asm volatile("" ::: "memory");
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best) best = seconds;
    }
    std::printf("%.6f %g\n", best * 1e9 / (double(sweeps) * values), double(out[7][5] + p[0][0]));
    return 0;
}
