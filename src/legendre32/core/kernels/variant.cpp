// This target's record in the dispatch table: its kernels, the CPU features its flags assume, and
// whether it has the division-free step. Compiled once per target, as the kernels are.
#include "kernels/per_target_unit.hpp"

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {

// The kernels of this target's units (kernels/unnormalised.cpp, normalised.cpp,
// unnormalised_double.cpp, ring_sums.cpp), with the signatures of reference/*.hpp.
unnormalised_float_block_fn unnormalised_float_block;
unnormalised_float_rows_fn unnormalised_float_rows;
// Only declared here: naming a specialisation in the record below leaves a symbol for the linker,
// so the kernel's own unit must instantiate that same element pair explicitly or the link fails.
template <class In, class Out>
void normalised_block(const In* x, Out* out, std::size_t n, const norm_plan& plan, long nu, const stop_flag* stop);
template <class In, class Out>
void normalised_rows(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu_max,
                     const stop_flag* stop);
template <class In, class Out>
void normalised_triangle(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan, long m_begin,
                         long m_end, const stop_flag* stop);
template <class In, class Out>
void normalised_triangle_derivatives(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                                     long m_begin, long m_end, const derivative_request& request, const stop_flag* stop);
// Declared after the triangle derivatives but placed before them in the record, where position
// matters.
template <class In, class Out>
void normalised_derivatives(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu,
                            bool every_degree, const derivative_request& request, const stop_flag* stop);
triangle_coefficients_fn triangle_coefficients;
// One template serves both one degree and every degree, so it takes a row layout in either case.
// Each result plane is written at its own offset from out, which is derived from request.
template <class In>
void unnormalised_double_block(const In* x, double* out, std::size_t n, const row_layout& rows, const unnormalised_double_plan& plan,
                               long nu, bool every_degree, const derivative_request* request, const stop_flag* stop);
ring_sums_fn ring_sums;
ring_derivative_sums_fn ring_derivative_sums;
ring_adjoint_fn ring_adjoint;

// A namespace-scope const has internal linkage by default; extern lets other units link to this
// record, and the target namespace keeps the records of several targets apart. Initialisation is
// positional: each element pair adds one braced group of five kernels and each x element adds one
// pointer, so the order of both lists and of the entries must match the members of kernel_variant.
extern const kernel_variant variant = {
    LEGENDRE_TARGET_NAME,
    cpu_runs_target,
    target_division_free != 0,
    {unnormalised_float_block, unnormalised_float_rows},
#define LEGENDRE_KERNELS(In, Out) \
    {normalised_block<In, Out>, normalised_rows<In, Out>, normalised_triangle<In, Out>, normalised_derivatives<In, Out>, \
     normalised_triangle_derivatives<In, Out>},
    LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_KERNELS)
#undef LEGENDRE_KERNELS
    triangle_coefficients,
#define LEGENDRE_KERNEL(In) unnormalised_double_block<In>,
    LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_KERNEL)
#undef LEGENDRE_KERNEL
    ring_sums,
    ring_derivative_sums,
    ring_adjoint,
};

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
