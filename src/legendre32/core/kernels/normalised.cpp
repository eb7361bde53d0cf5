// The normalised kernels of one order: the steps of steps/normalised_steps.hpp in double
// lanes, one degree or every degree per pass, over x of float or double elements and results of
// float or double. Compiled once per target, as kernels/unnormalised.cpp is; bit for bit the
// scalar reference, lane by lane, since both take the same steps. The derivatives and the
// triangle have units of their own (normalised_derivatives.cpp, triangle.cpp), so that no unit
// holds most of the build's work.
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
void normalised_block(const In* x, Out* out, std::size_t n, const norm_plan& plan, long nu, const stop_flag* stop) {
    run_blocks<block>(x, out, n, nullptr,
                      [&](const In* x_block, const block_rows_of<Out>& rows) {
                          values_block<false>(x_block, rows, plan, nu, stop);
                      });
}

template <class In, class Out>
void normalised_rows(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu_max,
                     const stop_flag* stop) {
    run_blocks<block>(x, out, n, &rows, [&](const In* x_block, const block_rows_of<Out>& rows) {
        values_block<true>(x_block, rows, plan, nu_max, stop);
    });
}

#define LEGENDRE_INSTANTIATE(In, Out)                                \
    template normalised_block_fn<In, Out> normalised_block<In, Out>; \
    template normalised_rows_fn<In, Out> normalised_rows<In, Out>;
LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_INSTANTIATE)
#undef LEGENDRE_INSTANTIATE

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
