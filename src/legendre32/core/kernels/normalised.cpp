// The normalised kernels: the steps of kernels/normalised_steps.hpp in double lanes, one degree,
// every degree, or every (l, m) per pass, each over x of float or double elements and results of
// float or double. Compiled once per target, as kernels/unnormalised.cpp is; bit for bit the
// scalar reference, lane by lane, since both take the same steps.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "kernels/dispatch.hpp"
#include "reference/normalised.hpp"
#include "kernels/lanes.hpp"
#include "kernels/normalised_steps.hpp"
#include "reference/reciprocal.hpp"

#ifndef LEGENDRE_SIMD_TARGET
#error "LEGENDRE_SIMD_TARGET must name the target namespace"
#endif

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {

#include "kernels/target.hpp"
#include "kernels/block_driver.hpp"

// Vectors per block by target (kernels/target.hpp).
constexpr int vectors = normalised_vectors;
constexpr int block = double_lanes * vectors;

// The recurrence's double steps, the same as the scalar reference takes at one lane.
typedef normalised_steps<target_lanes> lane_steps;

inline vdouble dsplat(double v) { return vdouble{} + v; }

// A block's points and first terms, as sectoral() leaves them for the recurrence.
struct lane_state {
    vdouble x[vectors];
    vdouble p_prev[vectors];
    vint j[vectors];  // the value is p_prev * 2^(-600 j)
};

void sectoral(lane_state& s, const norm_plan& plan) {
    for (int v = 0; v < vectors; ++v) lane_steps::sectoral(s.x[v], plan.start, static_cast<std::uint64_t>(plan.mu), s.p_prev[v], s.j[v]);
}

// double_lanes points of x as double lanes: a float32 x converted (exact), a float64 one as it is.
inline vdouble load_lanes(const float* x) {
    vfloat_half xf;
    std::memcpy(&xf, x, sizeof xf);
    return __builtin_convertvector(xf, vdouble);
}
inline vdouble load_lanes(const double* x) {
    vdouble xd;
    std::memcpy(&xd, x, sizeof xd);
    return xd;
}

// A value as its result type holds it: rounded once to float32, or the double value itself.
template <class Out>
struct result_lanes;
// float32 results come from the normalisations alone, whose factors have no exponent.
template <>
struct result_lanes<float> {
    typedef vfloat_half type;
    static type of(vdouble p, vint j, vdouble f, std::int64_t) {
        return __builtin_convertvector(lane_steps::output(p, j, f), vfloat_half);
    }
};
template <>
struct result_lanes<double> {
    typedef vdouble type;
    static type of(vdouble p, vint j, vdouble f, std::int64_t e) { return lane_steps::output_double(p, j, f, e); }
};

// Row k of a block's results: each value times its factor, as its result type.
template <class Out>
inline void store_degree(const block_rows_of<Out>& rows, std::uint64_t k, const vdouble (&p)[vectors], const vint (&j)[vectors],
                         output_factor factor) {
    const vdouble f = dsplat(factor.f);
    typename result_lanes<Out>::type r[vectors];
    for (int v = 0; v < vectors; ++v) r[v] = result_lanes<Out>::of(p[v], j[v], f, factor.e);
    rows.store_row(k, r);
}

template <bool every_row, class In, class Out>
void run_block(const In* x, const block_rows_of<Out>& rows, const norm_plan& plan, long nu, const stop_flag* stop) {
    lane_state s;
    for (int v = 0; v < vectors; ++v) s.x[v] = load_lanes(x + v * double_lanes);
    sectoral(s, plan);
    const std::uint64_t steps = static_cast<std::uint64_t>(nu - plan.mu);
    degree_factors factors(plan);
    if (every_row || steps == 0) store_degree(rows, 0, s.p_prev, s.j, factors.at(0));
    if (steps == 0) return;

    // The running terms in locals whose address never leaves this function, so that they stay
    // in registers across the steps (s itself was handed to sectoral()).
    vdouble x_d[vectors], p[vectors], p_prev[vectors];
    vint j[vectors];
    bool scaled = false;
    for (int v = 0; v < vectors; ++v) {
        x_d[v] = s.x[v];
        p_prev[v] = s.p_prev[v];
        j[v] = s.j[v];
        scaled |= any_lane(j[v] > 0);
    }
    // Rescales the lanes whose newest term has grown to 2^300 while still scaled.
    auto rescale = [&p, &p_prev, &j, &scaled] {
        bool still = false;
        for (int v = 0; v < vectors; ++v) still |= lane_steps::rescale(p[v], p_prev[v], j[v]);
        scaled = still;
    };

    const vdouble second = dsplat(plan.second);
    for (int v = 0; v < vectors; ++v) p[v] = lane_steps::second_degree(second, x_d[v], p_prev[v]);
    if (scaled) rescale();
    if (every_row) store_degree(rows, 1, p, j, factors.at(1));

    const std::uint64_t tabled_end = steps < plan.tabled ? steps + 1 : plan.tabled;
    auto step = [&](double a_k, double b_k) {
        const vdouble a = dsplat(a_k), b = dsplat(b_k);
#pragma GCC unroll 16
        for (int v = 0; v < vectors; ++v) {
            const vdouble next = lane_steps::next_degree(a, b, x_d[v], p[v], p_prev[v]);
            p_prev[v] = p[v];
            p[v] = next;
        }
        if (scaled) rescale();
    };
    std::uint64_t k = 2;
    for (; k < tabled_end; ++k) {
        if ((k & 1023) == 0 && stop_requested(stop)) return;
        step(plan.a[k], plan.b[k]);
        if (every_row) store_degree(rows, k, p, j, factors.at(k));
    }
    for (; k <= steps; ++k) {  // past the tables
        if ((k & 1023) == 0 && stop_requested(stop)) return;
        step(plan_a(plan, k), plan_b(plan, k));
        if (every_row) store_degree(rows, k, p, j, factors.at(k));
    }
    if (!every_row) store_degree(rows, 0, p, j, factors.at(steps));
}

}  // namespace

