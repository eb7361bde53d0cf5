// The unnormalised double kernels: the walk of steps/unnormalised_double_steps.hpp in double
// lanes over blocks of points, one degree or every degree, values and derivatives, x of float or
// double elements. Compiled once per target, as kernels/normalised.cpp is; bit for bit the scalar
// reference, lane by lane, since both take the same walk.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/per_target_unit.hpp"
#include "steps/unnormalised_double_steps.hpp"

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {

// As many vectors per block as the normalised kernels run (kernels/target.hpp).
constexpr int vectors = normalised_vectors;
constexpr int block = double_lanes * vectors;

typedef unnormalised_double_steps<target_lanes, vectors> block_steps;

}  // namespace

template <class In>
void unnormalised_double_block(const In* x, double* out, std::size_t n, const row_layout& rows, const unnormalised_double_plan& plan,
                               long nu, bool every_degree, const derivative_request* request, const stop_flag* stop) {
    run_blocks<block>(x, out, n, &rows, [&](const In* x_block, const block_rows_of<double>& block_rows) {
        vdouble xv[vectors];
        load_block(x_block, xv);
        block_steps::run(xv, plan, nu, every_degree, request, stop, [&](std::uint64_t k, int plane, const vdouble (&r)[vectors]) {
            double* const base = block_rows.out + block_steps::plane_offset(request, plane);
            block_rows_of<double>{base, block_rows.layout, block_rows.valid, plan.flip}.store_row(k, r);
        });
    });
}

#define LEGENDRE_INSTANTIATE(In) template unnormalised_double_block_fn<In> unnormalised_double_block<In>;
LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_INSTANTIATE)
#undef LEGENDRE_INSTANTIATE

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
