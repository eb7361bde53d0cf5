// r^mu for the order term, 1 <= mu <= 17, without calling pow where its answer is certain.
// The power is formed in double-double (error below 2^-100 relative) and rounded to nearest;
// a lane whose value lies within 1/32 ulp of a rounding boundary is flagged for pow instead.
// Elsewhere any pow accurate to 0.53 ulp (glibc documents 0.52) must return that same double;
// tests/native/pow_shortcut_check.cpp confirms it for every float32 q in [0, 1] and every order.
#pragma once

#include <cstdint>

#if defined(__FMA__)
#include <immintrin.h>
#endif

namespace legendre32 {

// GCC vector types of 1, 2, 4 and 8 doubles (with matching 64-bit integer masks). One lane serves
// the scalar path, the wider ones the vector kernels.
typedef double double1 __attribute__((vector_size(8)));
typedef double double2 __attribute__((vector_size(16)));
typedef double double4 __attribute__((vector_size(32)));
typedef std::int64_t int1 __attribute__((vector_size(8)));
typedef std::int64_t int2 __attribute__((vector_size(16)));
typedef std::int64_t int4 __attribute__((vector_size(32)));
#if defined(__AVX512F__)
typedef double double8 __attribute__((vector_size(64)));
typedef std::int64_t int8 __attribute__((vector_size(64)));
#endif

#if defined(__FMA__)
// a*b - p by a fused multiply-subtract, exact for p = fl(a*b).
inline double1 fused_product_error(double1 a, double1 b, double1 p) { return double1{__builtin_fma(a[0], b[0], -p[0])}; }
inline double2 fused_product_error(double2 a, double2 b, double2 p) { return (double2)_mm_fmsub_pd((__m128d)a, (__m128d)b, (__m128d)p); }
inline double4 fused_product_error(double4 a, double4 b, double4 p) {
    return (double4)_mm256_fmsub_pd((__m256d)a, (__m256d)b, (__m256d)p);
}
#if defined(__AVX512F__)
inline double8 fused_product_error(double8 a, double8 b, double8 p) {
    return (double8)_mm512_fmsub_pd((__m512d)a, (__m512d)b, (__m512d)p);
}
#endif
#endif

// Written once over a vector type of doubles and its integer mask type: every lane count
// performs the same operations in the same order, so gives the same bits.
template <class vdouble, class vint>
struct root_power {
    struct dd {
        vdouble hi, lo;
    };

    // Veltkamp split: a = high + low exactly, each half with at most 26 significant bits.
    static void split(vdouble a, vdouble& high, vdouble& low) {
        vdouble c = 134217729.0 * a;  // 2^27 + 1
        high = c - (c - a);
        low = a - high;
    }

    // a*b - p exactly, for p = fl(a*b). The error of a product is a unique double, so Dekker's
    // splitting and a fused multiply-subtract (where the target has one) give the same bits.
    static vdouble product_error(vdouble a, vdouble b, vdouble p) {
#if defined(__FMA__)
        return fused_product_error(a, b, p);
#else
        vdouble ah, al, bh, bl;
        split(a, ah, al);
        split(b, bh, bl);
        return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
#endif
    }

    // The exact product a*b = hi + lo.
    static dd two_prod(vdouble a, vdouble b) {
        vdouble p = a * b;
        return {p, product_error(a, b, p)};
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
