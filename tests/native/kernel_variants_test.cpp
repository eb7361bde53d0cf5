// Native check that every compiled kernel variant the CPU can run gives exactly the bits of the
// scalar reference (the "scalar" entry of the variant table): one table of cases, one runner that
// evaluates a case with any variant, one comparison that shows x, got and expected.
// Usage: kernel_variants_test VARIANT [CASE]   (exit 77 = the CPU cannot run it: reported as
// skipped; CASE, a number from a failure line, runs that case alone)
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/element_types.hpp"
#include "harness.hpp"
#include "kernels/dispatch.hpp"
#include "steps/ring_sums.hpp"

namespace {

using harness::format;
using legendre32::kernel_variant;
using legendre32::normalisation;

constexpr unsigned seed = 20261218;

enum class family { one_degree, every_degree, normalised_one_degree, normalised_every_degree, triangle };

const char* family_name(family f) {
    switch (f) {
        case family::one_degree: return "one degree";
        case family::every_degree: return "every degree";
        case family::normalised_one_degree: return "normalised one degree";
        case family::normalised_every_degree: return "normalised every degree";
        case family::triangle: return "triangle";
    }
    return "?";
}

bool normalised(family f) { return f != family::one_degree && f != family::every_degree; }

// random: n uniform points; special: the values every kernel must get right; guarded: 1000
// uniform points, a few replaced by lanes the division-free step must divide; near_one: +-(1 -
// k 2^-24), whose high orders run through subnormal terms; mixed: uniform, special and 1 - k 2^-20
// for the normalised kernels; triangle: 256 of mixed with two lanes whose first term needs the
// separate exponent.
enum class point_set { random, special, guarded, near_one, mixed, triangle };

const char* point_set_name(point_set p) {
    switch (p) {
        case point_set::random: return "random";
        case point_set::special: return "special";
        case point_set::guarded: return "guarded";
        case point_set::near_one: return "near one";
        case point_set::mixed: return "mixed";
        case point_set::triangle: return "triangle";
    }
    return "?";
}

struct kernel_case {
    family kind;
    long mu;      // the order; for the triangle, the first order of the range
    long nu;      // the degree, the last degree, or for the triangle l_max
    point_set points;
    std::size_t n;            // random: how many; fixed sets: the first n (0: all of them)
    std::size_t offset = 0;   // x and the result start this many floats into their buffers
    normalisation norm = normalisation::none;
    bool csphase = true;
    long m_end = 0;           // the triangle: one past the last order of the range
    int replaced = 0;         // guarded: how many lanes are replaced
};

const char* norm_name(normalisation norm) {
    for (const auto& entry : legendre32::norm_names)
        if (entry.norm == norm) return entry.name;
    return "none";
}

std::string describe(const kernel_case& c, std::size_t index) {
    std::string text = format("case %zu, %s", index, family_name(c.kind));
    if (c.kind == family::triangle)
        text += format(" l_max=%ld m=[%ld, %ld)", c.nu, c.mu, c.m_end);
    else
        text += format(" mu=%ld %s=%ld", c.mu, c.kind == family::every_degree || c.kind == family::normalised_every_degree ? "nu_max" : "nu", c.nu);
    if (normalised(c.kind)) text += format(" norm=%s csphase=%d", norm_name(c.norm), c.csphase ? 1 : 0);
    text += format(" points=%s n=%zu offset=%zu", point_set_name(c.points), c.n, c.offset);
    if (c.replaced) text += format(" replaced=%d", c.replaced);
    return text;
}

std::vector<float> special_points() {
    const float one_below = std::nextafter(1.0f, 0.0f);
    const float sub = std::numeric_limits<float>::denorm_min();
    return {0.0f, -0.0f, 1.0f, -1.0f, one_below, -one_below, 0.5f, -0.5f, sub, -sub,
            std::numeric_limits<float>::min(), 1e-20f, 0.7071068f, std::nanf(""), -0.99999f, 0.25f};
}

// Each case draws from its own stream, so a failing case gives the same points when run alone.
std::vector<float> make_points(const kernel_case& c, std::size_t index) {
    std::mt19937 rng(seed + static_cast<unsigned>(index));
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    auto random_points = [&](std::size_t n) {
        std::vector<float> v(n);
        for (auto& e : v) e = uniform(rng);
        return v;
    };
    std::vector<float> x;
    switch (c.points) {
        case point_set::random: return random_points(c.n);
        case point_set::special: x = special_points(); break;
        case point_set::guarded: {
            // Exact zeros at x = 0 and +-1, subnormal and tiny running terms near +-1 at high
            // order, +-inf and NaN: lanes that must divide, beside lanes that need not.
            const float guard_lanes[] = {0.0f, -0.0f, 1.0f, -1.0f, std::nanf(""), -std::nanf("0x123"), INFINITY, -INFINITY,
                                         std::numeric_limits<float>::denorm_min(), 1e-30f, std::nextafter(1.0f, 0.0f),
                                         -std::nextafter(1.0f, 0.0f), 0.99999994f, 1e-3f};
            x = random_points(1000);
            for (int j = 0; j < c.replaced; ++j) x[rng() % x.size()] = guard_lanes[rng() % (sizeof guard_lanes / sizeof guard_lanes[0])];
            break;
        }
        case point_set::near_one:
            x.resize(512);
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] = (1.0f - static_cast<float>(i / 2 + 1) * 0x1p-24f) * (i % 2 ? -1.0f : 1.0f);
            break;
        case point_set::mixed:
        case point_set::triangle:
            x = random_points(301);
            for (float v : special_points()) x.push_back(v);
            for (int i = 1; i <= 40; ++i) x.push_back(1.0f - static_cast<float>(i) * 0x1p-20f);
            if (c.points == point_set::triangle) {
                x.resize(256);  // a whole block, which narrower targets take in several passes
                x[5] = 0.99999994f;  // orders whose first term needs the separate exponent
                x[6] = 1.0f;
            }
            break;
    }
    if (c.n != 0 && c.n < x.size()) x.resize(c.n);
    return x;
}

