// The sums over the degrees of one order, as visitors of the walk of that order
// (steps/normalised_walk.hpp): each degree's term is made as the walk makes the degree and never
// stored. Written once over the lanes type, so the scalar reference (one_lane) and every kernel
// take the same double operations in the same order, lane by lane.
//
// Synthesis: per lane and series, E = the sum over the degrees of even l - m and O = that over
// the odd ones, each in increasing degree, each term fused into its sum: fma(c f, p, sum), c f the
// coefficient times its degree's normalisation factor (formed once by the caller, rounded once),
// p the walk's running term (the ortho value, the walk's bits at every degree). Every target forms
// the same fused result: one instruction where it has one, the C library's correctly rounded
// fma elsewhere (lanes::multiply_add). The sums are carried in their lane's scale (sum_scale):
// p stands for p * 2^(-600 j), and the scale is put back once, to each sum. The walk runs at
// |x|; the caller forms E + O for x >= 0 and E - O for x < 0, so a point's bits never depend on
// whether its mirror is among the points.
//
// Adjoint: per degree and series, 16 running sums, point j in sum j mod 16, each in increasing j,
// of t * P, t the point's weighted value (its sign flipped for odd l - m where x < 0); the caller
// combines the 16 pairwise. The assignment is by point index alone, the same at every width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

// Step k of the tables in every lane, as order_walk::plain_step takes it (the visitors' plain runs).
template <class lanes, int count>
[[gnu::always_inline]] inline void table_step(const typename lanes::vdouble (&x)[count], const norm_plan& plan, std::uint64_t k,
                                              typename lanes::vdouble (&p)[count], typename lanes::vdouble (&p_prev)[count]) {
    typedef typename lanes::vdouble vdouble;
    const vdouble a = vdouble{} + plan.a[k], b = vdouble{} + plan.b[k];
#pragma GCC unroll 16
    for (int v = 0; v < count; ++v) {
        const vdouble next = normalised_steps<lanes>::next_degree(a, b, x[v], p[v], p_prev[v]);
        p_prev[v] = p[v];
        p[v] = next;
    }
}

// The synthesis sums of a block in their lanes' scale: the terms c * (p f) with p as the walk
// carries it, p * 2^(-600 j); when the walk rescales a lane (j one less, p times 2^-600) the sums
// follow (times 2^-600, exact while they stay normal: a sum that turns subnormal there lies
// below 2^-422 of the terms to come). So a term of a scaled lane is never rounded on its own to
// the tiny double it stands for; put_back gives each sum its scale once, at the end.
template <class lanes, int count>
struct sum_scale {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;

    vint j[count];         // each vector's scale as its sums hold it
    bool scaled = false;   // some lane of j is above 0

    [[gnu::always_inline]] void start(const vint (&walk_j)[count]) {
        for (int v = 0; v < count; ++v) {
            j[v] = walk_j[v];
            scaled |= lanes::any(j[v] > 0);
        }
    }
    // Before a degree's terms: the sums of the lanes the walk has rescaled since the last,
    // rescaled with them (the walk's last rescale may have left no lane scaled).
    template <int n>
    [[gnu::always_inline]] void follow(const vint (&walk_j)[count], vdouble (&even)[n][count], vdouble (&odd)[n][count]) {
        if (!scaled) return;
        bool still = false;
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            const vint changed = walk_j[v] != j[v];
            if (lanes::any(changed)) {
#pragma GCC unroll 16
                for (int s = 0; s < n; ++s) {
                    even[s][v] = changed ? even[s][v] * 0x1p-600 : even[s][v];
                    odd[s][v] = changed ? odd[s][v] * 0x1p-600 : odd[s][v];
                }
                j[v] = walk_j[v];
            }
            still |= lanes::any(j[v] > 0);
        }
        scaled = still;
    }
    // A sum of vector v with its scale, as a float64 value is given its own
    // (normalised_steps::output_double).
    [[gnu::always_inline]] vdouble put_back(vdouble sum, int v) const {
        return normalised_steps<lanes>::output_double(sum, j[v], vdouble{} + 1.0);
    }
};

// The synthesis visitor over `held` series of the coefficients, coefficient[k * stride + s] that
// of degree mu + k, series s, times the degree's normalisation factor: the even and odd partial
// sums of each, held through the walk, each term fused into its sum: fma(c f, p, sum).
template <class lanes, int count, int held>
struct sum_values {
    static constexpr bool every_degree = true;
    typedef typename lanes::vdouble vdouble;

    const double* coefficient;
    std::size_t stride;
    vdouble even[held][count], odd[held][count];
    sum_scale<lanes, count> scale;

