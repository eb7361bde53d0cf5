// The normalised evaluation one point at a time: the reference the vector kernels reproduce.
#include "reference/normalised.hpp"

#include <cmath>
#include <type_traits>

#include "common/element_types.hpp"
#include "steps/lanes.hpp"
#include "steps/normalised_steps.hpp"
#include "steps/derivative_steps.hpp"

namespace legendre32 {

namespace {

// The steps the kernels take at their full width, here at one lane.
typedef normalised_steps<one_lane> one_lane_steps;
typedef one_lane::vdouble lane;
typedef one_lane::vint lane_int;

}  // namespace

triangle_plan make_triangle_plan(long l_max, normalisation norm, bool csphase, triangle_tables& storage) {
    storage.start.resize(static_cast<std::size_t>(l_max) + 1);
    double product = 1.0;
    for (std::uint64_t m = 0; m <= static_cast<std::uint64_t>(l_max); ++m) {
        if (m > 0) product = next_sectoral_product(product, m);
        const double c = sectoral_factor(m, product);
        storage.start[m] = csphase && (m & 1) ? -c : c;
    }
    return triangle_plan{l_max, norm,  csphase, storage.start.data(), order_factor(norm, 0), order_factor(norm, 1), false,
                         false, nullptr, nullptr, -1};
}

void triangle_coefficients_scalar(long l_max, double* a, double* b) {
    for (std::uint64_t l = 2; l <= static_cast<std::uint64_t>(l_max); ++l)
        for (std::uint64_t m = 0; m + 2 <= l; ++m) {
            a[packed_index(l, m)] = coefficient_a(l, m);
            b[packed_index(l, m)] = coefficient_b(l, m);
        }
}

norm_plan make_norm_plan(long mu, long nu_max, normalisation norm, bool csphase, norm_tables& storage,
                        const stop_flag* stop, bool negative_order) {
    norm_plan plan{};
    plan.mu = mu;
    plan.norm = norm;
    const std::uint64_t m = static_cast<std::uint64_t>(mu);
    // prod (2k-1)/(2k) lies in (0, 1] and falls like 1/sqrt(pi mu): no range trouble at any order.
    double product = 1.0;
    // Orders can be in the billions: a stop request is looked at every 2^16 factors.
    for (std::uint64_t k = 1; k <= m; ++k) {
        product = next_sectoral_product(product, k);
        if ((k & 0xffff) == 0 && stop_requested(stop)) return plan;
    }
    const double c = sectoral_factor(m, product);
    plan.start = csphase && (m & 1) ? -c : c;
    plan.second = second_factor(m);
    plan.factor = order_factor(norm, m);
    const std::uint64_t steps = static_cast<std::uint64_t>(nu_max - mu) + 1;
    const std::uint64_t tabled = steps < norm_table_max ? steps : norm_table_max;
    storage.a.assign(tabled, 0.0);
    storage.b.assign(tabled, 0.0);
    for (std::uint64_t k = 2; k < tabled; ++k) {
        storage.a[k] = coefficient_a(m + k, m);
        storage.b[k] = coefficient_b(m + k, m);
    }
    plan.second_low = second_factor_low(m);
    if (norm == normalisation::schmidt) {
        storage.degree_factor.resize(tabled);
        for (std::uint64_t k = 0; k < tabled; ++k) storage.degree_factor[k] = schmidt_factor(m + k, m);
    }
    plan.tabled = tabled;
    plan.a = storage.a.data();
    plan.b = storage.b.data();
    plan.degree_factor = norm == normalisation::schmidt ? storage.degree_factor.data() : nullptr;
    plan.degree_exponent = nullptr;
    plan.reciprocal = negative_order;
    if (norm == normalisation::none) {
        // G = (2m)! to start, then one walk over every degree, keeping the tables' part, the state
        // where they end and the last degree's factor.
        factorial_ratio walk;
        walk.mu = m;
        for (std::uint64_t i = 1; i <= 2 * m; ++i) {
            walk.s *= static_cast<double>(i);
            walk.renormalise();
            if ((i & 0xffff) == 0 && stop_requested(stop)) return plan;
        }
        storage.degree_factor.resize(tabled);
        storage.degree_exponent.resize(tabled);
        for (std::uint64_t k = 0;; walk.next(), ++k) {
            if ((k & 0xffff) == 0xffff && stop_requested(stop)) return plan;
            if (k < tabled) {
                const output_factor f = walk.factor(negative_order);
                storage.degree_factor[k] = f.f;
                storage.degree_exponent[k] = f.e;
                if (k == tabled - 1) plan.past_table = walk;
            }
            if (k == steps - 1) {
                plan.last = walk.factor(negative_order);
                break;
            }
        }
        plan.last_k = steps - 1;
        plan.degree_factor = storage.degree_factor.data();
        plan.degree_exponent = storage.degree_exponent.data();
    }
    return plan;
}

namespace {

// The state between steps in plain doubles, each step taken at one lane of the shared steps.
// float32 results come from the normalisations alone, whose factors have no exponent.
template <class Out>
Out output(double p, std::int64_t j, output_factor factor);
template <>
float output<float>(double p, std::int64_t j, output_factor factor) {
    // Almost every value is unscaled; with j known to be 0 there, the lane select folds away.
    if (j > 0) return static_cast<float>(one_lane_steps::output(lane{p}, lane_int{j}, lane{factor.f})[0]);
    return static_cast<float>(one_lane_steps::output(lane{p}, lane_int{0}, lane{factor.f})[0]);
}
template <>
double output<double>(double p, std::int64_t j, output_factor factor) {
    return one_lane_steps::output_double(lane{p}, lane_int{j}, lane{factor.f}, factor.e)[0];
}

// The terms carried beside the values when no derivatives are asked for: none.
struct no_terms {
    void second_degree(double, const lane (&)[1]) {}
    void second_degree_compensated(double, double, const lane (&)[1], const lane_int (&)[1]) {}
    void step(std::uint64_t, double, double, const lane (&)[1], const lane (&)[1]) {}
    void step_compensated(std::uint64_t, double, double, double, double, const lane (&)[1], const lane (&)[1], const lane (&)[1],
                          const lane_int (&)[1]) {}
    void rescaled(int, lane_int) {}
};

template <class Terms>
void rescale(double& p, double& p_prev, double& p_low, double& p_prev_low, std::int64_t& j, Terms& terms) {
    if (j <= 0) return;  // only a scaled value can need rescaling, as in the kernels
    lane newest{p}, before{p_prev}, newest_low{p_low}, before_low{p_prev_low};
    lane_int scale{j};
    one_lane_steps::rescale(newest, before, newest_low, before_low, scale);
    terms.rescaled(0, lane_int{scale[0] != j ? -1 : 0});
    p = newest[0];
    p_prev = before[0];
    p_low = newest_low[0];
    p_prev_low = before_low[0];
    j = scale[0];
}

// visit(k, p, p_prev, j, a) sees each degree mu + k, carried as p * 2^(-600 j), p_prev the degree
// below (that of k - 1) and a the step's coefficient a_(mu+k) (sqrt(2mu+3) at k = 1). Under the
// compensated rule a lane carries each term as p + pl; visit sees p. terms carries what
// derivatives need, step by step as the kernels carry it. It looks at stop every stop_interval
// steps, as the kernels do, and once that is set returns with degrees unvisited.
template <class In, class Terms, class Visit>
void normalised_recurrence(In x, const norm_plan& plan, long nu, const stop_flag* stop, std::uint64_t stop_interval, Terms& terms,
                           Visit visit) {
    const double xd = static_cast<double>(x);
    lane first;
    lane_int first_j;
    const std::uint64_t m = static_cast<std::uint64_t>(plan.mu);
    one_lane_steps::sectoral(lane{xd}, plan.start, m, first, first_j);
    double p_prev = first[0];
    std::int64_t j = first_j[0];
    visit(0, p_prev, p_prev, j, 0.0);
    if (nu == plan.mu) return;
    const std::uint64_t steps = static_cast<std::uint64_t>(nu - plan.mu);
    const lane x_lanes[1] = {lane{xd}};
    // From step `from` on the lane carries each term as p + p_low (normalised_steps); before it
    // the low parts are 0.
    const std::int64_t from = compensated_first_step(m, xd);
    const lane_int all[1] = {lane_int{-1}};
    terms.second_degree(plan.second, {lane{p_prev}});
    double p, p_low = 0.0, p_prev_low = 0.0;
    if (from <= 1) {
        terms.second_degree_compensated(plan.second, plan.second_low, {lane{p_prev}}, all);
        lane high, low;
        one_lane_steps::second_degree_compensated(lane{plan.second}, lane{plan.second_low}, lane{xd}, lane{p_prev}, high, low);
        p = high[0];
        p_low = low[0];
    } else {
        p = one_lane_steps::second_degree(plan.second, xd, p_prev);
    }
    rescale(p, p_prev, p_low, p_prev_low, j, terms);
    visit(1, p, p_prev, j, plan.second);
    stoppable_steps(2, steps, stop_interval, stop, [&](std::uint64_t k) {
        const double a_k = plan_a(plan, k), b_k = plan_b(plan, k);
        if (static_cast<std::int64_t>(k) >= from) {
            const double a_low_k = plan_a_low(plan, k), b_low_k = plan_b_low(plan, k);
            terms.step_compensated(k, a_k, a_low_k, b_k, b_low_k, x_lanes, {lane{p}}, {lane{p_low}}, all);
            lane next, next_low;
            one_lane_steps::next_degree_compensated(lane{a_k}, lane{a_low_k}, lane{b_k}, lane{b_low_k}, lane{xd}, lane{p}, lane{p_low},
                                                    lane{p_prev}, lane{p_prev_low}, next, next_low);
            p_prev = p;
            p_prev_low = p_low;
            p = next[0];
            p_low = next_low[0];
        } else {
            terms.step(k, a_k, b_k, x_lanes, {lane{p}});
            const double next = one_lane_steps::next_degree(a_k, b_k, xd, p, p_prev);
            p_prev = p;
            p = next;
        }
        rescale(p, p_prev, p_low, p_prev_low, j, terms);
        visit(k, p, p_prev, j, a_k);
    });
}

// A derivative as its result type holds it: as a value, but that a float32 result whose factor
// has an exponent is the float64 one rounded once (as the kernels' derivative_lanes).
template <class Out>
Out derivative_output(double v, std::int64_t j, output_factor factor) {
    if constexpr (std::is_same<Out, float>::value) {
        if (factor.e != 0) return static_cast<float>(output<double>(v, j, factor));
    }
    return output<Out>(v, j, factor);
}

}  // namespace

namespace {

// Degree nu at x; once stop is set, 0 or whatever degree nu held.
template <class In, class Out>
Out stoppable_point(In x, const norm_plan& plan, long nu, const stop_flag* stop) {
    Out last = 0;
    const std::uint64_t steps = static_cast<std::uint64_t>(nu - plan.mu);
    degree_factors factors(plan);
    no_terms none;
    normalised_recurrence(x, plan, nu, stop, stop_check_steps, none, [&](std::uint64_t k, double p, double, std::int64_t j, double) {
        if (k == steps) last = output<Out>(p, j, factors.at(k));
    });
    return last;
}

}  // namespace

template <class In, class Out>
Out normalised_point_of(In x, const norm_plan& plan, long nu) {
    return stoppable_point<In, Out>(x, plan, nu, nullptr);
}

float normalised_point(float x, const norm_plan& plan, long nu) { return normalised_point_of<float, float>(x, plan, nu); }

template <class In, class Out>
void normalised_block_scalar(const In* x, Out* out, std::size_t n, const norm_plan& plan, long nu,
                             const stop_flag* stop) {
    for (std::size_t i = 0; i < n && !stop_requested(stop); ++i)
        out[i] = stoppable_point<In, Out>(x[i], plan, nu, stop);
}

template <class In, class Out>
void normalised_triangle_scalar(const In* x, Out* out, std::size_t n, const row_layout& rows,
                                const triangle_plan& plan, long m_begin, long m_end, const stop_flag* stop) {
    // Order by order; each order's plan as the single-degree path makes it.
    norm_tables tables;
    for (long m = m_begin; m < m_end && !stop_requested(stop); ++m) {
        const norm_plan order_plan = make_norm_plan(m, plan.l_max, plan.norm, plan.csphase, tables, stop);
        if (stop_requested(stop)) return;  // the plan may be unusable
        const std::uint64_t order = static_cast<std::uint64_t>(m);
        const triangle_layout layout{static_cast<std::uint64_t>(plan.l_max), plan.order_major};
        const std::size_t first = layout.row(order, order);
        // Order m's rows: l-major, degree m + k lies m k + k(k+1)/2 rows after (m, m); m-major,
        // k rows after it.
        const row_layout order_rows = plan.order_major ? row_layout::every_degree(rows.row_stride, rows.column)
                                                       : row_layout::triangle_order(rows.row_stride, order, rows.column);
        normalised_rows_scalar(x, out + first * rows.row_stride, n, order_rows, order_plan, plan.l_max, stop);
    }
}

template <class In, class Out>
void normalised_rows_scalar(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan,
                            long nu_max, const stop_flag* stop) {
    for (std::size_t i = 0; i < n && !stop_requested(stop); ++i) {
        degree_factors factors(plan);
        no_terms none;
        normalised_recurrence(x[i], plan, nu_max, stop, stop_check_rows, none, [&](std::uint64_t k, double p, double, std::int64_t j, double) {
            out[rows.at(k, i)] = output<Out>(p, j, factors.at(k));
        });
    }
}

template <class In, class Out>
void normalised_derivatives_scalar(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu,
                                   bool every_degree, const derivative_request& request, const stop_flag* stop) {
    const std::uint64_t mu = static_cast<std::uint64_t>(plan.mu), steps = static_cast<std::uint64_t>(nu - plan.mu);
    Out* first_plane = out + (request.values ? request.plane : 0);
    for (std::size_t i = 0; i < n && !stop_requested(stop); ++i) {
        const lane xs[1] = {lane{static_cast<double>(x[i])}};
        derivative_terms<one_lane, 1> terms(request, mu, static_cast<std::uint64_t>(nu), every_degree, xs, plan.start);
        degree_factors factors(plan);
        normalised_recurrence(x[i], plan, nu, stop, every_degree ? stop_check_rows : stop_check_steps, terms, [&](std::uint64_t k, double p, double p_prev, std::int64_t j, double a) {
            if (!every_degree && k != steps) return;
            const std::size_t at = rows.at(every_degree ? k : 0, i);
            const output_factor factor = factors.at(k);
            if (request.values) out[at] = output<Out>(p, j, factor);
            lane d1, d2{};
            terms.of_degree(0, k, derivative_steps<one_lane>::closed_coefficient(mu, k, a), lane{p}, lane{p_prev}, d1, d2);
            first_plane[at] = derivative_output<Out>(d1[0], j, factor);
            if (request.order >= 2) first_plane[at + request.plane] = derivative_output<Out>(d2[0], j, factor);
        });
    }
}

#define LEGENDRE_INSTANTIATE(In, Out)                                                       \
    template Out normalised_point_of<In, Out>(In, const norm_plan&, long);                  \
    template normalised_block_fn<In, Out> normalised_block_scalar<In, Out>;                 \
    template normalised_rows_fn<In, Out> normalised_rows_scalar<In, Out>;                   \
    template normalised_triangle_fn<In, Out> normalised_triangle_scalar<In, Out>;           \
    template normalised_derivatives_fn<In, Out> normalised_derivatives_scalar<In, Out>;
LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_INSTANTIATE)
#undef LEGENDRE_INSTANTIATE

}  // namespace legendre32
