// The sums over the degrees of one order, as visitors of the walk of that order
// (steps/normalised_walk.hpp): each degree's double value, the bits legendre(..., dtype=float64)
// gives, is multiplied into the coefficients as the walk makes it and never stored. Written once
// over the lanes type, so the scalar reference (one_lane) and every kernel take the same double
// operations in the same order, lane by lane.
//
// Synthesis: per lane and series, E = the sum over the degrees of even l - m and O = that over
// the odd ones, each in increasing degree, each term one product c * P and one sum (the build
// keeps them apart: -ffp-contract=off). The walk runs at |x|; the caller forms E + O for x >= 0
// and E - O for x < 0, so a point's bits never depend on whether its mirror is among the points.
//
// Adjoint: per degree and series, 16 running sums, point j in sum j mod 16, each in increasing j,
// of t * P, t the point's weighted value (its sign flipped for odd l - m where x < 0); the caller
// combines the 16 pairwise. The assignment is by point index alone, the same at every width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "steps/normalised_walk.hpp"

namespace legendre32 {

// Running sums per point of the adjoint's fixed tree.
constexpr int adjoint_sums = 16;

// Degree mu + k's values of the walk's lanes, as legendre(..., dtype=float64) gives them.
template <class lanes, int count>
[[gnu::always_inline]] inline void degree_values(degree_factors& factors, std::uint64_t k, const typename lanes::vdouble (&p)[count],
                                                 bool scaled, const order_walk<lanes, count>& w,
                                                 typename lanes::vdouble (&value)[count]) {
    const output_factor factor = factors.at(k);
    const typename lanes::vdouble f = typename lanes::vdouble{} + factor.f;
#pragma GCC unroll 16
    for (int v = 0; v < count; ++v) value[v] = lane_results<lanes, double>::of(p[v], w.j[v], f, factor.e, scaled);
}

// The synthesis visitor over `held` series of the coefficients, coefficient[k * stride + s] that
// of degree mu + k, series s: the even and odd partial sums of each, held through the walk.
template <class lanes, int count, int held>
struct sum_values {
    static constexpr bool every_degree = true;
    typedef typename lanes::vdouble vdouble;

    const double* coefficient;
    std::size_t stride;
    degree_factors factors;
    vdouble even[held][count], odd[held][count];

    template <class Terms>
    [[gnu::always_inline]] void degree(std::uint64_t k, double, const vdouble (&p)[count], bool scaled,
                                       const order_walk<lanes, count>& w, Terms&) {
        vdouble value[count];
        degree_values(factors, k, p, scaled, w, value);
        const double* c = coefficient + k * stride;
        // Each parity's sums by name, so that both stay in registers.
        if (k & 1)
            add(odd, c, value);
        else
            add(even, c, value);
    }

    [[gnu::always_inline]] static void add(vdouble (&to)[held][count], const double* c, const vdouble (&value)[count]) {
#pragma GCC unroll 16
        for (int s = 0; s < held; ++s) {
            const vdouble a = vdouble{} + c[s];
#pragma GCC unroll 16
            for (int v = 0; v < count; ++v) to[s][v] = to[s][v] + a * value[v];
        }
    }
};

// The same with the derivatives (steps/derivative_steps.hpp) of request beside the values, `held`
// series through a walk: plane 0 the values' sums, bit for bit those without derivatives, then
// the first and (order 2) second derivative's. Each plane's sums are split by the parity of l - m
// as the values' are; the caller gives each plane its sign at x < 0.
template <class lanes, int count, int planes, int held>
struct sum_derivatives {
    static constexpr bool every_degree = true;
    typedef typename lanes::vdouble vdouble;
    typedef lane_results<lanes, double> results;

    const double* coefficient;
    std::size_t stride;
    degree_factors factors;
    vdouble even[planes][held][count], odd[planes][held][count];

    [[gnu::always_inline]] void degree(std::uint64_t k, double a_k, const vdouble (&p)[count], bool scaled,
                                       const order_walk<lanes, count>& w, walk_derivative_terms<lanes, count>& terms) {
        const output_factor factor = factors.at(k);
        const vdouble f = vdouble{} + factor.f;
        const double closed = derivative_steps<lanes>::closed_coefficient(w.mu, k, a_k);
        vdouble value[planes][count];
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            vdouble d1, d2{};
            terms.of_degree(v, k, closed, p[v], w.p_prev[v], d1, d2);
            value[0][v] = results::of(p[v], w.j[v], f, factor.e, scaled);
            value[1][v] = results::derivative(d1, w.j[v], f, factor.e, scaled);
            if (planes > 2) value[planes - 1][v] = results::derivative(d2, w.j[v], f, factor.e, scaled);
        }
        const double* c = coefficient + k * stride;
        if (k & 1)
            add(odd, c, value);
        else
            add(even, c, value);
    }

