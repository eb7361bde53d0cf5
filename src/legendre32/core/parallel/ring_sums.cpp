// The ring sums spread over the pool: the plan of each order, the coefficients of an order
// gathered into the kernels' layout, the kernels of the variant in use, the results put back.
#include "parallel/ring_sums.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/element_types.hpp"
#include "common/layout.hpp"
#include "kernels/dispatch.hpp"
#include "parallel/split.hpp"
#include "steps/ring_sums.hpp"

namespace legendre32 {
namespace {

// Tasks per worker, and the fewest distinct points a synthesis task takes.
constexpr std::size_t tasks_per_worker = 4;
constexpr std::size_t least_task_points = 256;
// Orders a synthesis task takes at most, its results put back together.
constexpr std::size_t orders_per_group = 8;

std::size_t parts(const sum_elements& a) { return a.complex ? 2 : 1; }

double element(const sum_elements& a, std::size_t g, std::size_t i, std::size_t j, std::size_t part) {
    const char* p = a.data + static_cast<std::ptrdiff_t>(g) * a.stride[0] + static_cast<std::ptrdiff_t>(i) * a.stride[1] +
                    static_cast<std::ptrdiff_t>(j) * a.stride[2];
    if (a.double_precision) {
        double v;
        std::memcpy(&v, p + part * sizeof(double), sizeof v);
        return v;
    }
    float v;
    std::memcpy(&v, p + part * sizeof(float), sizeof v);
    return static_cast<double>(v);
}

// The one rounding of a double sum to the result's precision, in plane d.
void put(const sum_elements& a, std::size_t g, std::size_t i, std::size_t j, std::size_t part, double v, std::size_t d = 0) {
    char* p = a.data + static_cast<std::ptrdiff_t>(d) * a.plane + static_cast<std::ptrdiff_t>(g) * a.stride[0] + static_cast<std::ptrdiff_t>(i) * a.stride[1] +
              static_cast<std::ptrdiff_t>(j) * a.stride[2];
    if (a.double_precision) {
        std::memcpy(p + part * sizeof(double), &v, sizeof v);
    } else {
        const float f = static_cast<float>(v);
        std::memcpy(p + part * sizeof(float), &f, sizeof f);
    }
}

std::size_t lm_row(const sum_call& call, long l, long m) {
    const triangle_layout layout{static_cast<std::uint64_t>(call.l_max), call.order_major};
    return static_cast<std::size_t>(layout.row(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(m)));
}

// x's elements as doubles (exact for a float32 x), in logical order.
template <class In>
std::vector<double> points_of(const strided_array& x) {
    std::vector<double> points(static_cast<std::size_t>(x.size));
    strided_cursor at(x, 0);
    In buffer[walk_elements];
    for (std::ptrdiff_t i = 0; i < x.size; i += walk_elements) {
        const std::ptrdiff_t count = std::min(walk_elements, x.size - i);
        const In* p = at.read(count, buffer);
        for (std::ptrdiff_t j = 0; j < count; ++j) points[static_cast<std::size_t>(i + j)] = static_cast<double>(p[j]);
    }
    return points;
}

// |x| with its sign bit cleared (so -0 walks as 0, and NaN as a NaN).
double magnitude(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= ~(std::uint64_t(1) << 63);
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The relative error r of s = sqrt((1 - x)(1 + x)) as the sectoral term rounds it
// (normalised_steps::sectoral: 1 - x and 1 + x, their product and its root, each rounded): s (1 + r)
// is sqrt(1 - x^2) to about twice double's precision. (1 - x and 1 + x are exact only for |x| of
// 1/2 and more; next to the equator, 1 - x alone rounds, by up to 2^-53.) The walk's every term of
// order m carries s^m, so its sums are (1 + r)^m too large or small, about m r: up to m 2^-53
// (2.2e-13 at m = 2000). The sums of order m are multiplied by (1 + m r) (the rest of (1 + r)^m
// lies below 10^-25). 0 at the poles (s = 0) and for NaN.
double root_error(double x) {
    const double q = (1.0 - x) * (1.0 + x);
    const double s = std::sqrt(q);
    if (!(s > 0.0)) return 0.0;
    // 1 - x^2 = high + low: x^2 = xx + xx_low exactly, 1 - xx = high + high_low exactly (|xx| <= 1).
    const double xx = x * x, xx_low = std::fma(x, x, -xx);
    const double high = 1.0 - xx, high_low = (1.0 - high) - xx;
    const double residual = std::fma(-s, s, high);  // high - s^2, exact
    return (residual + (high_low - xx_low)) / (2.0 * q);
}

// 1 + m r of the points' root errors, the factor of an order's sums (root_error).
double order_correction(double r, long m) { return 1.0 + static_cast<double>(m) * r; }

// The distinct |x| of the points, each walked once: a point and its mirror share the walk.
// by_magnitude lists the points by |x| (its bits), those of one |x| in increasing index, a run of
// it from run_start[u] to run_start[u + 1] for the distinct value[u].
struct distinct_points {
    std::vector<double> value;
    std::vector<std::size_t> by_magnitude, run_start;

    explicit distinct_points(const std::vector<double>& points) : by_magnitude(points.size()) {
        const std::size_t n = points.size();
        std::vector<std::uint64_t> bits(n);
        for (std::size_t j = 0; j < n; ++j) {
            const double a = magnitude(points[j]);
            std::memcpy(&bits[j], &a, sizeof a);
        }
        for (std::size_t j = 0; j < n; ++j) by_magnitude[j] = j;
        std::stable_sort(by_magnitude.begin(), by_magnitude.end(), [&](std::size_t a, std::size_t b) { return bits[a] < bits[b]; });
        for (std::size_t r = 0; r < n; ++r) {
            if (r == 0 || bits[by_magnitude[r]] != bits[by_magnitude[r - 1]]) {
                value.push_back(magnitude(points[by_magnitude[r]]));
                run_start.push_back(r);
            }
        }
        run_start.push_back(n);
    }
};

// Tasks on the pool, or on the calling thread for a call too small to gain from it.
// task(t, stop) looks at stop (a poll's or a failed task's) between its kernels' steps.
template <class Task>
run_status run_sum_tasks(std::size_t tasks, double work, const spread& how, const Task& task) {
    stop_flag stop{false};
    return run_tasks_for_work(tasks, work, how, [&](std::size_t t) { task(t, &stop); }, stop);
}

// The work of every order up to m_max, in point-degrees.
double order_work(const sum_call& call, double points) {
    const double top = static_cast<double>(call.l_max) + 1.0, orders = static_cast<double>(call.m_max) + 1.0;
    return points * (orders * top - orders * (orders - 1.0) / 2.0);
}

}  // namespace

std::size_t synthesis_scratch(const sum_call& call, std::size_t points) {
    const std::size_t series = call.sets * 2, planes = static_cast<std::size_t>(call.diff_n) + 1;
    return sizeof(double) * series * (static_cast<std::size_t>(call.l_max) + 1 + 2 * planes * points * (1 + orders_per_group)) +
           sizeof(double) * 4 * (call.l_max + 1);
}

std::size_t analysis_scratch(const sum_call& call, std::size_t points) {
    const std::size_t series = call.sets * 2;
    return sizeof(double) * series * (2 * points + adjoint_sums * (static_cast<std::size_t>(call.l_max) + 1)) +
           sizeof(double) * 4 * (call.l_max + 1);
}

template <class In>
run_status synthesis_sums(const sum_call& call, const strided_array& x, const sum_elements& alm, const sum_elements& leg,
                          const spread& how) {
    const std::size_t n = static_cast<std::size_t>(x.size);
    if (n == 0 || call.sets == 0) return run_status::complete;
    const std::vector<double> points = points_of<In>(x);
    // A point and its mirror take E + O and E - O from one walk.
    const distinct_points walked(points);
    const std::vector<double>& distinct = walked.value;
    const std::vector<std::size_t>&by_magnitude = walked.by_magnitude, &run_start = walked.run_start;
    const std::size_t unique = distinct.size();
    std::vector<double> root_errors(unique);
    for (std::size_t u = 0; u < unique; ++u) root_errors[u] = root_error(distinct[u]);

    const std::size_t per_set = parts(alm), series = call.sets * per_set;
    const std::size_t orders = static_cast<std::size_t>(call.m_max) + 1;
    const std::size_t workers = std::max(1u, how.workers);
    // Ranges of distinct points, enough with the orders for every worker to have several tasks.
    std::size_t ranges = 1;
    if (orders < tasks_per_worker * workers)
        ranges = std::max<std::size_t>(1, std::min((tasks_per_worker * workers + orders - 1) / orders,
                                                   (unique + least_task_points - 1) / least_task_points));
    const std::size_t per_range = (unique + ranges - 1) / ranges;
    ranges = (unique + per_range - 1) / per_range;
    // Orders in groups, a task's results put back a group at a time: a point's orders lie side
    // by side in leg, so its row is written in runs instead of one order's column at a time.
    const std::size_t group = std::max<std::size_t>(1, std::min(orders_per_group, orders / (tasks_per_worker * workers)));
    const std::size_t groups = (orders + group - 1) / group;
    const std::size_t planes = static_cast<std::size_t>(call.diff_n) + 1;
    const kernel_variant& kernels = best_variant();
    const auto task = [&](std::size_t t, const stop_flag* stop) {
        // Group by group from order 0, the longest first.
        const long m_first = static_cast<long>((t / ranges) * group);
        const long m_end = std::min<long>(m_first + static_cast<long>(group), call.m_max + 1);
        const std::size_t first = (t % ranges) * per_range, count = std::min(per_range, unique - first);
        const std::size_t width = static_cast<std::size_t>(m_end - m_first);
        // results[((d * series + s) * count + u) * width + (m - m_first)]: the sums of each order,
        // each point's E + O (x >= 0) and E - O (x < 0) formed when they are put back.
        std::vector<double> even_results(planes * series * count * width), odd_results(planes * series * count * width);
        std::vector<double> even(planes * series * count), odd(planes * series * count);
        for (long m = m_first; m < m_end; ++m) {
            norm_tables tables;
            const norm_plan plan = make_norm_plan(m, call.l_max, call.norm, call.csphase, tables, stop);
            if (stop_requested(stop)) return;  // the plan may be unusable
            const std::size_t degrees = static_cast<std::size_t>(call.l_max - m) + 1;
            std::vector<double> coefficient(degrees * series);
            for (std::size_t k = 0; k < degrees; ++k) {
                const std::size_t row = lm_row(call, m + static_cast<long>(k), m);
                const double factor = plan_factor(plan, k);
                for (std::size_t g = 0; g < call.sets; ++g)
                    for (std::size_t part = 0; part < per_set; ++part)
                        coefficient[k * series + g * per_set + part] = element(alm, g, row, 0, part) * factor;
            }
            const derivative_request request{call.diff_n, call.theta, true, 0};
            if (!(call.diff_n == 0 ? kernels.ring_sums(distinct.data() + first, count, plan, call.l_max, coefficient.data(), series,
                                                        even.data(), odd.data(), stop)
                                   : kernels.ring_derivative_sums(distinct.data() + first, count, plan, call.l_max, coefficient.data(),
                                                                  series, request, even.data(), odd.data(), stop)))
                return;
            const std::size_t column = static_cast<std::size_t>(m - m_first);
            for (std::size_t u = 0; u < count; ++u) {
                const double correction = order_correction(root_errors[first + u], m);
                for (std::size_t ds = 0; ds < planes * series; ++ds) {
                    even_results[(ds * count + u) * width + column] = even[ds * count + u] * correction;
                    odd_results[(ds * count + u) * width + column] = odd[ds * count + u] * correction;
                }
            }
        }
        for (std::size_t u = 0; u < count; ++u)
            for (std::size_t r = run_start[first + u]; r < run_start[first + u + 1]; ++r) {
                const std::size_t j = by_magnitude[r];
                const bool below = points[j] < 0;
                for (std::size_t d = 0; d < planes; ++d)
                    for (std::size_t g = 0; g < call.sets; ++g)
                        for (std::size_t part = 0; part < per_set; ++part) {
                            const std::size_t at = (((d * series) + g * per_set + part) * count + u) * width;
                            for (std::size_t column = 0; column < width; ++column) {
                                const double e = even_results[at + column], o = odd_results[at + column];
                                put(leg, g, j, static_cast<std::size_t>(m_first) + column, part, !below ? e + o : d == 1 ? o - e : e - o, d);
                            }
                        }
            }
    };
    return run_sum_tasks(groups * ranges, order_work(call, static_cast<double>(unique)) * static_cast<double>(series), how, task);

}

template <class In>
run_status analysis_sums(const sum_call& call, const strided_array& x, const double* weights, const sum_elements& leg,
                         const sum_elements& alm, const spread& how) {
    const std::size_t per_set = parts(alm), series = call.sets * per_set;
    if (call.sets == 0) return run_status::complete;
    // The orders no sum reaches are zero.
    for (long m = call.m_max + 1; m <= call.l_max; ++m)
        for (long l = m; l <= call.l_max; ++l)
            for (std::size_t g = 0; g < call.sets; ++g)
                for (std::size_t part = 0; part < per_set; ++part) put(alm, g, lm_row(call, l, m), 0, part, 0.0);
    const std::vector<double> points = points_of<In>(x);
    // The points of one |x| (a point and its mirror) share one walk, their weighted values summed
    // first; the fixed tree is over the distinct |x| by increasing |x|.
    const distinct_points walked(points);
    const std::size_t unique = walked.value.size();
    std::vector<double> root_errors(unique);
    for (std::size_t u = 0; u < unique; ++u) root_errors[u] = root_error(walked.value[u]);
    const kernel_variant& kernels = best_variant();
    const auto task = [&](std::size_t t, const stop_flag* stop) {
        const long m = static_cast<long>(t);
        norm_tables tables;
        const norm_plan plan = make_norm_plan(m, call.l_max, call.norm, call.csphase, tables, stop);
        if (stop_requested(stop)) return;  // the plan may be unusable
        const std::size_t degrees = static_cast<std::size_t>(call.l_max - m) + 1;
        // t = w leg of each point; for odd l - m at x < 0, P_l^m(x) = -P_l^m(|x|), the sign on t;
        // the t of one |x| summed in increasing point index, times the order's correction of the
        // start (root_error).
        std::vector<double> t_even(series * unique), t_odd(series * unique);
        for (std::size_t g = 0; g < call.sets; ++g)
            for (std::size_t part = 0; part < per_set; ++part)
                for (std::size_t u = 0; u < unique; ++u) {
                    double even_sum = 0.0, odd_sum = 0.0;
                    for (std::size_t r = walked.run_start[u]; r < walked.run_start[u + 1]; ++r) {
                        const std::size_t j = walked.by_magnitude[r];
                        const double value = element(leg, g, j, static_cast<std::size_t>(m), part);
                        const double weighted = weights != nullptr ? weights[j] * value : value;
                        const double signed_weighted = points[j] < 0 ? -weighted : weighted;
                        const bool first = r == walked.run_start[u];  // a lone point's t as it is, -0 included
                        even_sum = first ? weighted : even_sum + weighted;
                        odd_sum = first ? signed_weighted : odd_sum + signed_weighted;
                    }
                    const double correction = order_correction(root_errors[u], m);
                    const std::size_t at = (g * per_set + part) * unique + u;
                    t_even[at] = even_sum * correction;
                    t_odd[at] = odd_sum * correction;
                }
        std::vector<double> sums(degrees * series * adjoint_sums, 0.0);
        if (unique > 0 && !kernels.ring_adjoint(walked.value.data(), t_even.data(), t_odd.data(), unique, plan, call.l_max, series,
                                                sums.data(), stop))
            return;
        for (std::size_t k = 0; k < degrees; ++k) {
            const std::size_t row = lm_row(call, m + static_cast<long>(k), m);
            for (std::size_t g = 0; g < call.sets; ++g)
                for (std::size_t part = 0; part < per_set; ++part)
                    put(alm, g, row, 0, part, combined_sums(&sums[(k * series + g * per_set + part) * adjoint_sums]));
        }
    };
    return run_sum_tasks(static_cast<std::size_t>(call.m_max) + 1,
                         order_work(call, static_cast<double>(unique)) * static_cast<double>(series), how, task);
}

#define LEGENDRE_SUMS(In)                                                                                                 \
    template run_status synthesis_sums<In>(const sum_call&, const strided_array&, const sum_elements&, const sum_elements&, \
                                           const spread&);                                                                \
    template run_status analysis_sums<In>(const sum_call&, const strided_array&, const double*, const sum_elements&,       \
                                          const sum_elements&, const spread&);
LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_SUMS)
#undef LEGENDRE_SUMS

}  // namespace legendre32
