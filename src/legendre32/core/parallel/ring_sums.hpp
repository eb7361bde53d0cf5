// The sums over the degrees of each order at many points (synthesis) and their adjoint (analysis),
// spread over worker threads: synthesis by order and range of points, the adjoint by order
// alone, so that each result's bits are the same whoever computes it. Pure C++.
#pragma once

#include <cstddef>

#include "common/norms.hpp"
#include "parallel/pool.hpp"
#include "parallel/strided.hpp"

namespace legendre32 {

// Real or complex elements, float32 or float64 parts, at byte strides: alm (set, lm index) or
// leg (set, point, order).
struct sum_elements {
    char* data;
    std::ptrdiff_t stride[3];
    std::ptrdiff_t plane;  // bytes from a plane of derivatives to the next (leg with diff_n > 0)
    bool complex;
    bool double_precision;
};

// What a call sums: degrees up to l_max, orders up to m_max, the triangle's layout, the sets.
struct sum_call {
    long l_max, m_max;
    normalisation norm;
    bool csphase, order_major;
    std::size_t sets;
    int diff_n = 0;  // synthesis: derivatives 1 .. diff_n beside the values, in planes of leg
    bool theta = false;
};

// leg[g, j, m] = the sum over l of alm[g, lm(l, m)] P_l^m(x_j) (the walk's sums times the order's
// correction of the sectoral term's root, parallel/ring_sums.cpp), as E + O for x_j >= 0 and E - O
// below (steps/ring_sums.hpp), each rounded once to leg's precision; with diff_n, plane d of leg
// the same sums of the d-th derivative, whose sign at x_j < 0 is (-1)^(l-m+d): O - E for the
// first, E - O for the second. x of element type In.
template <class In>
run_status synthesis_sums(const sum_call& call, const strided_array& x, const sum_elements& alm, const sum_elements& leg,
                          const spread& how);

// alm[g, lm(l, m)] = the sum over j of (w_j leg[g, j, m]) P_l^m(x_j), in the adjoint's fixed tree,
// for every m <= m_max; 0 for the orders above it. weights: n contiguous doubles, or null for 1.
template <class In>
run_status analysis_sums(const sum_call& call, const strided_array& x, const double* weights, const sum_elements& leg,
                         const sum_elements& alm, const spread& how);

// Scratch per worker, in bytes: synthesis of `points` distinct |x|, the adjoint of `points`.
std::size_t synthesis_scratch(const sum_call& call, std::size_t points);
std::size_t analysis_scratch(const sum_call& call, std::size_t points);

}  // namespace legendre32
