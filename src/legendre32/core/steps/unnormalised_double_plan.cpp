// The unnormalised double plan's out-of-line functions: each degree's factor (the factorial
// quotients of a negative order's relation) and the limits at the poles. Compiled once, with
// baseline instructions, for the references and the kernels of every target alike.
#include "steps/unnormalised_double_plan.hpp"

#include <cmath>

#include "steps/lanes.hpp"
#include "steps/split_exponent.hpp"

namespace legendre32 {

namespace {

typedef split_exponent<one_lane> split;

}  // namespace

output_factor factorial_quotient(const factorial_walk& low, const factorial_walk& high) {
    one_lane::vint e{low.e - high.e};
    const double mantissa = split::renormalised(one_lane::vdouble{low.s / high.s}, e)[0];
    return {mantissa, e[0]};
}

// R_j = (n+j)!/(n-j)!, in a few double operations: each limit is the ortho one (pole_limits_of)
// times sqrt(2 R_m / (2n+1)), written out so that no root rounds.
pole_limits unnormalised_pole_limits_of(std::uint64_t degree, std::uint64_t m, double sigma) {
    const double n = static_cast<double>(degree);
    const double power = (degree & 1) != 0 ? sigma : 1.0;  // sigma^n
    const double power_next = power * sigma;               // sigma^(n+1)
    const double infinity = HUGE_VAL;
    const double half_k = n * (n + 1.0) / 2.0;
    const double r2 = (n - 1.0) * n * (n + 1.0) * (n + 2.0);
    pole_limits l{0.0, 0.0, 0.0, 0.0};
    switch (m) {
        case 0:
            l.first_x = power_next * half_k;
            l.second_x = power * (r2 / 8.0);
            l.second_theta = -power * half_k;
            break;
        case 1:
            l.first_x = -power * infinity;
            l.second_x = -power_next * infinity;
            l.first_theta = power * half_k;
            break;
        case 2:
            l.first_x = -power_next * (r2 / 4.0);
            l.second_x = -power * ((n * n + n - 3.0) * r2 / 12.0);
            l.second_theta = power * (r2 / 4.0);
            break;
        case 3: l.second_x = power_next * infinity; break;
        case 4: l.second_x = power * (r2 * (n - 3.0) * (n - 2.0) * (n + 3.0) * (n + 4.0) / 48.0); break;
        default: break;
    }
    return l;
}

unnormalised_double_factors::unnormalised_double_factors(const unnormalised_double_plan& plan) : plan_(plan), high_(plan.high_start) {}

output_factor unnormalised_double_factors::at(std::uint64_t k) {
    if (!plan_.negative_order) return {1.0, 0};
    if (k == static_cast<std::uint64_t>(plan_.nu_max - plan_.mu)) return plan_.last;
    const std::uint64_t m2 = 2 * static_cast<std::uint64_t>(plan_.mu);
    while (k_ < k) {
        ++k_;
        low_.times(k_);
        high_.times(m2 + k_);
    }
    return factorial_quotient(low_, high_);
}

}  // namespace legendre32