    [[gnu::always_inline]] static void add(vdouble (&to)[planes][held][count], const double* c, const vdouble (&value)[planes][count]) {
#pragma GCC unroll 16
        for (int s = 0; s < held; ++s) {
            const vdouble a = vdouble{} + c[s];
#pragma GCC unroll 16
            for (int d = 0; d < planes; ++d)
#pragma GCC unroll 16
                for (int v = 0; v < count; ++v) to[d][s][v] = to[d][s][v] + a * value[d][v];
        }
    }
};

// The adjoint visitor: t[(parity * series + s) * count + v], the weighted values of the block's
// lanes for even and odd l - m; sums[(k * series + s) * adjoint_sums + i] the running sums of
// degree mu + k; slot[v] the first of those of vector v (its lanes take the next ones), fixed by v
// alone where a block spans whole runs of adjoint_sums points. keep: the lanes of real points (a
// padded tail's others add nothing, not even a zero's sign).
template <class lanes, int count, bool masked>
struct adjoint_values {
    static constexpr bool every_degree = true;
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    static constexpr int width = lane_count<lanes>;
    static constexpr bool fixed_slots = (count * width) % adjoint_sums == 0;
    static constexpr int slots = fixed_slots ? adjoint_sums / width : count;  // distinct sums of a block's vectors
    static_assert(fixed_slots || adjoint_sums % (count * width) == 0, "a block's vectors take distinct sums, or whole runs of them");

    const vdouble* t;
    std::size_t series;
    double* sums;
    const int* slot;
    const vint* keep;
    degree_factors factors;

    template <class Terms>
    [[gnu::always_inline]] void degree(std::uint64_t k, double, const vdouble (&p)[count], bool scaled,
                                       const order_walk<lanes, count>& w, Terms&) {
        vdouble value[count];
        degree_values(factors, k, p, scaled, w, value);
        const vdouble* weighted = t + (k & 1) * series * count;
        double* to = sums + k * series * adjoint_sums;
        for (std::size_t s = 0; s < series; ++s, weighted += count, to += adjoint_sums) {
            // Each sum loaded once, its vectors' terms added in increasing v (point order), stored.
            vdouble running[slots];
#pragma GCC unroll 16
            for (int r = 0; r < slots; ++r) __builtin_memcpy(&running[r], to + (fixed_slots ? r * width : slot[r]), sizeof(vdouble));
#pragma GCC unroll 16
            for (int v = 0; v < count; ++v) {
                const int r = fixed_slots ? v % slots : v;
                const vdouble next = running[r] + weighted[v] * value[v];
                running[r] = masked ? (keep[v] ? next : running[r]) : next;
            }
#pragma GCC unroll 16
            for (int r = 0; r < slots; ++r) __builtin_memcpy(to + (fixed_slots ? r * width : slot[r]), &running[r], sizeof(vdouble));
        }
    }
};

LEGENDRE_TARGET_LOCAL_BEGIN

// The 16 running sums of the adjoint combined pairwise: ((0+1)+(2+3))+((4+5)+(6+7)) and so on.
inline double combined_sums(const double* s) {
    double level[adjoint_sums];
    for (int i = 0; i < adjoint_sums; ++i) level[i] = s[i];
    for (int n = adjoint_sums; n > 1; n /= 2)
        for (int i = 0; i < n / 2; ++i) level[i] = level[2 * i] + level[2 * i + 1];
    return level[0];
}

LEGENDRE_TARGET_LOCAL_END

