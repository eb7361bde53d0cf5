// The normalised values and derivatives of one degree or of every degree up to it: the kernels of
// normalised.cpp with the derivative terms beside the values. The dispatch table's kernel picks
// the part of its shape (kernels/normalised_derivatives.hpp); the parts are units of their own.
#include "kernels/normalised_derivatives.hpp"

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {

template <class In, class Out>
void normalised_derivatives(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu,
                            bool every_degree, const derivative_request& request, const stop_flag* stop) {
    if (every_degree)
        normalised_derivatives_part<true>(x, out, n, rows, plan, nu, request, stop);
    else
        normalised_derivatives_part<false>(x, out, n, rows, plan, nu, request, stop);
}

#define LEGENDRE_INSTANTIATE(In, Out) template normalised_derivatives_fn<In, Out> normalised_derivatives<In, Out>;
LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_INSTANTIATE)
#undef LEGENDRE_INSTANTIATE

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
