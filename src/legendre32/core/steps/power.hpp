// r^mu for the order term, 1 <= mu <= 17, without calling pow where its answer is certain.
// The power is formed in double-double (error below 2^-100 relative) and rounded to nearest;
// a lane whose value lies within 1/32 ulp of a rounding boundary is flagged for pow instead.
// Elsewhere any pow accurate to 0.53 ulp (glibc documents 0.52) must return that same double;
// tests/native/pow_shortcut_check.cpp confirms it for every float32 q in [0, 1] and every order.
#pragma once

#include "steps/lanes.hpp"

namespace legendre32 {

// Written once over a lanes type (steps/lanes.hpp): every lane count performs the same
// operations in the same order, so gives the same bits.
template <class lanes>
struct root_power {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;

    struct dd {
        vdouble hi, lo;
    };

    // The exact product a*b = hi + lo.
    static dd two_prod(vdouble a, vdouble b) {
        vdouble p = a * b;
        return {p, lanes::product_error(a, b, p)};
    }

    static dd renormalised(vdouble p, vdouble e) {
        vdouble h = p + e;
        return {h, e - (h - p)};
    }

    static dd times(dd x, dd y) {
        dd p = two_prod(x.hi, y.hi);
        return renormalised(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
    }

    static dd times(dd x, vdouble y) {
        dd p = two_prod(x.hi, y);
        return renormalised(p.hi, p.lo + x.lo * y);
    }

    // t[j] = r[j]^mu rounded to nearest, 1 <= mu <= 31; certain[j] is all ones in the lanes
    // where that rounding is beyond doubt. The bit loop runs outside the loop over vectors, so
    // the products of different vectors are independent and overlap in the pipeline.
    template <int count>
    static void power(const vdouble (&r)[count], long mu, vdouble (&t)[count], vint (&certain)[count]) {
        dd acc[count];
        int top = 4;
        while (top > 0 && !((mu >> top) & 1)) --top;
        for (int j = 0; j < count; ++j) acc[j] = dd{r[j], r[j] - r[j]};
        // Binary powering from the top bit down: square, then multiply by r on a set bit.
        for (int bit = top - 1; bit >= 0; --bit) {
            for (int j = 0; j < count; ++j) acc[j] = times(acc[j], acc[j]);
            if ((mu >> bit) & 1)
                for (int j = 0; j < count; ++j) acc[j] = times(acc[j], r[j]);
        }
        for (int j = 0; j < count; ++j) certain[j] = rounding_is_certain(acc[j]);
        for (int j = 0; j < count; ++j) t[j] = acc[j].hi;
    }

    // Gap to the next double on the side of lo: one ulp of hi, or half of one just below a
    // power of two. The rounding of hi + lo to hi is certain when |lo| is at most 15/32 of it.
    static vint rounding_is_certain(const dd& v) {
        const vint exponent_bits = (vint)v.hi & 0x7ff0000000000000LL;
        const vint mantissa_bits = (vint)v.hi & 0x000fffffffffffffLL;
        vdouble ulp = (vdouble)exponent_bits * 0x1p-52;
        const vint half_gap = (v.lo < 0.0) & (mantissa_bits == 0);
        ulp = (vdouble)(((vint)ulp & ~half_gap) | ((vint)(ulp * 0.5) & half_gap));
        const vdouble magnitude = (vdouble)((vint)v.lo & 0x7fffffffffffffffLL);
        return magnitude <= ulp * 0.46875;
    }
};

}  // namespace legendre32
