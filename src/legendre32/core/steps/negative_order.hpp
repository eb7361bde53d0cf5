// The negative-order relation of the float32 steps, P_nu^-m = (-1)^m (nu-m)!/(nu+m)! P_nu^m, as
// their kernels apply it to each row they store: order m's value v (phase included) becomes the
// float32 of the double product v * r, r the ratio as a double, its sign bit then flipped for odd
// m (unless a left-out phase cancels it). The product is the target's (kernels/target.hpp's
// times_double, one rounding to float32 as a scalar conversion rounds). The factorials' walk is the one the unnormalised double
// steps take too (steps/unnormalised_double_plan.hpp), so both families' ratios come from the same
// states.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/target_local.hpp"

namespace legendre32 {

// k! as s * 2^e: the factors 1, 2, ..., k multiplied in this order, each product rounded to
// double; s is rescaled by 2^-896 (exact) whenever it reaches 2^896, so no product overflows and
// each is the double product of an unbounded exponent. One sequence of states, whoever walks it,
// so every degree's ratio has the same bits in a one-degree plan and in an every-degree one.
struct factorial_walk {
    double s = 1.0;
    std::int64_t e = 0;
    [[gnu::always_inline]] void times(std::uint64_t k) {
        s *= static_cast<double>(k);
        if (s >= 0x1p896) {
            s *= 0x1p-896;
            e += 896;
        }
    }
};

// The ratio low / high of the float32 steps as a double: the quotient of the two mantissas
// rounded to double, times 2^(difference of exponents). The ratio is at most 1; below double's
// normal range it is taken as the smallest normal double, whose product with any float32 is, like
// the true one, a float32 zero (or stays ±inf, or NaN). Out of line, compiled with baseline
// instructions for every target's kernels.
double negative_order_ratio(const factorial_walk& low, const factorial_walk& high);

// The ratios of a walk over rows k = 0, 1, ... (degree m + k, ratio k!/(2m+k)!): the first
// `tabled` from a table, the later ones walked on from the states of row tabled - 1. A one-degree
// walk tables its one row. sign is the bit flipped in every value (0x80000000) or 0.
struct negative_order_ratios {
    const double* table;
    std::uint64_t tabled;
    std::uint64_t m;
    factorial_walk low, high;  // (tabled - 1)! and (2m + tabled - 1)!
    std::uint32_t sign;
};

// One walk of a negative_order_ratios over its rows in turn (each a row at or after the last).
class negative_order_walk {
public:
    [[gnu::always_inline]] explicit negative_order_walk(const negative_order_ratios& r)
        : r_(r), low_(r.low), high_(r.high), k_(r.tabled - 1) {}
    [[gnu::always_inline]] double at(std::uint64_t k) { return k < r_.tabled ? r_.table[k] : past_table(k); }

private:
    double past_table(std::uint64_t k);  // out of line, as factorial_ratio
    const negative_order_ratios& r_;
    factorial_walk low_, high_;
    std::uint64_t k_;
};

LEGENDRE_TARGET_LOCAL_BEGIN

// The relation's bits on the lanes of v, a GCC vector of floats (of one lane in the scalar
// reference), given scaled, each lane the float32 of double(lane) * ratio: scaled's lane, its sign
// bit then xor sign. A NaN keeps its bits but for that flip: x86 products would keep them too, not
// every machine's. Bit operations rather than branches, so each lane's bits are its own.
template <class vfloat>
[[gnu::always_inline]] inline vfloat related(vfloat v, vfloat scaled, std::uint32_t sign) {
    typedef std::uint32_t vbits __attribute__((vector_size(sizeof(vfloat))));
    vbits a, s;
    std::memcpy(&a, &v, sizeof a);
    std::memcpy(&s, &scaled, sizeof s);
    const vbits nan = (vbits)((a & 0x7FFFFFFFu) > 0x7F800000u);
    const vbits bits = ((a & nan) | (s & ~nan)) ^ sign;
    vfloat result;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}

// v with the sign bit of every lane xor sign.
template <class vfloat>
[[gnu::always_inline]] inline vfloat sign_flipped(vfloat v, std::uint32_t sign) {
    typedef std::uint32_t vbits __attribute__((vector_size(sizeof(vfloat))));
    vbits bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits ^= sign;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// v with its sign bit flipped, NaN included: an exact negation (float or double).
template <class T>
[[gnu::always_inline]] inline T sign_bit_flipped(T v) {
    typedef typename std::conditional<sizeof(T) == 4, std::uint32_t, std::uint64_t>::type bits_type;
    bits_type bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits ^= bits_type(1) << (8 * sizeof(T) - 1);
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

LEGENDRE_TARGET_LOCAL_END

}  // namespace legendre32
