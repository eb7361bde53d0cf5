// |P_mu^mu| for orders whose double factorial overflows 64 bits, written once over a lanes type
// (steps/lanes.hpp): (2mu-1)!! (kept as a mantissa and an exponent) times s^(mu/2) by binary
// powering, times sqrt(s) for odd mu, every product of mantissas rounded to double and
// renormalised (exact), so products of thousands of factors neither overflow nor underflow
// before the one rounding to float32. The scalar reference takes it at one lane, the kernels at
// their full width, lane by lane the same operations.
#pragma once

#include <cmath>

#include "steps/lanes.hpp"
#include "steps/split_exponent.hpp"
#include "steps/unnormalised_plan.hpp"

namespace legendre32 {

// Above this order, (2mu-1)!! * (1-q)^(mu/2) exceeds float32's range for every q < 1, since the
// smallest non-zero 1-q of a float32 square is 2^-24: (2mu-1)!! * 2^(-12mu) > 2^128 from here on
// (each further factor (2k-1) * 2^-12 exceeds 1), so no finite float32 is left to compute.
constexpr long finite_order_max = 8192;

template <class lanes>
struct wide_order {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    typedef split_exponent<lanes> split;

    // A positive double as mant * 2^exp, mant in [1, 2).
    struct wide {
        vdouble mant;
        vint exp;
    };

    static wide normalised(vdouble v, vint exp) {
        const vdouble m = split::renormalised(v, exp);
        return {m, exp};
    }
    static wide times(wide a, wide b) { return normalised(a.mant * b.mant, a.exp + b.exp); }

    // base^n by binary powering from the low bit: O(log n) products, each one rounding in double.
    static wide power(wide base, unsigned long n) {
        wide result{vdouble{} + 1.0, vint{}};
        while (n != 0) {
            if (n & 1u) result = times(result, base);
            base = times(base, base);
            n >>= 1;
        }
        return result;
    }

    // The float32 magnitude (as a double, already rounded to float32's value set by the caller's
    // conversion) of |P_mu^mu| for s = 1 - q > 0 in every lane, 17 < mu <= finite_order_max.
    // float32 spans 2^-149 .. 2^128; outside a margin of that the rounding is known, and inside
    // it the scaling by 2^exp is exact, leaving one rounding from double to float32.
    static vdouble magnitude(vdouble s, const order_plan& plan) {
        wide v = times(wide{vdouble{} + plan.factor_mant, vint{} + plan.factor_exp}, power(normalised(s, vint{}), plan.mu / 2));
        if (plan.mu & 1) v = times(v, normalised(lanes::square_root(s), vint{}));
        const vint huge = v.exp > 200, tiny = v.exp < -200;
        const vdouble value = v.mant * split::power_of_two((huge | tiny) ? vint{} : v.exp);
        return huge ? vdouble{} + INFINITY : (tiny ? vdouble{} : value);
    }
};

}  // namespace legendre32
