// Run-time choice among the compiled kernel variants, made once per process.
#include "legendre_kernels.hpp"

#include <cstdlib>
#include <cstring>

namespace legendre32 {
namespace {

bool always() { return true; }

#if defined(__x86_64__)
// __builtin_cpu_supports reads CPUID and, for AVX and AVX-512, XGETBV: the operating system
// must also save the wider registers, or the instructions fault.
// Both vector variants also use FMA (see CMakeLists.txt).
bool has_avx2() { __builtin_cpu_init(); return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
bool has_avx512f() { __builtin_cpu_init(); return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma"); }

const kernel_variant variants[] = {
    {"scalar", legendre_block_scalar, legendre_rows_scalar, normalised_block_scalar, normalised_rows_scalar, normalised_triangle_scalar, always},
    // SSE2 is part of the x86-64 baseline.
    {"sse2", sse2::legendre_block, sse2::legendre_rows, sse2::normalised_block, sse2::normalised_rows, sse2::normalised_triangle, always},
    {"avx2", avx2::legendre_block, avx2::legendre_rows, avx2::normalised_block, avx2::normalised_rows, avx2::normalised_triangle, has_avx2},
    {"avx512f", avx512f::legendre_block, avx512f::legendre_rows, avx512f::normalised_block, avx512f::normalised_rows, avx512f::normalised_triangle,
     has_avx512f},
};
#else
const kernel_variant variants[] = {
    {"scalar", legendre_block_scalar, legendre_rows_scalar, normalised_block_scalar, normalised_rows_scalar, normalised_triangle_scalar, always},
    {"baseline", baseline::legendre_block, baseline::legendre_rows, baseline::normalised_block, baseline::normalised_rows, baseline::normalised_triangle,
     always},
};
#endif

constexpr std::size_t variant_count = sizeof variants / sizeof variants[0];

// The most capable supported variant, unless LEGENDRE32_KERNEL names another supported one (to
// time or compare variants on one machine; the bits are the same whichever runs).
const kernel_variant& choose() {
    if (const char* wanted = std::getenv("LEGENDRE32_KERNEL")) {
        for (std::size_t i = 0; i < variant_count; ++i)
            if (std::strcmp(variants[i].name, wanted) == 0 && variants[i].supported()) return variants[i];
    }
    for (std::size_t i = variant_count; i-- > 0;)
        if (variants[i].supported()) return variants[i];
    return variants[0];
}

}  // namespace

const kernel_variant* kernel_variants(std::size_t* count) {
    *count = variant_count;
    return variants;
}

const kernel_variant& best_variant() {
    static const kernel_variant& chosen = choose();  // thread-safe one-time initialisation
    return chosen;
}

}  // namespace legendre32
