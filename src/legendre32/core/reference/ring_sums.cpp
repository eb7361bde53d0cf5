// The sums over the degrees of one order, one point at a time: the walk of the kernels and its
// visitors at one lane.
#include "reference/ring_sums.hpp"

#include "steps/lanes.hpp"
#include "steps/ring_sums.hpp"

namespace legendre32 {

bool ring_sums_scalar(const double* x, std::size_t n, const norm_plan& plan, long l_max, const double* coefficient, std::size_t series,
                      double* even, double* odd, const stop_flag* stop) {
    return ring_sums_over<one_lane, 1, 1, 1>(x, n, plan, l_max, coefficient, series, even, odd, stop);
}

bool ring_derivative_sums_scalar(const double* x, std::size_t n, const norm_plan& plan, long l_max, const double* coefficient,
                                 std::size_t series, const derivative_request& request, double* even, double* odd, const stop_flag* stop) {
    if (request.order == 1)
        return ring_derivative_sums_over<one_lane, 1, 1, 2>(x, n, plan, l_max, coefficient, series, request, even, odd, stop);
    return ring_derivative_sums_over<one_lane, 1, 1, 3>(x, n, plan, l_max, coefficient, series, request, even, odd, stop);
}

bool ring_adjoint_scalar(const double* x, const double* t_even, const double* t_odd, std::size_t n, const norm_plan& plan, long l_max,
                         std::size_t series, double* sums, const stop_flag* stop) {
    return ring_adjoint_over<one_lane, 1>(x, t_even, t_odd, n, plan, l_max, series, sums, stop);
}

}  // namespace legendre32
