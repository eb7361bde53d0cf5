// First and second derivatives, in x or in theta = arccos x, of the normalised values: from the
// value recurrence's own terms, written once over a lanes type (steps/lanes.hpp) as
// steps/normalised_steps.hpp is, so that the scalar reference at one lane and the kernels at
// their full width take the same double operations in the same order.
//
// The values run as Pbar_n = s^m Q_n (ortho, no phase; the other families and the phase are one
// constant per (n, m), applied with the values' factor). Beside them the recurrence differentiated
// in x carries D_n = s^m Q_n' and, at order 0 for second derivatives, E_n = s^m Q_n'':
//   D_m = 0,  D_(m+1) = sqrt(2m+3) Pbar_m,
//   D_n = a_n (Pbar_(n-1) + x D_(n-1)) - b_n D_(n-2)
//   E_m = E_(m+1) = 0,  E_n = a_n ((D_(n-1) + D_(n-1)) + x E_(n-1)) - b_n E_(n-2)
// They share the values' scale 2^(-600 j). From them, with s2 = (1-x)(1+x) and K = n(n+1) - m^2,
// the "carried" forms, which never cancel next to the poles:
//   dP/dx     = D - (m x) (P/s2)                      (order 0: D)
//   d2P/dx2   = ((2x) D - K P + (m(m-2) x^2) (P/s2)) / s2   (order 0: E)
//   d2P/dth2  = x D - K P + (m(m-1) x^2) (P/s2)
// and the closed forms from the last two values, c_n = sqrt((2n+1)(n-m)(n+m)/(2n-1)) = (2n+1)/a_n:
//   dP/dx     = (c_n Pbar_(n-1) - (n x) P) / s2
//   d2P/dx2   = ((2x) dP/dx - (n(n+1) - m^2/s2) P) / s2
//   d2P/dth2  = x dP/dx - (n(n+1) - m^2/s2) P
// and dP/dth = -(s dP/dx) for both; each division by s2 a product by 1/s2, formed once per point. A lane takes the carried form of a first derivative where
// n (1 - |x|) < 0.1 and of a second where n (1 - |x|) < 1 or n = 1; elsewhere the closed form,
// which costs nothing per step. Exactly at x = ±1 every derivative is its limit (pole_limits_of).
// The lanes whose values take the compensated steps (normalised_steps) carry D and E in
// double-double too, from the values' high and low parts: plain steps there would leave D with the
// errors the compensated values avoid (10^-10 of its largest magnitude by degree 10^4).
// Which form a lane takes depends on its own x and (n, m) alone, never on its neighbours.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "steps/lanes.hpp"
#include "steps/normalised_steps.hpp"
#include "steps/normalised_plan.hpp"
#include "common/target_local.hpp"

namespace legendre32 {

constexpr double carried_first_below = 0.1;   // n (1 - |x|) under which first derivatives take D
constexpr double carried_second_below = 1.0;  // ... and second ones

// The limits at x = sigma = ±1 of the ortho family's derivatives without the phase, from inside
// (-1, 1): k = (2n+1)/2, R_j = (n+j)!/(n-j)!. Orders 1 and 3 have unbounded x-derivatives, signed
// as their limits; every theta-derivative is finite.
struct pole_limits {
    double first_x, second_x, first_theta, second_theta;
};

LEGENDRE_TARGET_LOCAL_BEGIN
inline pole_limits pole_limits_of(std::uint64_t degree, std::uint64_t m, double sigma) {
    const double n = static_cast<double>(degree), k = (2.0 * n + 1.0) / 2.0;
    const double power = (degree & 1) != 0 ? sigma : 1.0;  // sigma^n
    const double power_next = power * sigma;               // sigma^(n+1)
    const double infinity = HUGE_VAL;
    const double r2 = (n - 1.0) * n * (n + 1.0) * (n + 2.0);
    pole_limits l{0.0, 0.0, 0.0, 0.0};
    switch (m) {
        case 0:
            l.first_x = power_next * (std::sqrt(k) * (n * (n + 1.0) / 2.0));
            l.second_x = power * (std::sqrt(k) * (r2 / 8.0));
            l.second_theta = -power * (std::sqrt(k) * (n * (n + 1.0) / 2.0));
            break;
        case 1:
            l.first_x = -power * infinity;
            l.second_x = -power_next * infinity;
            l.first_theta = power * (std::sqrt(k * (n * (n + 1.0))) / 2.0);
            break;
        case 2: {
            const double root = std::sqrt(k * r2);
            l.first_x = -power_next * (root / 4.0);
            l.second_x = -power * ((n * n + n - 3.0) * root / 12.0);
            l.second_theta = power * (root / 4.0);
            break;
        }
        case 3: l.second_x = power_next * infinity; break;
        case 4: {
            const double r4 = r2 * (n - 3.0) * (n - 2.0) * (n + 3.0) * (n + 4.0);
            l.second_x = power * (std::sqrt(k * r4) / 48.0);
            break;
        }
        default: break;
    }
    return l;
}
LEGENDRE_TARGET_LOCAL_END

template <class lanes>
struct derivative_steps {
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;

