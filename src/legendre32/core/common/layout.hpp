// Where each value of a call goes: the packed (l, m) triangle's row index, and the row layouts of
// the kernels that write every degree of an order in one pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/target_local.hpp"

namespace legendre32 {

LEGENDRE_TARGET_LOCAL_BEGIN

// Row of (l, m), 0 <= m <= l, in the packed l-major triangle of GSL and pyshtools.
constexpr std::uint64_t packed_index(std::uint64_t l, std::uint64_t m) { return l * (l + 1) / 2 + m; }

// Row of (l, m), 0 <= m <= l <= l_max, in the m-major triangle of SHTns and healpy: every degree of
// order 0, then of order 1, and so on.
constexpr std::uint64_t order_major_index(std::uint64_t l, std::uint64_t m, std::uint64_t l_max) {
    return m * (2 * l_max + 1 - m) / 2 + l;
}

LEGENDRE_TARGET_LOCAL_END

// The packed triangle of a call: l-major (packed_index) or m-major (order_major_index).
struct triangle_layout {
    std::uint64_t l_max;
    bool order_major;
    [[gnu::always_inline]] std::uint64_t row(std::uint64_t l, std::uint64_t m) const { return order_major ? order_major_index(l, m, l_max) : packed_index(l, m); }
};

LEGENDRE_TARGET_LOCAL_BEGIN
// Rows of the packed triangle up to degree l_max, or 0 when that count overflows 64 bits.
inline std::uint64_t packed_rows(std::uint64_t l_max) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(l_max + 1, l_max + 2, &product)) return 0;
    return product / 2;
}
LEGENDRE_TARGET_LOCAL_END

// Where row k (degree mu + k) of a run's results starts: (k * linear + k(k+1)/2 * triangular) *
// row_stride floats after row 0; point i of a row lies i * column floats after its start (1 in a
// C-ordered result, the row count in a Fortran-ordered one). Every degree up to a maximum is
// {n, 1, 0}; the packed (l, m) triangle at a fixed order m is {n, m, 1}, since row (m + k, m) lies
// m*k + k(k+1)/2 rows after (m, m) by packed_index.
struct row_layout {
    std::size_t row_stride, linear, triangular;
    std::size_t column = 1;
    [[gnu::always_inline]] std::size_t offset(std::uint64_t k) const { return (k * linear + k * (k + 1) / 2 * triangular) * row_stride; }
    [[gnu::always_inline]] std::size_t at(std::uint64_t k, std::size_t i) const { return offset(k) + i * column; }

    [[gnu::always_inline]] static row_layout every_degree(std::size_t row_stride, std::size_t column = 1) { return {row_stride, 1, 0, column}; }
    [[gnu::always_inline]] static row_layout triangle_order(std::size_t row_stride, std::uint64_t m, std::size_t column = 1) {
        return {row_stride, static_cast<std::size_t>(m), 1, column};
    }
};

}  // namespace legendre32