// One block of count vectors of points at |x| (xs, lanes >= 0 or NaN): the synthesis sums of
// degrees mu .. l_max of `held` series, coefficient[k * stride + s], into even and odd
// (held * count vectors each). False when stopped.
template <class lanes, int count, int held>
[[gnu::always_inline]] inline bool sum_block(const typename lanes::vdouble (&xs)[count], const norm_plan& plan, long l_max,
                                             const double* coefficient, std::size_t stride, typename lanes::vdouble* even,
                                             typename lanes::vdouble* odd, const stop_flag* stop) {
    sum_values<lanes, count, held> visit{coefficient, stride, degree_factors(plan), {}, {}};
    if (!walk_order<lanes, count, no_derivative_terms<lanes, count>>(xs, plan, l_max, stop, nullptr, visit)) return false;
    for (int s = 0; s < held; ++s)
        for (int v = 0; v < count; ++v) {
            even[s * count + v] = visit.even[s][v];
            odd[s * count + v] = visit.odd[s][v];
        }
    return true;
}

// The same block for the adjoint, its running sums of every degree in sums.
template <class lanes, int count, bool masked>
[[gnu::always_inline]] inline bool adjoint_block(const typename lanes::vdouble (&xs)[count], const norm_plan& plan, long l_max,
                                                 const typename lanes::vdouble* t, std::size_t series, double* sums, const int* slot,
                                                 const typename lanes::vint* keep, const stop_flag* stop) {
    adjoint_values<lanes, count, masked> visit{t, series, sums, slot, keep, degree_factors(plan)};
    return walk_order<lanes, count, no_derivative_terms<lanes, count>>(xs, plan, l_max, stop, nullptr, visit);
}

// Points per block of count vectors.
template <class lanes, int count>
constexpr std::size_t block_of = static_cast<std::size_t>(lane_count<lanes>) * count;

// The block of points x[i ...] as count vectors, a tail padded with zeros; how many are real.
template <class lanes, int count>
[[gnu::always_inline]] inline std::size_t block_points(const double* x, std::size_t n, std::size_t i,
                                                       typename lanes::vdouble (&xs)[count]) {
    constexpr std::size_t block = block_of<lanes, count>, width = block / count;
    const std::size_t valid = n - i < block ? n - i : block;
    double staged[block] = {};
    __builtin_memcpy(staged, x + i, valid * sizeof(double));
    for (int v = 0; v < count; ++v) __builtin_memcpy(&xs[v], staged + v * width, sizeof(xs[v]));
    return valid;
}

// count vectors of a block's sums into to[0 .. valid): the padding's lanes are never stored.
template <class lanes, int count>
[[gnu::always_inline]] inline void store_points(const typename lanes::vdouble* sums, std::size_t valid, double* to) {
    double staged[block_of<lanes, count>];
    __builtin_memcpy(staged, sums, sizeof staged);
    __builtin_memcpy(to, staged, valid * sizeof(double));
}

// The synthesis over n points at |x|, blocks of count vectors, the tail padded with zeros (its
// lanes never stored): even[s * n + i] and odd[s * n + i]. The series go through the walk `held`
// at a time, the sums held in registers (count vectors each: few enough for them and the walk's
// running terms); every series' bits are the same whichever group it is in. False when stopped.
template <class lanes, int count, int held>
bool ring_sums_group(const double* x, std::size_t n, const norm_plan& plan, long l_max, const double* coefficient,
                     std::size_t series, double* even, double* odd, const stop_flag* stop) {
    typedef typename lanes::vdouble vdouble;
    for (std::size_t i = 0; i < n; i += block_of<lanes, count>) {
        vdouble xs[count];
        const std::size_t valid = block_points<lanes, count>(x, n, i, xs);
        vdouble e[held * count], o[held * count];
        if (!sum_block<lanes, count, held>(xs, plan, l_max, coefficient, series, e, o, stop)) return false;
        for (int s = 0; s < held; ++s) {
            store_points<lanes, count>(&e[s * count], valid, even + s * n + i);
            store_points<lanes, count>(&o[s * count], valid, odd + s * n + i);
        }
    }
    return true;
}

// Every series, four, two or one at a time, count_4, count_2 and count_1 vectors per block.
template <class lanes, int count_4, int count_2, int count_1>
bool ring_sums_over(const double* x, std::size_t n, const norm_plan& plan, long l_max, const double* coefficient,
                    std::size_t series, double* even, double* odd, const stop_flag* stop) {
    std::size_t s = 0;
    for (; s + 4 <= series; s += 4)
        if (!ring_sums_group<lanes, count_4, 4>(x, n, plan, l_max, coefficient + s, series, even + s * n, odd + s * n, stop)) return false;
    for (; s + 2 <= series; s += 2)
        if (!ring_sums_group<lanes, count_2, 2>(x, n, plan, l_max, coefficient + s, series, even + s * n, odd + s * n, stop)) return false;
    for (; s < series; ++s)
        if (!ring_sums_group<lanes, count_1, 1>(x, n, plan, l_max, coefficient + s, series, even + s * n, odd + s * n, stop)) return false;
    return true;
}

