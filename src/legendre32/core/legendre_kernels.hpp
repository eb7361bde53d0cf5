// Block kernels: P_nu^mu over a contiguous run of float32, one variant per instruction set,
// all bit-identical to legendre_block_scalar. The best one the CPU runs is chosen once.
#pragma once

#include <cstddef>

#include "legendre_normalised.hpp"
#include "legendre_numerics.hpp"
#include "legendre_pool.hpp"

namespace legendre32 {

// out[i] = P_nu^mu(x[i]) for i < n. A kernel looks at stop (when not null) every 1024 degrees and
// returns early, leaving out unspecified, once it is set.
using block_kernel = void (*)(const float* x, float* out, std::size_t n, const order_plan& plan, long nu,
                              const stop_flag* stop);
// out[rows.offset(k) + i] = P_(mu+k)^mu(x[i]) for i < n and every degree mu + k up to nu_max,
// all rows filled during one pass of the recurrence.
using rows_kernel = void (*)(const float* x, float* out, std::size_t n, const row_layout& rows, const order_plan& plan,
                             long nu_max, const stop_flag* stop);

// The same two for the normalised functions (legendre_normalised.hpp).
using norm_block_kernel = void (*)(const float* x, float* out, std::size_t n, const norm_plan& plan, long nu,
                                   const stop_flag* stop);
using norm_rows_kernel = void (*)(const float* x, float* out, std::size_t n, const row_layout& rows, const norm_plan& plan,
                                  long nu_max, const stop_flag* stop);

using norm_triangle_kernel = void (*)(const float* x, float* out, std::size_t n, std::size_t row_stride,
                                      const triangle_plan& plan, long m_begin, long m_end, const stop_flag* stop);

struct kernel_variant {
    const char* name;
    block_kernel run;
    rows_kernel rows;
    norm_block_kernel norm_run;
    norm_rows_kernel norm_rows;
    norm_triangle_kernel norm_triangle;
    bool (*supported)();  // the CPU and the operating system both support its instructions
};

// Every variant compiled into this build, the scalar reference first, the most capable last.
const kernel_variant* kernel_variants(std::size_t* count);

// The most capable supported variant, picked on first use and kept for the process.
const kernel_variant& best_variant();

// One declaration per compiled vector target (see CMakeLists.txt); same source, other flags.
#define LEGENDRE_DECLARE_TARGET(target) \
    namespace target {                                                                                        \
    void legendre_block(const float*, float*, std::size_t, const order_plan&, long, const stop_flag*);      \
    void legendre_rows(const float*, float*, std::size_t, const row_layout&, const order_plan&, long, const stop_flag*); \
    void normalised_block(const float*, float*, std::size_t, const norm_plan&, long, const stop_flag*);      \
    void normalised_rows(const float*, float*, std::size_t, const row_layout&, const norm_plan&, long, const stop_flag*); \
    void normalised_triangle(const float*, float*, std::size_t, std::size_t, const triangle_plan&, long, long,           \
                             const stop_flag*);                                                                      \
    }
#if defined(__x86_64__)
LEGENDRE_DECLARE_TARGET(sse2)
LEGENDRE_DECLARE_TARGET(avx2)
LEGENDRE_DECLARE_TARGET(avx512f)
#else
LEGENDRE_DECLARE_TARGET(baseline)
#endif
#undef LEGENDRE_DECLARE_TARGET

}  // namespace legendre32
