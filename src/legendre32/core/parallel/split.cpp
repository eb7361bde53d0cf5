// Splitting a call into tasks of whole walk blocks, inline or on the pool.
#include "parallel/split.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/element_types.hpp"
#include "parallel/pool.hpp"

namespace legendre32 {
namespace {

// The range check's cost per element, in recurrence steps.
constexpr double range_check_steps = 1.0;
// Tasks per worker: enough for the faster workers to take over from a slow one near the end.
constexpr std::ptrdiff_t tasks_per_worker = 16;

// Runs body(begin, end) over [0, size) in tasks of whole walk blocks. steps_per_element is the
// kernel work of one element, for the choice between inline and pool. A call too small to
// gain from the pool is one task on the calling thread.
run_status split(std::ptrdiff_t size, double steps_per_element, const spread& how,
                 const std::function<void(std::ptrdiff_t, std::ptrdiff_t, const stop_flag*)>& body, stop_flag& stop) {
    if (size == 0) return run_status::complete;
    if (static_cast<double>(size) * steps_per_element < inline_work) {
        spread inline_spread;
        inline_spread.calling_thread_only = true;
        return run_tasks(1, inline_spread, [&](std::size_t) { body(0, size, nullptr); }, stop);
    }
    const std::ptrdiff_t workers = std::max<std::ptrdiff_t>(1, how.workers);
    std::ptrdiff_t per_task = (size + workers * tasks_per_worker - 1) / (workers * tasks_per_worker);
    per_task = (per_task + walk_elements - 1) / walk_elements * walk_elements;
    const std::size_t tasks = static_cast<std::size_t>((size + per_task - 1) / per_task);
    const std::function<void(std::size_t)> task = [&](std::size_t t) {
        const std::ptrdiff_t begin = static_cast<std::ptrdiff_t>(t) * per_task;
        body(begin, std::min(size, begin + per_task), &stop);
    };
    return run_tasks(tasks, how, task, stop);
}

// Whether some |v| lies in (1, inf], NaN passing: one branch-free pass over the bits, which the
// compiler vectorises (a float comparison with an early exit would go element by element).
bool any_out_of_range(const float* x, std::ptrdiff_t count) {
    std::uint32_t any = 0;
    for (std::ptrdiff_t j = 0; j < count; ++j) {
        std::uint32_t bits;
        std::memcpy(&bits, &x[j], sizeof bits);
        // |v| in (1, inf] is the magnitude bits 0x3f800001 .. 0x7f800000, a range 2^30 long.
        any |= static_cast<std::uint32_t>(((bits & 0x7fffffffu) - 0x3f800001u) < 0x40000000u);
    }
    return any != 0;
}

// The same for a float64 x, checked as given: the magnitude bits 0x3ff0000000000001 ..
// 0x7ff0000000000000, a range 2^62 long, so a double just above 1 is out of range.
bool any_out_of_range(const double* x, std::ptrdiff_t count) {
    std::uint64_t any = 0;
    for (std::ptrdiff_t j = 0; j < count; ++j) {
        std::uint64_t bits;
        std::memcpy(&bits, &x[j], sizeof bits);
        any |= static_cast<std::uint64_t>(((bits & 0x7fffffffffffffffULL) - 0x3ff0000000000001ULL) < 0x4000000000000000ULL);
    }
    return any != 0;
}

}  // namespace

run_status run_tasks_for_work(std::size_t tasks, double work, const spread& how, const std::function<void(std::size_t)>& task,
                              stop_flag& stop) {
    if (work < inline_work) {
        spread inline_spread;
        inline_spread.calling_thread_only = true;
        return run_tasks(tasks, inline_spread, task, stop);
    }
    return run_tasks(tasks, how, task, stop);
}

template <class In>
std::ptrdiff_t first_out_of_range(const strided_array& x, const spread& how, run_status* status) {
    std::atomic<std::ptrdiff_t> first{x.size};
    stop_flag stop{false};
    const run_status complete = split(x.size, range_check_steps, how, [&](std::ptrdiff_t begin, std::ptrdiff_t end, const stop_flag*) {
        strided_cursor at(x, begin);
        In buffer[walk_elements];
        for (std::ptrdiff_t i = begin; i < end && i < first.load(std::memory_order_relaxed); i += walk_elements) {
            const std::ptrdiff_t count = std::min(walk_elements, end - i);
            const In* px = at.read(count, buffer);
            if (!any_out_of_range(px, count)) continue;
            for (std::ptrdiff_t j = 0; j < count; ++j) {
                if (px[j] < In(-1) || px[j] > In(1)) {
                    // The smallest index wins, whichever task found its element first.
                    std::ptrdiff_t seen = first.load();
                    while (i + j < seen && !first.compare_exchange_weak(seen, i + j)) {
                    }
                    return;
                }
            }
        }
    }, stop);
    *status = complete;
    return first.load();
}

template <class In, class Out>
run_status evaluate(const strided_array& x, const strided_array& out, const block_fn<In, Out>& one_degree, double steps,
                    const spread& how) {
    stop_flag stop{false};
    return split(x.size, steps, how, [&](std::ptrdiff_t begin, std::ptrdiff_t end, const stop_flag* s) {
        strided_cursor from(x, begin), to(out, begin);
        In gathered[walk_elements];
        Out staged[walk_elements];
        for (std::ptrdiff_t i = begin; i < end; i += walk_elements) {
            if (stop_requested(s)) return;
            const std::ptrdiff_t count = std::min(walk_elements, end - i);
            const In* px = from.read(count, gathered);
            Out* pr = to.direct<Out>(count);
            // A kernel reads each block of x whole before it writes that block's results, so x
            // and out may be the same memory element for element.
            one_degree(px, pr != nullptr ? pr : staged, static_cast<std::size_t>(count), s);
            if (pr != nullptr) to.advance(count);
            else to.write(staged, count);
        }
    }, stop);
}

template <class In, class Out>
run_status evaluate_rows(const strided_array& x, Out* out, const block_fn<In, Out>& every_degree, double steps,
                         const spread& how, std::size_t column) {
    stop_flag stop{false};
    return split(x.size, steps, how, [&](std::ptrdiff_t begin, std::ptrdiff_t end, const stop_flag* s) {
        strided_cursor from(x, begin);
        In gathered[walk_elements];
        for (std::ptrdiff_t i = begin; i < end; i += walk_elements) {
            if (stop_requested(s)) return;
            const std::ptrdiff_t count = std::min(walk_elements, end - i);
            every_degree(from.read(count, gathered), out + static_cast<std::size_t>(i) * column, static_cast<std::size_t>(count), s);
        }
    }, stop);
}

run_status first_touch(void* data, std::size_t bytes, const spread& how) {
    // Stretches of whole huge pages (2 MiB, which a large NumPy array is given where the system
    // has them), so that no two workers fault the same one; a byte written every 4 KiB faults
    // each small page where there are no huge ones.
    constexpr std::size_t stretch = std::size_t(2) << 20, page = 4096;
    constexpr std::size_t smallest = std::size_t(16) << 20;
    if (how.workers <= 1 || bytes < smallest) return run_status::complete;
    char* const begin = static_cast<char*>(data);
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(begin) / stretch * stretch;
    const std::size_t tasks = (reinterpret_cast<std::uintptr_t>(begin) + bytes - first + stretch - 1) / stretch;
    stop_flag stop{false};
    const std::function<void(std::size_t)> task = [&](std::size_t t) {
        const std::uintptr_t from = std::max(first + t * stretch, reinterpret_cast<std::uintptr_t>(begin));
        const std::uintptr_t to = std::min(first + (t + 1) * stretch, reinterpret_cast<std::uintptr_t>(begin) + bytes);
        // volatile: the stores are the point, though the kernel writes every byte again later.
        for (std::uintptr_t at = from; at < to; at = (at / page + 1) * page) *reinterpret_cast<volatile char*>(at) = 0;
    };
    return run_tasks(tasks, how, task, stop);
}

template <class In, class Out>
run_status evaluate_triangle(const strided_array& x, Out* out, long l_max, const triangle_function<In, Out>& f, const spread& how,
                             std::size_t column) {
    if (x.size == 0) return run_status::complete;
    const double orders = static_cast<double>(l_max) + 1.0;
    const double work = static_cast<double>(x.size) * orders * (orders + 1.0) / 2.0;
    const std::ptrdiff_t chunk = static_cast<std::ptrdiff_t>(f.chunk);
    const std::ptrdiff_t chunks = (x.size + chunk - 1) / chunk;
    // Ranges of orders of about equal work (order m has l_max - m + 1 rows), enough of them with
    // the chunks for every worker to have several tasks; one range when a call stays inline.
    const std::ptrdiff_t workers = std::max<std::ptrdiff_t>(1, how.workers);
    std::ptrdiff_t ranges = 1;
    if (work >= inline_work && workers > 1)
        ranges = std::min<std::ptrdiff_t>(l_max + 1, (tasks_per_worker * workers + chunks - 1) / chunks);
    std::vector<long> bounds{0};
    for (std::ptrdiff_t r = 1; r < ranges; ++r) {
        // Orders below m hold a share 1 - (1 - m/(l_max+1))^2 of the work: invert for share r/ranges.
        const double share = static_cast<double>(r) / static_cast<double>(ranges);
        const long m = static_cast<long>(orders * (1.0 - std::sqrt(1.0 - share)));
        if (m > bounds.back() && m <= l_max) bounds.push_back(m);
    }
    bounds.push_back(l_max + 1);
    const std::size_t range_count = bounds.size() - 1;
    const std::size_t tasks = range_count * static_cast<std::size_t>(chunks);
    stop_flag stop{false};
    auto run = [&](std::size_t t, const stop_flag* s) {
        const std::size_t range = t / static_cast<std::size_t>(chunks);
        const std::ptrdiff_t begin = static_cast<std::ptrdiff_t>(t % static_cast<std::size_t>(chunks)) * chunk;
        const std::ptrdiff_t count = std::min(chunk, x.size - begin);
        std::vector<In> gathered(static_cast<std::size_t>(count));
        strided_cursor from(x, begin);
        const In* px = from.read(count, gathered.data());
        f.rows(px, out + static_cast<std::size_t>(begin) * column, static_cast<std::size_t>(count), bounds[range], bounds[range + 1], s);
    };
    return run_tasks_for_work(tasks, work, how, [&](std::size_t t) { run(t, &stop); }, stop);
}

#define LEGENDRE_CHECK(In) template std::ptrdiff_t first_out_of_range<In>(const strided_array&, const spread&, run_status*);
LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_CHECK)
#undef LEGENDRE_CHECK
#define LEGENDRE_WALKS(In, Out)                                                                                        \
    template run_status evaluate<In, Out>(const strided_array&, const strided_array&, const block_fn<In, Out>&, double, \
                                          const spread&);                                                              \
    template run_status evaluate_rows<In, Out>(const strided_array&, Out*, const block_fn<In, Out>&, double,           \
                                               const spread&, std::size_t);                                            \
    template run_status evaluate_triangle<In, Out>(const strided_array&, Out*, long, const triangle_function<In, Out>&,  \
                                                   const spread&, std::size_t);
LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_WALKS)
#undef LEGENDRE_WALKS

}  // namespace legendre32