    // D_n and E_n from the terms of the two degrees below, p = Pbar_(n-1).
    static vdouble next_first(vdouble a, vdouble b, vdouble x, vdouble p, vdouble d, vdouble d_prev) {
        return a * (p + x * d) - b * d_prev;
    }
    static vdouble next_second(vdouble a, vdouble b, vdouble x, vdouble d, vdouble e, vdouble e_prev) {
        return a * ((d + d) + x * e) - b * e_prev;
    }

    // a (u + x c) - b c_prev with every term, and a and b, as high + low, each product and sum
    // with its exact error: u = Pbar_(n-1) and c = D for D_n, u = 2 D_(n-1) and c = E for E_n.
    static void next_compensated(vdouble a, vdouble a_low, vdouble b, vdouble b_low, vdouble x, vdouble u, vdouble u_low, vdouble c,
                                 vdouble c_low, vdouble c_prev, vdouble c_prev_low, vdouble& next, vdouble& next_low) {
        typedef normalised_steps<lanes> values;
        const vdouble xc = x * c;
        const vdouble xc_low = lanes::product_error(x, c, xc) + x * c_low;
        vdouble s, s_error, sum, sum_low;
        values::two_sum(u, xc, s, s_error);
        values::quick_two_sum(s, s_error + (u_low + xc_low), sum, sum_low);
        const vdouble th = a * sum;
        const vdouble th_low = lanes::product_error(a, sum, th) + (a * sum_low + a_low * sum);
        const vdouble uh = b * c_prev;
        const vdouble uh_low = lanes::product_error(b, c_prev, uh) + (b * c_prev_low + b_low * c_prev);
        vdouble difference, difference_error;
        values::two_sum(th, -uh, difference, difference_error);
        values::quick_two_sum(difference, difference_error + (th_low - uh_low), next, next_low);
    }

    // What the derivatives of every degree take from a lane's x, formed once per block:
    // 1/s2 (s2 = (1-x)(1+x)), s, and 1 - |x|.
    struct point {
        vdouble x, inverse_s2, root, one_minus;
    };
    static point point_of(vdouble x) {
        const vdouble s2 = (1.0 - x) * (1.0 + x);
        const vdouble magnitude = x < 0.0 ? -x : x;
        return {x, 1.0 / s2, lanes::square_root(s2), 1.0 - magnitude};
    }

    // Derivatives 1 and (order 2) 2 of degree n at order m at lanes x, in the values' scale:
    // p = Pbar_n, p_prev = Pbar_(n-1) (0 at n = m), d and e as carried (read only where a lane
    // takes the carried form), closed = c_n. limits: at x = -1 and at x = +1, with the phase.
    // Each "/ s2" of the formulas above is a product by 1/s2.
    static void of_degree(const point& at, std::uint64_t degree, std::uint64_t order, double closed, vdouble p, vdouble p_prev,
                          vdouble d, vdouble e, const derivative_request& request, const pole_limits (&limits)[2],
                          bool at_poles, vdouble& first, vdouble& second) {
        const double n = static_cast<double>(degree), m = static_cast<double>(order);
        const vdouble x = at.x;
        const vdouble distance = n * at.one_minus;
        const vdouble p_s2 = p * at.inverse_s2;
        const vint carried_first = request.carried_everywhere ? vint{} - 1 : distance < carried_first_below;
        const vdouble closed_first = (closed * p_prev - (n * x) * p) * at.inverse_s2;
        const vdouble carried = order == 0 ? d : d - (m * x) * p_s2;
        const vdouble d1 = carried_first ? carried : closed_first;
        if (request.theta) {
            first = -(at.root * d1);
        } else {
            first = d1;
        }
        if (request.order >= 2) {
            const vint carried_second = degree == 1 || request.carried_everywhere ? vint{} - 1 : distance < carried_second_below;
            const double k_whole = n * (n + 1.0) - m * m;
            const vdouble k_at = n * (n + 1.0) - (m * m) * at.inverse_s2;
            if (request.theta) {
                const vdouble closed_t2 = x * closed_first - k_at * p;
                const vdouble carried_t2 = x * d - k_whole * p + (m * (m - 1.0)) * (x * x) * p_s2;
                second = carried_second ? carried_t2 : closed_t2;
            } else {
                const vdouble closed_d2 = ((2.0 * x) * closed_first - k_at * p) * at.inverse_s2;
                const vdouble carried_d2 =
                    order == 0 ? e : ((2.0 * x) * d - k_whole * p + (m * (m - 2.0)) * (x * x) * p_s2) * at.inverse_s2;
                second = carried_second ? carried_d2 : closed_d2;
            }
        }
        // NaN in, NaN out (a carried term can be an exact 0 whatever x is), but for a P_0^0 that
        // is 1 at every x.
        const vint is_nan = x != x;
        if (lanes::any(is_nan)) {
            const vdouble fill = request.unit_at_nan && degree == 0 ? vdouble{} : x;
            first = is_nan ? fill : first;
            if (request.order >= 2) second = is_nan ? fill : second;
        }
        if (!at_poles) return;
        const vint minus = x == -1.0, plus = x == 1.0;
        const pole_limits& low = limits[0];
        const pole_limits& high = limits[1];
        const vdouble one = vdouble{} + 1.0;  // times a limit keeps its -0, which 0 + it would not
        first = minus ? one * (request.theta ? low.first_theta : low.first_x)
                      : plus ? one * (request.theta ? high.first_theta : high.first_x) : first;
        if (request.order >= 2)
            second = minus ? one * (request.theta ? low.second_theta : low.second_x)
                           : plus ? one * (request.theta ? high.second_theta : high.second_x) : second;
    }

