// Block kernels: P_nu^mu over a contiguous run of float32, one variant per instruction set,
// all bit-identical to legendre_block_scalar. The best one the CPU runs is chosen once.
#pragma once

#include <cstddef>

#include "reference/normalised.hpp"
#include "reference/unnormalised_double.hpp"
#include "reference/unnormalised.hpp"
#include "common/stop_flag.hpp"
#include "targets.hpp"

namespace legendre32 {

// out[i] = P_nu^mu(x[i]) for i < n. A kernel looks at stop (when not null) inside its degree loop,
// as often as common/stop_flag.hpp says, and returns early, leaving out unspecified, once it is set.
using block_kernel = void (*)(const float* x, float* out, std::size_t n, const order_plan& plan, long nu,
                              const stop_flag* stop);
// out[rows.offset(k) + i] = P_(mu+k)^mu(x[i]) for i < n and every degree mu + k up to nu_max,
// all rows filled during one pass of the recurrence.
using rows_kernel = void (*)(const float* x, float* out, std::size_t n, const row_layout& rows, const order_plan& plan,
                             long nu_max, const stop_flag* stop);

// The same two for the normalised functions (reference/normalised.hpp), and every (l, m), for x
// of element type In and results of type Out: each kernel is one template over both, which
// differ only in the load of x into double lanes and the store of the double value (rounded to
// float32 for a float Out).
template <class In, class Out>
struct norm_kernels {
    void (*run)(const In* x, Out* out, std::size_t n, const norm_plan& plan, long nu, const stop_flag* stop);
    void (*rows)(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu_max,
                 const stop_flag* stop);
    void (*triangle)(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan, long m_begin,
                     long m_end, const stop_flag* stop);
    // Values and derivatives of degree nu or of every degree up to it, in planes
    // (normalised_derivatives_scalar).
    void (*derivatives)(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu,
                        bool every_degree, const derivative_request& request, const stop_flag* stop);
};

// The unnormalised values and derivatives of reference/unnormalised_double.hpp as float64
// results, for x of element type In (unnormalised_double_scalar).
template <class In>
using unnormalised_double_kernel = void (*)(const In* x, double* out, std::size_t n, const row_layout& rows,
                                            const unnormalised_double_plan& plan, long nu, bool every_degree,
                                            const derivative_request* request, const stop_flag* stop);

struct kernel_variant {
    const char* name;
    block_kernel run;
    rows_kernel rows;
    norm_kernels<float, float> norm;           // float32 x, float32 results: the original family
    norm_kernels<float, double> norm_to_f64;   // float32 x, float64 results
    norm_kernels<double, float> norm_from_f64;  // float64 x, float32 results
    norm_kernels<double, double> norm_f64;     // float64 x, float64 results
    // a[packed_index(l, m)] and b[...] of every (l, m) with m + 2 <= l <= l_max (the others left
    // as they are), the normalised steps' coefficients as the triangle kernels compute them.
    void (*triangle_coefficients)(long l_max, double* a, double* b);
    bool (*supported)();  // the CPU and the operating system both support its instructions
    bool division_free;   // forms the recurrence's quotients without the divider where proven exact
    unnormalised_double_kernel<float> unnormalised_from_f32;
    unnormalised_double_kernel<double> unnormalised_from_f64;

    template <class In, class Out>
    const norm_kernels<In, Out>& normalised() const;
    template <class In>
    unnormalised_double_kernel<In> unnormalised_double() const;
};

template <>
[[gnu::always_inline]] inline unnormalised_double_kernel<float> kernel_variant::unnormalised_double<float>() const {
    return unnormalised_from_f32;
}
template <>
[[gnu::always_inline]] inline unnormalised_double_kernel<double> kernel_variant::unnormalised_double<double>() const {
    return unnormalised_from_f64;
}

template <>
[[gnu::always_inline]] inline const norm_kernels<float, float>& kernel_variant::normalised<float, float>() const { return norm; }
template <>
[[gnu::always_inline]] inline const norm_kernels<float, double>& kernel_variant::normalised<float, double>() const { return norm_to_f64; }
template <>
[[gnu::always_inline]] inline const norm_kernels<double, float>& kernel_variant::normalised<double, float>() const { return norm_from_f64; }
template <>
[[gnu::always_inline]] inline const norm_kernels<double, double>& kernel_variant::normalised<double, double>() const { return norm_f64; }

// Every variant compiled into this build, the scalar reference first, the most capable last.
const kernel_variant* kernel_variants(std::size_t* count);

// The variant in use: the most capable supported one (or the one LEGENDRE32_KERNEL names), picked
// on first use and kept for the process.
const kernel_variant& best_variant();

// Why the variant in use is the one: the CPU, or LEGENDRE32_KERNEL.
const char* variant_reason();

// Makes the supported variant called name the one in use, for the tests that hold every variant
// to the same bits in one process; the previous one, or null (nothing changed) when no supported
// variant has that name. Calls already running keep the kernels they started with.
const kernel_variant* use_variant(const char* name);

// Each compiled vector target (targets.hpp, generated from CMakeLists.txt's list) defines its
// record in kernels/variant.cpp, from the same sources compiled with that target's flags.
#define LEGENDRE_DECLARE_TARGET(target) \
    namespace target {                  \
    extern const kernel_variant variant; \
    }
LEGENDRE_FOR_EACH_TARGET(LEGENDRE_DECLARE_TARGET)
#undef LEGENDRE_DECLARE_TARGET

}  // namespace legendre32
