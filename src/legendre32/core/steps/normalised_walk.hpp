// The walk over the degrees of one order, written once over a lanes type (steps/lanes.hpp) and
// a count of vectors: the one-degree and every-degree kernels, with or without derivatives, take
// it at their full width and the scalar reference (reference/normalised.cpp) at one lane, so each
// lane takes the same double operations in the same order whoever walks it and whatever is stored.
// The triangle kernels (kernels/triangle.cpp) keep many orders' running terms at once and step
// them in their own order, but each vector's step, select and rescale is the same function of
// steps/normalised_steps.hpp as here. A start (the sectoral term, then the second degree, plain
// or compensated) and a per-degree step (the tabled or past-table coefficients, the plain or
// compensated step, the rescale) hand each degree to a visitor, which multiplies by the factor
// and stores what it wants: the last degree, every degree, or the derivatives beside them. A
// terms policy carries what the visitor needs beside the values (derivative_terms, or nothing)
// through the same steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/stop_flag.hpp"
#include "steps/derivative_steps.hpp"
#include "steps/lanes.hpp"
#include "steps/normalised_plan.hpp"
#include "steps/normalised_steps.hpp"

namespace legendre32 {

// A value of lanes as its result type holds it: float32 lanes rounded once, or the double value
// itself. float32 results come from the normalisations alone, whose factors have no exponent.
// scaled: whether some lane may have j > 0; where none has, and the factor has no exponent, the
// value is p * f in every lane, as the full steps give it.
template <class lanes, class Out>
struct lane_results;
template <class lanes>
struct lane_results<lanes, float> {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    typedef float type __attribute__((vector_size(sizeof(vdouble) / 2)));
    [[gnu::always_inline]] static type of(vdouble p, vint j, vdouble f, std::int64_t, bool scaled) {
        if (!scaled) return __builtin_convertvector(p * f, type);
        return __builtin_convertvector(normalised_steps<lanes>::output(p, j, f), type);
    }
    // A derivative: as a value, but that one whose factor has an exponent (unnormalised values in
    // double steps) is the float64 one rounded once.
    [[gnu::always_inline]] static type derivative(vdouble v, vint j, vdouble f, std::int64_t e, bool scaled) {
        if (e != 0) return __builtin_convertvector(normalised_steps<lanes>::output_double(v, j, f, e), type);
        return of(v, j, f, e, scaled);
    }
};
template <class lanes>
struct lane_results<lanes, double> {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    typedef vdouble type;
    [[gnu::always_inline]] static type of(vdouble p, vint j, vdouble f, std::int64_t e, bool scaled) {
        if (!scaled && e == 0) return p * f;
        return normalised_steps<lanes>::output_double(p, j, f, e);
    }
    [[gnu::always_inline]] static type derivative(vdouble v, vint j, vdouble f, std::int64_t e, bool scaled) {
        return of(v, j, f, e, scaled);
    }
};

// The terms a walk carries beside its values when it gives no derivatives: none.
template <class lanes, int count>
struct no_derivative_terms {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    no_derivative_terms(const derivative_request*, std::uint64_t, std::uint64_t, bool, const vdouble (&)[count], double) {}
    void second_degree(double, const vdouble (&)[count]) {}
    void second_degree_compensated(double, double, const vdouble (&)[count], const vint (&)[count]) {}
    void step(std::uint64_t, double, double, const vdouble (&)[count], const vdouble (&)[count]) {}
    void step_compensated(std::uint64_t, double, double, double, double, const vdouble (&)[count], const vdouble (&)[count],
                          const vdouble (&)[count], const vint (&)[count]) {}
    void rescaled(int, vint) {}
};

// The derivative terms (steps/derivative_steps.hpp) as a walk's terms policy.
template <class lanes, int count>
struct walk_derivative_terms : derivative_terms<lanes, count> {
    typedef typename lanes::vdouble vdouble;
    walk_derivative_terms(const derivative_request* request, std::uint64_t mu, std::uint64_t nu, bool every_degree,
                          const vdouble (&x)[count], double phase)
        : derivative_terms<lanes, count>(*request, mu, nu, every_degree, x, phase) {}
};

// One order's running terms over count vectors of lanes, each degree carried as p * 2^(-600 j)
// and, from a lane's first compensated step (compensated_first_step) on, as p + p_low, with the
// stages of a walk: the start, the second degree, a plain or compensated step, the rescale. The
// running terms are only ever reached through those stages, all inlined, so that they stay in
// registers across the steps.
template <class lanes, int count>
struct order_walk {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    typedef normalised_steps<lanes> steps;

