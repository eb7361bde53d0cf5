// Doubles kept as a mantissa and a separate binary exponent, so that products of thousands of
// factors neither overflow nor underflow before their last rounding. Taking the exponent out and
// putting it back are exact (scalings by powers of two), so each product of mantissas rounds as
// the same product of the whole values would with an unbounded exponent.
#pragma once

#include <cstdint>

#include "kernels/lanes.hpp"

namespace legendre32 {

// On the bits of the lanes of a lanes type (kernels/lanes.hpp), finite and normal values only.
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

    // 2^e, for -1022 <= e <= 1023.
    static vdouble power_of_two(vint e) { return (vdouble)((vuint)(e + 1023) << 52); }

    static vdouble magnitude(vdouble v) { return (vdouble)((vuint)v & 0x7fffffffffffffffULL); }
    // ±0 of v's sign.
    static vdouble zero_of_sign(vdouble v) { return (vdouble)((vuint)v & 0x8000000000000000ULL); }
};

}  // namespace legendre32
