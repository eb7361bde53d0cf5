// One part of the normalised derivative kernels (kernels/normalised_derivatives.hpp): the unit that
// includes this defines LEGENDRE_DERIVATIVES_EVERY_DEGREE (true or false) and
// LEGENDRE_DERIVATIVES_RESULT (the result's element type), and gets the part of that shape and
// result type for x of every element type. Its walk is the same for either x once loaded.
#pragma once

#include "kernels/normalised_derivatives.hpp"
#include "steps/normalised_walk.hpp"

#if !defined(LEGENDRE_DERIVATIVES_EVERY_DEGREE) || !defined(LEGENDRE_DERIVATIVES_RESULT)
#error "a part of the derivative kernels names its shape and result type"
#endif

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {
#include "kernels/normalised_block.hpp"
}  // namespace

template <bool every_degree, class In, class Out>
void normalised_derivatives_part(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu,
                                 const derivative_request& request, const stop_flag* stop) {
    run_blocks<block>(x, out, n, &rows, [&](const In* x_block, const block_rows_of<Out>& block_rows) {
        derivatives_block<every_degree>(x_block, block_rows, plan, nu, stop, request);
    });
}

#define LEGENDRE_INSTANTIATE(In)                                                 \
    template normalised_derivatives_part_fn<In, LEGENDRE_DERIVATIVES_RESULT>     \
        normalised_derivatives_part<LEGENDRE_DERIVATIVES_EVERY_DEGREE, In, LEGENDRE_DERIVATIVES_RESULT>;
LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_INSTANTIATE)
#undef LEGENDRE_INSTANTIATE

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