    template <class Terms>
    [[gnu::always_inline]] void degree(std::uint64_t k, double, const vdouble (&p)[count], bool,
                                       const order_walk<lanes, count>& w, Terms&) {
        if (k == 0) scale.start(w.j);
        scale.follow(w.j, even, odd);
        // Each parity's sums by name, so that both stay in registers.
        if (k & 1)
            add(odd, coefficient + k * stride, p);
        else
            add(even, coefficient + k * stride, p);
    }

    [[gnu::always_inline]] static void add(vdouble (&to)[held][count], const double* c, const vdouble (&p)[count]) {
#pragma GCC unroll 16
        for (int s = 0; s < held; ++s) {
            const vdouble a = vdouble{} + c[s];
#pragma GCC unroll 16
            for (int v = 0; v < count; ++v) to[s][v] = lanes::multiply_add(a, p[v], to[s][v]);
        }
    }

    // The plain run of the tables: the walk's steps, rescales and degree()'s terms, with the
    // running terms and the sums copied into this loop's own variables, which the compiler keeps
    // in registers (as members of the visitor and the walk, they go through memory at every
    // degree). While some lane is scaled, each step is followed by the walk's rescale and the
    // sums follow it; from the first degree with none, the steps alone, two at a time.
    template <class Walk>
    [[gnu::always_inline]] bool plain_run(Walk& w, const norm_plan& plan, std::uint64_t& k, std::uint64_t end, const stop_flag* stop) {
        typedef normalised_steps<lanes> steps;
        vdouble p[count], p_prev[count], e[held][count], o[held][count];
        typename lanes::vint j[count];
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            p[v] = w.p[v];
            p_prev[v] = w.p_prev[v];
            j[v] = w.j[v];
            for (int s = 0; s < held; ++s) {
                e[s][v] = even[s][v];
                o[s][v] = odd[s][v];
            }
        }
        bool stopped = false, scaled = w.scaled;
        for (; scaled && k < end; ++k) {
            if ((stopped = stop_requested_at(k, stop_check_rows, stop))) break;
            step(w.x, plan, k, p, p_prev);
            bool still = false;
#pragma GCC unroll 16
            for (int v = 0; v < count; ++v) still |= steps::rescale(p[v], p_prev[v], j[v]);
            scaled = still;
            scale.follow(j, e, o);
            if (k & 1)
                add(o, coefficient + k * stride, p);
            else
                add(e, coefficient + k * stride, p);
        }
        if (!stopped && k & 1 && k < end) {
            if (!(stopped = stop_requested_at(k, stop_check_rows, stop))) {
                step(w.x, plan, k, p, p_prev);
                add(o, coefficient + k * stride, p);
                ++k;
            }
        }
        for (; !stopped && k + 1 < end; k += 2) {
            if (stop_requested_at(k, stop_check_rows, stop) || stop_requested_at(k + 1, stop_check_rows, stop)) {
                stopped = true;
                break;
            }
            step(w.x, plan, k, p, p_prev);
            add(e, coefficient + k * stride, p);
            step(w.x, plan, k + 1, p, p_prev);
            add(o, coefficient + (k + 1) * stride, p);
        }
        if (!stopped && k < end) {
            if (!(stopped = stop_requested_at(k, stop_check_rows, stop))) {
                step(w.x, plan, k, p, p_prev);
                add(e, coefficient + k * stride, p);
                ++k;
            }
        }
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            w.p[v] = p[v];
            w.p_prev[v] = p_prev[v];
            w.j[v] = j[v];
            for (int s = 0; s < held; ++s) {
                even[s][v] = e[s][v];
                odd[s][v] = o[s][v];
            }
        }
        w.scaled = scaled;
        return !stopped;
    }

    [[gnu::always_inline]] static void step(const vdouble (&x)[count], const norm_plan& plan, std::uint64_t k, vdouble (&p)[count],
                                            vdouble (&p_prev)[count]) {
        table_step<lanes, count>(x, plan, k, p, p_prev);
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
    const double* coefficient;
    std::size_t stride;
    vdouble even[planes * held][count], odd[planes * held][count];  // plane d, series s at d * held + s
    sum_scale<lanes, count> scale;

    [[gnu::always_inline]] void degree(std::uint64_t k, double a_k, const vdouble (&p)[count], bool,
                                       const order_walk<lanes, count>& w, walk_derivative_terms<lanes, count>& terms) {
        if (k == 0) scale.start(w.j);
        scale.follow(w.j, even, odd);
        const double closed = derivative_steps<lanes>::closed_coefficient(w.mu, k, a_k);
        vdouble value[planes][count];
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            vdouble d1, d2{};
            terms.of_degree(v, k, closed, p[v], w.p_prev[v], d1, d2);
            value[0][v] = p[v];
            value[1][v] = d1;
            if (planes > 2) value[planes - 1][v] = d2;
        }
        const double* c = coefficient + k * stride;
        if (k & 1)
            add(odd, c, value);
        else
            add(even, c, value);
    }

    [[gnu::always_inline]] static void add(vdouble (&to)[planes * held][count], const double* c, const vdouble (&value)[planes][count]) {
#pragma GCC unroll 16
        for (int s = 0; s < held; ++s) {
            const vdouble a = vdouble{} + c[s];
#pragma GCC unroll 16
            for (int d = 0; d < planes; ++d)
#pragma GCC unroll 16
                for (int v = 0; v < count; ++v) to[d * held + s][v] = lanes::multiply_add(a, value[d][v], to[d * held + s][v]);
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
    degree_factors& factors;  // apart from the sums: its out-of-line walk takes its address

    template <class Terms>
    [[gnu::always_inline]] void degree(std::uint64_t k, double, const vdouble (&p)[count], bool scaled,
                                       const order_walk<lanes, count>& w, Terms&) {
        vdouble value[count];
        degree_values(factors, k, p, scaled, w, value);
        add(k, value);
    }

    // The plain run of the tables where no lane is scaled from its start: the walk's steps and
    // degree()'s terms (p f, the value with no scale to put back), the running terms in this
    // loop's own variables, kept in registers. A block with a scaled lane leaves it to the walk.
    template <class Walk>
    [[gnu::always_inline]] bool plain_run(Walk& w, const norm_plan& plan, std::uint64_t& k, std::uint64_t end, const stop_flag* stop) {
        if (w.scaled) return true;
        vdouble p[count], p_prev[count];
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            p[v] = w.p[v];
            p_prev[v] = w.p_prev[v];
        }
        bool stopped = false;
        for (; k < end; ++k) {
            if ((stopped = stop_requested_at(k, stop_check_rows, stop))) break;
            table_step<lanes, count>(w.x, plan, k, p, p_prev);
            const vdouble f = vdouble{} + plan_factor(plan, k);
            vdouble value[count];
#pragma GCC unroll 16
            for (int v = 0; v < count; ++v) value[v] = p[v] * f;
            add(k, value);
        }
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            w.p[v] = p[v];
            w.p_prev[v] = p_prev[v];
        }
        return !stopped;
    }

    // Degree mu + k's terms t * P into its running sums.
    [[gnu::always_inline]] void add(std::uint64_t k, const vdouble (&value)[count]) const {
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

// delete[] as a type of the per-target units' own: a library template of a vector type alone
// (std::vector<vdouble>, unique_ptr's default deleter) could leave a copy of its members there
// for other targets' callers (tests/native/target_linkage_check.py).
template <class T>
struct local_delete {
    void operator()(T* p) const { delete[] p; }
};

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
    sum_values<lanes, count, held> visit{coefficient, stride, {}, {}, {}};
    if (!walk_order<lanes, count, no_derivative_terms<lanes, count>>(xs, plan, l_max, stop, nullptr, visit)) return false;
    for (int s = 0; s < held; ++s)
        for (int v = 0; v < count; ++v) {
            even[s * count + v] = visit.scale.put_back(visit.even[s][v], v);
            odd[s * count + v] = visit.scale.put_back(visit.odd[s][v], v);
        }
    return true;
}

