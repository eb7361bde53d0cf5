// The block functions of each family over the dispatched kernels.
#include "parallel/plan.hpp"

#include <algorithm>
#include <cstring>

namespace legendre32 {
namespace {

// Flips the sign bit of n floats: an exact negation, NaN included.
void negate(float* v, std::size_t n, std::size_t column = 1) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &v[i * column], sizeof bits);
        bits ^= 0x80000000u;
        std::memcpy(&v[i * column], &bits, sizeof bits);
    }
}

}  // namespace

family_plan::family_plan(long mu, long nu_max, normalisation norm, bool csphase, const stop_flag* stop)
    : mu_(mu),
      nu_max_(nu_max),
      normalised_(norm != normalisation::none),
      negate_(norm == normalisation::none && !csphase && (mu & 1) != 0),
      order_(make_order_plan(mu)),
      normed_{} {
    if (normalised_) normed_ = make_norm_plan(mu, nu_max, norm, csphase, tables_, stop);
}

double family_plan::work(long mu, long nu_max, normalisation norm) {
    if (norm == normalisation::none) return 0.0;  // a double factorial of at most a few thousand factors
    const double tabled = std::min(static_cast<double>(nu_max - mu) + 1.0, static_cast<double>(norm_table_max));
    return static_cast<double>(mu) + 4.0 * tabled;
}

block_function family_plan::one_degree(long nu) const {
    const kernel_variant& kernels = best_variant();
    if (normalised_)
        return [this, nu, &kernels](const float* x, float* out, std::size_t n, const stop_flag* stop) {
            kernels.norm_run(x, out, n, normed_, nu, stop);
        };
    return [this, nu, &kernels](const float* x, float* out, std::size_t n, const stop_flag* stop) {
        kernels.run(x, out, n, order_, nu, stop);
        if (negate_) negate(out, n);
    };
}

block_function family_plan::every_degree(const row_layout& rows) const {
    const kernel_variant& kernels = best_variant();
    if (normalised_)
        return [this, rows, &kernels](const float* x, float* out, std::size_t n, const stop_flag* stop) {
            kernels.norm_rows(x, out, n, rows, normed_, nu_max_, stop);
        };
    return [this, rows, &kernels](const float* x, float* out, std::size_t n, const stop_flag* stop) {
        kernels.rows(x, out, n, rows, order_, nu_max_, stop);
        if (negate_)
            for (std::uint64_t k = 0; k <= static_cast<std::uint64_t>(nu_max_ - mu_); ++k) negate(out + rows.offset(k), n, rows.column);
    };
}

triangle_function triangle_rows(long l_max, normalisation norm, bool csphase, std::size_t row_stride, std::size_t column) {
    if (norm != normalisation::none) {
        auto tables = std::make_shared<triangle_tables>();
        const triangle_plan plan = make_triangle_plan(l_max, norm, csphase, *tables);
        const kernel_variant& kernels = best_variant();
        const row_layout rows = row_layout::every_degree(row_stride, column);
        return {triangle_block, [tables, plan, rows, &kernels](const float* x, float* out, std::size_t n, long m_begin,
                                                               long m_end, const stop_flag* stop) {
                    kernels.norm_triangle(x, out, n, rows, plan, m_begin, m_end, stop);
                }};
    }
    return {static_cast<std::size_t>(walk_elements), [=](const float* x, float* out, std::size_t n, long m_begin, long m_end,
                                                         const stop_flag* stop) {
                for (long m = m_begin; m < m_end && !stop_requested(stop); ++m) {
                    const family_plan plan(m, l_max, norm, csphase);
                    const std::size_t first = packed_index(static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(m));
                    plan.every_degree(row_layout::triangle_order(row_stride, static_cast<std::uint64_t>(m), column))(
                        x, out + first * row_stride, n, stop);
                }
            }};
}

}  // namespace legendre32