    // The points and each lane's first compensated step live outside the walk: their addresses go
    // to calls that are not inlined, which would keep the running terms beside them in memory.
    const vdouble (&x)[count];
    vint (&from)[count];
    const std::uint64_t mu;  // the order
    vdouble p[count], p_prev[count], p_low[count], p_prev_low[count];
    vint j[count];
    bool scaled = false;      // some lane has j > 0
    std::uint64_t plain_end;  // the steps below it are plain in every lane

    [[gnu::always_inline]] order_walk(const vdouble (&x_in)[count], vint (&from_out)[count], std::uint64_t order)
        : x(x_in), from(from_out), mu(order) {}

    [[gnu::always_inline]] static vdouble splat(double v) { return vdouble{} + v; }  // coefficients: never -0

    // Each lane's first compensated step at order mu into from, and the least of them. A lane whose
    // s2 is at least compensated_near takes none below compensated_far_degree(), so a walk of such
    // lanes whose degrees stop short of it asks no lane.
    static std::int64_t compensated_from(const vdouble (&x)[count], std::uint64_t mu, std::uint64_t nu, vint (&from)[count]) {
        bool ask = static_cast<double>(nu) >= compensated_far_degree();
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            from[v] = vint{} + never_compensated;
            ask |= lanes::any(((1.0 - x[v]) * (1.0 + x[v]) >= compensated_near) == 0);
        }
        std::int64_t first = never_compensated;
        if (!ask) return first;
        for (int v = 0; v < count; ++v)
            for (int i = 0; i < lane_count<lanes>; ++i) {
                from[v][i] = compensated_first_step(mu, x[v][i]);
                first = std::min<std::int64_t>(first, from[v][i]);
            }
        return first;
    }

