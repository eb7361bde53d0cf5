// Doubles kept as a mantissa and a separate binary exponent, so that products of thousands of
// factors neither overflow nor underflow before their last rounding. Taking the exponent out and
// putting it back are exact (scalings by powers of two), so each product of mantissas rounds as
// the same product of the whole values would with an unbounded exponent.
#pragma once

#include <cstdint>

#include "steps/lanes.hpp"

namespace legendre32 {

// On the bits of the lanes of a lanes type (steps/lanes.hpp), finite and normal values only.
template <class lanes>
struct split_exponent {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    // Unsigned lanes, so that taking the exponent field is a logical shift (AVX2 has no 64-bit
    // arithmetic one).
    typedef std::uint64_t vuint __attribute__((vector_size(sizeof(vdouble))));

    // v = mantissa(v) * 2^exponent(v), |mantissa(v)| in [1, 2), both exact.
    static vint exponent(vdouble v) { return (vint)((((vuint)v) >> 52) & 0x7ff) - 1023; }
    static vdouble mantissa(vdouble v) { return (vdouble)((((vuint)v) & 0x800fffffffffffffULL) | 0x3ff0000000000000ULL); }

    // The mantissa of v, its exponent added to e.
    static vdouble renormalised(vdouble v, vint& e) {
        e += exponent(v);
        return mantissa(v);
    }

    // v^m by binary powering from the top bit, m >= 1, v finite, normal and non-zero: the
    // mantissa in [1, 2), its exponent added to e. Each product of mantissas rounds once; the
    // exponents are exact.
    static vdouble power(vdouble v, std::uint64_t m, vint& e) {
        vint base_e{};
        const vdouble base = renormalised(v, base_e);
        vint power_e{};
        vdouble acc = vdouble{} + 1.0;
        for (int bit = 63 - __builtin_clzll(m); bit >= 0; --bit) {
            power_e += power_e;  // the square's exponent: twice the old one, plus what renormalising takes out
            acc = renormalised(acc * acc, power_e);
            if ((m >> bit) & 1) {
                acc = renormalised(acc * base, power_e);
                power_e += base_e;
            }
        }
        e += power_e;
        return acc;
    }

    // 2^e, for -1022 <= e <= 1023.
    static vdouble power_of_two(vint e) { return (vdouble)((vuint)(e + 1023) << 52); }

    static vdouble magnitude(vdouble v) { return (vdouble)((vuint)v & 0x7fffffffffffffffULL); }
    // ±0 of v's sign.
    static vdouble zero_of_sign(vdouble v) { return (vdouble)((vuint)v & 0x8000000000000000ULL); }

    // v * 2^e rounded once, as with an unbounded exponent and then the one rounding to double:
    // exact while the result is normal, ±inf past double's range, and a subnormal result rounded
    // by a single product. Any finite v (a subnormal one is brought up by 2^64 first, exactly);
    // zeros, infinities and NaN pass unchanged.
    static vdouble scaled(vdouble v, vint e) {
        const vdouble size = magnitude(v);
        const vint special = (size == 0.0) | ~(size <= 0x1.fffffffffffffp1023);  // NaN compares false
        const vint below_normal = size < 0x1p-1022;
        const vdouble w = below_normal ? v * 0x1p64 : v;
        const vint t = exponent(w) + (below_normal ? e - 64 : e);  // the result's exponent
        const vdouble m = mantissa(w);
        const vint top = vint{} + 1023, bottom = vint{} - 1022;
        const vint in_range = (t <= top) & (t >= bottom);
        const vdouble normal = m * power_of_two(in_range ? t : vint{});
        const vdouble overflowed = (m * 0x1p1023) * 2.0;
        // Below 2^-1082 the result is under half the smallest subnormal: a zero of v's sign.
        const vint reachable = t >= bottom - 60;
        const vdouble subnormal = (m * power_of_two(reachable ? t + 60 : vint{})) * 0x1p-60;
        const vdouble r = in_range ? normal : (t > top ? overflowed : (reachable ? subnormal : zero_of_sign(v)));
        return special ? v : r;
    }
};

}  // namespace legendre32
