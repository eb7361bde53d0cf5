// The normalised derivative kernels in parts, one per shape (the last degree, or every degree up
// to it) and result type, each a unit of its own (normalised_derivatives_<shape>_<result>.cpp
// over normalised_derivatives_part.hpp): every part compiles one copy of the walk with the
// derivative terms, the largest functions of the build, so that no one unit sets its pace.
// normalised_derivatives.cpp holds the dispatch table's kernel, which takes the part of its shape.
#pragma once

#include <cstddef>

#include "kernels/per_target_unit.hpp"

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {

// The values and derivatives of degree nu, or of every degree up to it (every_degree), of x's
// points: normalised_derivatives_fn without the shape, which the part's unit fixes.
template <class In, class Out>
using normalised_derivatives_part_fn = void(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan,
                                            long nu, const derivative_request& request, const stop_flag* stop);
template <bool every_degree, class In, class Out>
void normalised_derivatives_part(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu,
                                 const derivative_request& request, const stop_flag* stop);

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