std::size_t degrees_of(const kernel_case& c) { return static_cast<std::size_t>(c.nu - c.mu + 1); }

// How many floats a case writes for n points.
std::size_t result_size(const kernel_case& c, std::size_t n) {
    switch (c.kind) {
        case family::one_degree:
        case family::normalised_one_degree: return n;
        case family::every_degree:
        case family::normalised_every_degree: return degrees_of(c) * n;
        case family::triangle: return static_cast<std::size_t>(legendre32::packed_rows(static_cast<std::uint64_t>(c.nu))) * n;
    }
    return 0;
}

constexpr float untouched = -7.0f;  // what a result buffer holds before the kernel writes
constexpr std::size_t guard_floats = 16;

// A case evaluated by one variant: the result buffer with `offset` floats before the result and
// guard_floats after it, all first set to `untouched`.
std::vector<float> evaluate(const kernel_variant& v, const kernel_case& c, const std::vector<float>& x) {
    const std::size_t n = x.size();
    std::vector<float> input(c.offset + n);
    std::copy(x.begin(), x.end(), input.begin() + static_cast<std::ptrdiff_t>(c.offset));
    std::vector<float> buffer(c.offset + result_size(c, n) + guard_floats, untouched);
    const float* in = input.data() + c.offset;
    float* out = buffer.data() + c.offset;
    const legendre32::row_layout rows = legendre32::row_layout::every_degree(n);
    switch (c.kind) {
        case family::one_degree: v.unnormalised_float.run(in, out, n, legendre32::make_order_plan(c.mu), c.nu, nullptr); break;
        case family::every_degree: v.unnormalised_float.rows(in, out, n, rows, legendre32::make_order_plan(c.mu), c.nu, nullptr); break;
        case family::normalised_one_degree:
        case family::normalised_every_degree: {
            legendre32::norm_tables tables;
            const legendre32::norm_plan plan = legendre32::make_norm_plan(c.mu, c.nu, c.norm, c.csphase, tables);
            if (c.kind == family::normalised_one_degree)
                v.normalised<float, float>().run(in, out, n, plan, c.nu, nullptr);
            else
                v.normalised<float, float>().rows(in, out, n, rows, plan, c.nu, nullptr);
            break;
        }
        case family::triangle: {
            legendre32::triangle_tables tables;
            const legendre32::triangle_plan plan = legendre32::make_triangle_plan(c.nu, c.norm, c.csphase, tables);
            v.normalised<float, float>().triangle(in, out, n, rows, plan, c.mu, c.m_end, nullptr);
            break;
        }
    }
    return buffer;
}

