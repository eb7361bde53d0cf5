// Linkage of the functions that the shared headers define, in the units compiled for one vector
// target.
//
// The units that open with kernels/per_target_unit.hpp are compiled once per target, with
// LEGENDRE_SIMD_TARGET naming it and that target's -m flags. An inline function of external
// linkage that such a unit does not inline (any of them, at -O0) is emitted there as a weak
// definition, and the linker keeps one of the copies for every caller in the library: if it kept
// the AVX-512 one, baseline code would run AVX-512 instructions on a CPU without them. So in those
// units the shared headers' function definitions sit between LEGENDRE_TARGET_LOCAL_BEGIN and
// LEGENDRE_TARGET_LOCAL_END, an unnamed namespace, and each object keeps its own copy; everywhere
// else the two expand to nothing and the functions stay plain inline functions.
//
// Only definitions go between them, never a type that crosses units (norm_plan, row_layout ...):
// in a per-target unit it would be another type, and the kernels' signatures would no longer
// match the baseline code's. A member function of such a type is [[gnu::always_inline]] instead,
// so that no unit emits a copy of it. A CTest check (tests/native/target_linkage_check.py) fails
// on any symbol of a per-target object that another object could bind to outside the target's
// namespace.
#pragma once

#if defined(LEGENDRE_SIMD_TARGET)
#define LEGENDRE_TARGET_LOCAL_BEGIN namespace {
#define LEGENDRE_TARGET_LOCAL_END }
#else
#define LEGENDRE_TARGET_LOCAL_BEGIN
#define LEGENDRE_TARGET_LOCAL_END
#endif