    // The sectoral terms of the lanes x, degree mu: into arrays of their own, which the walk then
    // copies, so that its running terms never have their address taken.
    static void sectoral(const vdouble (&x)[count], const norm_plan& plan, vdouble (&p)[count], vint (&j)[count]) {
        for (int v = 0; v < count; ++v) steps::sectoral(x[v], plan.start, static_cast<std::uint64_t>(plan.mu), p[v], j[v]);
    }
    [[gnu::always_inline]] void start(const norm_plan& plan) {
        vdouble first[count];
        vint first_j[count];
        sectoral(x, plan, first, first_j);
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            p_prev[v] = first[v];
            j[v] = first_j[v];
            scaled |= lanes::any(j[v] > 0);
        }
    }

    // Step 1, (sqrt(2mu+3) x) p, compensated in the lanes whose first compensated step it is, and
    // which steps from 2 to `steps` are plain in every lane.
    template <class Terms>
    [[gnu::always_inline]] void second_degree(const norm_plan& plan, std::uint64_t steps_to_take, Terms& terms) {
        const std::int64_t first_from = compensated_from(x, static_cast<std::uint64_t>(plan.mu),
                                                         static_cast<std::uint64_t>(plan.mu) + steps_to_take, from);
        plain_end = first_from > static_cast<std::int64_t>(steps_to_take) ? steps_to_take + 1
                                                                           : std::max<std::uint64_t>(2, static_cast<std::uint64_t>(first_from));
        terms.second_degree(plan.second, p_prev);
        vint on[count];
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) on[v] = from[v] <= 1;
        if (first_from <= 1) terms.second_degree_compensated(plan.second, plan.second_low, p_prev, on);
        const vdouble second = splat(plan.second), second_low = splat(plan.second_low);
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            steps::second_degree_selected(on[v], second, second_low, x[v], p_prev[v], p[v], p_low[v]);
            p_prev_low[v] = vdouble{};
        }
        if (scaled) rescale(terms);
    }

    // The lanes still scaled whose newest term has grown to 2^300, and the terms policy's with them.
    template <class Terms>
    [[gnu::always_inline]] void rescale(Terms& terms) {
        bool still = false;
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            const vint before = j[v];
            still |= steps::rescale(p[v], p_prev[v], p_low[v], p_prev_low[v], j[v]);
            terms.rescaled(v, j[v] != before);
        }
        scaled = still;
    }

    // A plain step k in every lane: p_(k) = (a x) p - b p_prev. may_be_scaled false: the caller
    // knows no lane is (scaled only ever turns false), so the rescale's test is left out.
    template <bool may_be_scaled = true, class Terms>
    [[gnu::always_inline]] void plain_step(std::uint64_t k, double a_k, double b_k, Terms& terms) {
        terms.step(k, a_k, b_k, x, p);
        const vdouble a = splat(a_k), b = splat(b_k);
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            const vdouble next = steps::next_degree(a, b, x[v], p[v], p_prev[v]);
            p_prev[v] = p[v];
            p[v] = next;
        }
        if (may_be_scaled && scaled) rescale(terms);
    }

    // A step k past plain_end: compensated in the lanes past their first compensated step, plain in
    // the others; only a vector with such lanes takes both steps. a_low, b_low: the coefficients'
    // low parts of step k.
    template <class Terms>
    [[gnu::always_inline]] void compensated_step(std::uint64_t k, double a_k, double a_low_k, double b_k, double b_low_k,
                                                 Terms& terms) {
        vint on[count];
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) on[v] = from[v] <= static_cast<std::int64_t>(k);
        terms.step_compensated(k, a_k, a_low_k, b_k, b_low_k, x, p, p_low, on);
        const vdouble a = splat(a_k), b = splat(b_k);
        const vdouble a_low = splat(a_low_k), b_low = splat(b_low_k);
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            vdouble high, low;
            steps::next_degree_selected(on[v], a, a_low, b, b_low, x[v], p[v], p_low[v], p_prev[v], p_prev_low[v], high, low);
            p_prev[v] = p[v];
            p_prev_low[v] = p_low[v];
            p[v] = high;
            p_low[v] = low;
        }
        if (scaled) rescale(terms);
    }
};

// The coefficients' low parts of the compensated steps, a degree in each lane of a vector at a time
// by the template of coefficient_a_low and coefficient_b_low, each lane's bits those of one at a
// time.
template <class lanes>
class coefficient_lows {
public:
    typedef typename lanes::vdouble vdouble;

    [[gnu::always_inline]] void at(std::uint64_t mu, std::uint64_t k, double& a_low_k, double& b_low_k) {
        if (from_ == 0 || k >= from_ + lane_count<lanes>) {
            typedef normalised_steps<lanes> steps;
            vdouble nd;
            for (int i = 0; i < lane_count<lanes>; ++i) nd[i] = static_cast<double>(mu + k + static_cast<std::uint64_t>(i));
            const vdouble md = vdouble{} + static_cast<double>(mu);
            vdouble a_low, b_low;
            steps::coefficient_lows(nd, md, steps::coefficient_a(nd, md), steps::coefficient_b(nd, md), a_low, b_low);
            std::memcpy(a_low_, &a_low, sizeof a_low);
            std::memcpy(b_low_, &b_low, sizeof b_low);
            from_ = k;
        }
        a_low_k = a_low_[k - from_];
        b_low_k = b_low_[k - from_];
    }

private:
    double a_low_[lane_count<lanes>], b_low_[lane_count<lanes>];
    std::uint64_t from_ = 0;  // the step of a_low_[0], 0 before the first
};

// Whether a visitor steps the walk's plain run of the tables itself: visit.plain_run(w, plan, k,
// end, stop) takes steps k .. end - 1 (and its visits) by normalised_steps::next_degree and
// rescale, leaves w as the walk's own steps would and k at end, and is false when stopped.
template <class Visitor, class = void>
struct takes_plain_runs : std::false_type {};
template <class Visitor>
struct takes_plain_runs<Visitor, std::void_t<decltype(&Visitor::template plain_run<int>)>> : std::true_type {};

