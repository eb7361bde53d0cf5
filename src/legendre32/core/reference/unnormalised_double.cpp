// The unnormalised double steps one point at a time: the reference the vector kernels reproduce,
// being the same walk (steps/unnormalised_double_steps.hpp) at one lane.
#include "reference/unnormalised_double.hpp"

#include <cmath>

#include "common/element_types.hpp"
#include "steps/lanes.hpp"
#include "steps/split_exponent.hpp"
#include "steps/unnormalised_double_steps.hpp"

namespace legendre32 {

namespace {

typedef split_exponent<one_lane> split;
typedef unnormalised_double_steps<one_lane, 1> one_lane_steps;

}  // namespace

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

template <class In>
void unnormalised_double_block_scalar(const In* x, double* out, std::size_t n, const row_layout& rows,
                                      const unnormalised_double_plan& plan, long nu, bool every_degree,
                                      const derivative_request* request, const stop_flag* stop) {
    for (std::size_t i = 0; i < n && !stop_requested(stop); ++i) {
        const one_lane::vdouble xs[1] = {one_lane::vdouble{static_cast<double>(x[i])}};
        one_lane_steps::run(xs, plan, nu, every_degree, request, stop, [&](std::uint64_t k, int plane, const one_lane::vdouble (&r)[1]) {
            out[rows.at(k, i) + one_lane_steps::plane_offset(request, plane)] = plan.flip ? sign_bit_flipped(r[0][0]) : r[0][0];
        });
    }
}

#define LEGENDRE_INSTANTIATE(In) template unnormalised_double_block_fn<In> unnormalised_double_block_scalar<In>;
LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_INSTANTIATE)
#undef LEGENDRE_INSTANTIATE

}  // namespace legendre32