// The name of value i of a case's result: its degree or (l, m), and its point.
std::string value_name(const kernel_case& c, std::size_t n, std::size_t i) {
    switch (c.kind) {
        case family::one_degree:
        case family::normalised_one_degree: return format("element %zu", i);
        case family::every_degree:
        case family::normalised_every_degree: return format("degree %ld element %zu", c.mu + static_cast<long>(i / n), i % n);
        case family::triangle: {
            std::size_t row = i / n, l = 0;
            while ((l + 1) * (l + 2) / 2 <= row) ++l;
            return format("(l, m) = (%zu, %zu) element %zu", l, row - l * (l + 1) / 2, i % n);
        }
    }
    return "?";
}

// A normalised case (every (l, m) too) by the kernels of x's element type In and the result's Out.
template <class In, class Out>
std::vector<Out> evaluate_typed(const kernel_variant& v, const kernel_case& c, const std::vector<In>& x) {
    const std::size_t n = x.size();
    std::vector<Out> out(result_size(c, n), static_cast<Out>(untouched));  // rows of other orders stay so
    const legendre32::row_layout rows = legendre32::row_layout::every_degree(n);
    const legendre32::norm_kernels<In, Out>& kernels = v.normalised<In, Out>();
    if (c.kind == family::triangle) {
        legendre32::triangle_tables tables;
        const legendre32::triangle_plan plan = legendre32::make_triangle_plan(c.nu, c.norm, c.csphase, tables);
        kernels.triangle(x.data(), out.data(), n, rows, plan, c.mu, c.m_end, nullptr);
    } else {
        legendre32::norm_tables tables;
        const legendre32::norm_plan plan = legendre32::make_norm_plan(c.mu, c.nu, c.norm, c.csphase, tables);
        if (c.kind == family::normalised_one_degree)
            kernels.run(x.data(), out.data(), n, plan, c.nu, nullptr);
        else
            kernels.rows(x.data(), out.data(), n, rows, plan, c.nu, nullptr);
    }
    return out;
}

template <class T>
std::size_t differing(const std::vector<T>& a, const std::vector<T>& b) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < a.size(); ++i) count += std::memcmp(&a[i], &b[i], sizeof(T)) != 0;
    return count;
}

// A case's points as elements of type T: float32 x as they are, and as float64 the double next
// to each float32 x toward zero (which no float32 holds).
template <class T>
std::vector<T> points_as(const std::vector<float>& x) {
    if constexpr (std::is_same<T, float>::value) {
        return x;
    } else {
        std::vector<T> wide(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) wide[i] = std::nextafter(static_cast<T>(x[i]), T(0));
        return wide;
    }
}

// The kernels of every element pair of a normalised case (common/element_types.hpp's list),
// against the scalar reference's bit for bit; and float64 results of float32 x rounded to float32
// are the float32 results.
void check_float64(harness::report& report, const kernel_variant& variant, const kernel_variant& scalar, const kernel_case& c,
                   const std::vector<float>& x, const std::vector<float>& expected, const std::string& context) {
    std::size_t bad = 0;
#define LEGENDRE_PAIR(In, Out) \
    bad += differing(evaluate_typed<In, Out>(variant, c, points_as<In>(x)), evaluate_typed<In, Out>(scalar, c, points_as<In>(x)));
    LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_PAIR)
#undef LEGENDRE_PAIR
    if (bad != 0) return report.fail("%s: %zu values of the element pairs differ from the scalar reference", context.c_str(), bad);
    const std::vector<double> wide = evaluate_typed<float, double>(variant, c, x);
    std::vector<float> rounded(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) rounded[i] = static_cast<float>(wide[i]);
    const std::vector<float> narrow(expected.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                    expected.begin() + static_cast<std::ptrdiff_t>(c.offset + wide.size()));
    if (differing(rounded, narrow) != 0) report.fail("%s: float64 results rounded to float32 differ from the float32 ones", context.c_str());
}