// k as it is, with its parity known to the compiler from here on (k is even, or odd, where called).
[[gnu::always_inline]] inline std::uint64_t even_degree(std::uint64_t k) {
    if (k & 1) __builtin_unreachable();
    return k;
}
[[gnu::always_inline]] inline std::uint64_t odd_degree(std::uint64_t k) {
    if (!(k & 1)) __builtin_unreachable();
    return k;
}

// Degrees mu ... nu of the lanes x at plan's order. visit.degree(k, coefficient, p, scaled, walk,
// terms) sees each degree mu + k that Visitor::every_degree asks for (every degree, or only nu):
// p its terms, scaled whether some lane may be scaled, walk.p_prev the degree below, coefficient
// the step's a_n (sqrt(2mu+3) at k = 1, 0 at k = 0) for the closed forms of the derivatives.
// Terms (no_derivative_terms, walk_derivative_terms) takes each step beside the values' own. The
// walk looks at stop every stop_check_rows degrees when it visits every degree, every
// stop_check_steps otherwise, and once that is set returns false, with degrees unvisited.
template <class lanes, int count, class Terms, class Visitor>
[[gnu::always_inline]] inline bool walk_order(const typename lanes::vdouble (&x)[count], const norm_plan& plan, long nu,
                                              const stop_flag* stop, const derivative_request* request, Visitor& visit) {
    constexpr bool every_degree = Visitor::every_degree;
    const std::uint64_t mu = static_cast<std::uint64_t>(plan.mu);
    const std::uint64_t steps = static_cast<std::uint64_t>(nu - plan.mu);
    typename lanes::vint from[count];
    order_walk<lanes, count> w(x, from, mu);
    w.start(plan);
    Terms terms(request, mu, static_cast<std::uint64_t>(nu), every_degree, w.x, plan.start);
    // Degree mu is the sectoral term, p and the term below it alike, with some lane taken as scaled.
    if (every_degree || steps == 0) visit.degree(0, 0.0, w.p_prev, true, w, terms);
    if (steps == 0) return true;
    w.second_degree(plan, steps, terms);
    if (every_degree) visit.degree(1, plan.second, w.p, w.scaled, w, terms);

    // The steps in three runs, so that the first, the one nearly every call takes alone, has no
    // call in it (a call would keep the running terms out of registers): the plain steps from the
    // plan's tables, those past the tables, then the compensated ones.
    constexpr std::uint64_t stop_interval = every_degree ? stop_check_rows : stop_check_steps;
    const std::uint64_t tabled_end = std::min<std::uint64_t>(w.plain_end, steps < plan.tabled ? steps + 1 : plan.tabled);
    std::uint64_t k = 2;
    // A visitor that takes the plain run whole (takes_plain_runs) steps it itself, by the same
    // steps, rescales and visits.
    if constexpr (takes_plain_runs<Visitor>::value)
        if (!visit.plain_run(w, plan, k, tabled_end, stop)) return false;
    for (; k < tabled_end && w.scaled; ++k) {
        if (stop_requested_at(k, stop_interval, stop)) return false;
        w.plain_step(k, plan.a[k], plan.b[k], terms);
        if (every_degree) visit.degree(k, plan.a[k], w.p, w.scaled, w, terms);
    }
    // From the first degree at which no lane is scaled: the same steps and visits, with the
    // rescale's test and the visitor's scaled case left out, in pairs of an even and an odd
    // degree so that a visitor's choice by the parity of k is made once, at compile time.
    if (k & 1 && k < tabled_end) {
        if (stop_requested_at(k, stop_interval, stop)) return false;
        w.template plain_step<false>(k, plan.a[k], plan.b[k], terms);
        if (every_degree) visit.degree(k, plan.a[k], w.p, false, w, terms);
        ++k;
    }
    for (; k + 1 < tabled_end; k += 2) {
        if (stop_requested_at(k, stop_interval, stop) || stop_requested_at(k + 1, stop_interval, stop)) return false;
        w.template plain_step<false>(k, plan.a[k], plan.b[k], terms);
        if (every_degree) visit.degree(even_degree(k), plan.a[k], w.p, false, w, terms);
        w.template plain_step<false>(k + 1, plan.a[k + 1], plan.b[k + 1], terms);
        if (every_degree) visit.degree(odd_degree(k + 1), plan.a[k + 1], w.p, false, w, terms);
    }
    for (; k < tabled_end; ++k) {
        if (stop_requested_at(k, stop_interval, stop)) return false;
        w.template plain_step<false>(k, plan.a[k], plan.b[k], terms);
        if (every_degree) visit.degree(k, plan.a[k], w.p, false, w, terms);
    }
    for (; k < w.plain_end; ++k) {
        if (stop_requested_at(k, stop_interval, stop)) return false;
        const double a_k = plan_a(plan, k);
        w.plain_step(k, a_k, plan_b(plan, k), terms);
        if (every_degree) visit.degree(k, a_k, w.p, w.scaled, w, terms);
    }
    coefficient_lows<lanes> lows;
    for (; k <= steps; ++k) {
        if (stop_requested_at(k, stop_interval, stop)) return false;
        const double a_k = plan_a(plan, k);
        double a_low_k, b_low_k;
        lows.at(mu, k, a_low_k, b_low_k);
        w.compensated_step(k, a_k, a_low_k, plan_b(plan, k), b_low_k, terms);
        if (every_degree) visit.degree(k, a_k, w.p, w.scaled, w, terms);
    }
    if (!every_degree) visit.degree(steps, steps == 1 ? plan.second : plan_a(plan, steps), w.p, w.scaled, w, terms);
    return true;
}

