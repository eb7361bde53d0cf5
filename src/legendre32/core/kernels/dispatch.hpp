// The kernel variants: one record per instruction set, the scalar reference first, each holding
// every kernel of the three families (unnormalised float32, normalised, unnormalised float64) for
// every element type the call's x and results may have, all bit for bit the scalar reference's.
// The best variant the CPU runs is chosen once per process; show_config() reports it.
#pragma once

#include <cstddef>

#include "common/element_types.hpp"
#include "reference/normalised.hpp"
#include "reference/ring_sums.hpp"
#include "reference/unnormalised_double.hpp"
#include "reference/unnormalised.hpp"
#include "common/stop_flag.hpp"
#include "targets.hpp"

namespace legendre32 {

// The unnormalised float32 kernels (reference/unnormalised.hpp).
struct unnormalised_float_kernels {
    unnormalised_float_block_fn* run;
    unnormalised_float_rows_fn* rows;
};

// The normalised kernels for x of element type In and results of type Out
// (reference/normalised.hpp): each one template over both, which differ only in the load of x
// into double lanes and the store of the double value (rounded to float32 for a float Out).
template <class In, class Out>
struct norm_kernels {
    normalised_block_fn<In, Out>* run;
    normalised_rows_fn<In, Out>* rows;
    normalised_triangle_fn<In, Out>* triangle;
    normalised_derivatives_fn<In, Out>* derivatives;
    normalised_triangle_derivatives_fn<In, Out>* triangle_derivatives;
};

// A variant's record. The fields per element type or pair, and every initialiser of a record,
// expand common/element_types.hpp's lists in their order.
struct kernel_variant {
    const char* name;
    bool (*supported)();  // the CPU and the operating system both support its instructions
    bool division_free;   // forms the recurrence's quotients without the divider where proven exact
    unnormalised_float_kernels unnormalised_float;
#define LEGENDRE_FIELD(In, Out) norm_kernels<In, Out> normalised_##In##_##Out;
    LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_FIELD)
#undef LEGENDRE_FIELD
    triangle_coefficients_fn* triangle_coefficients;
#define LEGENDRE_FIELD(In) unnormalised_double_block_fn<In>* unnormalised_double_##In;
    LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_FIELD)
#undef LEGENDRE_FIELD
    ring_sums_fn* ring_sums;        // the sums over the degrees of an order (reference/ring_sums.hpp)
    ring_derivative_sums_fn* ring_derivative_sums;  // with derivatives beside the values
    ring_adjoint_fn* ring_adjoint;  // and their adjoint

    template <class In, class Out>
    const norm_kernels<In, Out>& normalised() const;
    template <class In>
    unnormalised_double_block_fn<In>* unnormalised_double() const;
};

#define LEGENDRE_ACCESSOR(In, Out)                                                                              \
    template <>                                                                                               \
    [[gnu::always_inline]] inline const norm_kernels<In, Out>& kernel_variant::normalised<In, Out>() const { \
        return normalised_##In##_##Out;                                                                       \
    }
LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_ACCESSOR)
#undef LEGENDRE_ACCESSOR
#define LEGENDRE_ACCESSOR(In)                                                                                    \
    template <>                                                                                                \
    [[gnu::always_inline]] inline unnormalised_double_block_fn<In>* kernel_variant::unnormalised_double<In>() const { \
        return unnormalised_double_##In;                                                                       \
    }
LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_ACCESSOR)
#undef LEGENDRE_ACCESSOR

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
