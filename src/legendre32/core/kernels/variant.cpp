// This target's record in the dispatch table: its kernels, the CPU features its flags assume, and
// whether it has the division-free step. Compiled once per target, as the kernels are.
#include <cmath>
#include <cstring>

#include "kernels/per_target_unit.hpp"

#define LEGENDRE_STRING(name) #name
#define LEGENDRE_NAME(name) LEGENDRE_STRING(name)

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {
#include "kernels/target.hpp"
}  // namespace

void legendre_block(const float*, float*, std::size_t, const order_plan&, long, const stop_flag*);
void legendre_rows(const float*, float*, std::size_t, const row_layout&, const order_plan&, long, const stop_flag*);
template <class In, class Out>
void normalised_block(const In*, Out*, std::size_t, const norm_plan&, long, const stop_flag*);
template <class In, class Out>
void normalised_rows(const In*, Out*, std::size_t, const row_layout&, const norm_plan&, long, const stop_flag*);
template <class In, class Out>
void normalised_triangle(const In*, Out*, std::size_t, const row_layout&, const triangle_plan&, long, long, const stop_flag*);
template <class In, class Out>
void normalised_derivatives(const In*, Out*, std::size_t, const row_layout&, const norm_plan&, long, bool, const derivative_request&,
                            const stop_flag*);

void triangle_coefficients(long, double*, double*);
template <class In>
void unnormalised_double_block(const In*, double*, std::size_t, const row_layout&, const unnormalised_double_plan&, long, bool,
                               const derivative_request*, const stop_flag*);

template <class In, class Out>
constexpr norm_kernels<In, Out> normalised_kernels() {
    return {normalised_block<In, Out>, normalised_rows<In, Out>, normalised_triangle<In, Out>, normalised_derivatives<In, Out>};
}

extern const kernel_variant variant = {
    LEGENDRE_NAME(LEGENDRE_SIMD_TARGET),  legendre_block,
    legendre_rows,                        normalised_kernels<float, float>(),
    normalised_kernels<float, double>(),  normalised_kernels<double, float>(),
    normalised_kernels<double, double>(), triangle_coefficients, cpu_runs_target,
    target_division_free != 0,           unnormalised_double_block<float>,
    unnormalised_double_block<double>,
};

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
