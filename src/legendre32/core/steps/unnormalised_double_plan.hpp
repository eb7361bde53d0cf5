// The plan of the unnormalised double steps (steps/unnormalised_double_steps.hpp): what they read
// per order and degree, shared by the scalar reference (reference/unnormalised_double.hpp makes the
// plan) and every kernel.
//
// Unnormalised associated Legendre functions as float64 results: the defining recurrence itself,
// every step IEEE double in a fixed order, so that what is exact in it stays exact (P_0 = 1,
// P_1 = x, every integer coefficient):
//   P_m^m     = phase * (2m-1)!! * s^m,   s = sqrt((1-x)(1+x)), phase (-1)^m or 1 (csphase)
//   P_(m+1)^m = ((2m+1) * x) * P_m^m
//   P_n^m     = (((2n-1) * x) * P_(n-1)^m - (n+m-1) * P_(n-2)^m) / (n-m),   n = m+2 ... nu
// (2m-1)!! is walked factor by factor (1, 3, ..., 2m-1, each product rounded to double) and s^m
// formed by binary powering, both as a mantissa and a separate exponent, and their mantissas'
// product rounded once. Each value is carried as p * 2^(-600 j) with an integer j of either sign:
// whenever |p| reaches 2^300, p and the term before it are multiplied by 2^-600 (exact) and j
// drops by one. So every step is the double step of an unbounded exponent, and only the final
// value rounds to double's range (split_exponent::scaled).
//
// A negative order -m is order m's steps with each value times r = (n-m)!/(n+m)! as a mantissa
// and an exponent (the factorials of factorial_walk), the product rounded once and put back to
// scale with one rounding at most, and the sign bit flipped for odd m.
//
// Derivatives (steps/derivative_steps.hpp's forms) carry D_n = s^m Q_n' and E_n = s^m Q_n'' of
// P_n = s^m Q_n by the same recurrence differentiated, each with its division by n - m:
//   D_m = 0, D_(m+1) = (2m+1) * P_m,  D_n = ((2n-1) * (P_(n-1) + x * D_(n-1)) - (n+m-1) * D_(n-2)) / (n-m)
//   E_m = E_(m+1) = 0,                E_n = ((2n-1) * ((D_(n-1) + D_(n-1)) + x * E_(n-1)) - (n+m-1) * E_(n-2)) / (n-m)
// (E for order 0's second derivative in x alone; the others are formed from P and D). Every lane
// takes these carried forms (derivative_request::carried_everywhere), whose integer coefficients
// keep P_1' = 1, P_2' = 3x and P_2'' = 3 exact, and the limits at x = ±1 are the unnormalised ones.
#pragma once

#include <cstdint>

#include "steps/derivative_steps.hpp"
#include "steps/negative_order.hpp"
#include "steps/normalised_plan.hpp"

namespace legendre32 {

// low / high as a factor of a value on its way out: the quotient of the mantissas rounded to
// double, taken apart into a mantissa in [1, 2) and an exponent (exact).
output_factor factorial_quotient(const factorial_walk& low, const factorial_walk& high);

// What the unnormalised double steps need that depends on the order, the phase and the degrees
// alone. The float32 steps of a negative order take their ratio from low_last and high_last
// (walk_negative_order_factorials) too.
struct unnormalised_double_plan {
    long mu;                   // the order the steps run, m = |order|
    double start;              // phase * (2m-1)!! = start * 2^start_exponent, |start| in [1, 2)
    std::int64_t start_exponent;
    bool negative_order;       // each value times (n-m)!/(n+m)!, its sign bit flipped for odd m
    factorial_walk high_start;  // negative orders: (2m)!, the denominator at degree m
    long nu_max;               // ... and (nu_max-m)!, (nu_max+m)! and their quotient, from one walk
    factorial_walk low_last, high_last;
    output_factor last;
    bool flip;  // every value and derivative's sign bit flipped as it is stored (odd negative orders)
};

// Each degree's factor of a plan, for a walk over the degrees mu + k, k = 0, 1, ... in turn.
// Out of line, as is unnormalised_pole_limits_of: the kernels of every target call this one copy,
// compiled with baseline instructions.
class unnormalised_double_factors {
public:
    explicit unnormalised_double_factors(const unnormalised_double_plan& plan);
    output_factor at(std::uint64_t k);

private:
    const unnormalised_double_plan& plan_;
    factorial_walk low_, high_;
    std::uint64_t k_ = 0;
};

// The limits at x = sigma = ±1 of the unnormalised derivatives without the phase.
pole_limits unnormalised_pole_limits_of(std::uint64_t degree, std::uint64_t m, double sigma);

}  // namespace legendre32
