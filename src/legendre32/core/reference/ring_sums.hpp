// The sums over the degrees of one order at many points (steps/ring_sums.hpp): the kernels'
// signatures and the scalar reference, the walk and its visitors at one lane.
#pragma once

#include <cstddef>

#include "common/stop_flag.hpp"
#include "steps/normalised_plan.hpp"

namespace legendre32 {

// Synthesis at n points x[i] = |x| (>= 0, or NaN) of `series` coefficient series, coefficient
// [k * series + s] that of degree mu + k (k <= l_max - mu) at plan's order times that degree's
// normalisation factor (plan_factor): the partial sums of
// even and of odd l - mu into even[s * n + i] and odd[s * n + i]. False when stopped (the sums
// then incomplete).
using ring_sums_fn = bool(const double* x, std::size_t n, const norm_plan& plan, long l_max, const double* coefficient,
                          std::size_t series, double* even, double* odd, const stop_flag* stop);

// The same with derivatives 1 .. request.order (1 or 2, in x or theta) beside the values:
// even[(d * series + s) * n + i] and odd[...] the sums of plane d, 0 the values (bit for bit
// ring_sums_fn's), 1 and 2 the derivatives'.
using ring_derivative_sums_fn = bool(const double* x, std::size_t n, const norm_plan& plan, long l_max, const double* coefficient,
                                     std::size_t series, const derivative_request& request, double* even, double* odd,
                                     const stop_flag* stop);

// The adjoint at the same points, t_even[s * n + i] and t_odd[s * n + i] point i's weighted value
// of series s for degrees of even and of odd l - mu: sums[(k * series + s) * adjoint_sums + r]
// (zero on entry) gains the terms t * P of degree mu + k of the points i with i mod adjoint_sums
// = r, in increasing i. False when stopped.
using ring_adjoint_fn = bool(const double* x, const double* t_even, const double* t_odd, std::size_t n, const norm_plan& plan,
                             long l_max, std::size_t series, double* sums, const stop_flag* stop);

// The scalar references, one lane at a time.
ring_sums_fn ring_sums_scalar;
ring_derivative_sums_fn ring_derivative_sums_scalar;
ring_adjoint_fn ring_adjoint_scalar;

}  // namespace legendre32
