// What differs between compiled targets, in one place: the vector types of one target and its
// lanes type, the CPU features its flags assume, how many vectors each kernel runs per block, and
// the division-free quotient where the target has a fused multiply-add of float lanes. The
// kernels themselves carry no per-target #if.
//
// Included by kernels/per_target_unit.hpp alone, inside the target's namespace (unnamed, within
// LEGENDRE_SIMD_TARGET), after <immintrin.h>, <cmath>, <cstring>, steps/lanes.hpp and
// reference/reciprocal.hpp, so that the width follows from the flags that unit is compiled with
// and nothing here is shared with another target's object.
#pragma once

#if defined(__AVX512F__)
constexpr int vector_bytes = 64;
#elif defined(__AVX2__)
constexpr int vector_bytes = 32;
#else
constexpr int vector_bytes = 16;
#endif

typedef float vfloat __attribute__((vector_size(vector_bytes)));
constexpr int float_lanes = vector_bytes / static_cast<int>(sizeof(float));

inline vfloat splat(float v) { return vfloat{} + v; }

// memcpy: the caller's pointers need only float alignment.
inline vfloat load(const float* p) {
    vfloat v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, vfloat v) { std::memcpy(p, &v, sizeof v); }

// vector_bytes from from (any alignment) to to (aligned to vector_bytes) by a streaming store,
// which skips reading the line first and leaves it out of the caches; stream_fence() orders the
// streamed stores before whatever the thread stores next, so a kernel that streams calls it
// before it returns. Without such stores, a plain copy.
inline void stream_vector(void* to, const void* from) {
#if defined(__AVX512F__)
    _mm512_stream_si512(static_cast<__m512i*>(to), _mm512_loadu_si512(from));
#elif defined(__AVX2__)
    _mm256_stream_si256(static_cast<__m256i*>(to), _mm256_loadu_si256(static_cast<const __m256i*>(from)));
#elif defined(__SSE2__)
    _mm_stream_si128(static_cast<__m128i*>(to), _mm_loadu_si128(static_cast<const __m128i*>(from)));
#else
    std::memcpy(to, from, vector_bytes);
#endif
}
// The same for half a vector (the float32 results of one vector of double lanes), to aligned to
// vector_bytes / 2.
inline void stream_half_vector(void* to, const void* from) {
#if defined(__AVX512F__)
    _mm256_stream_si256(static_cast<__m256i*>(to), _mm256_loadu_si256(static_cast<const __m256i*>(from)));
#elif defined(__AVX2__)
    _mm_stream_si128(static_cast<__m128i*>(to), _mm_loadu_si128(static_cast<const __m128i*>(from)));
#elif defined(__SSE2__) && defined(__x86_64__)
    long long bits;
    std::memcpy(&bits, from, sizeof bits);
    _mm_stream_si64(static_cast<long long*>(to), bits);
#else
    std::memcpy(to, from, vector_bytes / 2);
#endif
}
// bytes (8 ... vector_bytes, a power of two) from from (any alignment) to to (aligned to bytes)
// by one streaming store where the target has one of that size; else a plain copy.
template <int bytes>
inline void stream_bytes(void* to, const void* from) {
#if defined(__AVX512F__)
    if constexpr (bytes == 64) return _mm512_stream_si512(static_cast<__m512i*>(to), _mm512_loadu_si512(from));
#endif
#if defined(__AVX__)
    if constexpr (bytes == 32)
        return _mm256_stream_si256(static_cast<__m256i*>(to), _mm256_loadu_si256(static_cast<const __m256i*>(from)));
#endif
#if defined(__SSE2__)
    if constexpr (bytes == 16) return _mm_stream_si128(static_cast<__m128i*>(to), _mm_loadu_si128(static_cast<const __m128i*>(from)));
#endif
#if defined(__SSE2__) && defined(__x86_64__)
    if constexpr (bytes == 8) {
        long long bits;
        std::memcpy(&bits, from, sizeof bits);
        return _mm_stream_si64(static_cast<long long*>(to), bits);
    }
#endif
    std::memcpy(to, from, bytes);
}
// The first count elements of a vector of floats (half a vector) or doubles (a vector) at to, any
// alignment, by one masked store where the target has it; the elements past them untouched.
inline void store_first(float* to, const float* from, int count) {
#if defined(__AVX512F__)
    _mm512_mask_storeu_ps(to, static_cast<__mmask16>((1u << count) - 1), _mm512_castps256_ps512(_mm256_loadu_ps(from)));
#elif defined(__AVX2__)
    const __m128i lanes = _mm_set_epi32(3, 2, 1, 0);
    _mm_maskstore_ps(to, _mm_cmpgt_epi32(_mm_set1_epi32(count), lanes), _mm_loadu_ps(from));
#else
    for (int i = 0; i < count; ++i) to[i] = from[i];
#endif
}
inline void store_first(double* to, const double* from, int count) {
#if defined(__AVX512F__)
    _mm512_mask_storeu_pd(to, static_cast<__mmask8>((1u << count) - 1), _mm512_loadu_pd(from));
#elif defined(__AVX2__)
    const __m256i lanes = _mm256_set_epi64x(3, 2, 1, 0);
    _mm256_maskstore_pd(to, _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), lanes), _mm256_loadu_pd(from));
