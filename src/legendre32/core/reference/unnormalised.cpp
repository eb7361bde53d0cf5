// The order term, the upward degree recurrence and the double factorial, one point at a time.
// This is the reference that every vectorised variant must reproduce bit for bit.
#include "reference/unnormalised.hpp"

#include "steps/lanes.hpp"
#include "steps/negative_order.hpp"
#include "steps/power.hpp"
#include "steps/split_exponent.hpp"
#include "steps/wide_order_term.hpp"

#include <cmath>

namespace legendre32 {
namespace {

// A positive double kept as a mantissa in [1, 2) and a separate binary exponent
// (steps/split_exponent.hpp), for the double factorial of the orders past 17.
typedef split_exponent<one_lane> split;

struct wide {
    double mant;
    long exp;
};

wide normalised(double v, long exp) {
    one_lane::vint e{exp};
    const double m = split::renormalised(one_lane::vdouble{v}, e)[0];
    return {m, e[0]};
}

// |P_mu^mu| = (2mu-1)!! * s^(mu/2), s = 1 - q > 0, for orders whose double factorial
// overflows 64 bits (steps/wide_order_term.hpp, at one lane).
float wide_order_term(double s, const order_plan& plan) {
    if (plan.mu > finite_order_max) return plan.negative ? -INFINITY : INFINITY;
    const double magnitude = wide_order<one_lane>::magnitude(one_lane::vdouble{s}, plan)[0];
    return static_cast<float>(plan.negative ? -magnitude : magnitude);
}

}  // namespace

double root_to_order(double r, long mu) {
    const one_lane::vdouble root[1] = {one_lane::vdouble{r}};
    one_lane::vdouble t[1];
    one_lane::vint certain[1];
    root_power<one_lane>::power(root, mu, t, certain);
    return certain[0][0] ? t[0][0] : std::pow(r, static_cast<double>(mu));
}

order_plan make_order_plan(long mu) {
    order_plan plan{mu, 0.0, 1.0, 0, (mu & 1) != 0};
    if (mu <= exact_order_max) {
        if (mu > 0) {
            std::int64_t sign = plan.negative ? -1 : 1;
            plan.c = static_cast<double>(sign * odd_factorial(static_cast<std::int32_t>(2 * mu - 1)));
        }
    } else if (mu <= finite_order_max) {
        wide factor{1.0, 0};
        for (long k = 1; k <= mu; ++k) factor = normalised(factor.mant * static_cast<double>(2 * k - 1), factor.exp);
        plan.factor_mant = factor.mant;
        plan.factor_exp = factor.exp;
    }
    return plan;
}

float order_term(float x, const order_plan& plan) {
    if (plan.mu == 0) return 1.0f;
    // The square is rounded to float32 first; only then does the term move to double.
    float qf = x * x;
    double q = static_cast<double>(qf);
    if (plan.mu <= exact_order_max) {
        double r = std::sqrt(1.0 - q);
        return static_cast<float>(root_to_order(r, plan.mu) * plan.c);
    }
    double s = 1.0 - q;
    if (std::isnan(s)) return static_cast<float>(s);
    if (s == 0.0) return plan.negative ? -0.0f : 0.0f;
    return wide_order_term(s, plan);
}

float legendre_point(float x, long mu, long nu) { return legendre_point(x, make_order_plan(mu), nu); }

namespace {

// The recurrence from the order term up to degree nu; visit(k, p) sees each degree mu + k. It
// looks at stop every stop_interval degrees and, once that is set, returns whatever it holds.
template <class Visit>
float recurrence(float x, const order_plan& plan, long nu, const stop_flag* stop, std::uint64_t stop_interval, Visit visit) {
    float p_nu = order_term(x, plan);
    visit(0, p_nu);
    if (nu == plan.mu) return p_nu;
    const std::uint64_t m = static_cast<std::uint64_t>(plan.mu);
    float p_nu_prev = p_nu;
    p_nu = (coefficient(2 * m + 1) * x) * p_nu_prev;
    visit(1, p_nu);
    // Every product, difference and quotient rounds to float32 on its own (no contraction).
    stoppable_steps(m + 2, static_cast<std::uint64_t>(nu), stop_interval, stop, [&](std::uint64_t n) {
        float a = (coefficient(2 * n - 1) * x) * p_nu;
        float b = coefficient(n + m - 1) * p_nu_prev;
        float p = (a - b) / coefficient(n - m);
        p_nu_prev = p_nu;
        p_nu = p;
        visit(n - m, p_nu);
    });
    return p_nu;
}

}  // namespace

float legendre_point(float x, const order_plan& plan, long nu) {
    return recurrence(x, plan, nu, nullptr, stop_check_steps, [](std::uint64_t, float) {});
}

namespace {

// A value of row k as stored: as it is, or with a negative order's relation applied.
typedef float one_float __attribute__((vector_size(sizeof(float))));
float stored(float p, std::uint64_t k, negative_order_walk* ratios, std::uint32_t sign) {
    if (ratios == nullptr) return p;
    const float scaled = static_cast<float>(static_cast<double>(p) * ratios->at(k));
    return related(one_float{p}, one_float{scaled}, sign)[0];
}

}  // namespace

void unnormalised_float_block_scalar(const float* x, float* out, std::size_t n, const order_plan& plan, long nu,
                                     const stop_flag* stop) {
    for (std::size_t i = 0; i < n && !stop_requested(stop); ++i) {
        const float p = recurrence(x[i], plan, nu, stop, stop_check_steps, [](std::uint64_t, float) {});
        if (plan.relation == nullptr) {
            out[i] = plan.flip ? sign_bit_flipped(p) : p;
        } else {
            negative_order_walk ratios(*plan.relation);
            out[i] = stored(p, 0, &ratios, plan.relation->sign);
        }
    }
}

void unnormalised_float_rows_scalar(const float* x, float* out, std::size_t n, const row_layout& rows, const order_plan& plan,
                                    long nu_max, const stop_flag* stop) {
    for (std::size_t i = 0; i < n && !stop_requested(stop); ++i) {
        if (plan.relation == nullptr) {
            recurrence(x[i], plan, nu_max, stop, stop_check_rows,
                       [&](std::uint64_t k, float p) { out[rows.at(k, i)] = plan.flip ? sign_bit_flipped(p) : p; });
            continue;
        }
        negative_order_walk ratios(*plan.relation);
        recurrence(x[i], plan, nu_max, stop, stop_check_rows,
                   [&](std::uint64_t k, float p) { out[rows.at(k, i)] = stored(p, k, &ratios, plan.relation->sign); });
    }
}

double negative_order_ratio(const factorial_walk& low, const factorial_walk& high) {
    const double q = low.s / high.s;
    const std::int64_t e = low.e - high.e;
    int qe = 0;
    std::frexp(q, &qe);
    if (e + qe - 1 < -1022) return 0x1p-1022;
    return std::ldexp(q, static_cast<int>(e));
}

double negative_order_walk::past_table(std::uint64_t k) {
    while (k_ < k) {
        ++k_;
        low_.times(k_);
        high_.times(2 * r_.m + k_);
    }
    return negative_order_ratio(low_, high_);
}

}  // namespace legendre32

extern "C" std::int64_t odd_factorial(std::int32_t k) {
    // Unsigned arithmetic: past 33!! the product wraps modulo 2^64 instead of overflowing.
    std::uint64_t f = static_cast<std::uint64_t>(static_cast<std::int64_t>(k));
    while (k > 2) {
        k = k - 2;
        f = f * static_cast<std::uint64_t>(k);
    }
    return static_cast<std::int64_t>(f);
}
