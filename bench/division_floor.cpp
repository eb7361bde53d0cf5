// The packed float32 division floor: time per element of independent vector divisions, the
// bound on any recurrence that must divide once per element per step. Built and run by
// division_floor() in bench/common.py.
#include <chrono>
#include <cstdio>

typedef float vfloat __attribute__((vector_size(32)));
constexpr int chains = 12;  // independent dividends, enough to cover the divider's latency

int main() {
    vfloat acc[chains];
    for (int k = 0; k < chains; ++k) acc[k] = vfloat{} + (1.0f + k);
    vfloat d = vfloat{} + 1.0000001f;
    asm volatile("" : "+x"(d));  // keep the divisor opaque so no reciprocal is formed
    const long steps = 20000000;
    double best = 1e30;
    for (int repeat = 0; repeat < 5; ++repeat) {
        auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < steps; ++i) {
#pragma GCC unroll 16
            for (int k = 0; k < chains; ++k) acc[k] = acc[k] / d;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best) best = seconds;
        for (int k = 0; k < chains; ++k) asm volatile("" : "+x"(acc[k]));
    }
    float sink = 0;
    for (int k = 0; k < chains; ++k) sink += acc[k][0];
    std::printf("%.6f %g\n", best * 1e9 / (double(steps) * chains * 8), double(sink));
    return 0;
}
