// The plan of the float32 unnormalised steps: what the order term (steps/wide_order_term.hpp) and
// the degree recurrence read per order, shared by the scalar reference (reference/unnormalised.hpp
// makes the plan) and every kernel.
#pragma once

#include <cstdint>

#include "common/target_local.hpp"

namespace legendre32 {

struct negative_order_ratios;

// What the order term P_mu^mu needs that depends on mu alone, worked out once per call.
// Orders up to 17 use the exact 64-bit double factorial; above that it no longer fits, so
// (2mu-1)!! is kept as a double mantissa and a separate binary exponent.
struct order_plan {
    long mu;
    double c;               // (-1)^mu * (2mu-1)!!, mu <= 17
    double factor_mant;     // (2mu-1)!! = factor_mant * 2^factor_exp, factor_mant in [1, 2), mu >= 18
    long factor_exp;
    bool negative;          // odd mu: the Condon-Shortley phase is -1
    // A negative order's relation, applied to each value as it is stored (steps/negative_order.hpp),
    // or null: the values of order mu as they are.
    const negative_order_ratios* relation = nullptr;
    // Without a relation: every value's sign bit flipped as it is stored (an odd order without the
    // phase, whose values are the phase-carrying ones negated).
    bool flip = false;
};

// Largest order whose double factorial (2mu-1)!! fits a signed 64-bit integer (33!!).
constexpr long exact_order_max = 17;

// Float32 value of an integer recurrence coefficient, rounded to nearest as an int-to-float
// conversion does; unsigned so that degrees near the 64-bit limit do not overflow.
LEGENDRE_TARGET_LOCAL_BEGIN
inline float coefficient(std::uint64_t v) { return static_cast<float>(v); }
LEGENDRE_TARGET_LOCAL_END

// Largest coefficient that float32 holds exactly: below it a running float coefficient can be
// stepped by exact additions instead of converted afresh at every degree.
constexpr std::uint64_t exact_float_integer_max = std::uint64_t(1) << 24;

}  // namespace legendre32
