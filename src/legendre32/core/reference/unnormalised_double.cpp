// The unnormalised double steps one point at a time: the reference the vector kernels reproduce,
// being the same walk (kernels/unnormalised_double_steps.hpp) at one lane.
#include "reference/unnormalised_double.hpp"

#include <cmath>

#include "common/element_types.hpp"
#include "kernels/lanes.hpp"
#include "kernels/split_exponent.hpp"
#include "kernels/unnormalised_double_steps.hpp"

namespace legendre32 {

namespace {

typedef split_exponent<one_lane> split;
typedef unnormalised_double_steps<one_lane, 1> one_lane_steps;

}  // namespace

output_factor factorial_quotient(const factorial_walk& low, const factorial_walk& high) {
    one_lane::vint e{low.e - high.e};
    const double mantissa = split::renormalised(one_lane::vdouble{low.s / high.s}, e)[0];
    return {mantissa, e[0]};
}

unnormalised_double_plan make_unnormalised_double_plan(long mu, long nu_max, bool csphase, const stop_flag* stop) {
    unnormalised_double_plan plan{};
    const std::uint64_t m = mu < 0 ? 0 - static_cast<std::uint64_t>(mu) : static_cast<std::uint64_t>(mu);
    plan.mu = static_cast<long>(m);
    plan.nu_max = nu_max;
    plan.negative_order = mu < 0;
    plan.last = {1.0, 0};
    // (2m-1)!!, factor by factor; orders can be in the billions: a stop request is looked at every
    // 2^16 factors.
    one_lane::vint e{0};
    one_lane::vdouble s{1.0};
    for (std::uint64_t k = 1; k <= m; ++k) {
        s = split::renormalised(s * static_cast<double>(2 * k - 1), e);
        if ((k & 0xffff) == 0 && stop_requested(stop)) return plan;
    }
    plan.start = csphase && (m & 1) ? -s[0] : s[0];
    plan.start_exponent = e[0];
    if (plan.negative_order && walk_negative_order_factorials(plan, m, nu_max, stop))
        plan.last = factorial_quotient(plan.low_last, plan.high_last);
    return plan;
}

bool walk_negative_order_factorials(unnormalised_double_plan& plan, std::uint64_t m, long nu_max, const stop_flag* stop) {
    // One walk of k!, k = 1 ... nu_max + m, keeping the states at 2m and nu_max - m.
    const std::uint64_t top = static_cast<std::uint64_t>(nu_max) + m, low_k = top - 2 * m;
    factorial_walk running;
    for (std::uint64_t k = 1; k <= top; ++k) {
        if ((k & 0xFFFFF) == 0 && stop_requested(stop)) return false;
        running.times(k);
        if (k == 2 * m) plan.high_start = running;
        if (k == low_k) plan.low_last = running;
    }
    plan.high_last = running;
    return true;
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

template <class In>
void unnormalised_double_block_scalar(const In* x, double* out, std::size_t n, const row_layout& rows,
                                      const unnormalised_double_plan& plan, long nu, bool every_degree,
                                      const derivative_request* request, const stop_flag* stop) {
    for (std::size_t i = 0; i < n && !stop_requested(stop); ++i) {
        const one_lane::vdouble xs[1] = {one_lane::vdouble{static_cast<double>(x[i])}};
        one_lane_steps::run(xs, plan, nu, every_degree, request, stop, [&](std::uint64_t k, int plane, const one_lane::vdouble (&r)[1]) {
            out[rows.at(k, i) + one_lane_steps::plane_offset(request, plane)] = r[0][0];
        });
    }
}

#define LEGENDRE_INSTANTIATE(In) template unnormalised_double_block_fn<In> unnormalised_double_block_scalar<In>;
LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_INSTANTIATE)
#undef LEGENDRE_INSTANTIATE

}  // namespace legendre32
