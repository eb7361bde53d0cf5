// Native check of the whole-array walk across worker threads: every worker count and layout gives
// the scalar reference's bits, the first bad element is found whatever the split, concurrent calls
// share the pool, and a poll that asks to stop ends a long call. Built under ThreadSanitizer in CI,
// so a data race in the pool or the split fails it. A differing value is shown with x, got and
// expected in decimal and hex (harness.hpp).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "parallel/plan.hpp"
#include "parallel/split.hpp"

namespace {

using namespace legendre32;

using harness::format;

constexpr unsigned seed = 20261218;
harness::report report;

std::string element(std::size_t i) { return format("element %zu", i); }

spread with(unsigned workers) { return spread{workers, [] { return false; }, false}; }

// A 1-d view of `count` floats of memory, `step` elements apart (negative: from the end backwards).
strided_array view(std::vector<float>& memory, std::ptrdiff_t count, std::ptrdiff_t step) {
    char* start = reinterpret_cast<char*>(memory.data()) + (step < 0 ? (count - 1) * -step * 4 : 0);
    const std::ptrdiff_t shape[1] = {count}, strides[1] = {step * 4};
    return make_strided(start, 1, shape, strides);
}

void check_layouts(unsigned workers, std::mt19937& rng) {
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (std::ptrdiff_t n : {0, 1, 255, 257, 4097, 20001}) {
        for (std::ptrdiff_t step : {1, 3, -1, -2}) {
            std::vector<float> memory(static_cast<std::size_t>(n * (step < 0 ? -step : step) + 1));
            for (auto& v : memory) v = uniform(rng);
            const strided_array x = view(memory, n, step);
            std::vector<float> logical(static_cast<std::size_t>(n)), expected(logical.size());
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                float v;
                logical[static_cast<std::size_t>(i)] = *strided_cursor(x, i).read(1, &v);
            }
            const order_plan plan = make_order_plan(3);
            unnormalised_float_block_scalar(logical.data(), expected.data(), logical.size(), plan, 400, nullptr);
            // The result written backwards, so out's layout differs from x's.
            std::vector<float> result(static_cast<std::size_t>(n) + 1, -7.0f);
            const strided_array out = view(result, n, -1);
            const family_plan degree_400(3, 400, normalisation::none, true);
            const std::string context = format("workers=%u n=%td step=%td", workers, n, step);
            if (evaluate(x, out, degree_400.one_degree(400), degree_400.steps(), with(workers)) != run_status::complete)
                report.fail("%s: stopped without asking", context.c_str());
            const std::vector<float> in_order(result.rend() - n, result.rend());  // written backwards
            auto point = [&](std::size_t i) { return logical[i]; };
            if (!report.same_bits(context + ", P_400^3 written backwards", in_order.data(), expected.data(), logical.size(), point,
                                  element))
                return;
            // Every degree at once, C-ordered rows.
            const long nu_max = 40;
            std::vector<float> rows(static_cast<std::size_t>((nu_max - 2 + 1) * n));
            const order_plan plan2 = make_order_plan(2);
            const family_plan every(2, nu_max, normalisation::none, true);
            evaluate_rows(x, rows.data(), every.every_degree(row_layout{static_cast<std::size_t>(n), 1, 0}), every.steps(),
                          with(workers));
            std::vector<float> row(static_cast<std::size_t>(n));
            for (long k = 0; k <= nu_max - 2; ++k) {
                unnormalised_float_block_scalar(logical.data(), row.data(), row.size(), plan2, 2 + k, nullptr);
                if (!report.same_bits(format("%s, every degree 2..%ld: P_%ld^2", context.c_str(), nu_max, 2 + k),
                                      rows.data() + k * n, row.data(), row.size(), point, element))
                    return;
            }
            // The first out-of-range element in logical order.
            if (n > 3) {
                const std::ptrdiff_t marks[] = {n - 1, n / 2, 2};
                for (std::ptrdiff_t at : marks) {
                    float bad = at == 2 ? -INFINITY : 1.0000001f;
                    strided_cursor(x, at).write(&bad, 1);
                    run_status status;
                    const std::ptrdiff_t found = first_out_of_range(x, with(workers), &status);
                    if (found != at) report.fail("%s: first bad element %td (x=%.9g), found %td", context.c_str(), at, bad, found);
                }
            }
        }
    }
}

}  // namespace