// The derivatives of a triangle case's orders, with the coefficients computed a degree at a time
// and from a table of the lower half of the degrees, against the scalar reference's bit for bit.
template <class In, class Out>
std::size_t triangle_derivatives_differing(const kernel_variant& variant, const kernel_variant& scalar, const kernel_case& c,
                                           const std::vector<In>& x) {
    const std::size_t n = x.size(), size = result_size(c, n);
    legendre32::triangle_tables tables;
    legendre32::triangle_plan plan = legendre32::make_triangle_plan(c.nu, c.norm, c.csphase, tables);
    const long tabled = c.nu / 2;
    std::vector<double> a(legendre32::packed_rows(static_cast<std::uint64_t>(tabled))), b(a.size());
    legendre32::triangle_coefficients_scalar(tabled, a.data(), b.data());
    const legendre32::row_layout rows = legendre32::row_layout::every_degree(n);
    std::size_t bad = 0;
    // Second derivatives in x from the table, first ones in theta without it: the scalar walk of
    // every (l, m) is slow, so not every pairing.
    for (bool with_table : {false, true}) {
        plan.a_table = with_table ? a.data() : nullptr;
        plan.b_table = with_table ? b.data() : nullptr;
        plan.table_l_max = with_table ? tabled : -1;
        const legendre32::derivative_request request{with_table ? 2 : 1, !with_table, true, size};
        std::vector<Out> got(3 * size, static_cast<Out>(untouched)), expected(3 * size, static_cast<Out>(untouched));
        variant.normalised<In, Out>().triangle_derivatives(x.data(), got.data(), n, rows, plan, c.mu, c.m_end, request, nullptr);
        scalar.normalised<In, Out>().triangle_derivatives(x.data(), expected.data(), n, rows, plan, c.mu, c.m_end, request, nullptr);
        bad += differing(got, expected);
    }
    return bad;
}

// The derivatives of a normalised one-degree or every-degree case, both orders, in x and in
// theta, for each pairing of x's and the result's element types, against the scalar reference's
// bit for bit (the planes: values, first, second derivative, one result size apart).
template <class In, class Out>
std::size_t derivatives_differing(const kernel_variant& variant, const kernel_variant& scalar, const kernel_case& c,
                                  const std::vector<In>& x) {
    if (c.kind == family::triangle) return triangle_derivatives_differing<In, Out>(variant, scalar, c, x);
    const std::size_t n = x.size(), size = result_size(c, n);
    legendre32::norm_tables tables;
    const legendre32::norm_plan plan = legendre32::make_norm_plan(c.mu, c.nu, c.norm, c.csphase, tables);
    const legendre32::row_layout rows = legendre32::row_layout::every_degree(n);
    std::size_t bad = 0;
    for (bool theta : {false, true}) {
        const legendre32::derivative_request request{2, theta, true, size};
        std::vector<Out> got(3 * size, static_cast<Out>(untouched)), expected(3 * size, static_cast<Out>(untouched));
        const bool every = c.kind == family::normalised_every_degree;
        variant.normalised<In, Out>().derivatives(x.data(), got.data(), n, rows, plan, c.nu, every, request, nullptr);
        scalar.normalised<In, Out>().derivatives(x.data(), expected.data(), n, rows, plan, c.nu, every, request, nullptr);
        bad += differing(got, expected);
    }
    return bad;
}

void check_derivatives(harness::report& report, const kernel_variant& variant, const kernel_variant& scalar, const kernel_case& c,
                       const std::vector<float>& x, const std::string& context) {
    std::size_t bad = 0;
#define LEGENDRE_PAIR(In, Out) bad += derivatives_differing<In, Out>(variant, scalar, c, points_as<In>(x));
    LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_PAIR)
#undef LEGENDRE_PAIR
    if (bad != 0) report.fail("%s: %zu derivatives differ from the scalar reference", context.c_str(), bad);
}

