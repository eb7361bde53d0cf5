// The normalised plan's out-of-line functions: the coefficients past a plan's tables, the
// compensated rule and the per-order factors. Compiled once, with baseline instructions, for the
// references and the kernels of every target alike.
#include "steps/normalised_plan.hpp"

#include <algorithm>
#include <cmath>

#include "steps/lanes.hpp"
#include "steps/normalised_steps.hpp"

namespace legendre32 {

namespace {

// The steps the kernels take at their full width, here at one lane.
typedef normalised_steps<one_lane> one_lane_steps;
typedef one_lane::vdouble lane;

}  // namespace

double coefficient_a(std::uint64_t n, std::uint64_t mu) {
    return one_lane_steps::coefficient_a(lane{static_cast<double>(n)}, lane{static_cast<double>(mu)})[0];
}

double coefficient_b(std::uint64_t n, std::uint64_t mu) {
    return one_lane_steps::coefficient_b(lane{static_cast<double>(n)}, lane{static_cast<double>(mu)})[0];
}

double coefficient_a_low(std::uint64_t n, std::uint64_t mu) {
    const lane nd{static_cast<double>(n)}, md{static_cast<double>(mu)};
    return one_lane_steps::coefficient_a_low(nd, md, one_lane_steps::coefficient_a(nd, md))[0];
}

double coefficient_b_low(std::uint64_t n, std::uint64_t mu) {
    const lane nd{static_cast<double>(n)}, md{static_cast<double>(mu)};
    return one_lane_steps::coefficient_b_low(nd, md, one_lane_steps::coefficient_b(nd, md))[0];
}

double second_factor_low(std::uint64_t mu) {
    return one_lane_steps::second_low(lane{static_cast<double>(mu)}, lane{second_factor(mu)})[0];
}

namespace {
constexpr double past_turning = 6e5;  // the last bound's degree: past_turning s^1.5
}  // namespace

double compensated_far_degree() {
    static const double degree = std::floor(past_turning * std::pow(compensated_near, 0.75) * 0.99);
    return degree;
}

bool compensated_by(std::uint64_t top, double x) {
    const double s2 = (1.0 - x) * (1.0 + x);
    if (!(s2 >= compensated_near)) return true;
    const double s = std::sqrt(s2);
    // Every order's first compensated degree is at least this bound's (by a margin for the
    // rounding of the step count).
    return past_turning * s * std::sqrt(s) <= static_cast<double>(top) + 2.0;
}

std::int64_t compensated_first_step(std::uint64_t mu, double x) {
    const double s2 = (1.0 - x) * (1.0 + x);  // 1 - x and 1 + x are exact
    if (!(s2 >= 0.0)) return never_compensated;  // NaN
    if (mu <= compensated_exact_orders && s2 < compensated_exact) return 1;
    if (s2 == 0.0) return never_compensated;  // every order above 0 is 0 at the poles, in every step
    constexpr double growth = 1.2e-18;  // C
    const double m = static_cast<double>(mu);
    const double s = std::sqrt(s2);
    const double turning = m / s;
    double degree = std::max(past_turning * s * std::sqrt(s), turning);
    if (s2 < compensated_near) {
        if (mu == 0) {
            // C n^2, amplified about 5 / (n s) times by n s = 5.
            degree = std::min(degree, compensated_tolerance / (5.0 * growth) * s);
        } else if (mu <= compensated_exact_orders || growth * m / s2 >= compensated_tolerance / 4.0) {
            const double root = std::cbrt(m);
            degree = std::min(degree, std::max(0.3, 1.0 - 3.2 / (root * root)) * turning);
            degree = std::min(degree, std::sqrt(compensated_tolerance / (4.0 * growth) * m));
        }
    }
    const double step = std::ceil(std::max(degree, m + 1.0) - m);
    return step < 0x1p62 ? static_cast<std::int64_t>(step) : never_compensated;
}

double schmidt_factor(std::uint64_t n, std::uint64_t mu) {
    return std::sqrt((mu == 0 ? 2.0 : 4.0) / (2.0 * static_cast<double>(n) + 1.0));
}

double second_factor(std::uint64_t mu) { return std::sqrt(2.0 * static_cast<double>(mu) + 3.0); }

double order_factor(normalisation norm, std::uint64_t mu) {
    switch (norm) {
        case normalisation::sph: return 1.0 / std::sqrt(2.0 * M_PI);
        case normalisation::four_pi: return mu == 0 ? std::sqrt(2.0) : 2.0;
        default: return 1.0;
    }
}

}  // namespace legendre32