    // c_n of degree mu + k from the step's coefficient a_n (k >= 2) or sqrt(2mu+3) (k = 1).
    static double closed_coefficient(std::uint64_t mu, std::uint64_t k, double a_or_second) {
        if (k == 0) return 0.0;
        return (2.0 * static_cast<double>(mu + k) + 1.0) / a_or_second;
    }
};

// The derivative terms a recurrence of `count` vectors carries beside its values, and when: every
// step while some lane of the block will take a carried form at a degree still to come. Stepping
// them or not never changes a lane's bits, only whether they are there to read. The steps are
// inlined into the kernels' loops, which hand them the running values by reference: a call
// would keep those values in memory through every step.
template <class lanes, int count>
class derivative_terms {
public:
    typedef typename lanes::vdouble vdouble;
    typedef typename lanes::vint vint;
    typedef derivative_steps<lanes> steps;

    // For a block of points x at order mu whose degrees mu .. nu go out: all of them (every_row)
    // or only nu.
    derivative_terms(const derivative_request& request, std::uint64_t mu, std::uint64_t nu, bool every_row,
                     const vdouble (&x)[count], double phase)
        : request_(request), mu_(mu), every_row_(every_row) {
        below_ = request.order >= 2 ? carried_second_below : carried_first_below;
        second_ = request.order >= 2 && mu == 0 && !request.theta;
        nearest_ = 2.0;
        at_poles_ = false;
        for (int v = 0; v < count; ++v) {
            for (int i = 0; i < lane_count<lanes>; ++i) {
                const double magnitude = std::fabs(x[v][i]);
                if (1.0 - magnitude < nearest_) nearest_ = 1.0 - magnitude;
                at_poles_ |= magnitude == 1.0;
            }
            points_[v] = steps::point_of(x[v]);
            d_[v] = d_prev_[v] = e_[v] = e_prev_[v] = vdouble{};
            d_low_[v] = d_prev_low_[v] = e_low_[v] = e_prev_low_[v] = vdouble{};
        }
        carrying_ = every_row || static_cast<double>(nu) * nearest_ < below_;
        if (at_poles_) phase_ = phase;
    }

    // Degree mu + 1 from p = Pbar_mu.
    [[gnu::always_inline]] void second_degree(double second, const vdouble (&p)[count]) {
        for (int v = 0; v < count; ++v) {
            d_prev_[v] = d_[v];
            d_[v] = second * p[v];
        }
    }
    // ... and after it, in a block with compensated lanes, their low parts.
    [[gnu::always_inline]] void second_degree_compensated(double second, double second_low, const vdouble (&p)[count], const vint (&compensated)[count]) {
        const vdouble high = vdouble{} + second;
        for (int v = 0; v < count; ++v) {
            const vdouble low = lanes::product_error(high, p[v], d_[v]) + second_low * p[v];
            d_low_[v] = compensated[v] ? low : vdouble{};
        }
    }

    // Degree mu + k (k >= 2) from p = Pbar_(mu+k-1), with the values' coefficients.
    [[gnu::always_inline]] void step(std::uint64_t k, double a_k, double b_k, const vdouble (&x)[count], const vdouble (&p)[count]) {
        if (!still_carrying(k)) return;
        const vdouble a = vdouble{} + a_k, b = vdouble{} + b_k;
        for (int v = 0; v < count; ++v) {
            const vdouble d = steps::next_first(a, b, x[v], p[v], d_[v], d_prev_[v]);
            if (second_) {
                const vdouble e = steps::next_second(a, b, x[v], d_[v], e_[v], e_prev_[v]);
                e_prev_[v] = e_[v];
                e_[v] = e;
            }
            d_prev_[v] = d_[v];
            d_[v] = d;
        }
    }

