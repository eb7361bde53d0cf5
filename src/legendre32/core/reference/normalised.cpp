// The normalised evaluation one point at a time: the reference the vector kernels reproduce.
#include "reference/normalised.hpp"

#include <cmath>

#include "common/element_types.hpp"
#include "steps/lanes.hpp"
#include "steps/negative_order.hpp"
#include "steps/normalised_walk.hpp"

namespace legendre32 {

namespace {

// The kernels' lanes, here one.
typedef one_lane::vdouble lane;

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

norm_plan triangle_order_plan(const triangle_plan& plan, long m) {
    norm_plan order{};
    const std::uint64_t mu = static_cast<std::uint64_t>(m);
    order.mu = m;
    order.norm = plan.norm;
    order.start = plan.start[mu];
    order.second = second_factor(mu);
    order.factor = m == 0 ? plan.factor_zero : plan.factor;
    order.tabled = 0;
    order.second_low = second_factor_low(mu);
    return order;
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

// A sink of one point's rows for the walk's visitors: row k of point i at rows.at(k, i), or, with
// no layout, the one value at out[i].
template <class Out>
struct point_rows {
    Out* out;
    const row_layout* layout;
    std::size_t i;
    bool flipped;  // the plan's flip: the sign bit of every value flipped

    template <class vector>
    void store_row(std::uint64_t k, const vector (&v)[1]) const {
        out[layout != nullptr ? layout->at(k, i) : i] = flipped ? sign_bit_flipped(static_cast<Out>(v[0][0])) : v[0][0];
    }
    point_rows plane(std::size_t offset) const { return {out + offset, layout, i, flipped}; }
};

// The walk of one order at one point: the kernels' walk at one lane, the same stages in the same
// order, so each lane of a kernel's vectors takes this point's bits.
template <class Terms, class Visitor, class In>
void walk_point(In x, const norm_plan& plan, long nu, const stop_flag* stop, const derivative_request* request, Visitor& visit) {
    const lane xs[1] = {lane{static_cast<double>(x)}};
    walk_order<one_lane, 1, Terms>(xs, plan, nu, stop, request, visit);
}

// Degree nu at x; once stop is set, 0 or whatever degree nu held.
template <class In, class Out>
Out stoppable_point(In x, const norm_plan& plan, long nu, const stop_flag* stop) {
    Out last = 0;
    const point_rows<Out> sink{&last, nullptr, 0, plan.flip};
    degree_factors factors(plan);
    store_values<one_lane, 1, Out, point_rows<Out>, false> visit{sink, factors};
    walk_point<no_derivative_terms<one_lane, 1>>(x, plan, nu, stop, nullptr, visit);
    return last;
}

template <bool every_degree, class In, class Out>
void derivatives_of_point(In x, Out* out, std::size_t i, const row_layout& rows, const norm_plan& plan, long nu,
                          const derivative_request& request, const stop_flag* stop) {
    const point_rows<Out> sink{out, &rows, i, plan.flip};
    degree_factors factors(plan);
    store_derivatives<one_lane, 1, Out, point_rows<Out>, every_degree> visit{{sink, factors}, request};
    walk_point<walk_derivative_terms<one_lane, 1>>(x, plan, nu, stop, &request, visit);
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
void normalised_triangle_derivatives_scalar(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                                            long m_begin, long m_end, const derivative_request& request, const stop_flag* stop) {
    // Order by order, each order's plan and rows as the every-degree derivatives' path takes them.
    norm_tables tables;
    for (long m = m_begin; m < m_end && !stop_requested(stop); ++m) {
        const norm_plan order_plan = make_norm_plan(m, plan.l_max, plan.norm, plan.csphase, tables, stop);
        if (stop_requested(stop)) return;
        const std::uint64_t order = static_cast<std::uint64_t>(m);
        const std::size_t first = triangle_layout{static_cast<std::uint64_t>(plan.l_max), plan.order_major}.row(order, order);
        const row_layout order_rows = plan.order_major ? row_layout::every_degree(rows.row_stride, rows.column)
                                                       : row_layout::triangle_order(rows.row_stride, order, rows.column);
        normalised_derivatives_scalar(x, out + first * rows.row_stride, n, order_rows, order_plan, plan.l_max, true, request, stop);
    }
}

template <class In, class Out>
void normalised_rows_scalar(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan,
                            long nu_max, const stop_flag* stop) {
    for (std::size_t i = 0; i < n && !stop_requested(stop); ++i) {
        const point_rows<Out> sink{out, &rows, i, plan.flip};
        degree_factors factors(plan);
        store_values<one_lane, 1, Out, point_rows<Out>, true> visit{sink, factors};
        walk_point<no_derivative_terms<one_lane, 1>>(x[i], plan, nu_max, stop, nullptr, visit);
    }
}

template <class In, class Out>
void normalised_derivatives_scalar(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu,
                                   bool every_degree, const derivative_request& request, const stop_flag* stop) {
    for (std::size_t i = 0; i < n && !stop_requested(stop); ++i) {
        if (every_degree)
            derivatives_of_point<true>(x[i], out, i, rows, plan, nu, request, stop);
        else
            derivatives_of_point<false>(x[i], out, i, rows, plan, nu, request, stop);
    }
}

#define LEGENDRE_INSTANTIATE(In, Out)                                                       \
    template Out normalised_point_of<In, Out>(In, const norm_plan&, long);                  \
    template normalised_block_fn<In, Out> normalised_block_scalar<In, Out>;                 \
    template normalised_rows_fn<In, Out> normalised_rows_scalar<In, Out>;                   \
    template normalised_triangle_fn<In, Out> normalised_triangle_scalar<In, Out>;           \
    template normalised_triangle_derivatives_fn<In, Out> normalised_triangle_derivatives_scalar<In, Out>; \
    template normalised_derivatives_fn<In, Out> normalised_derivatives_scalar<In, Out>;
LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_INSTANTIATE)
#undef LEGENDRE_INSTANTIATE

}  // namespace legendre32
