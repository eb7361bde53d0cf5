// The steps of the normalised recurrence (steps/normalised_plan.hpp), written once over a lanes
// type (steps/lanes.hpp): the scalar reference takes them at one lane, the kernels at their
// full width, so every lane performs the same double operations in the same order as the
// reference and the range bookkeeping (exponents, the 2^-600 rescaling) is exact.
#pragma once

#include <cstdint>

#include "steps/lanes.hpp"
#include "steps/split_exponent.hpp"
#include "steps/normalised_plan.hpp"

namespace legendre32 {

template <class lanes>
struct normalised_steps {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    typedef split_exponent<lanes> split;

    // a_n = sqrt(N / D) and b_n at degree n and order mu, N and D integers (exact in double up to
    // degrees of about 2^17, where the products pass 2^53), in lanes of degrees, of orders or both.
    static void ratio_a(vdouble n, vdouble mu, vdouble& numerator, vdouble& denominator) {
        numerator = 4.0 * n * n - 1.0;
        denominator = n * n - mu * mu;
    }
    static void ratio_b(vdouble n, vdouble mu, vdouble& numerator, vdouble& denominator) {
        const vdouble below = n - 1.0;
        numerator = (2.0 * n + 1.0) * (below * below - mu * mu);
        denominator = (2.0 * n - 3.0) * (n * n - mu * mu);
    }
    static vdouble coefficient_a(vdouble n, vdouble mu) {
        vdouble numerator, denominator;
        ratio_a(n, mu, numerator, denominator);
        return lanes::square_root(numerator / denominator);
    }
    static vdouble coefficient_b(vdouble n, vdouble mu) {
        vdouble numerator, denominator;
        ratio_b(n, mu, numerator, denominator);
        return lanes::square_root(numerator / denominator);
    }

    // Next to the poles the plain steps' roundings add up, amplified; there, from a degree that
    // depends on the lane's x and the order alone (compensated_first_step, steps/normalised_plan.hpp),
    // a lane takes every step in double-double instead (compensated steps below).

    // l with h + l = sqrt(N / D) to about twice double's precision, h the rounded root the plain
    // steps use: N / D = q + ql exactly enough, then (q + ql - h^2) / (2h).
    static vdouble root_correction(vdouble numerator, vdouble denominator, vdouble h) {
        const vdouble q = numerator / denominator;
        const vdouble qd = q * denominator;
        const vdouble ql = ((numerator - qd) - lanes::product_error(q, denominator, qd)) / denominator;
        const vdouble hh = h * h;
        return (((q - hh) - lanes::product_error(h, h, hh)) + ql) / (2.0 * h);
    }
    static vdouble coefficient_a_low(vdouble n, vdouble mu, vdouble a) {
        vdouble numerator, denominator;
        ratio_a(n, mu, numerator, denominator);
        return root_correction(numerator, denominator, a);
    }
    static vdouble coefficient_b_low(vdouble n, vdouble mu, vdouble b) {
        vdouble numerator, denominator;
        ratio_b(n, mu, numerator, denominator);
        return root_correction(numerator, denominator, b);
    }
    // The low parts of a and b in lanes (n, mu), beside the rounded coefficients a and b the
    // plain steps take.
    static void coefficient_lows(vdouble n, vdouble mu, vdouble a, vdouble b, vdouble& a_low, vdouble& b_low) {
        a_low = coefficient_a_low(n, mu, a);
        b_low = coefficient_b_low(n, mu, b);
    }
    // sqrt(2mu + 3)'s.
    static vdouble second_low(vdouble mu, vdouble second) { return root_correction(2.0 * mu + 3.0, vdouble{} + 1.0, second); }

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
        vint e{};
        const vdouble acc = split::power(stand_in, m, e);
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

