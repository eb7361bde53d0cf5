// Constants that let a float32 quotient a / d by an integer divisor d be formed without the
// divider and still give the bits of IEEE division (see reference/reciprocal.cpp for the proof).
#pragma once

#include <cstdint>

namespace legendre32 {

// Largest divisor the division-free quotient is proven for.
constexpr std::uint64_t division_free_max_divisor = std::uint64_t(1) << 20;
// Smallest |a| it is proven for: below it, a * yld may underflow too far.
constexpr float division_free_min_dividend = 0x1p-64f;

struct reciprocal {
    float yd;   // the largest float32 below 1/d
    float yld;  // RN((1 - d*yd) / d), the float32 nearest the part of 1/d that yd misses
};

// The constants of divisor d.
reciprocal reciprocal_of(std::uint32_t d);

// False when the environment sets LEGENDRE32_DIVISION_FREE=0: every step then divides, which
// gives the same bits and lets a benchmark time both steps in one run on one machine.
bool division_free_enabled();

// A table whose entry d (2 <= d <= max_divisor) holds reciprocal_of(d); filled once per process
// as far as callers have asked, safe to call from any thread. max_divisor <= division_free_max_divisor.
const reciprocal* reciprocal_table(std::uint32_t max_divisor);

}  // namespace legendre32
