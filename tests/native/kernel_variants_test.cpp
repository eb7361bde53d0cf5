// Native check that every compiled kernel variant the CPU can run gives exactly the bits of the
// scalar reference: random and special points, every tail length, misaligned starts.
// Usage: kernel_variants_test VARIANT   (exit 77 = the CPU cannot run it: reported as skipped)
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/dispatch.hpp"

namespace {

using legendre32::kernel_variant;
using legendre32::order_plan;

constexpr unsigned seed = 20261218;
int failures = 0;

std::uint32_t bits_of(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

void compare(const kernel_variant& variant, const std::vector<float>& x, long mu, long nu, std::size_t offset = 0) {
    const order_plan plan = legendre32::make_order_plan(mu);
    std::vector<float> input(x.size() + offset), got(x.size() + offset), expected(x.size());
    std::copy(x.begin(), x.end(), input.begin() + static_cast<std::ptrdiff_t>(offset));
    legendre32::legendre_block_scalar(x.data(), expected.data(), x.size(), plan, nu);
    variant.run(input.data() + offset, got.data() + offset, x.size(), plan, nu, nullptr);
    int shown = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        float g = got[i + offset];
        if (bits_of(g) == bits_of(expected[i])) continue;
        if (failures++ < 20 && shown++ < 4)
            std::printf("FAIL %s nu=%ld mu=%ld n=%zu offset=%zu: x=%.9g (0x%08x) got=%.9g (0x%08x) expected=%.9g (0x%08x)\n",
                        variant.name, nu, mu, x.size(), offset, x[i], bits_of(x[i]), g, bits_of(g), expected[i],
                        bits_of(expected[i]));
    }
}

std::vector<float> special_points() {
    const float one_below = std::nextafter(1.0f, 0.0f);
    const float sub = std::numeric_limits<float>::denorm_min();
    return {0.0f, -0.0f, 1.0f, -1.0f, one_below, -one_below, 0.5f, -0.5f, sub, -sub,
            std::numeric_limits<float>::min(), 1e-20f, 0.7071068f, std::nanf(""), -0.99999f, 0.25f};
}

// Every degree at once: row k must be the single-degree scalar result for degree mu + k.
void compare_rows(const kernel_variant& variant, const std::vector<float>& x, long mu, long nu_max) {
    const order_plan plan = legendre32::make_order_plan(mu);
    const std::size_t rows = static_cast<std::size_t>(nu_max - mu + 1), n = x.size();
    std::vector<float> got(rows * n + 1, -7.0f), expected(n);
    variant.rows(x.data(), got.data(), n, legendre32::row_layout{n, 1, 0}, plan, nu_max, nullptr);
    int shown = 0;
    for (std::size_t k = 0; k < rows; ++k) {
        legendre32::legendre_block_scalar(x.data(), expected.data(), n, plan, mu + static_cast<long>(k));
        for (std::size_t i = 0; i < n; ++i) {
            if (bits_of(got[k * n + i]) == bits_of(expected[i])) continue;
            if (failures++ < 20 && shown++ < 4)
                std::printf("FAIL %s rows nu_max=%ld mu=%ld n=%zu row=%zu: x=%.9g got=%.9g (0x%08x) expected=%.9g (0x%08x)\n",
                            variant.name, nu_max, mu, n, k, x[i], got[k * n + i], bits_of(got[k * n + i]), expected[i],
                            bits_of(expected[i]));
        }
    }
    if (bits_of(got[rows * n]) != bits_of(-7.0f)) {
        ++failures;
        std::printf("FAIL %s rows nu_max=%ld mu=%ld n=%zu: wrote past the last row\n", variant.name, nu_max, mu, n);
    }
}

// The normalised kernels against the normalised scalar reference, one degree and every degree.
void compare_normalised(const kernel_variant& variant, const std::vector<float>& x, long mu, long nu,
                        legendre32::normalisation norm, bool csphase) {
    legendre32::norm_tables tables;
    const legendre32::norm_plan plan = legendre32::make_norm_plan(mu, nu, norm, csphase, tables);
    const std::size_t n = x.size(), rows = static_cast<std::size_t>(nu - mu + 1);
    std::vector<float> got(n), expected(n), got_rows(rows * n + 1, -7.0f), expected_rows(rows * n);
    legendre32::normalised_block_scalar(x.data(), expected.data(), n, plan, nu);
    variant.norm_run(x.data(), got.data(), n, plan, nu, nullptr);
    const legendre32::row_layout layout{n, 1, 0};
    legendre32::normalised_rows_scalar(x.data(), expected_rows.data(), n, layout, plan, nu);
    variant.norm_rows(x.data(), got_rows.data(), n, layout, plan, nu, nullptr);
    int shown = 0;
    auto check = [&](const char* what, std::size_t at, float g, float e, float xv) {
        if (bits_of(g) == bits_of(e)) return;
        if (failures++ < 20 && shown++ < 4)
            std::printf("FAIL %s %s norm=%d csphase=%d nu=%ld mu=%ld at %zu: x=%.9g (0x%08x) got=%.9g (0x%08x) expected=%.9g (0x%08x)\n",
                        variant.name, what, static_cast<int>(norm), csphase, nu, mu, at, xv, bits_of(xv), g, bits_of(g), e,
                        bits_of(e));
    };
    for (std::size_t i = 0; i < n; ++i) check("normalised", i, got[i], expected[i], x[i]);
    for (std::size_t i = 0; i < rows * n; ++i) check("normalised rows", i, got_rows[i], expected_rows[i], x[i % n]);
    for (std::size_t i = 0; i < n; ++i) check("last row = one degree", i, expected_rows[(rows - 1) * n + i], expected[i], x[i]);
    if (bits_of(got_rows[rows * n]) != bits_of(-7.0f)) {
        ++failures;
        std::printf("FAIL %s normalised rows wrote past the last row\n", variant.name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s VARIANT\n", argv[0]);
        return 2;
    }
    std::size_t count = 0;
    const kernel_variant* variants = legendre32::kernel_variants(&count);
    const kernel_variant* variant = nullptr;
    for (std::size_t i = 0; i < count; ++i)
        if (std::strcmp(variants[i].name, argv[1]) == 0) variant = &variants[i];
    if (variant == nullptr) {
        std::printf("unknown variant %s\n", argv[1]);
        return 2;
    }
    if (!variant->supported()) {
        std::printf("SKIPPED %s: this CPU or operating system does not support it\n", variant->name);
        return 77;
    }
    std::printf("variant %s, seed %u\n", variant->name, seed);
    // The one-point entry, callable without Python, on worked values.
    if (legendre32::legendre_point(0.5f, 0, 2) != -0.125f || legendre32::legendre_point(0.0f, 1, 1) != -1.0f ||
        std::fabs(legendre32::legendre_point(0.5f, 1, 3) + 0.32475948f) > 1e-7f) {
        std::printf("FAIL legendre_point worked values\n");
        ++failures;
    }

    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    auto random_points = [&](std::size_t n) {
        std::vector<float> v(n);
        for (auto& e : v) e = uniform(rng);
        return v;
    };

    const long orders_and_degrees[][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {1, 3}, {3, 10}, {0, 10}, {7, 20}, {2, 50},
                                          {5, 200}, {11, 30}, {0, 1000}, {16, 16}, {17, 17}, {17, 40}, {18, 30},
                                          {20, 25}, {300, 400}, {9000, 9004}};
    for (const auto& md : orders_and_degrees) {
        const std::size_t n = md[1] - md[0] > 300 ? 20000 : 100000;
        compare(*variant, random_points(n), md[0], md[1]);
        compare(*variant, special_points(), md[0], md[1]);
    }
    // Every tail length up to twice the widest block, from misaligned starts too.
    for (std::size_t n = 0; n <= 2 * 128; ++n)
        for (std::size_t offset : {0, 1, 3}) compare(*variant, random_points(n), 3, 37, offset);
    // Every degree in one pass, over tails and full blocks.
    for (std::size_t n : {0, 1, 5, 63, 64, 65, 130, 300})
        for (const auto& md : {std::array<long, 2>{0, 0}, {3, 4}, {2, 40}, {17, 17}, {16, 60}, {20, 30}})
            compare_rows(*variant, random_points(n), md[0], md[1]);
    compare_rows(*variant, special_points(), 5, 90);
    // Degrees past 2^23, where coefficients are converted afresh at each step.
    compare(*variant, random_points(40), 3, (1L << 23) + 40);

    // The division-free step's guard: blocks where some lanes, not all, hold values that must
    // divide (exact zeros at x = 0 and +-1, subnormal and tiny running terms near +-1 at high
    // order, +-inf and NaN), and divisors n - mu crossing 2^20 while coefficients still step exactly.
    const float guard_lanes[] = {0.0f, -0.0f, 1.0f, -1.0f, std::nanf(""), -std::nanf("0x123"), INFINITY, -INFINITY,
                                 std::numeric_limits<float>::denorm_min(), 1e-30f, std::nextafter(1.0f, 0.0f),
                                 -std::nextafter(1.0f, 0.0f), 0.99999994f, 1e-3f};
    for (int round = 0; round < 20; ++round) {
        std::vector<float> x = random_points(1000);
        for (int j = 0; j < 3 + round; ++j) x[rng() % x.size()] = guard_lanes[rng() % (sizeof guard_lanes / sizeof guard_lanes[0])];
        for (const auto& md : {std::array<long, 2>{0, 301}, {1, 120}, {17, 90}, {12, 400}, {5, 6}})
            compare(*variant, x, md[0], md[1]);
        compare_rows(*variant, x, 17, 60);
    }
    // Just below 1 a high order's first term is subnormal or tiny, so the recurrence passes through
    // differences far below 2^-64, where the division-free quotient would round wrongly.
    std::vector<float> near_one(512);
    for (std::size_t i = 0; i < near_one.size(); ++i)
        near_one[i] = (1.0f - static_cast<float>(i / 2 + 1) * 0x1p-24f) * (i % 2 ? -1.0f : 1.0f);
    for (long mu = 6; mu <= 40; ++mu) compare(*variant, near_one, mu, mu + 60);
    compare(*variant, random_points(70), 2, (1L << 20) + 70);

    // Normalised values: every norm, both phases, orders whose first term underflows double
    // (scaled lanes beside unscaled ones), tails and every lane position.
    using legendre32::normalisation;
    std::vector<float> mixed = random_points(301);
    for (float v : special_points()) mixed.push_back(v);
    for (int i = 1; i <= 40; ++i) mixed.push_back(1.0f - static_cast<float>(i) * 0x1p-20f);
    const long norm_cases[][2] = {{0, 0}, {0, 1}, {1, 1}, {2, 2}, {5, 200}, {0, 300}, {40, 60}, {500, 500}, {500, 800}, {2000, 2300}};
    for (normalisation norm : {normalisation::ortho, normalisation::sph, normalisation::four_pi, normalisation::schmidt})
        for (const auto& md : norm_cases) compare_normalised(*variant, mixed, md[0], md[1], norm, (md[0] & 1) == 0);
    for (std::size_t n : {0, 1, 7, 63, 65, 129}) compare_normalised(*variant, random_points(n), 3, 40, normalisation::four_pi, true);
    // Every (l, m) l-major, in ranges of orders, against the scalar triangle (order by order).
    for (normalisation norm : {normalisation::ortho, normalisation::schmidt}) {
        legendre32::triangle_tables tables;
        const long l_max = 620;
        const legendre32::triangle_plan plan = legendre32::make_triangle_plan(l_max, norm, norm == normalisation::ortho, tables);
        std::vector<float> x(mixed.begin(), mixed.begin() + 64);
        x[5] = 0.99999994f;  // orders whose first term needs the separate exponent
        x[6] = 1.0f;
        for (std::size_t n : {std::size_t(64), std::size_t(37)}) {
            const std::size_t rows = static_cast<std::size_t>((l_max + 1) * (l_max + 2) / 2);
            std::vector<float> got(rows * n, -7.0f), expected(rows * n, -7.0f);
            for (const auto& range : {std::array<long, 2>{0, l_max + 1}, {0, 3}, {3, 300}, {300, l_max + 1}}) {
                variant->norm_triangle(x.data(), got.data(), n, n, plan, range[0], range[1], nullptr);
                legendre32::normalised_triangle_scalar(x.data(), expected.data(), n, n, plan, range[0], range[1], nullptr);
            }
            std::size_t differ = 0;
            for (std::size_t i = 0; i < rows * n; ++i) differ += bits_of(got[i]) != bits_of(expected[i]);
            if (differ) {
                ++failures;
                std::printf("FAIL %s triangle norm=%d n=%zu: %zu values differ\n", variant->name, static_cast<int>(norm), n, differ);
            }
        }
    }

    std::printf("%s: %s\n", variant->name, failures ? "FAILED" : "all bit-identical to the scalar reference");
    return failures ? 1 : 0;
}
