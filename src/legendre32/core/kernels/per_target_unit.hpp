// The opening of every unit compiled once per vector target (CMakeLists.txt's
// legendre_simd_<target>): the target's intrinsics, the dispatch table's types, the lane types and
// the division-free constants, and the check that the build named the target's namespace, in
// which the unit then defines everything it emits (kernels/target.hpp, included inside it, holds
// the target's vector types and tuning).
#pragma once

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "kernels/dispatch.hpp"
#include "kernels/lanes.hpp"
#include "reference/reciprocal.hpp"

#ifndef LEGENDRE_SIMD_TARGET
#error "LEGENDRE_SIMD_TARGET must name the target namespace"
#endif