// Every (l, m) of n <= triangle_block points for m_begin <= m < m_end, l-major: for each degree,
// one step of every order's recurrence, so that the rows (l, m), (l, m+1), ... go out in storage
// order. Each order's lanes take exactly the steps of the single-degree path.
template <class In, class Out>
void normalised_triangle(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                         long m_begin, long m_end, const stop_flag* stop) {
    constexpr int groups = static_cast<int>(triangle_block) / double_lanes;
    const std::size_t orders = static_cast<std::size_t>(m_end - m_begin);
    struct order_state {
        vdouble newer[groups], older[groups];
        vint j[groups];
        bool scaled;
    };
    std::vector<order_state> state(orders);
    std::vector<double> a_row(orders + double_lanes), b_row(orders + double_lanes);
    vdouble xd[groups];
    {
        In padded[triangle_block] = {};
        std::memcpy(padded, x, n * sizeof(In));
        for (int g = 0; g < groups; ++g) xd[g] = load_lanes(padded + g * double_lanes);
    }
    const bool schmidt = plan.norm == normalisation::schmidt;
    Out staged[triangle_block];
    auto store = [&](long l, long m, const order_state& o) {
        const double factor = schmidt ? schmidt_factor(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(m))
                                      : (m == 0 ? plan.factor_zero : plan.factor);
        const vdouble f = dsplat(factor);
        for (int g = 0; g < groups; ++g) {
            const typename result_lanes<Out>::type r = result_lanes<Out>::of(o.newer[g], o.j[g], f, 0);
            std::memcpy(staged + g * double_lanes, &r, sizeof r);
        }
        Out* row = out + packed_index(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(m)) * rows.row_stride;
        if (rows.column == 1) {
            std::memcpy(row, staged, n * sizeof(Out));
        } else {
            for (std::size_t i = 0; i < n; ++i) row[i * rows.column] = staged[i];
        }
    };

    for (long l = m_begin; l <= plan.l_max; ++l) {
        if ((l & 15) == 0 && stop_requested(stop)) return;
        const long m_last = l < m_end - 1 ? l : m_end - 1;
        // This degree's coefficients for the orders past their first two degrees, several orders
        // per vector, by the same template as the reference's coefficient_a and coefficient_b.
        const long stepping_last = l - 2 < m_end - 1 ? l - 2 : m_end - 1;
        const vdouble nd = dsplat(static_cast<double>(l));
        for (long m = m_begin; m <= stepping_last; m += double_lanes) {
            vdouble md;
            for (int i = 0; i < double_lanes; ++i) md[i] = static_cast<double>(m + i);
            const vdouble a = lane_steps::coefficient_a(nd, md), b = lane_steps::coefficient_b(nd, md);
            std::memcpy(&a_row[static_cast<std::size_t>(m - m_begin)], &a, sizeof a);
            std::memcpy(&b_row[static_cast<std::size_t>(m - m_begin)], &b, sizeof b);
        }
        for (long m = m_begin; m <= m_last; ++m) {
            order_state& o = state[static_cast<std::size_t>(m - m_begin)];
            if (l == m) {
                o.scaled = false;
                for (int g = 0; g < groups; ++g) {
                    lane_steps::sectoral(xd[g], plan.start[m], static_cast<std::uint64_t>(m), o.newer[g], o.j[g]);
                    o.scaled |= any_lane(o.j[g] > 0);
                }
            } else {
                const bool second = l == m + 1;
                const vdouble a = dsplat(second ? second_factor(static_cast<std::uint64_t>(m)) : a_row[static_cast<std::size_t>(m - m_begin)]);
                const vdouble b = dsplat(second ? 0.0 : b_row[static_cast<std::size_t>(m - m_begin)]);
                bool still = false;
                for (int g = 0; g < groups; ++g) {
                    const vdouble next = second ? lane_steps::second_degree(a, xd[g], o.newer[g])
                                                : lane_steps::next_degree(a, b, xd[g], o.newer[g], o.older[g]);
                    o.older[g] = o.newer[g];
                    o.newer[g] = next;
                    if (o.scaled) still |= lane_steps::rescale(o.newer[g], o.older[g], o.j[g]);
                }
                o.scaled = still;
            }
            store(l, m, o);
        }
    }
}

