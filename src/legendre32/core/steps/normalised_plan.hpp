// The plan of the normalised steps: what the steps and the walk of one order read per order
// (steps/normalised_steps.hpp, derivative_steps.hpp, normalised_walk.hpp), the range bookkeeping's
// constants and the compensated rule, shared by the scalar reference (reference/normalised.hpp
// makes the plans) and every kernel.
//
// Normalised associated Legendre functions at float32 or float64 points: every step in IEEE double
// in a fixed order, exponents beyond double's range carried separately and changed only by exact
// powers of two, one final rounding to the result's type (float32, or float64 with the scale put
// back: normalised_steps::output_double). Pure C++; the vector kernels reproduce these steps bit
// for bit.
//
// The recurrence runs in the "ortho" normalisation (unit integral of the square over [-1, 1]):
//   Pbar_mu^mu     = phase * c_mu * s^mu,   c_mu = sqrt((2mu+1)/2 * prod_{k=1..mu} (2k-1)/(2k)),
//                    s = sqrt((1-x)(1+x)), phase = (-1)^mu or 1 (csphase)
//   Pbar_(mu+1)^mu = (sqrt(2mu+3) * x) * Pbar_mu^mu
//   Pbar_n^mu      = (a_n * x) * Pbar_(n-1)^mu - b_n * Pbar_(n-2)^mu,   n = mu+2 ... nu
//                    a_n = sqrt((4n^2-1) / (n^2-mu^2)),
//                    b_n = sqrt(((2n+1)((n-1)^2-mu^2)) / ((2n-3)(n^2-mu^2)))
// and each value is multiplied by its normalisation's factor f before that rounding:
//   ortho 1, sph 1/sqrt(2 pi), 4pi sqrt(2(2-delta_mu0)), schmidt sqrt(2(2-delta_mu0)/(2n+1)).
// The derivatives of unnormalised float32 results take the same steps with the factor
//   F = sqrt(2/(2n+1) * G),  G = (n+mu)!/(n-mu)!,
// (and 1/sqrt(...) of the same for a negative order's relation), G walked as a double mantissa
// and a separate exponent (factorial_ratio), so that F * Pbar reaches every value a double holds
// before the one rounding to float32. (Unnormalised float64 results take the defining recurrence
// itself, steps/unnormalised_double_plan.hpp, and float32 values the float32 steps.)
//
// Range: s^mu is formed by binary powering as a mantissa in [1, 2) and an integer exponent. A
// value whose exponent is below -900 is carried as p * 2^(-600 j) with an integer j > 0 and p of
// exponent at least -900; whenever |p| reaches 2^300 with j > 0, p and the term before it are
// multiplied by 2^-600 (exact) and j drops by one. So every step is the double step the same
// recurrence would take with an unbounded exponent, and a value with j > 0 lies below 2^-300: a
// float32 zero of p's sign, a float64 one put back to scale (normalised_steps::output_double).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/norms.hpp"
#include "common/target_local.hpp"

namespace legendre32 {

constexpr int scale_step_bits = 600;        // a scaled value is p * 2^(-600 j)
constexpr int scaled_exponent_floor = -900;  // values of smaller exponent are scaled
constexpr double rescale_threshold = 0x1p300;

// A value's factor on its way out: f * 2^e, e = 0 but for the unnormalised factors.
struct output_factor {
    double f;
    std::int64_t e;
};

// G = (n+mu)!/(n-mu)! at degree n = mu + k, as s * 2^e with s in [1, 2): from G = (2mu)! at k = 0
// (the factors 1, 2, ..., 2mu in this order), then per degree s * (2mu + k) and that / k, each
// rounded to double and renormalised (exact). One sequence of states whoever walks it, so every
// degree's factor has the same bits in the tables, past them, and in a one-degree plan.
struct factorial_ratio {
    std::uint64_t mu = 0, k = 0;
    double s = 1.0;
    std::int64_t e = 0;