// The unnormalised double kernels of an unnormalised case up to degree 2000 (its order, and the
// order's negative; the Python tests take degrees past 2^20), values alone and with both
// derivatives in x and in theta, float32 x and doubles next to each float32 x, against the scalar
// reference's bit for bit.
template <class In>
std::size_t unnormalised_double_differing(const kernel_variant& variant, const kernel_variant& scalar, const kernel_case& c,
                                          const std::vector<In>& x) {
    const std::size_t n = x.size(), size = result_size(c, n);
    const legendre32::row_layout rows = legendre32::row_layout::every_degree(n);
    const bool every = c.kind == family::every_degree;
    std::size_t bad = 0;
    for (long mu : {c.mu, -c.mu}) {
        const legendre32::unnormalised_double_plan plan = legendre32::make_unnormalised_double_plan(mu, c.nu, c.csphase);
        for (int order = 0; order <= 2; ++order)
            for (bool theta : {false, true}) {
                if (order == 0 && theta) continue;
                const legendre32::derivative_request request{order, theta, true, size, true, true};
                const legendre32::derivative_request* asked = order == 0 ? nullptr : &request;
                std::vector<double> got(3 * size, untouched), expected(3 * size, untouched);
                variant.unnormalised_double<In>()(x.data(), got.data(), n, rows, plan, c.nu, every, asked, nullptr);
                scalar.unnormalised_double<In>()(x.data(), expected.data(), n, rows, plan, c.nu, every, asked, nullptr);
                bad += differing(got, expected);
            }
    }
    return bad;
}

void check_unnormalised_double(harness::report& report, const kernel_variant& variant, const kernel_variant& scalar,
                               const kernel_case& c, const std::vector<float>& x, const std::string& context) {
    std::size_t bad = 0;
#define LEGENDRE_X(In) bad += unnormalised_double_differing<In>(variant, scalar, c, points_as<In>(x));
    LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_X)
#undef LEGENDRE_X
    if (bad != 0) report.fail("%s: %zu unnormalised float64 results differ from the scalar reference", context.c_str(), bad);
}

// Runs one case with the variant and with the scalar reference and compares every value. Then the
// parts of the result buffer a kernel must leave alone, and that each row of the scalar
// reference's every-degree result is its one-degree result.
void check(harness::report& report, const kernel_variant& variant, const kernel_variant& scalar, const kernel_case& c,
           std::size_t index) {
    const std::vector<float> x = make_points(c, index);
    const std::size_t n = x.size(), size = result_size(c, n);
    const std::vector<float> got = evaluate(variant, c, x), expected = evaluate(scalar, c, x);
    const std::string context = std::string(variant.name) + " " + describe(c, index);
    auto point = [&](std::size_t i) { return x[i % n]; };
    report.same_bits(context, got.data() + c.offset, expected.data() + c.offset, size, point,
                     [&](std::size_t i) { return value_name(c, n, i); });
    if (normalised(c.kind)) check_float64(report, variant, scalar, c, x, expected, context);
    // The triangle's derivatives where the scalar walk of its orders takes a moment.
    double triangle_values = 0.0;
    for (long m = c.mu; c.kind == family::triangle && m < c.m_end; ++m) triangle_values += static_cast<double>((c.nu - m + 1) * static_cast<long>(n));
    if (normalised(c.kind) && (c.kind != family::triangle || triangle_values <= 3e6))
        check_derivatives(report, variant, scalar, c, x, context);
    if (!normalised(c.kind) && c.nu <= 2000) check_unnormalised_double(report, variant, scalar, c, x, context);

    for (const auto* buffer : {&got, &expected}) {
        const char* who = buffer == &got ? variant.name : scalar.name;
        for (std::size_t i = 0; i < buffer->size(); ++i) {
            if (i == c.offset) i += size;
            if (i < buffer->size() && harness::bits_of((*buffer)[i]) != harness::bits_of(untouched))
                return report.fail("%s: %s wrote float %zu of its buffer, outside the result (%zu to %zu)", context.c_str(), who, i,
                                   c.offset, c.offset + size);
        }
        if (c.kind != family::triangle) continue;
        // Rows of orders outside the range stay as they were.
        for (long l = 0; l <= c.nu; ++l)
            for (long m = 0; m <= l; ++m) {
                if (m >= c.mu && m < c.m_end) continue;
                const std::size_t row = static_cast<std::size_t>(l * (l + 1) / 2 + m);
                for (std::size_t i = 0; i < n; ++i)
                    if (harness::bits_of((*buffer)[c.offset + row * n + i]) != harness::bits_of(untouched))
                        return report.fail("%s: %s wrote row (l, m) = (%ld, %ld), outside its orders", context.c_str(), who, l, m);
            }
    }

    if (c.kind != family::every_degree && c.kind != family::normalised_every_degree) return;
    // One plan, made for the last degree, serves every degree below it, as rows share one plan.
    const legendre32::order_plan order = legendre32::make_order_plan(c.mu);
    legendre32::norm_tables tables;
    const legendre32::norm_plan normed =
        normalised(c.kind) ? legendre32::make_norm_plan(c.mu, c.nu, c.norm, c.csphase, tables) : legendre32::norm_plan{};
    std::vector<float> one(n);
    for (std::size_t k = 0; k < degrees_of(c); ++k) {
        const long nu = c.mu + static_cast<long>(k);
        if (normalised(c.kind))
            scalar.normalised<float, float>().run(x.data(), one.data(), n, normed, nu, nullptr);
        else
            scalar.unnormalised_float.run(x.data(), one.data(), n, order, nu, nullptr);
        if (!report.same_bits(format("%s, scalar row %zu against the scalar one degree nu=%ld", context.c_str(), k, nu),
                              expected.data() + c.offset + k * n, one.data(), n, point,
                              [](std::size_t i) { return format("element %zu", i); }))
            return;
    }
}

