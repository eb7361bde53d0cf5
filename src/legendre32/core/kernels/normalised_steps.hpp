// The steps of the normalised recurrence (reference/normalised.hpp), written once over a lanes
// type (kernels/lanes.hpp): the scalar reference takes them at one lane, the kernels at their
// full width, so every lane performs the same double operations in the same order as the
// reference and the range bookkeeping (exponents, the 2^-600 rescaling) is exact.
#pragma once

#include <cstdint>

#include "kernels/lanes.hpp"
#include "kernels/split_exponent.hpp"
#include "reference/normalised.hpp"

namespace legendre32 {

template <class lanes>
struct normalised_steps {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    typedef split_exponent<lanes> split;

    // a_n and b_n at degree n and order mu (integers, exact in double up to degrees of about
    // 2^17, where the products pass 2^53), in lanes of degrees, of orders or both.
    static vdouble coefficient_a(vdouble n, vdouble mu) { return lanes::square_root((4.0 * n * n - 1.0) / (n * n - mu * mu)); }
    static vdouble coefficient_b(vdouble n, vdouble mu) {
        const vdouble below = n - 1.0;
        return lanes::square_root(((2.0 * n + 1.0) * (below * below - mu * mu)) / ((2.0 * n - 3.0) * (n * n - mu * mu)));
    }

    // Pbar_m^m of the lanes of x, carried as p * 2^(-600 j). s^m by binary powering from the top
    // bit, mantissa and exponent kept apart; then the start factor, and the scaling of a value
    // whose exponent is below the floor.
    static void sectoral(vdouble x, double start_value, std::uint64_t m, vdouble& p, vint& j) {
        const vdouble start = vdouble{} + start_value, one = vdouble{} + 1.0;
        const vint is_nan = x != x;
        j = vint{};
        if (m == 0) {
            p = is_nan ? x : start;
            return;
        }
        const vdouble root = lanes::square_root((1.0 - x) * (1.0 + x));  // 1 - x and 1 + x are exact
        const vint is_zero = root == 0.0;
        // Zero (and NaN) lanes power a stand-in 1.0, so their exponent bits stay meaningful.
        const vdouble stand_in = (is_zero | is_nan) ? one : root;
        vint base_e{};
        const vdouble base = split::renormalised(stand_in, base_e);
        vint e{};
        vdouble acc = one;
        for (int bit = 63 - __builtin_clzll(m); bit >= 0; --bit) {
            e += e;  // the square's exponent: twice the old one, plus what renormalising takes out
            acc = split::renormalised(acc * acc, e);
            if ((m >> bit) & 1) {
                acc = split::renormalised(acc * base, e);
                e += base_e;
            }
        }
        const vdouble mantissa = split::renormalised(start * acc, e);
        vint scale{};
        const vint too_small = e < scaled_exponent_floor;
        if (lanes::any(too_small)) {
            for (int i = 0; i < static_cast<int>(sizeof(vint) / sizeof(std::int64_t)); ++i)
                if (too_small[i]) scale[i] = (scaled_exponent_floor - e[i] + scale_step_bits - 1) / scale_step_bits;
        }
        vdouble value = mantissa * split::power_of_two(e + scale_step_bits * scale);
        value = is_zero ? start * 0.0 : value;
        p = is_nan ? x : value;
        j = (is_zero | is_nan) ? vint{} : scale;
    }

    // Pbar_(m+1)^m from Pbar_m^m: (sqrt(2m+3) * x) * p. Over lanes or a plain double alike.
    template <class real>
    static real second_degree(real second, real x, real p) {
        return (second * x) * p;
    }

    // Pbar_n^m from p = Pbar_(n-1)^m and p_prev = Pbar_(n-2)^m, each product and the difference
    // rounding on its own. Over lanes or a plain double alike.
    template <class real>
    static real next_degree(real a, real b, real x, real p, real p_prev) {
        return (a * x) * p - b * p_prev;
    }

    // The lanes still scaled whose newest term p has grown to 2^300: p and the term before it
    // times 2^-600 (exact), j one less. True while some lane stays scaled.
    static bool rescale(vdouble& p, vdouble& p_prev, vint& j) {
        const vint due = (j > 0) & (split::magnitude(p) >= rescale_threshold);
        p = due ? p * 0x1p-600 : p;
        p_prev = due ? p_prev * 0x1p-600 : p_prev;
        j += due;  // due is -1 where true
        return lanes::any(j > 0);
    }

    // The value carried as p * 2^(-600 j), times its normalisation's factor f, as it goes to its
    // one rounding to float32: a scaled value lies below 2^-300, a float32 zero of p's sign.
    static vdouble output(vdouble p, vint j, vdouble f) {
        const vdouble zero = split::zero_of_sign(p);
        return j > 0 ? zero : p * f;
    }

    // The same value as a float64 result: p * f rounded to double as for every value, then the
    // scale 2^(e - 600 j) put back with one rounding at most, where the result is subnormal (or
    // past double's range), so the double is the one an unbounded exponent would round to. e is
    // the factor's own binary exponent, 0 but for the unnormalised values, whose factor f * 2^e
    // can lie far outside double's range: those go through split_exponent::scaled. With e = 0,
    // j products by 2^-600: each is one IEEE product, exact while the value stays normal; a
    // value that turns subnormal at the first of two lies below 2^-1622 after the second, 0
    // either way; j >= 3 is below 2^-1499, ±0. Rounded to float32, a value of e = 0 gives
    // output()'s bits: with j > 0 it lies below 2^-299, a float32 zero of p's sign.
    static vdouble output_double(vdouble p, vint j, vdouble f, std::int64_t e = 0) {
        vdouble v = p * f;
        if (e == 0) {
            v = j > 0 ? v * 0x1p-600 : v;
            v = j > 1 ? v * 0x1p-600 : v;
            return j > 2 ? split::zero_of_sign(p) : v;
        }
        return split::scaled(v, (vint{} + e) - scale_step_bits * j);
    }
};

}  // namespace legendre32
