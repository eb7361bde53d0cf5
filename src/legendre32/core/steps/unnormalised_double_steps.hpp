// The unnormalised double steps (steps/unnormalised_double_plan.hpp) and the walk of one block of
// points through them, written once over a lanes type (steps/lanes.hpp) and a vector count: the
// scalar reference runs it at one lane and one vector, the kernels at their full width, so every
// lane performs the same double operations in the same order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/stop_flag.hpp"
#include "steps/derivative_steps.hpp"
#include "steps/lanes.hpp"
#include "steps/split_exponent.hpp"
#include "steps/unnormalised_double_plan.hpp"

namespace legendre32 {

template <class lanes, int count>
struct unnormalised_double_steps {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    typedef split_exponent<lanes> split;

    // Where run()'s plane (0 the values, 1 and 2 the derivatives) starts in a result whose planes
    // are request->plane elements apart, the values' plane present only when requested.
    static std::size_t plane_offset(const derivative_request* request, int plane) {
        if (plane == 0) return 0;
        return static_cast<std::size_t>(plane - (request->values ? 0 : 1)) * request->plane;
    }

    // P_m^m of the lanes of x as p * 2^(-600 j), p's exponent in [-300, 300). P_0^0 is 1 whatever
    // x is, NaN included (as the float32 steps give it); a NaN x gives NaN at every other order.
    static void sectoral(vdouble x, const unnormalised_double_plan& plan, vdouble& p, vint& j) {
        const vdouble start = vdouble{} + plan.start, one = vdouble{} + 1.0;
        j = vint{};
        if (plan.mu == 0) {
            p = start;
            return;
        }
        const vint is_nan = x != x;
        const vdouble root = lanes::square_root((1.0 - x) * (1.0 + x));  // 1 - x and 1 + x are exact
        const vint is_zero = root == 0.0;
        // Zero (and NaN) lanes power a stand-in 1.0, so their exponent bits stay meaningful.
        const vdouble stand_in = (is_zero | is_nan) ? one : root;
        vint e = vint{} + plan.start_exponent;
        const vdouble acc = split::power(stand_in, static_cast<std::uint64_t>(plan.mu), e);
        const vdouble mantissa = split::renormalised(start * acc, e);
        vint scale{};
        for (int i = 0; i < lane_count<lanes>; ++i) {
            const std::int64_t t = e[i] + scale_step_bits / 2;  // j = -floor((e + 300) / 600)
            scale[i] = -(t >= 0 ? t / scale_step_bits : -((-t + scale_step_bits - 1) / scale_step_bits));
        }
        const vdouble value = mantissa * split::power_of_two(e + scale_step_bits * scale);
        p = is_nan ? x : (is_zero ? start * 0.0 : value);
        j = (is_zero | is_nan) ? vint{} : scale;
    }

    // The steps, each product, sum and quotient rounding on its own in the order written; the
    // coefficients are the doubles of the integers 2n-1, n+m-1 and n-m.
    static vdouble second_degree(double c, vdouble x, vdouble p) { return (c * x) * p; }
    static vdouble next_degree(double a, double b, double d, vdouble x, vdouble p, vdouble p_prev) {
        return ((a * x) * p - b * p_prev) / d;
    }
    static vdouble next_first(double a, double b, double d, vdouble x, vdouble p, vdouble dv, vdouble d_prev) {
        return (a * (p + x * dv) - b * d_prev) / d;
    }
    static vdouble next_second(double a, double b, double d, vdouble x, vdouble dv, vdouble e, vdouble e_prev) {
        return (a * ((dv + dv) + x * e) - b * e_prev) / d;
    }

    // The lanes whose newest term p has grown to 2^300: p and the term before it times 2^-600
    // (exact), j one less. The mask of those lanes.
    static vint rescale(vdouble& p, vdouble& p_prev, vint& j) {
        const vint due = split::magnitude(p) >= rescale_threshold;
        if (!lanes::any(due)) return due;
        p = due ? p * 0x1p-600 : p;
        p_prev = due ? p_prev * 0x1p-600 : p_prev;
        j += due;  // due is -1 where true
        return due;
    }

    // A value carried as v * 2^(-600 j), times its factor f * 2^e, as a double: v * f rounded, then
    // put to scale with one rounding at most (split_exponent::scaled).
    static vdouble output(vdouble v, vint j, output_factor f) {
        return split::scaled(v * f.f, (vint{} + f.e) - scale_step_bits * j);
    }