// The cases. Comments say what each group is for.
std::vector<kernel_case> cases() {
    std::vector<kernel_case> table;
    auto add = [&](kernel_case c) { table.push_back(c); };

    // One degree: orders from 0 past the exact double factorials (17) to overflow, degrees to
    // 1000 and far above the order, random points and the special values.
    const long orders_and_degrees[][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {1, 3}, {3, 10}, {0, 10}, {7, 20}, {2, 50},
                                          {5, 200}, {11, 30}, {0, 1000}, {16, 16}, {17, 17}, {17, 40}, {18, 30},
                                          {20, 25}, {300, 400}, {9000, 9004}};
    for (const auto& md : orders_and_degrees) {
        add({family::one_degree, md[0], md[1], point_set::random, md[1] - md[0] > 300 ? std::size_t(20000) : std::size_t(100000)});
        add({family::one_degree, md[0], md[1], point_set::special, 0});
    }
    // Every tail length up to twice the widest block, from misaligned starts too.
    for (std::size_t n = 0; n <= 2 * 128; ++n)
        for (std::size_t offset : {0, 1, 3}) add({family::one_degree, 3, 37, point_set::random, n, offset});
    // Every degree in one pass, over tails and full blocks, aligned and not.
    for (std::size_t n : {0, 1, 5, 63, 64, 65, 130, 300})
        for (const auto& md : {std::array<long, 2>{0, 0}, {3, 4}, {2, 40}, {17, 17}, {16, 60}, {20, 30}})
            add({family::every_degree, md[0], md[1], point_set::random, n});
    add({family::every_degree, 5, 90, point_set::special, 0});
    for (std::size_t offset : {1, 3}) {
        add({family::every_degree, 3, 4, point_set::random, 65, offset});
        add({family::every_degree, 16, 60, point_set::random, 130, offset});
    }
    // Degrees past 2^23, where coefficients are converted afresh at each step.
    add({family::one_degree, 3, (1L << 23) + 40, point_set::random, 40});

    // The division-free step's guard: blocks where some lanes, not all, must divide; and divisors
    // n - mu crossing 2^20 while coefficients still step exactly.
    for (int round = 0; round < 20; ++round) {
        for (const auto& md : {std::array<long, 2>{0, 301}, {1, 120}, {17, 90}, {12, 400}, {5, 6}}) {
            kernel_case c{family::one_degree, md[0], md[1], point_set::guarded, 0};
            c.replaced = 3 + round;
            add(c);
        }
        kernel_case rows{family::every_degree, 17, 60, point_set::guarded, 0};
        rows.replaced = 3 + round;
        add(rows);
    }
    // Just below 1 a high order's first term is subnormal or tiny, so the recurrence passes through
    // differences far below 2^-64, where the division-free quotient would round wrongly.
    for (long mu = 6; mu <= 40; ++mu) add({family::one_degree, mu, mu + 60, point_set::near_one, 0});
    add({family::one_degree, 2, (1L << 20) + 70, point_set::random, 70});

    // Normalised values: every norm, both phases, orders whose first term underflows double
    // (scaled lanes beside unscaled ones), tails and every lane position.
    const normalisation norms[] = {normalisation::ortho, normalisation::sph, normalisation::four_pi, normalisation::schmidt};
    const long norm_cases[][2] = {{0, 0}, {0, 1}, {1, 1}, {2, 2}, {5, 200}, {0, 300}, {40, 60}, {500, 500}, {500, 800}, {2000, 2300}};
    for (normalisation norm : norms)
        for (const auto& md : norm_cases)
            for (family kind : {family::normalised_one_degree, family::normalised_every_degree}) {
                kernel_case c{kind, md[0], md[1], point_set::mixed, 0};
                c.norm = norm;
                c.csphase = (md[0] & 1) == 0;
                add(c);
            }
    for (std::size_t n : {0, 1, 7, 63, 65, 129})
        for (family kind : {family::normalised_one_degree, family::normalised_every_degree}) {
            kernel_case c{kind, 3, 40, point_set::random, n};
            c.norm = normalisation::four_pi;
            add(c);
        }
    for (std::size_t offset : {1, 3})
        for (family kind : {family::normalised_one_degree, family::normalised_every_degree}) {
            kernel_case c{kind, 5, 200, point_set::mixed, 0, offset};
            c.norm = normalisation::schmidt;
            c.csphase = false;
            add(c);
        }
    // Every (l, m) l-major, in ranges of orders, against the scalar triangle (order by order).
    for (normalisation norm : {normalisation::ortho, normalisation::schmidt})
        for (std::size_t n : {64, 37})
            for (const auto& range : {std::array<long, 2>{0, 621}, {0, 3}, {3, 300}, {300, 621}}) {
                kernel_case c{family::triangle, range[0], 620, point_set::triangle, n};
                c.norm = norm;
                c.csphase = norm == normalisation::ortho;
                c.m_end = range[1];
                add(c);
            }
    for (std::size_t n : {200, 256}) {
        kernel_case c{family::triangle, 0, 300, point_set::triangle, n};
        c.norm = normalisation::ortho;
        c.m_end = 301;
        add(c);
    }
    kernel_case misaligned{family::triangle, 0, 100, point_set::triangle, 37, 1};
    misaligned.norm = normalisation::sph;
    misaligned.m_end = 101;
    add(misaligned);
    return table;
}

