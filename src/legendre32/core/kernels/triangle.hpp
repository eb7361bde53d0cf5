// The triangle kernels' tuning: how many points a call takes, how large a tile of orders' running
// terms grows and from what size a result goes out by streaming stores. None of them changes a
// bit of the results; the plans (parallel/plan.cpp) split a call by them.
#pragma once

#include <cstddef>

namespace legendre32 {

// Points per call of a triangle kernel: a row of 100 points goes out whole. The kernel takes its
// orders in tiles whose running terms (3 doubles a point and order) fill at most
// triangle_tile_bytes, so that they stay in a core's own cache.
constexpr std::size_t triangle_block = 256;
constexpr std::size_t triangle_tile_bytes = std::size_t(192) << 10;
// The derivatives' walks of an m-major result take smaller tiles: its rows of one order lie end
// to end already, and a tile's orders write as many runs at once. (The plan sends m-major
// derivatives order by order, which measured faster; the kernel keeps both layouts.)
constexpr std::size_t triangle_order_major_derivative_tile_bytes = std::size_t(48) << 10;

// Results of at least this many bytes go out by streaming stores: they will not be read back from
// the caches before much else has passed through them.
constexpr std::size_t streamed_result_bytes = std::size_t(16) << 20;

}  // namespace legendre32