int main() {
    std::printf("parallel walk, kernel %s, seed %u\n", best_variant().name, seed);
    std::mt19937 rng(seed);
    for (unsigned workers : {1u, 2u, 3u, 8u}) check_layouts(workers, rng);

    // Several calling threads share the pool at once.
    std::vector<std::thread> callers;
    std::atomic<int> concurrent_failures{0};  // the report is not shared between threads
    for (unsigned t = 0; t < 4; ++t) {
        callers.emplace_back([t, &concurrent_failures] {
            std::vector<float> x(30000), out(30000), expected(30000);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.001f * static_cast<float>(i + t));
            const order_plan plan = make_order_plan(static_cast<long>(t));
            unnormalised_float_block_scalar(x.data(), expected.data(), x.size(), plan, 300, nullptr);
            const std::ptrdiff_t shape[1] = {30000}, strides[1] = {4};
            const strided_array xs = make_strided(reinterpret_cast<char*>(x.data()), 1, shape, strides);
            const strided_array os = make_strided(reinterpret_cast<char*>(out.data()), 1, shape, strides);
            const family_plan degree_300(static_cast<long>(t), 300, normalisation::none, true);
            for (int round = 0; round < 3; ++round) {
                evaluate(xs, os, degree_300.one_degree(300), degree_300.steps(), spread{4, {}, false});  // no poll: the caller works too
                if (std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)) != 0) ++concurrent_failures;
                // Longer than an idle worker spins: the next round's calls find workers asleep.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    for (auto& c : callers) c.join();
    if (concurrent_failures) report.fail("concurrent callers: %d of 12 results differ", concurrent_failures.load());

    // A poll that asks to stop ends a call that would otherwise run for minutes; it is the last
    // poll, however long the workers take to notice the stop.
    std::vector<float> x(64, 0.5f), out(64);
    const std::ptrdiff_t shape[1] = {64}, strides[1] = {4};
    const strided_array xs = make_strided(reinterpret_cast<char*>(x.data()), 1, shape, strides);
    const strided_array os = make_strided(reinterpret_cast<char*>(out.data()), 1, shape, strides);
    int polls = 0;
    const family_plan endless(0, 1L << 40, normalisation::none, true);
    const bool complete = evaluate(xs, os, endless.one_degree(1L << 40), endless.steps(),
                                   spread{2, [&polls] { return ++polls == 2; }, false}) == run_status::complete;
    if (complete || polls != 2) report.fail("stop request: complete=%d after %d polls (expected 0 after 2)", complete, polls);

    // Tasks that run on for several poll intervals after the stop see no further poll: a Python
    // handler must not run again under the exception the first poll raised.
    stop_flag stopped{false};
    int asked = 0;
    const run_status ended = run_tasks(2, spread{2, [&asked] { return ++asked > 0; }, false}, [&stopped](std::size_t) {
        while (!stopped.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(6 * poll_interval_ms));
    }, stopped);
    if (ended != run_status::stopped || asked != 1)
        report.fail("polls after a stop: status %d after %d polls (expected stopped after 1)", static_cast<int>(ended), asked);

    // Every (l, m) at once, across workers: each row is the single-degree evaluation of its (l, m).
    for (normalisation norm : {normalisation::none, normalisation::four_pi}) {
        const long l_max = 40;
        const std::ptrdiff_t n = 700;
        std::vector<float> x(static_cast<std::size_t>(n));
        for (std::ptrdiff_t i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = std::cos(0.37f * static_cast<float>(i));
        const std::ptrdiff_t shape[1] = {n}, strides[1] = {4};
        const strided_array xs = make_strided(reinterpret_cast<char*>(x.data()), 1, shape, strides);
        std::vector<float> triangle(static_cast<std::size_t>((l_max + 1) * (l_max + 2) / 2 * n));
        for (unsigned workers : {1u, 3u}) {
            evaluate_triangle(xs, triangle.data(), l_max, triangle_rows(l_max, norm, false, static_cast<std::size_t>(n)),
                              with(workers));
            std::vector<float> single(static_cast<std::size_t>(n));
            for (long l = 0; l <= l_max; ++l)
                for (long m = 0; m <= l; ++m) {
                    const family_plan one(m, l, norm, false);
                    one.one_degree(l)(x.data(), single.data(), single.size(), nullptr);
                    const float* row = triangle.data() + static_cast<std::size_t>(l * (l + 1) / 2 + m) * static_cast<std::size_t>(n);
                    report.same_bits(format("every (l, m) to %ld, norm=%d, workers=%u: (l, m) = (%ld, %ld)", l_max,
                                            static_cast<int>(norm), workers, l, m),
                                     row, single.data(), single.size(), [&](std::size_t i) { return x[i]; }, element);
                }
        }
    }

    return report.finish("parallel walk", "all bit-identical, first bad elements found, stop honoured, no poll after it");
}