// The ring sums (synthesis and its adjoint) of a variant and of the scalar reference, bit for bit,
// on points at |x| from the pole to the equator (the compensated steps near the poles
// included), a tail shorter than any block, one to three series and orders past the
// coefficient tables' start.
void check_ring_sums(harness::report& report, const kernel_variant& variant, const kernel_variant& scalar) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (const legendre32::norm_name& entry : legendre32::norm_names)
        for (long l_max : {0L, 1L, 37L, 300L})
            for (long m : {0L, 1L, 5L, 36L, 250L})
                for (std::size_t series : {std::size_t(1), std::size_t(3), std::size_t(6)}) {
                    if (m > l_max) continue;
                    const std::size_t n = 77;
                    std::vector<double> x(n), coefficient(static_cast<std::size_t>(l_max - m + 1) * series);
                    for (std::size_t i = 0; i < n; ++i) x[i] = i < 8 ? 1.0 - std::ldexp(1.0, -static_cast<int>(4 * i)) : uniform(random);
                    x[8] = 0.0;
                    x[9] = 1.0;
                    for (double& c : coefficient) c = uniform(random) - 0.5;
                    std::vector<double> t_even(series * n), t_odd(series * n);
                    for (std::size_t i = 0; i < series * n; ++i) {
                        t_even[i] = uniform(random) - 0.5;
                        t_odd[i] = uniform(random) - 0.5;
                    }
                    t_even[3] = -0.0;  // a zero's sign survives the block's padding
                    legendre32::norm_tables tables;
                    const legendre32::norm_plan plan = legendre32::make_norm_plan(m, l_max, entry.norm, true, tables);
                    std::vector<double> even[2], odd[2], sums[2];
                    const kernel_variant* both[2] = {&variant, &scalar};
                    for (int who = 0; who < 2; ++who) {
                        even[who].assign(series * n, 1.0);
                        odd[who].assign(series * n, 1.0);
                        sums[who].assign(coefficient.size() * legendre32::adjoint_sums, 0.0);
                        both[who]->ring_sums(x.data(), n, plan, l_max, coefficient.data(), series, even[who].data(), odd[who].data(),
                                             nullptr);
                        both[who]->ring_adjoint(x.data(), t_even.data(), t_odd.data(), n, plan, l_max, series, sums[who].data(), nullptr);
                    }
                    if (std::memcmp(even[0].data(), even[1].data(), even[0].size() * sizeof(double)) != 0 ||
                        std::memcmp(odd[0].data(), odd[1].data(), odd[0].size() * sizeof(double)) != 0)
                        report.fail("%s ring sums %s l_max %ld m %ld series %zu differ", variant.name, entry.name, l_max, m, series);
                    if (std::memcmp(sums[0].data(), sums[1].data(), sums[0].size() * sizeof(double)) != 0)
                        report.fail("%s ring adjoint %s l_max %ld m %ld series %zu differs", variant.name, entry.name, l_max, m, series);
                    for (int order = 1; order <= 2; ++order)
                        for (bool theta : {false, true}) {
                            const legendre32::derivative_request request{order, theta, true, 0};
                            for (int who = 0; who < 2; ++who) {
                                even[who].assign((order + 1) * series * n, 1.0);
                                odd[who].assign((order + 1) * series * n, 1.0);
                                both[who]->ring_derivative_sums(x.data(), n, plan, l_max, coefficient.data(), series, request,
                                                                even[who].data(), odd[who].data(), nullptr);
                            }
                            if (std::memcmp(even[0].data(), even[1].data(), even[0].size() * sizeof(double)) != 0 ||
                                std::memcmp(odd[0].data(), odd[1].data(), odd[0].size() * sizeof(double)) != 0)
                                report.fail("%s ring derivative sums %s l_max %ld m %ld series %zu order %d theta %d differ", variant.name,
                                            entry.name, l_max, m, series, order, int(theta));
                        }
                }
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const long only = argc == 3 ? std::strtol(argv[2], &end, 10) : -1;
    if ((argc != 2 && argc != 3) || (argc == 3 && (*end != '\0' || only < 0))) {
        std::fprintf(stderr, "usage: %s VARIANT [CASE]\n", argv[0]);
        return 2;
    }
    std::size_t count = 0;
    const kernel_variant* variants = legendre32::kernel_variants(&count);
    const kernel_variant* variant = nullptr;
    const kernel_variant* scalar = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(variants[i].name, argv[1]) == 0) variant = &variants[i];
        if (std::strcmp(variants[i].name, "scalar") == 0) scalar = &variants[i];
    }
    if (variant == nullptr || scalar == nullptr) {
        std::printf("unknown variant %s\n", argv[1]);
        return 2;
    }
    if (!variant->supported()) {
        std::printf("SKIPPED %s: this CPU or operating system does not support it\n", variant->name);
        return 77;
    }
    const std::vector<kernel_case> table = cases();
    std::printf("variant %s against %s, %zu cases, seed %u (case i draws from seed + i)\n", variant->name, scalar->name,
                table.size(), seed);
    harness::report report;
    // The one-point entry, callable without Python, on worked values.
    if (legendre32::legendre_point(0.5f, 0, 2) != -0.125f || legendre32::legendre_point(0.0f, 1, 1) != -1.0f ||
        std::fabs(legendre32::legendre_point(0.5f, 1, 3) + 0.32475948f) > 1e-7f)
        report.fail("legendre_point worked values");
    for (std::size_t i = 0; i < table.size(); ++i)
        if (only < 0 || static_cast<std::size_t>(only) == i) check(report, *variant, *scalar, table[i], i);
    if (only < 0) check_ring_sums(report, *variant, *scalar);
    return report.finish(variant->name, "all bit-identical to the scalar reference");
}