    [[gnu::always_inline]] void renormalise() {
        int shift = 0;
        s = std::frexp(s, &shift) * 2.0;
        e += shift - 1;
    }
    [[gnu::always_inline]] void next() {
        ++k;
        s = s * static_cast<double>(2 * mu + k);
        s = s / static_cast<double>(k);
        renormalise();
    }
    // sqrt(2 G / (2n+1)), or sqrt(2 / ((2n+1) G)) for the reciprocal, the exponent made even first.
    [[gnu::always_inline]] output_factor factor(bool reciprocal) const {
        double g = s;
        std::int64_t ge = e;
        if (ge & 1) {
            g *= 2.0;
            ge -= 1;
        }
        const double odd = 2.0 * static_cast<double>(mu + k) + 1.0;
        if (reciprocal) return {std::sqrt(2.0 / (odd * g)), -ge / 2};
        return {std::sqrt(2.0 * g / odd), ge / 2};
    }
};

// What a normalised evaluation needs that depends on the order, the norm and the degrees alone,
// worked out once per call (per order for every (l, m) at once). Coefficients of degrees past
// the tables are computed on the way, by the same functions. A plan of norm none gives the
// unnormalised values in double (the factors F above), from which the derivatives of float32
// results are formed.
struct norm_plan {
    long mu;
    normalisation norm;
    double start;   // phase * c_mu
    double second;  // sqrt(2mu+3)
    double factor;  // f of ortho, sph, 4pi; schmidt's and none's are per degree
    std::uint64_t tabled;      // a, b (and the per-degree factors) held for k = n - mu < tabled
    const double* a;           // a[k] = a_(mu+k), k >= 2
    const double* b;
    double second_low;         // sqrt(2mu+3) + second_low to double-double precision
    const double* degree_factor;       // schmidt, none: degree_factor[k] = f of degree mu + k; else null
    const std::int64_t* degree_exponent;  // none: the factor's exponent of degree mu + k; else null
    bool reciprocal;               // none: the factors of a negative order's relation
    factorial_ratio past_table;    // none: G at k = tabled - 1, where a walk past the tables starts
    std::uint64_t last_k;          // none: nu_max - mu, and its factor
    output_factor last;
    bool flip;                     // every value and derivative's sign bit flipped as it is stored
};

// What a call asks for beside the values: derivatives 1 .. order (1 or 2), in theta or in x, the
// values themselves or not (a family whose values come from other steps), and the distance in
// elements between the planes of a block's results (values, first, second derivative).
// unit_at_nan: the family's P_0^0 is 1 at every x, NaN included (the unnormalised one), so its
// derivatives there are 0; every other derivative at a NaN x is NaN. carried_everywhere: every
// lane takes the carried forms (the unnormalised double steps, whose integer coefficients then
// keep P_1' = 1, P_2' = 3x, P_2'' = 3 exact).
struct derivative_request {
    int order;
    bool theta;
    bool values;
    std::size_t plane;
    bool unit_at_nan = false;
    bool carried_everywhere = false;
};

// The compensated rule. Next to the poles the plain steps' roundings add up, amplified where the
// recurrence's two solutions are nearly alike. Measured against double-double steps (orders
// 0 ... 100, theta = 10^-4 ... 1, degrees to 3 * 10^4; s = sin theta, s2 = s^2), as a fraction
// of the row's largest |Pbar_n^m|:
//  - at order 0 the relative error grows like C n^2, C = 1.2e-18, and is amplified until
//    n theta is about 5: to 5e-11 of the row at theta = 10^-3, 1.5e-12 at 0.01, 1e-13 at 0.06;
//  - at orders above 0, before the turning point n s = m, the value's relative error grows like
//    C n^2 / m, and the value carries it to the row's largest values past it;
//  - from a few Airy widths (m/2)^(1/3) before the turning point the error jumps, to about
//    10^-11 at theta 10^-3 and 2e-13 (0.01 / theta)^1.5 past theta 0.01;
//  - past it, it grows like 7.4e-20 n s^-1.5.
// A lane takes the compensated steps from the first degree whose error could pass
// compensated_tolerance of its row by those bounds, with margin:
//  - s2 below compensated_near: order 0 from degree tolerance s / (5 C) (its error by then, C n^2,
//    amplified 5 / (n s) times), any other order from the least of sqrt(tolerance m / (4 C))
//    (a quarter: past the turning point that error grows up to 3 times),
//    kappa m / s with kappa = max(0.3, 1 - 3.2 m^(-2/3)) (4 Airy widths before the turning
//    point) and the last bound's degree; but past order compensated_exact_orders, where the
//    error at the turning point, C m / s2, stays below a quarter of the tolerance, the last
//    bound's alone (the jump is that error carried on: measured, it passes the tolerance only
//    past the last bound's degree);
//  - elsewhere the last bound's degree, 6e5 s^1.5, but not before the turning point m / s;
// and orders up to compensated_exact_orders within 0.01 of a pole (s2 below compensated_exact)
// from their first step, where they are about correctly rounded. The degree depends on the
// lane's x and mu alone, so each row of every degree's results is the one-degree call's.
constexpr double compensated_tolerance = 1e-13;
constexpr double compensated_near = 4e-3;              // s2, theta about 0.063
constexpr double compensated_exact = 1e-4;             // s2, theta about 0.01
constexpr std::uint64_t compensated_exact_orders = 20;
constexpr std::int64_t never_compensated = INT64_MAX;

// The first step k (degree mu + k, k >= 1) at which a lane at x takes the compensated steps, or
// never_compensated. Computed once per point and order, with the same libm calls whoever asks.
std::int64_t compensated_first_step(std::uint64_t mu, double x);
// No lane whose s2 is at least compensated_near takes a compensated step below this degree.
double compensated_far_degree();
// Whether a lane at x may take compensated steps, at some order, by degree top; false only where
// none does.
bool compensated_by(std::uint64_t top, double x);

// sqrt(2mu+3), the factor of the second degree, and the factor f of ortho, sph or 4pi at order mu.
double second_factor(std::uint64_t mu);
double order_factor(normalisation norm, std::uint64_t mu);

// The recurrence coefficients of degree n at order mu, their double-double low parts, and
// schmidt's factor of degree n.
double coefficient_a(std::uint64_t n, std::uint64_t mu);
double coefficient_b(std::uint64_t n, std::uint64_t mu);
double coefficient_a_low(std::uint64_t n, std::uint64_t mu);
double coefficient_b_low(std::uint64_t n, std::uint64_t mu);
double second_factor_low(std::uint64_t mu);
double schmidt_factor(std::uint64_t n, std::uint64_t mu);

LEGENDRE_TARGET_LOCAL_BEGIN

inline double plan_a(const norm_plan& plan, std::uint64_t k) {
    return k < plan.tabled ? plan.a[k] : coefficient_a(static_cast<std::uint64_t>(plan.mu) + k, static_cast<std::uint64_t>(plan.mu));
}
inline double plan_b(const norm_plan& plan, std::uint64_t k) {
    return k < plan.tabled ? plan.b[k] : coefficient_b(static_cast<std::uint64_t>(plan.mu) + k, static_cast<std::uint64_t>(plan.mu));
}
[[gnu::always_inline]] inline double plan_factor(const norm_plan& plan, std::uint64_t k) {
    if (plan.norm != normalisation::schmidt) return plan.factor;
    return k < plan.tabled ? plan.degree_factor[k]
                           : schmidt_factor(static_cast<std::uint64_t>(plan.mu) + k, static_cast<std::uint64_t>(plan.mu));
}

// Each degree's factor of a plan, for a walk over the degrees: past the tables, k only grows
// (but for the plan's last degree, held apart), and the walk of G goes on from the tables' end.
class degree_factors {
public:
    explicit degree_factors(const norm_plan& plan) : plan_(plan), walk_(plan.past_table) {}
    // Inlined into the walks' every degree: a call there would keep their running terms in memory
    // (every vector register is the caller's to save). The factors of norm none past the tables
    // take the call.
    [[gnu::always_inline]] output_factor at(std::uint64_t k) {
        if (plan_.norm != normalisation::none) return {plan_factor(plan_, k), 0};
        if (k < plan_.tabled) return {plan_.degree_factor[k], plan_.degree_exponent[k]};
        if (k == plan_.last_k) return plan_.last;
        return walked(k);
    }

private:
    [[gnu::noinline]] output_factor walked(std::uint64_t k) {
        while (walk_.k < k) walk_.next();
        return walk_.factor(plan_.reciprocal);
    }

    const norm_plan& plan_;
    factorial_ratio walk_;
};

LEGENDRE_TARGET_LOCAL_END

}  // namespace legendre32