    // The compensated steps: each term as p + pl, every product and the difference with its exact
    // error (lanes::product_error, two_sum), the coefficients as high + low. The new term's high
    // part is the plain step's value plus what the errors add, renormalised.
    static void two_sum(vdouble a, vdouble b, vdouble& sum, vdouble& error) {
        sum = a + b;
        const vdouble b_part = sum - a;
        error = (a - (sum - b_part)) + (b - b_part);
    }
    static void quick_two_sum(vdouble a, vdouble b, vdouble& sum, vdouble& error) {
        sum = a + b;
        error = b - (sum - a);
    }
    static void second_degree_compensated(vdouble second, vdouble second_low, vdouble x, vdouble p, vdouble& next,
                                          vdouble& next_low) {
        const vdouble t = second * x;
        const vdouble f = t * p;
        const vdouble f_error = lanes::product_error(t, p, f);
        quick_two_sum(f, f_error + (lanes::product_error(second, x, t) + second_low * x) * p, next, next_low);
    }
    static void next_degree_compensated(vdouble a, vdouble a_low, vdouble b, vdouble b_low, vdouble x, vdouble p,
                                        vdouble p_low, vdouble p_prev, vdouble p_prev_low, vdouble& next, vdouble& next_low) {
        const vdouble t = a * x;
        const vdouble t_low = lanes::product_error(a, x, t) + a_low * x;
        const vdouble th = t * p;
        const vdouble th_low = lanes::product_error(t, p, th) + (t * p_low + t_low * p);
        const vdouble uh = b * p_prev;
        const vdouble uh_low = lanes::product_error(b, p_prev, uh) + (b * p_prev_low + b_low * p_prev);
        vdouble difference, difference_error;
        two_sum(th, -uh, difference, difference_error);  // difference is the plain step's value
        quick_two_sum(difference, difference_error + (th_low - uh_low), next, next_low);
    }

    // A vector's step as every walk takes it: the plain step, and in the lanes `on` (past their
    // first compensated step) the compensated one, high and low parts; a vector with no such lane
    // takes the plain step alone, and its low parts are 0. Step 1 from p = Pbar_mu:
    static void second_degree_selected(vint on, vdouble second, vdouble second_low, vdouble x, vdouble p, vdouble& next,
                                       vdouble& next_low) {
        next = second_degree(second, x, p);
        next_low = vdouble{};
        if (!lanes::any(on)) return;
        vdouble high, low;
        second_degree_compensated(second, second_low, x, p, high, low);
        next = on ? high : next;
        next_low = on ? low : next_low;
    }
    // and a step k >= 2 from p + p_low and the term before it.
    static void next_degree_selected(vint on, vdouble a, vdouble a_low, vdouble b, vdouble b_low, vdouble x, vdouble p,
                                     vdouble p_low, vdouble p_prev, vdouble p_prev_low, vdouble& next, vdouble& next_low) {
        next = next_degree(a, b, x, p, p_prev);
        next_low = vdouble{};
        if (!lanes::any(on)) return;
        vdouble high, low;
        next_degree_compensated(a, a_low, b, b_low, x, p, p_low, p_prev, p_prev_low, high, low);
        next = on ? high : next;
        next_low = on ? low : next_low;
    }

    // The lanes still scaled whose newest term p has grown to 2^300: p and the term before it
    // times 2^-600 (exact), with the low parts of the compensated steps' terms (exact: a low part
    // of a term of 2^300 and more stays normal), j one less. True while some lane stays scaled.
    // One mask for all four terms: GCC 12 at -O2 drops the second test of a one-lane vector when
    // the low parts' select runs before the values' own (the scalar reference's walk then never
    // rescales).
    static bool rescale(vdouble& p, vdouble& p_prev, vdouble& p_low, vdouble& p_prev_low, vint& j) {
        const vint scaled = j > 0;
        const vint due = scaled & (split::magnitude(p) >= rescale_threshold);
        if (!lanes::any(due)) return lanes::any(scaled);  // nearly always: no lane's scale changes
        p_low = due ? p_low * 0x1p-600 : p_low;
        p_prev_low = due ? p_prev_low * 0x1p-600 : p_prev_low;
        p = due ? p * 0x1p-600 : p;
        p_prev = due ? p_prev * 0x1p-600 : p_prev;
        j += due;  // due is -1 where true
        return lanes::any(j > 0);
    }
    // The same for terms that carry no low parts (the plain steps alone).
    static bool rescale(vdouble& p, vdouble& p_prev, vint& j) {
        vdouble no_low{}, no_prev_low{};
        return rescale(p, p_prev, no_low, no_prev_low, j);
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
