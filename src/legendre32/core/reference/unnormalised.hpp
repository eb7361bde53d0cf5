// Evaluation of the associated Legendre function P_nu^mu at one float32 point, with every
// rounding step fixed. Pure C++: no Python, no allocation, so every code path shares it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.hpp"
#include "common/stop_flag.hpp"
#include "steps/unnormalised_plan.hpp"

// Exported from the shared object under its plain name (see CMakeLists.txt for visibility).
extern "C" __attribute__((visibility("default"))) std::int64_t odd_factorial(std::int32_t k);

namespace legendre32 {

order_plan make_order_plan(long mu);

// pow(r, mu) for 1 <= mu <= 17 and r = sqrt(1 - q) of a float32 square q, bit for bit, mostly
// without calling pow (see steps/power.hpp; order 1 is r itself, which is exact).
double root_to_order(double r, long mu);

// P_mu^mu(x), rounded once to float32.
float order_term(float x, const order_plan& plan);

// P_nu^mu(x) for 0 <= mu <= nu and -1 <= x <= 1 (NaN passes through).
float legendre_point(float x, long mu, long nu);
float legendre_point(float x, const order_plan& plan, long nu);

// The unnormalised float32 kernels, the scalar reference's and every target's (kernels/dispatch.hpp).
// One degree: out[i] = P_nu^mu(x[i]) for i < n. stop, when not null, is looked at inside the
// degree loop as often as common/stop_flag.hpp says; once it is set the call returns early,
// leaving out unspecified.
using unnormalised_float_block_fn = void(const float* x, float* out, std::size_t n, const order_plan& plan, long nu,
                                         const stop_flag* stop);
// Every degree in one pass: out[rows.offset(k) + i] = P_(mu+k)^mu(x[i]) up to degree nu_max; stop
// as for one degree.
using unnormalised_float_rows_fn = void(const float* x, float* out, std::size_t n, const row_layout& rows,
                                        const order_plan& plan, long nu_max, const stop_flag* stop);

// The scalar references, one point at a time by legendre_point's recurrence.
unnormalised_float_block_fn unnormalised_float_block_scalar;
unnormalised_float_rows_fn unnormalised_float_rows_scalar;

}  // namespace legendre32