// The visitors: each degree's values (and derivatives) times its factor, as the result type
// holds them, to a sink whose store_row(row, vectors) writes one row of the walk's lanes. The
// last degree goes to row 0, every degree k to row k.
template <class lanes, int count, class Out, class Sink, bool every>
struct store_values {
    static constexpr bool every_degree = every;
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    typedef lane_results<lanes, Out> results;

    const Sink& sink;
    degree_factors& factors;  // apart from the visitor: its out-of-line walk takes its address

    template <class Terms>
    [[gnu::always_inline]] void degree(std::uint64_t k, double, const vdouble (&p)[count], bool scaled,
                                       const order_walk<lanes, count>& w, Terms&) {
        put(sink, every ? k : 0, p, w.j, factors.at(k), scaled);
    }

    [[gnu::always_inline]] static void put(const Sink& to, std::uint64_t row, const vdouble (&p)[count], const vint (&j)[count],
                                           output_factor factor, bool scaled) {
        const vdouble f = vdouble{} + factor.f;
        typename results::type r[count];
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) r[v] = results::of(p[v], j[v], f, factor.e, scaled);
        to.store_row(row, r);
    }
};

// The values (request.values) and derivatives 1 .. request.order in planes request.plane elements
// apart: values in the first, the derivatives in the next (or from the first, without them).
template <class lanes, int count, class Out, class Sink, bool every>
struct store_derivatives : store_values<lanes, count, Out, Sink, every> {
    typedef store_values<lanes, count, Out, Sink, every> values;
    typedef typename lanes::vdouble vdouble;
    typedef lane_results<lanes, Out> results;

    const derivative_request& request;

    [[gnu::always_inline]] void degree(std::uint64_t k, double coefficient, const vdouble (&p)[count], bool scaled,
                                       const order_walk<lanes, count>& w, walk_derivative_terms<lanes, count>& terms) {
        const std::uint64_t row = every ? k : 0;
        const output_factor factor = this->factors.at(k);
        if (request.values) values::put(this->sink, row, p, w.j, factor, scaled);
        const vdouble f = vdouble{} + factor.f;
        const double closed = derivative_steps<lanes>::closed_coefficient(w.mu, k, coefficient);
        typename results::type first[count], second[count];
#pragma GCC unroll 16
        for (int v = 0; v < count; ++v) {
            vdouble d1, d2{};
            terms.of_degree(v, k, closed, p[v], w.p_prev[v], d1, d2);
            first[v] = results::derivative(d1, w.j[v], f, factor.e, scaled);
            second[v] = results::derivative(d2, w.j[v], f, factor.e, scaled);
        }
        const std::size_t first_plane = request.values ? request.plane : 0;
        this->sink.plane(first_plane).store_row(row, first);
        if (request.order >= 2) this->sink.plane(first_plane + request.plane).store_row(row, second);
    }
};

}  // namespace legendre32