// The synthesis with derivatives 1 .. request.order beside the values, `held` series at a time:
// even[(d * series + s) * n + i] and odd[...] the sums of plane d (0 the values) of series s0 + s.
// False when stopped.
template <class lanes, int count, int planes, int held>
bool ring_derivative_sums_group(const double* x, std::size_t n, const norm_plan& plan, long l_max, const double* coefficient,
                                std::size_t series, const derivative_request& request, double* even, double* odd,
                                const stop_flag* stop) {
    typedef typename lanes::vdouble vdouble;
    for (std::size_t i = 0; i < n; i += block_of<lanes, count>) {
        vdouble xs[count];
        const std::size_t valid = block_points<lanes, count>(x, n, i, xs);
        sum_derivatives<lanes, count, planes, held> visit{coefficient, series, degree_factors(plan), {}, {}};
        if (!walk_order<lanes, count, walk_derivative_terms<lanes, count>>(xs, plan, l_max, stop, &request, visit)) return false;
        for (int d = 0; d < planes; ++d)
            for (int s = 0; s < held; ++s) {
                store_points<lanes, count>(visit.even[d][s], valid, even + (d * series + s) * n + i);
                store_points<lanes, count>(visit.odd[d][s], valid, odd + (d * series + s) * n + i);
            }
    }
    return true;
}

// Every series with derivatives, two or one at a time, count_2 and count_1 vectors per block.
template <class lanes, int count_2, int count_1, int planes>
bool ring_derivative_sums_over(const double* x, std::size_t n, const norm_plan& plan, long l_max, const double* coefficient,
                               std::size_t series, const derivative_request& request, double* even, double* odd, const stop_flag* stop) {
    std::size_t s = 0;
    for (; s + 2 <= series; s += 2)
        if (!ring_derivative_sums_group<lanes, count_2, planes, 2>(x, n, plan, l_max, coefficient + s, series, request, even + s * n,
                                                                   odd + s * n, stop))
            return false;
    for (; s < series; ++s)
        if (!ring_derivative_sums_group<lanes, count_1, planes, 1>(x, n, plan, l_max, coefficient + s, series, request, even + s * n,
                                                                   odd + s * n, stop))
            return false;
    return true;
}

// The adjoint over n points at |x| with their weighted values t_even[s * n + i] (even l - m)
// and t_odd[s * n + i] (odd): into sums[(k * series + s) * adjoint_sums + j % adjoint_sums],
// zeroed by the caller. False when stopped.
template <class lanes, int count>
bool ring_adjoint_over(const double* x, const double* t_even, const double* t_odd, std::size_t n, const norm_plan& plan,
                       long l_max, std::size_t series, double* sums, const stop_flag* stop) {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    constexpr std::size_t width = lane_count<lanes>, block = width * count;
    static_assert(adjoint_sums % width == 0, "a vector's lanes fall in consecutive running sums");
    std::vector<vdouble> t(2 * series * count);
    for (std::size_t i = 0; i < n; i += block) {
        vdouble xs[count];
        const std::size_t valid = block_points<lanes, count>(x, n, i, xs);
        int slot[count];
        vint keep[count];
        for (int v = 0; v < count; ++v) {
            slot[v] = static_cast<int>((i + v * width) % adjoint_sums);
            for (std::size_t lane = 0; lane < width; ++lane) keep[v][lane] = v * width + lane < valid ? -1 : 0;
        }
        for (int parity = 0; parity < 2; ++parity)
            for (std::size_t s = 0; s < series; ++s) {
                double weighted[block] = {};
                __builtin_memcpy(weighted, (parity == 0 ? t_even : t_odd) + s * n + i, valid * sizeof(double));
                __builtin_memcpy(&t[(parity * series + s) * count], weighted, sizeof weighted);
            }
        const bool complete = valid == block
                                  ? adjoint_block<lanes, count, false>(xs, plan, l_max, t.data(), series, sums, slot, keep, stop)
                                  : adjoint_block<lanes, count, true>(xs, plan, l_max, t.data(), series, sums, slot, keep, stop);
        if (!complete) return false;
    }
    return true;
}

}  // namespace legendre32
