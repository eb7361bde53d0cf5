// The sums over the degrees of one order at many points, at this target's full width: the walk
// of steps/normalised_walk.hpp with the visitors of steps/ring_sums.hpp, as the scalar reference
// takes them at one lane, so every lane has the reference's bits.
#include "kernels/per_target_unit.hpp"
#include "steps/ring_sums.hpp"

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {

bool ring_sums(const double* x, std::size_t n, const norm_plan& plan, long l_max, const double* coefficient, std::size_t series,
               double* even, double* odd, const stop_flag* stop) {
    return ring_sums_over<target_lanes, sum_vectors_4, sum_vectors_2, sum_vectors_1>(x, n, plan, l_max, coefficient, series, even, odd,
                                                                                      stop);
}

bool ring_derivative_sums(const double* x, std::size_t n, const norm_plan& plan, long l_max, const double* coefficient, std::size_t series,
                          const derivative_request& request, double* even, double* odd, const stop_flag* stop) {
    if (request.order == 1)
        return ring_derivative_sums_over<target_lanes, sum_vectors_4, sum_vectors_2, 2>(x, n, plan, l_max, coefficient, series, request,
                                                                                        even, odd, stop);
    return ring_derivative_sums_over<target_lanes, sum_vectors_4, sum_vectors_4, 3>(x, n, plan, l_max, coefficient, series, request,
                                                                                    even, odd, stop);
}

bool ring_adjoint(const double* x, const double* t_even, const double* t_odd, std::size_t n, const norm_plan& plan, long l_max,
                  std::size_t series, double* sums, const stop_flag* stop) {
    return ring_adjoint_over<target_lanes, normalised_vectors>(x, t_even, t_odd, n, plan, l_max, series, sums, stop);
}

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
