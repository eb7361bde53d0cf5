// Normalised associated Legendre functions at float32 points, one point at a time: the plans
// (make_norm_plan, make_triangle_plan) and the scalar reference that the vector kernels reproduce
// bit for bit. The recurrence, its range bookkeeping and the compensated rule are the steps'
// (steps/normalised_plan.hpp).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/layout.hpp"
#include "common/norms.hpp"
#include "common/stop_flag.hpp"
#include "common/target_local.hpp"
#include "steps/normalised_plan.hpp"

namespace legendre32 {

// Owns a plan's tables.
struct norm_tables {
    std::vector<double> a, b, degree_factor;
    std::vector<std::int64_t> degree_exponent;
};

// Degrees past this many beyond the order get their coefficients computed step by step.
constexpr std::uint64_t norm_table_max = std::uint64_t(1) << 20;

// A stop request (stop not null) ends the work early with an unusable plan: the caller then
// evaluates nothing. negative_order: a plan of norm none takes the reciprocal factors, those of
// P_n^-mu = (-1)^mu (n-mu)!/(n+mu)! P_n^mu but for the sign.
norm_plan make_norm_plan(long mu, long nu_max, normalisation norm, bool csphase, norm_tables& storage,
                         const stop_flag* stop = nullptr, bool negative_order = false);

LEGENDRE_TARGET_LOCAL_BEGIN

// c_mu: sqrt((2mu+1)/2 * prod), prod = prod_{k=1..mu} (2k-1)/(2k) formed factor by factor in
// that order, so that passing through the orders one by one gives each c_mu with its own bits.
inline double sectoral_factor(std::uint64_t mu, double prod) {
    return std::sqrt((2.0 * static_cast<double>(mu) + 1.0) / 2.0 * prod);
}
inline double next_sectoral_product(double prod, std::uint64_t k) {
    return prod * (static_cast<double>(2 * k - 1) / static_cast<double>(2 * k));
}

LEGENDRE_TARGET_LOCAL_END

// Every (l, m) of a normalisation at once, l-major: what the triangle kernels need per order.
struct triangle_plan {
    long l_max;
    normalisation norm;
    bool csphase;
    const double* start;  // start[m] = phase * c_m, for m <= l_max
    double factor_zero, factor;  // f of ortho, sph, 4pi at m = 0 and m > 0; schmidt's is per (l, m)
    bool order_major;  // rows by order_major_index (m-major), else by packed_index (l-major)
    bool streamed;  // the result is large enough to go out by streaming stores (no effect on bits)
    // a[packed_index(l, m)], b[...] of every (l, m) with l <= table_l_max (triangle_coefficients),
    // or null: the kernel computes the degrees past the table by the same template, with the same
    // bits, one degree at a time as it reaches them.
    const double* a_table;
    const double* b_table;
    long table_l_max;
};

// The coefficients of every (l, m), m + 2 <= l <= l_max, into a[packed_index(l, m)] and b[...]
// (the others left as they are), as the triangle kernels compute them.
using triangle_coefficients_fn = void(long l_max, double* a, double* b);
// One lane at a time: the scalar reference of the kernels' triangle_coefficients.
triangle_coefficients_fn triangle_coefficients_scalar;

// Owns start[] and fills a triangle_plan.
struct triangle_tables {
    std::vector<double> start;
};
triangle_plan make_triangle_plan(long l_max, normalisation norm, bool csphase, triangle_tables& storage);

// The scalar reference: one point, the last degree.
float normalised_point(float x, const norm_plan& plan, long nu);
template <class In, class Out>
Out normalised_point_of(In x, const norm_plan& plan, long nu);

// The normalised kernels, the scalar reference's and every target's (kernels/dispatch.hpp), for
// x of element type In (float, or a float64 x kept as given) and results of type Out (float, or
// double: the value before its rounding to float32, see normalised_steps::output_double). stop as
// for the unnormalised kernels.
// One degree: out[i] = the normalised P_nu^mu(x[i]).
template <class In, class Out>
using normalised_block_fn = void(const In* x, Out* out, std::size_t n, const norm_plan& plan, long nu, const stop_flag* stop);
// Every degree: out[rows.offset(k) + i] = the normalised P_(mu+k)^mu(x[i]) up to degree nu_max.
template <class In, class Out>
using normalised_rows_fn = void(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan,
                                long nu_max, const stop_flag* stop);
// Every (l, m): the rows (l, m) for m_begin <= m < m_end and m <= l <= l_max of n points (n at
// most the kernels' triangle_block), row r = the plan's layout's row of (l, m) at out + r * rows.row_stride, point i
// of it rows.column elements further on: the same bits as the single-degree path.
template <class In, class Out>
using normalised_triangle_fn = void(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                                    long m_begin, long m_end, const stop_flag* stop);
// The values (request.values) and derivatives 1 .. request.order (steps/derivative_steps.hpp)
// of degree nu, or of every degree up to nu (every_degree, row k = degree mu + k), in planes
// request.plane elements apart: values in the first, the derivatives in the next (or from the
// first, without the values).
template <class In, class Out>
using normalised_derivatives_fn = void(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan,
                                       long nu, bool every_degree, const derivative_request& request, const stop_flag* stop);

// The values and derivatives of every (l, m) of a triangle (as normalised_triangle_fn's rows), in
// planes request.plane elements apart as for normalised_derivatives_fn: each order's planes the
// bits of the every-degree derivatives of that order.
template <class In, class Out>
using normalised_triangle_derivatives_fn = void(const In* x, Out* out, std::size_t n, const row_layout& rows,
                                                const triangle_plan& plan, long m_begin, long m_end,
                                                const derivative_request& request, const stop_flag* stop);

// Order m's plan of a triangle's norm as the walk's stages read it (start, second degree, factors),
// with no coefficient tables: a walk over it takes each step's coefficients from its caller, or
// where it computes them, by the same template as the tables' (the same bits).
norm_plan triangle_order_plan(const triangle_plan& plan, long m);

// The scalar references of the five, one point at a time (every (l, m) order by order).
template <class In, class Out>
void normalised_block_scalar(const In* x, Out* out, std::size_t n, const norm_plan& plan, long nu, const stop_flag* stop);
template <class In, class Out>
void normalised_rows_scalar(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu_max,
                            const stop_flag* stop);
template <class In, class Out>
void normalised_triangle_scalar(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                                long m_begin, long m_end, const stop_flag* stop);
template <class In, class Out>
void normalised_triangle_derivatives_scalar(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                                            long m_begin, long m_end, const derivative_request& request, const stop_flag* stop);
template <class In, class Out>
void normalised_derivatives_scalar(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu,
                                   bool every_degree, const derivative_request& request, const stop_flag* stop);

}  // namespace legendre32