#else
    for (int i = 0; i < count; ++i) to[i] = from[i];
#endif
}
inline void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Double lanes of the same width, with 64-bit integer lanes of the same count: the lanes type
// (steps/lanes.hpp) of this target's double arithmetic.
struct target_lanes {
    typedef double vdouble __attribute__((vector_size(vector_bytes)));
    typedef std::int64_t vint __attribute__((vector_size(vector_bytes)));

    static vdouble square_root(vdouble v) {
#if defined(__AVX512F__)
        // The masked form with every lane set is the same vsqrtpd; GCC 12's plain one passes an
        // undefined source that its -Wuninitialized reports where the call is inlined.
        return (vdouble)_mm512_mask_sqrt_pd((__m512d)v, (__mmask8)0xFF, (__m512d)v);
#elif defined(__AVX2__)
        return (vdouble)_mm256_sqrt_pd((__m256d)v);
#elif defined(__SSE2__)
        return (vdouble)_mm_sqrt_pd((__m128d)v);
#else
        for (int i = 0; i < vector_bytes / static_cast<int>(sizeof(double)); ++i) v[i] = std::sqrt(v[i]);
        return v;
#endif
    }

    // a*b - p exactly, for p = fl(a*b): one fused multiply-subtract where the target has it.
    static vdouble product_error(vdouble a, vdouble b, vdouble p) {
#if defined(__AVX512F__)
        return (vdouble)_mm512_fmsub_pd((__m512d)a, (__m512d)b, (__m512d)p);
#elif defined(__AVX2__) && defined(__FMA__)
        return (vdouble)_mm256_fmsub_pd((__m256d)a, (__m256d)b, (__m256d)p);
#else
        return split_product_error(a, b, p);
#endif
    }

    // a*b + c rounded once: one fused multiply-add where the target has it, the C library's
    // correctly rounded fma lane by lane elsewhere (slow, never different).
    static vdouble multiply_add(vdouble a, vdouble b, vdouble c) {
#if defined(__AVX512F__)
        return (vdouble)_mm512_fmadd_pd((__m512d)a, (__m512d)b, (__m512d)c);
#elif defined(__AVX2__) && defined(__FMA__)
        return (vdouble)_mm256_fmadd_pd((__m256d)a, (__m256d)b, (__m256d)c);
#else
        for (int i = 0; i < vector_bytes / static_cast<int>(sizeof(double)); ++i) c[i] = std::fma(a[i], b[i], c[i]);
        return c;
#endif
    }

