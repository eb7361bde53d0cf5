// The opening of every unit compiled once per vector target (CMakeLists.txt's
// legendre_simd_<target>): the target's intrinsics, the dispatch table's types, the lane types and
// the division-free constants, the check that the build named the target's namespace, and inside
// that namespace, unnamed there so that each target's object keeps its own copy, the target's
// vector types and tuning (kernels/target.hpp) and the block driver (kernels/block_driver.hpp).
// The unit then defines everything it emits in legendre32::LEGENDRE_SIMD_TARGET.
#pragma once

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/dispatch.hpp"
#include "steps/lanes.hpp"
#include "reference/reciprocal.hpp"

#ifndef LEGENDRE_SIMD_TARGET
#error "LEGENDRE_SIMD_TARGET must name the target namespace"
#endif
#define LEGENDRE_TARGET_STRING(name) #name
#define LEGENDRE_TARGET_NAME_OF(name) LEGENDRE_TARGET_STRING(name)
// The target's name as a string: its variant's name, as show_config() and LEGENDRE32_KERNEL spell it.
#define LEGENDRE_TARGET_NAME LEGENDRE_TARGET_NAME_OF(LEGENDRE_SIMD_TARGET)

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {
#include "kernels/target.hpp"
#include "kernels/block_driver.hpp"
}  // namespace
}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
