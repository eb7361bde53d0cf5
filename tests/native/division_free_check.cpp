// Exhaustive check of the division-free quotient: for every divisor d in [FIRST, LAST] and every
// float32 bit pattern a with |a| >= 2^-64 (±inf and every NaN included), fma(a, yd, RN(a*yld))
// must have exactly the bits of the IEEE quotient a / d. Also checks that the constants are what
// they claim (yd the largest float32 below 1/d, yld > 0).
// Usage: division_free_check FIRST LAST   (2 4096: minutes on 15 cores; CI runs a short range)
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "reference/reciprocal.hpp"

namespace {

using legendre32::reciprocal;

// Mismatches over every a with |a| >= 2^-64, eight patterns at a time.
__attribute__((target("avx2,fma"))) std::uint64_t sweep(std::uint32_t d, const reciprocal& r) {
    const __m256 yd = _mm256_set1_ps(r.yd), yld = _mm256_set1_ps(r.yld), divisor = _mm256_set1_ps(static_cast<float>(d));
    const __m256i step = _mm256_set1_epi32(8), magnitude_mask = _mm256_set1_epi32(0x7fffffff);
    const __m256i below = _mm256_set1_epi32(0x1f800000 - 1);  // bits of 2^-64, less one
    std::uint64_t mismatches = 0;
    __m256i bits = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (std::uint64_t i = 0; i < (std::uint64_t(1) << 32); i += 8, bits = _mm256_add_epi32(bits, step)) {
        const __m256 a = _mm256_castsi256_ps(bits);
        const __m256 q = _mm256_fmadd_ps(a, yd, _mm256_mul_ps(a, yld));
        const __m256 exact = _mm256_div_ps(a, divisor);
        const __m256i differ = _mm256_xor_si256(_mm256_castps_si256(q), _mm256_castps_si256(exact));
        const __m256i large = _mm256_cmpgt_epi32(_mm256_and_si256(bits, magnitude_mask), below);
        const __m256i bad = _mm256_andnot_si256(_mm256_cmpeq_epi32(differ, _mm256_setzero_si256()), large);
        const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(bad));
        if (mask != 0) {
            mismatches += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(mask)));
            if (mismatches <= 3) {
                alignas(32) std::uint32_t shown[8];
                _mm256_store_si256(reinterpret_cast<__m256i*>(shown), bits);
                const int lane = __builtin_ctz(static_cast<unsigned>(mask));
                float av;
                std::memcpy(&av, &shown[lane], sizeof av);
                std::printf("MISMATCH d=%u a=%.9g (0x%08x): division-free %.9g, IEEE %.9g\n", d, av, shown[lane],
                            std::fma(av, r.yd, av * r.yld), av / static_cast<float>(d));
            }
        }
    }
    return mismatches;
}

bool constants_hold(std::uint32_t d, const reciprocal& r) {
    const double dd = d;
    return static_cast<double>(r.yd) * dd < 1.0 && static_cast<double>(std::nextafter(r.yd, 1.0f)) * dd >= 1.0 && r.yld > 0.0f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FIRST LAST\n", argv[0]);
        return 2;
    }
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        std::printf("SKIPPED: this CPU has no AVX2 and FMA\n");
        return 77;
    }
    const std::uint32_t first = static_cast<std::uint32_t>(std::atol(argv[1])), last = static_cast<std::uint32_t>(std::atol(argv[2]));
    std::atomic<std::uint32_t> next{first};
    std::atomic<std::uint64_t> mismatches{0}, bad_constants{0};
    std::vector<std::thread> threads;
    const unsigned count = std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 1;
    for (unsigned t = 0; t < count; ++t) {
        threads.emplace_back([&] {
            for (std::uint32_t d = next++; d <= last; d = next++) {
                const reciprocal r = legendre32::reciprocal_of(d);
                if (!constants_hold(d, r)) ++bad_constants;
                mismatches += sweep(d, r);
            }
        });
    }
    for (auto& t : threads) t.join();
    const double values = 4294967296.0 * (last - first + 1);
    std::printf("divisors %u..%u, every float32 with |a| >= 2^-64 (%.3g quotients): %llu differ from IEEE division, "
                "%llu divisors with wrong constants\n",
                first, last, values, static_cast<unsigned long long>(mismatches.load()),
                static_cast<unsigned long long>(bad_constants.load()));
    return mismatches == 0 && bad_constants == 0 ? 0 : 1;
}
