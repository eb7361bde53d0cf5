// Exhaustive check of the kernels' division-free quotient, division_free_quotients of
// kernels/target.hpp, compiled here as a per-target unit of the target LEGENDRE_SIMD_TARGET names
// (avx2 or avx512f, one executable each, with its flags, see CMakeLists.txt): for every divisor d in
// [FIRST, LAST] and every float32 bit pattern a, a vector at a time, it must refuse exactly the
// vectors holding some |a| < 2^-64 and give every other one exactly the bits of the IEEE quotient
// a / d (±inf and every NaN included). Also checks that the constants are what they claim (yd the
// largest float32 below 1/d, yld > 0).
// Usage: division_free_check_TARGET FIRST LAST   (2 4096: minutes on 15 cores; CI runs a short range)
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kernels/per_target_unit.hpp"

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {

static_assert(target_division_free == 1, "compile with the flags of a target that has the division-free step");

typedef std::uint32_t vbits __attribute__((vector_size(vector_bytes)));
typedef std::int32_t vmask __attribute__((vector_size(vector_bytes)));

// Below this bit pattern (of |a|) a value is smaller than 2^-64. A multiple of the lane count, so
// that each vector of consecutive patterns lies wholly on one side and the guard, which refuses a
// vector for any one small lane, must accept or refuse it as a whole.
constexpr std::uint32_t min_dividend_bits = 0x1f800000;
static_assert(min_dividend_bits % float_lanes == 0, "a vector of patterns straddles 2^-64");

inline vbits first_patterns() {
    vbits bits;
    for (int i = 0; i < float_lanes; ++i) bits[i] = static_cast<std::uint32_t>(i);
    return bits;
}

inline bool below_min_dividend(std::uint64_t first_pattern) { return (first_pattern & 0x7fffffffu) < min_dividend_bits; }

struct tally {
    std::uint64_t mismatches, wrong_guards;
};

// Every vector of patterns through the quotient; the lanes that differ from IEEE division.
tally sweep(std::uint32_t d, const reciprocal& r) {
    const vfloat divisor = splat(static_cast<float>(d));
    vmask differ_count{};
    std::uint64_t wrong_guards = 0;
    vbits bits = first_patterns();
    for (std::uint64_t i = 0; i < (std::uint64_t(1) << 32); i += float_lanes, bits += static_cast<std::uint32_t>(float_lanes)) {
        const vfloat a[1] = {(vfloat)bits};
        vfloat q[1];
        const bool free = division_free_quotients<1>(a, r, divisor, q);
        if (free == below_min_dividend(i)) {
            ++wrong_guards;
            continue;
        }
        if (free) differ_count -= (vmask)((vbits)q[0] != (vbits)(a[0] / divisor));  // -1 where they differ
    }
    std::uint64_t mismatches = 0;
    for (int i = 0; i < float_lanes; ++i) mismatches += static_cast<std::uint32_t>(differ_count[i]);
    return {mismatches, wrong_guards};
}

// The first few lanes that differ, found again one vector at a time (only once a sweep failed).
void show_mismatches(std::uint32_t d, const reciprocal& r) {
    const vfloat divisor = splat(static_cast<float>(d));
    int shown = 0;
    vbits bits = first_patterns();
    for (std::uint64_t i = 0; i < (std::uint64_t(1) << 32) && shown < 3; i += float_lanes, bits += static_cast<std::uint32_t>(float_lanes)) {
        const vfloat a[1] = {(vfloat)bits};
        vfloat q[1];
        if (!division_free_quotients<1>(a, r, divisor, q)) continue;
        const vfloat exact = a[0] / divisor;
        for (int lane = 0; lane < float_lanes && shown < 3; ++lane) {
            if (std::memcmp(&q[0][lane], &exact[lane], sizeof(float)) == 0) continue;
            std::printf("MISMATCH d=%u a=%.9g (0x%08x): division-free %.9g, IEEE %.9g\n", d, a[0][lane], bits[lane], q[0][lane],
                        exact[lane]);
            ++shown;
        }
    }
}

bool constants_hold(std::uint32_t d, const reciprocal& r) {
    const double dd = d;
    return static_cast<double>(r.yd) * dd < 1.0 && static_cast<double>(std::nextafter(r.yd, 1.0f)) * dd >= 1.0 && r.yld > 0.0f;
}

}  // namespace
}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32

int main(int argc, char** argv) {
    namespace checked = legendre32::LEGENDRE_SIMD_TARGET;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FIRST LAST\n", argv[0]);
        return 2;
    }
    if (!checked::cpu_runs_target()) {
        std::printf("SKIPPED: this CPU does not run the %s target\n", LEGENDRE_TARGET_NAME);
        return 77;
    }
    const std::uint32_t first = static_cast<std::uint32_t>(std::atol(argv[1])), last = static_cast<std::uint32_t>(std::atol(argv[2]));
    std::atomic<std::uint32_t> next{first};
    std::atomic<std::uint64_t> mismatches{0}, wrong_guards{0}, bad_constants{0};
    std::vector<std::thread> threads;
    const unsigned count = std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 1;
    for (unsigned t = 0; t < count; ++t) {
        threads.emplace_back([&] {
            for (std::uint32_t d = next++; d <= last; d = next++) {
                const legendre32::reciprocal r = legendre32::reciprocal_of(d);
                if (!checked::constants_hold(d, r)) ++bad_constants;
                const checked::tally found = checked::sweep(d, r);
                if (found.mismatches != 0) checked::show_mismatches(d, r);
                if (found.wrong_guards != 0)
                    std::printf("WRONG GUARD d=%u: %llu vectors taken or refused against |a| >= 2^-64\n", d,
                                static_cast<unsigned long long>(found.wrong_guards));
                mismatches += found.mismatches;
                wrong_guards += found.wrong_guards;
            }
        });
    }
    for (auto& t : threads) t.join();
    const double values = 4294967296.0 * (last - first + 1);
    std::printf("%s: divisors %u..%u, every float32 with |a| >= 2^-64 (%.3g quotients): %llu differ from IEEE division, "
                "%llu guard decisions wrong, %llu divisors with wrong constants\n",
                LEGENDRE_TARGET_NAME, first, last, values, static_cast<unsigned long long>(mismatches.load()),
                static_cast<unsigned long long>(wrong_guards.load()), static_cast<unsigned long long>(bad_constants.load()));
    return mismatches == 0 && wrong_guards == 0 && bad_constants == 0 ? 0 : 1;
}
