// Run-time choice among the compiled kernel variants, made once per process.
#include "kernels/dispatch.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace legendre32 {
namespace {

bool always() { return true; }

const kernel_variant scalar_variant = {
    "scalar",
    always,
    false,
    {unnormalised_float_block_scalar, unnormalised_float_rows_scalar},
#define LEGENDRE_KERNELS(In, Out)                                                                                 \
    {normalised_block_scalar<In, Out>, normalised_rows_scalar<In, Out>, normalised_triangle_scalar<In, Out>,     \
     normalised_derivatives_scalar<In, Out>, normalised_triangle_derivatives_scalar<In, Out>},
    LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_KERNELS)
#undef LEGENDRE_KERNELS
    triangle_coefficients_scalar,
#define LEGENDRE_KERNEL(In) unnormalised_double_block_scalar<In>,
    LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_KERNEL)
#undef LEGENDRE_KERNEL
    ring_sums_scalar,
    ring_derivative_sums_scalar,
    ring_adjoint_scalar,
};
// The scalar reference first, then every compiled target in the order CMakeLists.txt lists them,
// the most capable last.
#define LEGENDRE_TARGET_VARIANT(target) target::variant,
const kernel_variant variants[] = {scalar_variant, LEGENDRE_FOR_EACH_TARGET(LEGENDRE_TARGET_VARIANT)};
#undef LEGENDRE_TARGET_VARIANT

constexpr std::size_t variant_count = sizeof variants / sizeof variants[0];

// Why the variant in use was chosen, for show_config().
std::atomic<const char*> reason{"the most capable variant this CPU supports"};

// The most capable supported variant, unless LEGENDRE32_KERNEL names another supported one (to
// time or compare variants on one machine; the bits are the same whichever runs). A value that
// names no supported variant is ignored; the Python layer warns about it.
const kernel_variant& choose() {
    if (const char* wanted = std::getenv("LEGENDRE32_KERNEL")) {
        for (std::size_t i = 0; i < variant_count; ++i)
            if (std::strcmp(variants[i].name, wanted) == 0 && variants[i].supported()) {
                reason.store("LEGENDRE32_KERNEL");
                return variants[i];
            }
    }
    for (std::size_t i = variant_count; i-- > 0;)
        if (variants[i].supported()) return variants[i];
    return variants[0];
}

// The variant every call uses: chosen on first use, replaced only by use_variant.
std::atomic<const kernel_variant*> in_use{nullptr};

}  // namespace

const kernel_variant* kernel_variants(std::size_t* count) {
    *count = variant_count;
    return variants;
}

const kernel_variant& best_variant() {
    const kernel_variant* v = in_use.load(std::memory_order_acquire);
    if (v != nullptr) return *v;
    // No function-local static (whose guard a child forked mid-initialisation would find held):
    // choosing twice gives the same variant, and the first to publish wins.
    const kernel_variant* expected = nullptr;
    in_use.compare_exchange_strong(expected, &choose(), std::memory_order_acq_rel);
    return *in_use.load(std::memory_order_acquire);
}

const char* variant_reason() {
    best_variant();
    return reason.load();
}

const kernel_variant* use_variant(const char* name) {
    for (std::size_t i = 0; i < variant_count; ++i) {
        if (std::strcmp(variants[i].name, name) != 0) continue;
        if (!variants[i].supported()) return nullptr;
        const kernel_variant* previous = &best_variant();
        in_use.store(&variants[i], std::memory_order_release);
        reason.store("chosen by the test switch");
        return previous;
    }
    return nullptr;
}

}  // namespace legendre32
