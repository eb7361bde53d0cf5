// The normalised evaluation one point at a time: the reference the vector kernels reproduce.
#include "reference/normalised.hpp"

#include <cmath>
#include <cstring>

namespace legendre32 {

double coefficient_a(std::uint64_t n, std::uint64_t mu) {
    const double nd = static_cast<double>(n), md = static_cast<double>(mu);
    // Integers held exactly in double up to degrees of about 2^17 (the products below 2^53).
    return std::sqrt((4.0 * nd * nd - 1.0) / (nd * nd - md * md));
}

double coefficient_b(std::uint64_t n, std::uint64_t mu) {
    const double nd = static_cast<double>(n), md = static_cast<double>(mu);
    const double below = nd - 1.0;
    return std::sqrt(((2.0 * nd + 1.0) * (below * below - md * md)) / ((2.0 * nd - 3.0) * (nd * nd - md * md)));
}

double schmidt_factor(std::uint64_t n, std::uint64_t mu) {
    return std::sqrt((mu == 0 ? 2.0 : 4.0) / (2.0 * static_cast<double>(n) + 1.0));
}

double second_factor(std::uint64_t mu) { return std::sqrt(2.0 * static_cast<double>(mu) + 3.0); }

double order_factor(normalisation norm, std::uint64_t mu) {
    switch (norm) {
        case normalisation::sph: return 1.0 / std::sqrt(2.0 * M_PI);
        case normalisation::four_pi: return mu == 0 ? std::sqrt(2.0) : 2.0;
        default: return 1.0;
    }
}

triangle_plan make_triangle_plan(long l_max, normalisation norm, bool csphase, triangle_tables& storage) {
    storage.start.resize(static_cast<std::size_t>(l_max) + 1);
    double product = 1.0;
    for (std::uint64_t m = 0; m <= static_cast<std::uint64_t>(l_max); ++m) {
        if (m > 0) product = next_sectoral_product(product, m);
        const double c = sectoral_factor(m, product);
        storage.start[m] = csphase && (m & 1) ? -c : c;
    }
    return triangle_plan{l_max, norm, csphase, storage.start.data(), order_factor(norm, 0), order_factor(norm, 1)};
}

norm_plan make_norm_plan(long mu, long nu_max, normalisation norm, bool csphase, norm_tables& storage,
                        const stop_flag* stop) {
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
    if (norm == normalisation::schmidt) {
        storage.degree_factor.resize(tabled);
        for (std::uint64_t k = 0; k < tabled; ++k) storage.degree_factor[k] = schmidt_factor(m + k, m);
    }
    plan.tabled = tabled;
    plan.a = storage.a.data();
    plan.b = storage.b.data();
    plan.degree_factor = norm == normalisation::schmidt ? storage.degree_factor.data() : nullptr;
    return plan;
}

namespace {

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// v (finite, non-zero) as a mantissa in [1, 2) times 2^e, e accumulated.
double renormalised(double v, std::int64_t& e) {
    const std::uint64_t b = bits_of(v);
    e += exponent_of(b);
    return from_bits(with_zero_exponent(b));
}

double power_of_two(std::int64_t e) { return from_bits(static_cast<std::uint64_t>(e + 1023) << 52); }

struct scaled {
    double p;
    std::int64_t j;  // the value is p * 2^(-600 j)
};

// Pbar_mu^mu(x), carried as scaled.
scaled sectoral(float x, const norm_plan& plan) {
    if (std::isnan(x)) return {static_cast<double>(x), 0};
    if (plan.mu == 0) return {plan.start, 0};
    const double xd = static_cast<double>(x);
    const double s = std::sqrt((1.0 - xd) * (1.0 + xd));  // 1 - x and 1 + x are exact
    if (s == 0.0) return {plan.start * 0.0, 0};
    // s^mu by binary powering from the top bit, mantissa and exponent kept apart.
    std::int64_t base_e = 0;
    const double base = renormalised(s, base_e);
    std::int64_t e = 0;
    double acc = 1.0;
    const std::uint64_t m = static_cast<std::uint64_t>(plan.mu);
    for (int bit = 63 - __builtin_clzll(m); bit >= 0; --bit) {
        e *= 2;  // the square's exponent: twice the old one, plus what renormalising takes out
        acc = renormalised(acc * acc, e);
        if ((m >> bit) & 1) {
            acc = renormalised(acc * base, e);
            e += base_e;
        }
    }
    double v = renormalised(plan.start * acc, e);
    std::int64_t j = 0;
    if (e < scaled_exponent_floor) j = (scaled_exponent_floor - e + scale_step_bits - 1) / scale_step_bits;
    return {v * power_of_two(e + scale_step_bits * j), j};
}

float output(double p, std::int64_t j, double factor) {
    if (j > 0) return std::signbit(p) ? -0.0f : 0.0f;
    return static_cast<float>(p * factor);
}

template <class Visit>
void normalised_recurrence(float x, const norm_plan& plan, long nu, Visit visit) {
    scaled v = sectoral(x, plan);
    double p_prev = v.p;
    std::int64_t j = v.j;
    visit(0, p_prev, j);
    if (nu == plan.mu) return;
    const double xd = static_cast<double>(x);
    double p = (plan.second * xd) * p_prev;
    auto rescale = [&] {
        if (j > 0 && std::fabs(p) >= rescale_threshold) {
            p *= 0x1p-600;
            p_prev *= 0x1p-600;
            --j;
        }
    };
    rescale();
    visit(1, p, j);
    const std::uint64_t steps = static_cast<std::uint64_t>(nu - plan.mu);
    for (std::uint64_t k = 2; k <= steps; ++k) {
        const double next = (plan_a(plan, k) * xd) * p - plan_b(plan, k) * p_prev;
        p_prev = p;
        p = next;
        rescale();
        visit(k, p, j);
    }
}

}  // namespace

float normalised_point(float x, const norm_plan& plan, long nu) {
    float last = 0.0f;
    const std::uint64_t steps = static_cast<std::uint64_t>(nu - plan.mu);
    normalised_recurrence(x, plan, nu, [&](std::uint64_t k, double p, std::int64_t j) {
        if (k == steps) last = output(p, j, plan_factor(plan, k));
    });
    return last;
}

void normalised_block_scalar(const float* x, float* out, std::size_t n, const norm_plan& plan, long nu,
                             const stop_flag* stop) {
    for (std::size_t i = 0; i < n && !stop_requested(stop); ++i)
        out[i] = normalised_point(x[i], plan, nu);
}

void normalised_triangle_scalar(const float* x, float* out, std::size_t n, std::size_t row_stride,
                                const triangle_plan& plan, long m_begin, long m_end, const stop_flag* stop) {
    // Order by order; each order's plan as the single-degree path makes it.
    norm_tables tables;
    for (long m = m_begin; m < m_end; ++m) {
        const norm_plan order = make_norm_plan(m, plan.l_max, plan.norm, plan.csphase, tables);
        const std::size_t first = packed_index(static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(m));
        normalised_rows_scalar(x, out + first * row_stride, n, row_layout::triangle_order(row_stride, static_cast<std::uint64_t>(m)),
                               order, plan.l_max, stop);
    }
}

void normalised_rows_scalar(const float* x, float* out, std::size_t n, const row_layout& rows, const norm_plan& plan,
                            long nu_max, const stop_flag* stop) {
    for (std::size_t i = 0; i < n && !stop_requested(stop); ++i)
        normalised_recurrence(x[i], plan, nu_max, [&](std::uint64_t k, double p, std::int64_t j) {
            out[rows.offset(k) + i] = output(p, j, plan_factor(plan, k));
        });
}

}  // namespace legendre32