// The same block for the adjoint, its running sums of every degree in sums.
template <class lanes, int count, bool masked>
[[gnu::always_inline]] inline bool adjoint_block(const typename lanes::vdouble (&xs)[count], const norm_plan& plan, long l_max,
                                                 const typename lanes::vdouble* t, std::size_t series, double* sums, const int* slot,
                                                 const typename lanes::vint* keep, const stop_flag* stop) {
    degree_factors factors(plan);
    adjoint_values<lanes, count, masked> visit{t, series, sums, slot, keep, factors};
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
        sum_derivatives<lanes, count, planes, held> visit{coefficient, series, {}, {}, {}};
        if (!walk_order<lanes, count, walk_derivative_terms<lanes, count>>(xs, plan, l_max, stop, &request, visit)) return false;
        for (int d = 0; d < planes; ++d)
            for (int s = 0; s < held; ++s) {
                vdouble e[count], o[count];
                for (int v = 0; v < count; ++v) {
                    e[v] = visit.scale.put_back(visit.even[d * held + s][v], v);
                    o[v] = visit.scale.put_back(visit.odd[d * held + s][v], v);
                }
                store_points<lanes, count>(e, valid, even + (d * series + s) * n + i);
                store_points<lanes, count>(o, valid, odd + (d * series + s) * n + i);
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
    const std::unique_ptr<vdouble[], local_delete<vdouble>> t(new vdouble[2 * series * count]);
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
                                  ? adjoint_block<lanes, count, false>(xs, plan, l_max, t.get(), series, sums, slot, keep, stop)
                                  : adjoint_block<lanes, count, true>(xs, plan, l_max, t.get(), series, sums, slot, keep, stop);
        if (!complete) return false;
    }
    return true;
}

}  // namespace legendre32
