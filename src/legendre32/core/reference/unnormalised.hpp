// Evaluation of the associated Legendre function P_nu^mu at one float32 point, with every
// rounding step fixed. Pure C++: no Python, no allocation, so every code path shares it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.hpp"
#include "common/stop_flag.hpp"
#include "common/target_local.hpp"

// Exported from the shared object under its plain name (see CMakeLists.txt for visibility).
extern "C" __attribute__((visibility("default"))) std::int64_t odd_factorial(std::int32_t k);

namespace legendre32 {

// What the order term P_mu^mu needs that depends on mu alone, worked out once per call.
// Orders up to 17 use the exact 64-bit double factorial; above that it no longer fits, so
// (2mu-1)!! is kept as a double mantissa and a separate binary exponent.
struct order_plan {
    long mu;
    double c;               // (-1)^mu * (2mu-1)!!, mu <= 17
    double factor_mant;     // (2mu-1)!! = factor_mant * 2^factor_exp, factor_mant in [1, 2), mu >= 18
    long factor_exp;
    bool negative;          // odd mu: the Condon-Shortley phase is -1
};

// Largest order whose double factorial (2mu-1)!! fits a signed 64-bit integer (33!!).
constexpr long exact_order_max = 17;

order_plan make_order_plan(long mu);

// pow(r, mu) for 1 <= mu <= 17 and r = sqrt(1 - q) of a float32 square q, bit for bit, mostly
// without calling pow (see kernels/power.hpp; order 1 is r itself, which is exact).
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

// Float32 value of an integer recurrence coefficient, rounded to nearest as an int-to-float
// conversion does; unsigned so that degrees near the 64-bit limit do not overflow.
LEGENDRE_TARGET_LOCAL_BEGIN
inline float coefficient(std::uint64_t v) { return static_cast<float>(v); }
LEGENDRE_TARGET_LOCAL_END

// Largest coefficient that float32 holds exactly: below it a running float coefficient can be
// stepped by exact additions instead of converted afresh at every degree.
constexpr std::uint64_t exact_float_integer_max = std::uint64_t(1) << 24;

}  // namespace legendre32
