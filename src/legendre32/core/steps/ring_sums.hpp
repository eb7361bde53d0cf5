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

// The synthesis visitor: coefficients coefficient[k * series + s] of degree mu + k, series s;
// even and odd partial sums of each series in sums[(parity * series + s) * count + v].
template <class lanes, int count>
struct sum_values {
    static constexpr bool every_degree = true;
    typedef typename lanes::vdouble vdouble;

    const double* coefficient;
    std::size_t series;
    vdouble* sums;
    degree_factors factors;

    template <class Terms>
    [[gnu::always_inline]] void degree(std::uint64_t k, double, const vdouble (&p)[count], bool scaled,
                                       const order_walk<lanes, count>& w, Terms&) {
        vdouble value[count];
        degree_values(factors, k, p, scaled, w, value);
        const double* c = coefficient + k * series;
        vdouble* to = sums + (k & 1) * series * count;
        for (std::size_t s = 0; s < series; ++s, to += count) {
            const vdouble a = vdouble{} + c[s];
#pragma GCC unroll 16
            for (int v = 0; v < count; ++v) to[v] = to[v] + a * value[v];
        }
    }
};

// The adjoint visitor: t[(parity * series + s) * count + v], the weighted values of the block's
// lanes for even and odd l - m; sums[(k * series + s) * adjoint_sums + i] the running sums of
// degree mu + k; slot[v] the first of those of vector v (its lanes take the next ones). keep:
// the lanes of real points (a padded tail's others add nothing, not even a zero's sign).
template <class lanes, int count, bool masked>
struct adjoint_values {
    static constexpr bool every_degree = true;
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;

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
            // In increasing v: a sum that two vectors share (below 16 lanes a block) takes them in
            // point order.
            for (int v = 0; v < count; ++v) {
                vdouble running;
                __builtin_memcpy(&running, to + slot[v], sizeof running);
                const vdouble next = running + weighted[v] * value[v];
                running = masked ? (keep[v] ? next : running) : next;
                __builtin_memcpy(to + slot[v], &running, sizeof running);
            }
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
// degrees mu .. l_max into sums (2 * series * count vectors, zeroed here). False when stopped.
template <class lanes, int count>
[[gnu::always_inline]] inline bool sum_block(const typename lanes::vdouble (&xs)[count], const norm_plan& plan, long l_max,
                                             const double* coefficient, std::size_t series, typename lanes::vdouble* sums,
                                             const stop_flag* stop) {
    for (std::size_t i = 0; i < 2 * series * count; ++i) sums[i] = typename lanes::vdouble{};
    sum_values<lanes, count> visit{coefficient, series, sums, degree_factors(plan)};
    return walk_order<lanes, count, no_derivative_terms<lanes, count>>(xs, plan, l_max, stop, nullptr, visit);
}

// The same block for the adjoint, its running sums of every degree in sums.
template <class lanes, int count, bool masked>
[[gnu::always_inline]] inline bool adjoint_block(const typename lanes::vdouble (&xs)[count], const norm_plan& plan, long l_max,
                                                 const typename lanes::vdouble* t, std::size_t series, double* sums, const int* slot,
                                                 const typename lanes::vint* keep, const stop_flag* stop) {
    adjoint_values<lanes, count, masked> visit{t, series, sums, slot, keep, degree_factors(plan)};
    return walk_order<lanes, count, no_derivative_terms<lanes, count>>(xs, plan, l_max, stop, nullptr, visit);
}

// The synthesis over n points at |x|, blocks of count vectors, the tail padded with zeros (its
// lanes never stored): even[s * n + i] and odd[s * n + i]. False when stopped.
template <class lanes, int count>
bool ring_sums_over(const double* x, std::size_t n, const norm_plan& plan, long l_max, const double* coefficient,
                    std::size_t series, double* even, double* odd, const stop_flag* stop) {
    typedef typename lanes::vdouble vdouble;
    constexpr std::size_t width = sizeof(vdouble) / sizeof(double), block = width * count;
    std::vector<vdouble> sums(2 * series * count);
    for (std::size_t i = 0; i < n; i += block) {
        const std::size_t valid = n - i < block ? n - i : block;
        double staged[block] = {};
        __builtin_memcpy(staged, x + i, valid * sizeof(double));
        vdouble xs[count];
        for (int v = 0; v < count; ++v) __builtin_memcpy(&xs[v], staged + v * width, sizeof(vdouble));
        if (!sum_block<lanes, count>(xs, plan, l_max, coefficient, series, sums.data(), stop)) return false;
        for (int parity = 0; parity < 2; ++parity)
            for (std::size_t s = 0; s < series; ++s) {
                __builtin_memcpy(staged, &sums[(parity * series + s) * count], sizeof staged);
                __builtin_memcpy((parity == 0 ? even : odd) + s * n + i, staged, valid * sizeof(double));
            }
    }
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
    constexpr std::size_t width = sizeof(vdouble) / sizeof(double), block = width * count;
    static_assert(adjoint_sums % width == 0, "a vector's lanes fall in consecutive running sums");
    std::vector<vdouble> t(2 * series * count);
    for (std::size_t i = 0; i < n; i += block) {
        const std::size_t valid = n - i < block ? n - i : block;
        double staged[block] = {};
        __builtin_memcpy(staged, x + i, valid * sizeof(double));
        vdouble xs[count];
        int slot[count];
        vint keep[count];
        for (int v = 0; v < count; ++v) {
            __builtin_memcpy(&xs[v], staged + v * width, sizeof(vdouble));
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
