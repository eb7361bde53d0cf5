// What differs between compiled targets, in one place: the vector types of one target, the CPU
// features its flags assume, and whether it has the division-free step. Included inside the
// target's namespace (LEGENDRE_SIMD_TARGET), after <immintrin.h> and kernels/power.hpp, so the
// width follows from the flags that unit is compiled with.
#pragma once

#if defined(__AVX512F__)
constexpr int vector_bytes = 64;
#elif defined(__AVX2__)
constexpr int vector_bytes = 32;
#else
constexpr int vector_bytes = 16;
#endif

typedef float vfloat __attribute__((vector_size(vector_bytes)));
constexpr int lanes = vector_bytes / static_cast<int>(sizeof(float));

inline vfloat splat(float v) { return vfloat{} + v; }

// memcpy: the caller's pointers need only float alignment.
inline vfloat load(const float* p) {
    vfloat v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, vfloat v) { std::memcpy(p, &v, sizeof v); }

// Double lanes of the same width, with 64-bit integer lanes of the same count.
constexpr int double_lanes = vector_bytes / static_cast<int>(sizeof(double));
#if defined(__AVX512F__)
typedef double8 vdouble;
typedef int8 vint;
#elif defined(__AVX2__)
typedef double4 vdouble;
typedef int4 vint;
#else
typedef double2 vdouble;
typedef int2 vint;
#endif
// float lanes as many as the double lanes, for conversions either way.
typedef float vfloat_half __attribute__((vector_size(vector_bytes / 2)));

inline vdouble square_root(vdouble v) {
#if defined(__AVX512F__)
    return (vdouble)_mm512_sqrt_pd((__m512d)v);
#elif defined(__AVX2__)
    return (vdouble)_mm256_sqrt_pd((__m256d)v);
#elif defined(__SSE2__)
    return (vdouble)_mm_sqrt_pd((__m128d)v);
#else
    for (int i = 0; i < double_lanes; ++i) v[i] = std::sqrt(v[i]);
    return v;
#endif
}

// Whether this CPU and operating system run what this target's flags let the compiler emit.
// __builtin_cpu_supports reads CPUID and, for AVX and AVX-512, XGETBV: the operating system must
// also save the wider registers, or the instructions fault.
inline bool cpu_runs_target() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    bool runs = true;
#if defined(__AVX2__)
    runs = runs && __builtin_cpu_supports("avx2");
#endif
#if defined(__FMA__)
    runs = runs && __builtin_cpu_supports("fma");
#endif
#if defined(__AVX512F__)
    runs = runs && __builtin_cpu_supports("avx512f");
#endif
    return runs;
#else
    return true;
#endif
}

// The division-free quotient needs a fused multiply-add of float lanes.
#if defined(__FMA__) && (defined(__AVX2__) || defined(__AVX512F__))
constexpr int target_division_free = 1;
#else
constexpr int target_division_free = 0;
#endif