    // Whether any lane of a comparison's mask is set: one sign-bit gather where the target has it.
    static bool any(vint mask) {
#if defined(__AVX512F__)
        return _mm512_test_epi64_mask((__m512i)mask, (__m512i)mask) != 0;
#elif defined(__AVX2__)
        return _mm256_movemask_pd((__m256d)mask) != 0;
#elif defined(__SSE2__)
        return _mm_movemask_pd((__m128d)mask) != 0;
#else
        return any_lane(mask);
#endif
    }
};
typedef target_lanes::vdouble vdouble;
typedef target_lanes::vint vint;
constexpr int double_lanes = vector_bytes / static_cast<int>(sizeof(double));
// float lanes as many as the double lanes, for conversions either way.
typedef float vfloat_half __attribute__((vector_size(vector_bytes / 2)));

// Each lane of v as the float32 of double(lane) * r: exact widening, one double product, one
// rounding back, as the scalar conversions give. Intrinsics, since GCC 12 lowers the generic
// conversions of half a vector poorly (in quarters, the halves joined through memory). On x86 a quiet NaN lane keeps its bits
// through the three (the widening moves its payload up, the product returns its one NaN operand,
// the narrowing moves the payload back), so times_double_keeps_nan: a caller whose lanes are
// never signalling NaNs needs no select of the NaN lanes.
#if defined(__SSE2__)
constexpr bool times_double_keeps_nan = true;
#else
constexpr bool times_double_keeps_nan = false;
#endif
inline vfloat times_double(vfloat v, double r) {
#if defined(__AVX512F__)
    // The zero-masked widening: the plain intrinsics start from an undefined vector, which GCC
    // 12's uninitialised-use warning takes for a real one.
    const vdouble rs = vdouble{} + r;
    const vfloat_half low = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
    const vfloat_half high = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
    const vfloat_half low_scaled = __builtin_convertvector((vdouble)_mm512_maskz_cvtps_pd(0xFF, (__m256)low) * rs, vfloat_half);
    const vfloat_half high_scaled = __builtin_convertvector((vdouble)_mm512_maskz_cvtps_pd(0xFF, (__m256)high) * rs, vfloat_half);
    return __builtin_shufflevector(low_scaled, high_scaled, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#elif defined(__AVX2__)
    const __m256 f = (__m256)v;
    const __m256d rs = _mm256_set1_pd(r);
    const __m128 low = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(f)), rs));
    const __m128 high = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)), rs));
    return (vfloat)_mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
#elif defined(__SSE2__)
    const __m128 f = (__m128)v;
    const __m128d rs = _mm_set1_pd(r);
    const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(f), rs));
    const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)), rs));
    return (vfloat)_mm_movelh_ps(low, high);
#else
    vfloat out;
    for (int i = 0; i < float_lanes; ++i) out[i] = static_cast<float>(static_cast<double>(v[i]) * r);
    return out;
#endif
}

// Independent vectors per block. The unnormalised recurrence: enough to keep the divider busy
// through the latency of one step's multiply-subtract-divide chain (eight measured fastest on
// AVX2; LEGENDRE_VECTORS sets another count at build time, to measure it). The normalised one:
// its two running terms per vector must stay in registers (32 on AVX-512, 16 below it).
#ifndef LEGENDRE_VECTORS
#define LEGENDRE_VECTORS 8
#endif
constexpr int unnormalised_vectors = LEGENDRE_VECTORS;
#if defined(__AVX512F__)
constexpr int normalised_vectors = 8;
#else
constexpr int normalised_vectors = 4;
#endif

// The ring sums (kernels/ring_sums.cpp): vectors per block when four, two or one series go
// through a walk together (the derivatives' sums take a walk per series, with two or three
// planes of sums). The plain run keeps each vector's two running terms and its 2 * held sums in
// registers (32 on AVX-512, 16 below it): with more vectors they spill at every degree. Measured
// on AVX-512F at l_max 1000, two series: 4 vectors 0.29 ns per (l, m, ring) term, 2 at 0.41
// (the step's latency shows), 6 at 0.40 (spills); on AVX2 (the same CPU), 2 and 4 alike.
#if defined(__AVX512F__)
constexpr int sum_vectors_4 = 2, sum_vectors_2 = 4, sum_vectors_1 = 6;
#else
constexpr int sum_vectors_4 = 1, sum_vectors_2 = 2, sum_vectors_1 = 3;
#endif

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