template <class In, class Out>
void normalised_block(const In* x, Out* out, std::size_t n, const norm_plan& plan, long nu, const stop_flag* stop) {
    run_blocks<block>(x, out, n, nullptr,
                      [&](const In* x_block, const block_rows_of<Out>& rows) { run_block<false>(x_block, rows, plan, nu, stop); });
}

template <class In, class Out>
void normalised_rows(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu_max,
                     const stop_flag* stop) {
    run_blocks<block>(x, out, n, &rows, [&](const In* x_block, const block_rows_of<Out>& rows) {
        run_block<true>(x_block, rows, plan, nu_max, stop);
    });
}

#define LEGENDRE_NORMALISED_KERNELS(In, Out)                                                                           \
    template void normalised_block<In, Out>(const In*, Out*, std::size_t, const norm_plan&, long, const stop_flag*);   \
    template void normalised_rows<In, Out>(const In*, Out*, std::size_t, const row_layout&, const norm_plan&, long,    \
                                           const stop_flag*);                                                          \
    template void normalised_triangle<In, Out>(const In*, Out*, std::size_t, const row_layout&, const triangle_plan&,  \
                                               long, long, const stop_flag*);
LEGENDRE_NORMALISED_KERNELS(float, float)
LEGENDRE_NORMALISED_KERNELS(float, double)
LEGENDRE_NORMALISED_KERNELS(double, float)
LEGENDRE_NORMALISED_KERNELS(double, double)
#undef LEGENDRE_NORMALISED_KERNELS

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