    // One block: the values (request null or request->values) and derivatives of degree nu, or of
    // every degree (every_row), handed out as emit(k, plane, results) with k the degree's row and
    // plane 0 the values, 1 and 2 the derivatives. A stop request ends the walk early.
    template <class Emit>
    static void run(const vdouble (&x)[count], const unnormalised_double_plan& plan, long nu, bool every_row,
                    const derivative_request* request, const stop_flag* stop, Emit&& emit) {
        typedef derivative_steps<lanes> derivatives;
        const std::uint64_t m = static_cast<std::uint64_t>(plan.mu);
        const std::uint64_t steps = static_cast<std::uint64_t>(nu - plan.mu);
        const bool values = request == nullptr || request->values;
        const int order = request == nullptr ? 0 : request->order;
        vdouble p[count], p_prev[count], d[count], d_prev[count], e[count], e_prev[count];
        vint j[count];
        typename derivatives::point points[count];
        // Derivatives: every lane takes the carried forms (the request's carried_everywhere, which
        // the plans of these steps set), so the carried terms go along at every step; the limits
        // at the poles with the phase.
        bool at_poles = false;
        for (int v = 0; v < count; ++v) {
            sectoral(x[v], plan, p_prev[v], j[v]);
            p[v] = d[v] = d_prev[v] = e[v] = e_prev[v] = vdouble{};
            if (order == 0) continue;
            points[v] = derivatives::point_of(x[v]);
            for (int i = 0; i < lane_count<lanes>; ++i) at_poles |= x[v][i] == 1.0 || x[v][i] == -1.0;
        }
        const bool second_terms = order >= 2 && m == 0 && !request->theta;
        const bool carrying = order > 0;
        unnormalised_double_factors factors(plan);
        pole_limits limits[2] = {};

        // Degree m + k's results from the newest terms, newest (P of that degree) and older (the
        // degree below, 0 at k = 0).
        auto put = [&](std::uint64_t row, std::uint64_t k, const vdouble (&newest)[count], const vdouble (&older)[count]) {
            const output_factor f = factors.at(k);
            vdouble r[count];
            if (values) {
                for (int v = 0; v < count; ++v) r[v] = output(newest[v], j[v], f);
                emit(row, 0, r);
            }
            if (order == 0) return;
            const std::uint64_t degree = m + k;
            if (at_poles) {
                const double flip = plan.start < 0.0 ? -1.0 : 1.0;
                for (int side = 0; side < 2; ++side) {
                    const pole_limits l = unnormalised_pole_limits_of(degree, m, side == 0 ? -1.0 : 1.0);
                    limits[side] = {flip * l.first_x, flip * l.second_x, flip * l.first_theta, flip * l.second_theta};
                }
            }
            // c_n = n + m of the closed forms, which no lane takes here (carried_everywhere).
            const double closed = k == 0 ? 0.0 : static_cast<double>(degree + m);
            vdouble second[count];
            for (int v = 0; v < count; ++v) {
                vdouble first_v, second_v{};
                derivatives::of_degree(points[v], degree, m, closed, newest[v], k == 0 ? vdouble{} : older[v], d[v], e[v], *request,
                                       limits, at_poles, first_v, second_v);
                r[v] = output(first_v, j[v], f);
                second[v] = output(second_v, j[v], f);
            }
            emit(row, 1, r);
            if (order >= 2) emit(row, 2, second);
        };

        if (every_row || steps == 0) put(0, 0, p_prev, p);
        if (steps == 0) return;
        const double c = static_cast<double>(2 * m + 1);
        for (int v = 0; v < count; ++v) {
            p[v] = second_degree(c, x[v], p_prev[v]);
            d[v] = c * p_prev[v];  // D_(m+1)
            const vint due = rescale(p[v], p_prev[v], j[v]);
            d[v] = due ? d[v] * 0x1p-600 : d[v];
        }
        if (every_row) put(1, 1, p, p_prev);
        for (std::uint64_t k = 2; k <= steps; ++k) {
            if (stop_requested_at(k, every_row ? stop_check_rows : stop_check_steps, stop)) return;
            const std::uint64_t n = m + k;
            const double a = static_cast<double>(2 * n - 1), b = static_cast<double>(n + m - 1), q = static_cast<double>(k);
            if (carrying) {
                for (int v = 0; v < count; ++v) {
                    const vdouble dn = next_first(a, b, q, x[v], p[v], d[v], d_prev[v]);
                    if (second_terms) {
                        const vdouble en = next_second(a, b, q, x[v], d[v], e[v], e_prev[v]);
                        e_prev[v] = e[v];
                        e[v] = en;
                    }
                    d_prev[v] = d[v];
                    d[v] = dn;
                }
            }
            for (int v = 0; v < count; ++v) {
                const vdouble next = next_degree(a, b, q, x[v], p[v], p_prev[v]);
                p_prev[v] = p[v];
                p[v] = next;
                const vint due = rescale(p[v], p_prev[v], j[v]);
                if (carrying && lanes::any(due)) {
                    d[v] = due ? d[v] * 0x1p-600 : d[v];
                    d_prev[v] = due ? d_prev[v] * 0x1p-600 : d_prev[v];
                    e[v] = due ? e[v] * 0x1p-600 : e[v];
                    e_prev[v] = due ? e_prev[v] * 0x1p-600 : e_prev[v];
                }
            }
            if (every_row) put(k, k, p, p_prev);
        }
        if (!every_row) put(0, steps, p, p_prev);
    }
};

}  // namespace legendre32