// The quotient of a recurrence step by d = n - mu, formed as fma(a, yd, RN(a * yld)), has the
// bits of IEEE division whenever |a| >= 2^-64 and d <= 2^20 (proof in reference/reciprocal.cpp);
// it needs a fused multiply-add of float lanes. The first free_vectors of a block's vectors go
// division-free and the rest keep the divider: the two run on different execution units, so a
// mix is fastest (measured per target: 2 of 8 on AVX2, whose 16 registers the division-free step
// crowds; 6 of 8 on AVX-512F). The counts can be set at build time to measure other mixes; every
// mix gives the same bits.
#if defined(__AVX512F__)
#ifndef LEGENDRE_FREE_VECTORS_AVX512
#define LEGENDRE_FREE_VECTORS_AVX512 6
#endif
constexpr int free_vectors = LEGENDRE_FREE_VECTORS_AVX512;
// The smallest |a| of a lane so far; NaN lanes keep what they had (min returns its second
// operand when either is NaN, and the running minimum starts at +inf, never NaN).
inline vfloat smaller_magnitude(vfloat a, vfloat least) { return (vfloat)_mm512_min_ps(_mm512_abs_ps((__m512)a), (__m512)least); }
inline bool any_below_min_dividend(vfloat least) {
    return _mm512_cmp_ps_mask((__m512)least, _mm512_set1_ps(division_free_min_dividend), _CMP_LT_OQ) != 0;
}
inline vfloat fused_multiply_add(vfloat a, vfloat b, vfloat c) {
    return (vfloat)_mm512_fmadd_ps((__m512)a, (__m512)b, (__m512)c);
}
#elif defined(__AVX2__) && defined(__FMA__)
#ifndef LEGENDRE_FREE_VECTORS_AVX2
#define LEGENDRE_FREE_VECTORS_AVX2 2
#endif
constexpr int free_vectors = LEGENDRE_FREE_VECTORS_AVX2;
inline vfloat smaller_magnitude(vfloat a, vfloat least) {
    return (vfloat)_mm256_min_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), (__m256)a), (__m256)least);
}
inline bool any_below_min_dividend(vfloat least) {
    return _mm256_movemask_ps(_mm256_cmp_ps((__m256)least, _mm256_set1_ps(division_free_min_dividend), _CMP_LT_OQ)) != 0;
}
inline vfloat fused_multiply_add(vfloat a, vfloat b, vfloat c) {
    return (vfloat)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c);
}
#endif

#if defined(__AVX512F__) || (defined(__AVX2__) && defined(__FMA__))
constexpr int target_division_free = 1;

// q[k] = RN(a[k] / d) for every k < count: the first free_count by the division-free step with
// r = reciprocal_of(d), the rest by the divider. False, with q untouched, when a lane of those
// first free_count has |a| below 2^-64, where the proof does not reach: the caller then divides
// every vector. tests/native/division_free_check.cpp holds this function to IEEE division.
template <int free_count, int count>
inline bool division_free_quotients(const vfloat (&a)[count], const reciprocal& r, vfloat d, vfloat (&q)[count]) {
    vfloat least = splat(INFINITY);
#pragma GCC unroll 16
    for (int k = 0; k < free_count; ++k) least = smaller_magnitude(a[k], least);
    if (any_below_min_dividend(least)) return false;
    const vfloat yd = splat(r.yd), yld = splat(r.yld);
#pragma GCC unroll 16
    for (int k = 0; k < count; ++k) q[k] = k < free_count ? fused_multiply_add(a[k], yd, a[k] * yld) : a[k] / d;
    return true;
}
#else
constexpr int target_division_free = 0;
constexpr int free_vectors = 0;

// No fused multiply-add of float lanes: every quotient divides.
template <int free_count, int count>
inline bool division_free_quotients(const vfloat (&)[count], const reciprocal&, vfloat, vfloat (&)[count]) {
    return false;
}
#endif