    // The same in a block with compensated lanes: those take the double-double steps from the
    // values' p + p_low and the coefficients' high and low parts, the others the plain ones.
    [[gnu::always_inline]] void step_compensated(std::uint64_t k, double a_k, double a_low_k, double b_k, double b_low_k, const vdouble (&x)[count],
                          const vdouble (&p)[count], const vdouble (&p_low)[count], const vint (&compensated)[count]) {
        if (!still_carrying(k)) return;
        const vdouble a = vdouble{} + a_k, b = vdouble{} + b_k, a_low = vdouble{} + a_low_k, b_low = vdouble{} + b_low_k;
        for (int v = 0; v < count; ++v) {
            const vdouble d = steps::next_first(a, b, x[v], p[v], d_[v], d_prev_[v]);
            vdouble high, low;
            steps::next_compensated(a, a_low, b, b_low, x[v], p[v], p_low[v], d_[v], d_low_[v], d_prev_[v], d_prev_low_[v], high, low);
            if (second_) {
                const vdouble e = steps::next_second(a, b, x[v], d_[v], e_[v], e_prev_[v]);
                vdouble e_high, e_low;
                steps::next_compensated(a, a_low, b, b_low, x[v], d_[v] + d_[v], d_low_[v] + d_low_[v], e_[v], e_low_[v], e_prev_[v],
                                        e_prev_low_[v], e_high, e_low);
                e_prev_[v] = e_[v];
                e_prev_low_[v] = e_low_[v];
                e_[v] = compensated[v] ? e_high : e;
                e_low_[v] = compensated[v] ? e_low : vdouble{};
            }
            d_prev_[v] = d_[v];
            d_prev_low_[v] = d_low_[v];
            d_[v] = compensated[v] ? high : d;
            d_low_[v] = compensated[v] ? low : vdouble{};
        }
    }

    // The lanes `due` of vector v had their values multiplied by 2^-600: so are the terms here,
    // low parts included.
    [[gnu::always_inline]] void rescaled(int v, vint due) {
        d_[v] = due ? d_[v] * 0x1p-600 : d_[v];
        d_prev_[v] = due ? d_prev_[v] * 0x1p-600 : d_prev_[v];
        e_[v] = due ? e_[v] * 0x1p-600 : e_[v];
        e_prev_[v] = due ? e_prev_[v] * 0x1p-600 : e_prev_[v];
        d_low_[v] = due ? d_low_[v] * 0x1p-600 : d_low_[v];
        d_prev_low_[v] = due ? d_prev_low_[v] * 0x1p-600 : d_prev_low_[v];
        e_low_[v] = due ? e_low_[v] * 0x1p-600 : e_low_[v];
        e_prev_low_[v] = due ? e_prev_low_[v] * 0x1p-600 : e_prev_low_[v];
    }

    // The derivatives of degree mu + k of vector v, p and p_prev its last two values.
    void of_degree(int v, std::uint64_t k, double closed, vdouble p, vdouble p_prev, vdouble& first, vdouble& second) {
        const std::uint64_t degree = mu_ + k;
        if (at_poles_ && limits_degree_ != degree) {
            limits_degree_ = degree;
            limits_[0] = signed_limits(pole_limits_of(degree, mu_, -1.0));
            limits_[1] = signed_limits(pole_limits_of(degree, mu_, 1.0));
        }
        steps::of_degree(points_[v], degree, mu_, closed, p, k == 0 ? vdouble{} : p_prev, d_[v], e_[v], request_, limits_, at_poles_,
                         first, second);
    }

    const derivative_request& request() const { return request_; }

private:
    // Whether degree mu + k's terms are still wanted; once not, never again.
    [[gnu::always_inline]] bool still_carrying(std::uint64_t k) {
        if (!carrying_) return false;
        if (every_row_ && !(static_cast<double>(mu_ + k) * nearest_ < below_)) carrying_ = false;
        return carrying_;
    }

    // With the phase of the values (the sign of their first term).
    pole_limits signed_limits(pole_limits l) const {
        if (phase_ < 0.0) l = {-l.first_x, -l.second_x, -l.first_theta, -l.second_theta};
        return l;
    }

    derivative_request request_;
    std::uint64_t mu_;
    bool every_row_, second_, carrying_, at_poles_;
    double below_, nearest_, phase_ = 1.0;
    std::uint64_t limits_degree_ = ~std::uint64_t(0);
    pole_limits limits_[2] = {};
    typename steps::point points_[count];
    vdouble d_[count], d_prev_[count], e_[count], e_prev_[count];
    vdouble d_low_[count], d_prev_low_[count], e_low_[count], e_prev_low_[count];  // compensated lanes' low parts
};

}  // namespace legendre32
