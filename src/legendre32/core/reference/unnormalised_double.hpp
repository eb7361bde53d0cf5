// Unnormalised associated Legendre functions as float64 results, one point at a time: the plan
// and the scalar reference that the vector kernels reproduce bit for bit (the recurrence and its
// derivatives: steps/unnormalised_double_plan.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.hpp"
#include "common/stop_flag.hpp"
#include "steps/unnormalised_double_plan.hpp"

namespace legendre32 {

// For order mu (-nu_max <= mu <= nu_max). A stop request (stop not null) may end the work early
// with an unusable plan: the caller then evaluates nothing.
unnormalised_double_plan make_unnormalised_double_plan(long mu, long nu_max, bool csphase, const stop_flag* stop = nullptr);

// The factorials of a negative order -m alone (high_start, low_last, high_last), as the plan above
// walks them; what the float32 steps' ratio needs. False when a stop request ended the walk early.
bool walk_negative_order_factorials(unnormalised_double_plan& plan, std::uint64_t m, long nu_max, const stop_flag* stop = nullptr);

// The unnormalised float64 kernel, the scalar reference's and every target's, for x of element
// type In: the values (request null, or request->values) and derivatives 1 .. request->order of
// degree nu, or of every degree up to nu (every_degree, row k = degree mu + k) at rows.at(k, i),
// derivative planes request->plane elements apart (from the first without the values). The sign
// of a negative odd order is the caller's to flip.
template <class In>
using unnormalised_double_block_fn = void(const In* x, double* out, std::size_t n, const row_layout& rows,
                                          const unnormalised_double_plan& plan, long nu, bool every_degree,
                                          const derivative_request* request, const stop_flag* stop);

// The scalar reference, one point at a time.
template <class In>
void unnormalised_double_block_scalar(const In* x, double* out, std::size_t n, const row_layout& rows,
                                      const unnormalised_double_plan& plan, long nu, bool every_degree,
                                      const derivative_request* request, const stop_flag* stop);

}  // namespace legendre32
