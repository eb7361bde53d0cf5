// The normalised values and derivatives of one degree or of every degree up to it: the kernels of
// normalised.cpp with the derivative terms beside the values. A unit of their own: they take
// longer to compile than the rest of a target's kernels.
#include <cmath>
#include <cstring>

#include "kernels/per_target_unit.hpp"
#include "steps/normalised_walk.hpp"

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {
#include "kernels/normalised_block.hpp"
}  // namespace

template <class In, class Out>
void normalised_derivatives(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu,
                            bool every_degree, const derivative_request& request, const stop_flag* stop) {
    run_blocks<block>(x, out, n, &rows, [&](const In* x_block, const block_rows_of<Out>& block_rows) {
        if (every_degree)
            derivatives_block<true>(x_block, block_rows, plan, nu, stop, request);
        else
            derivatives_block<false>(x_block, block_rows, plan, nu, stop, request);
    });
}

#define LEGENDRE_INSTANTIATE(In, Out) template normalised_derivatives_fn<In, Out> normalised_derivatives<In, Out>;
LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_INSTANTIATE)
#undef LEGENDRE_INSTANTIATE

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
