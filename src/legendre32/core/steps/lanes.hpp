// Lane types for the double arithmetic that the scalar references and the vector kernels share.
// A lanes type names a GCC vector of doubles (vdouble) with 64-bit integer lanes of the same count
// (vint, also the type of a comparison's mask), and supplies the operations whose instructions
// differ by target: square_root (correctly rounded), product_error (the exact error of a
// product), multiply_add (a*b + c rounded once) and any (whether a comparison's mask has a lane
// set). A template over a lanes type performs the same operations in the same order at every
// width, so each lane of a vector gets the bits that one_lane gets.
//
// Each kernel's lanes type (target_lanes, kernels/target.hpp) lives in its target's unnamed
// namespace, so whatever a template makes of it stays inside that target's object file: the
// linker can never hand one target a copy compiled with another target's instructions. The two
// function templates below take plain vector types, which belong to no namespace (AVX-512's half
// vector is AVX2's whole one), so in a per-target unit they sit in its unnamed namespace too
// (common/target_local.hpp). one_lane is the references' own, compiled with baseline
// instructions; kernels do not instantiate it.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/target_local.hpp"

namespace legendre32 {

LEGENDRE_TARGET_LOCAL_BEGIN

// a*b - p exactly, for p = fl(a*b), by Veltkamp's split (each half at most 26 significant bits,
// so the partial products are exact) and Dekker's sum. The error of a product is a unique double,
// so a fused multiply-subtract, where a target has one, gives the same bits.
template <class vdouble>
inline vdouble split_product_error(vdouble a, vdouble b, vdouble p) {
    auto split = [](vdouble v, vdouble& high, vdouble& low) {
        const vdouble c = 134217729.0 * v;  // 2^27 + 1
        high = c - (c - v);
        low = v - high;
    };
    vdouble ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// Whether any lane of a comparison's mask is set.
template <class vint>
inline bool any_lane(vint mask) {
    std::int64_t seen = 0;
    for (int i = 0; i < static_cast<int>(sizeof(vint) / sizeof(std::int64_t)); ++i) seen |= mask[i];
    return seen != 0;
}

LEGENDRE_TARGET_LOCAL_END

// The double lanes in one vector of a lanes type (1 for one_lane), from the vector's size.
template <class lanes>
constexpr int lane_count = static_cast<int>(sizeof(typename lanes::vdouble) / sizeof(double));

// One double lane, baseline instructions only: the lanes of the scalar references.
struct one_lane {
    typedef double vdouble __attribute__((vector_size(8)));
    typedef std::int64_t vint __attribute__((vector_size(8)));

    static vdouble square_root(vdouble v) { return vdouble{std::sqrt(v[0])}; }
    static vdouble product_error(vdouble a, vdouble b, vdouble p) { return split_product_error(a, b, p); }
    static vdouble multiply_add(vdouble a, vdouble b, vdouble c) { return vdouble{std::fma(a[0], b[0], c[0])}; }
    static bool any(vint mask) { return mask[0] != 0; }
};

}  // namespace legendre32
