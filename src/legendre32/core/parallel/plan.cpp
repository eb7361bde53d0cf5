// The block functions of each family over the dispatched kernels.
#include "parallel/plan.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "common/element_types.hpp"
#include "kernels/triangle.hpp"
#include "steps/negative_order.hpp"

namespace legendre32 {
namespace {

// The coefficients a, b of every (l, m) up to some degree, as one variant computes them, kept for
// later calls: a triangle's coefficients cost a division and a square root each, more than a step
// of a few points. The table's rows do not depend on the l_max they were made for, so one table
// serves every call of that l_max or less; a call of a larger l_max grows it (to about twice the
// bytes, so that a rising series of l_max makes few tables). A table holds at most
// coefficient_table_bytes; a call past that takes the rows the table has and the kernel computes
// the others one degree at a time, with the same bits.
//
// One table is kept, and one made at a time: a call that needs a larger table while another
// call makes one waits for it, then looks again. The tables alive at once (the kept one, the one
// being made, and earlier ones that calls made before a growth still hold) never hold more than
// coefficient_bytes_bound together, whatever the number of threads: a growth that would pass it
// is not made, and the call takes the kept table's rows as a call past the bound does. A table
// is never changed once made, so calls that hold it share it without a lock.
constexpr std::size_t coefficient_table_bytes = std::size_t(64) << 20;
static_assert(coefficient_bytes_bound >= coefficient_table_bytes, "one table fits the bound");

// The bytes of a table up to degree l_max: a and b for each of its rows. Only for degrees up to
// table_l_max_bound, far from where the row count overflows.
constexpr std::size_t table_bytes(long l_max) {
    return 2 * sizeof(double) * static_cast<std::size_t>(packed_index(static_cast<std::uint64_t>(l_max) + 1, 0));
}

// The highest degree whose table fits coefficient_table_bytes.
constexpr long table_degree_bound() {
    long l = 0;
    while (table_bytes(l + 1) <= coefficient_table_bytes) ++l;
    return l;
}
constexpr long table_l_max_bound = table_degree_bound();

struct coefficient_table {
    long l_max;
    const kernel_variant* variant;
    std::vector<double> a, b;
    std::atomic<std::size_t>* held;  // the count of the cache that made it (its bytes are in it)
    std::size_t bytes;
    coefficient_table(long degrees, const kernel_variant& v, std::atomic<std::size_t>& count, std::size_t size)
        : l_max(degrees), variant(&v), held(&count), bytes(size) {}
    coefficient_table(const coefficient_table&) = delete;
    coefficient_table& operator=(const coefficient_table&) = delete;
    ~coefficient_table() { held->fetch_sub(bytes, std::memory_order_relaxed); }
};

struct coefficient_cache {
    std::mutex mutex;
    std::condition_variable built;  // a table's making ended, made or not
    std::shared_ptr<const coefficient_table> kept;
    bool making = false;
    // Bytes of the tables alive that this cache made: released by the last holder of each, on
    // whatever thread, so an atomic rather than under the mutex.
    std::atomic<std::size_t> held{0};
    std::uint64_t builds = 0, reuses = 0, declined = 0;
};

// A child forked while another thread makes a table, or holds the mutex, would inherit a cache
// that thread will never release, or a kept pointer caught in its assignment: the child drops
// the inherited cache without touching it (it is leaked) and starts an empty one. The tables
// the child's own calls still hold stay valid and are counted by the cache they came from.
coefficient_cache* cache = new coefficient_cache;
void fresh_cache_in_child() { cache = new coefficient_cache; }
const int cache_fork_handler = pthread_atfork(nullptr, nullptr, fresh_cache_in_child);

// The table for a call of l_max: one holding every degree up to l_max (or to the bound), or when
// none can be made within the bound the kept one of this variant, whatever it holds, or null.
std::shared_ptr<const coefficient_table> triangle_coefficients_for(long l_max, const kernel_variant& variant) {
    (void)cache_fork_handler;
    const long wanted = std::min(l_max, table_l_max_bound);
    if (wanted < 2) return nullptr;
    coefficient_cache& c = *cache;
    std::unique_lock<std::mutex> lock(c.mutex);
    for (;;) {
        if (c.kept && c.kept->variant == &variant && c.kept->l_max >= wanted) {
            ++c.reuses;
            return c.kept;
        }
        if (!c.making) break;
        c.built.wait(lock);
    }
    std::shared_ptr<const coefficient_table> kept = c.kept && c.kept->variant == &variant ? c.kept : nullptr;
    long degrees = wanted;
    if (kept) {
        // About twice the rows of the kept table, up to the bound.
        const long grown = static_cast<long>(1.4143 * static_cast<double>(kept->l_max + 2));
        degrees = std::max(wanted, std::min(grown, table_l_max_bound));
    }
    const std::size_t bytes = table_bytes(degrees);
    if (c.held.load(std::memory_order_relaxed) + bytes > coefficient_bytes_bound) {
        ++c.declined;
        return kept;
    }
    c.held.fetch_add(bytes, std::memory_order_relaxed);
    c.making = true;
    lock.unlock();
    std::shared_ptr<coefficient_table> table;
    try {
        table = std::make_shared<coefficient_table>(degrees, variant, c.held, bytes);
        table->a.assign(static_cast<std::size_t>(bytes / (2 * sizeof(double))), 0.0);
        table->b.assign(table->a.size(), 0.0);
    } catch (const std::bad_alloc&) {
        // No memory for a table: the call goes on without it, as one past the bound does.
        if (!table) c.held.fetch_sub(bytes, std::memory_order_relaxed);
        table.reset();
        lock.lock();
        c.making = false;
        ++c.declined;
        c.built.notify_all();
        return kept;
    }
    variant.triangle_coefficients(degrees, table->a.data(), table->b.data());
    lock.lock();
    c.kept = table;
    c.making = false;
    ++c.builds;
    c.built.notify_all();
    return table;
}

}  // namespace

coefficient_cache_state coefficient_cache_now() {
    coefficient_cache& c = *cache;
    std::lock_guard<std::mutex> lock(c.mutex);
    return {c.builds, c.reuses, c.declined, c.held.load(std::memory_order_relaxed), c.kept ? c.kept->l_max : -1, table_l_max_bound};
}

namespace {

// The unnormalised family runs float32 x to float32 results only.
template <class In, class Out>
constexpr bool float32_only = std::is_same<In, float>::value && std::is_same<Out, float>::value;

[[noreturn]] void unnormalised_types() {
    throw std::invalid_argument("legendre32: unnormalised values take float32 x and give float32 results");
}

// Unnormalised values in double steps are float64 results: their factors reach past float32.
template <class Out>
void check_double_results(bool unnormalised_double) {
    if (unnormalised_double && !std::is_same<Out, double>::value)
        throw std::invalid_argument("legendre32: unnormalised values in double steps give float64 results");
}

std::uint64_t magnitude(long mu) { return mu < 0 ? 0 - static_cast<std::uint64_t>(mu) : static_cast<std::uint64_t>(mu); }

// The rows whose negative-order ratios an every-degree call tables (512 KB); the kernels walk the
// factorials on from there, a few operations a row beside a block's step.
constexpr std::uint64_t ratio_table_rows = std::uint64_t(1) << 16;

}  // namespace

family_plan::family_plan(long mu, long nu_max, normalisation norm, bool csphase, const stop_flag* stop, bool double_results,
                         bool derivatives)
    : mu_(static_cast<long>(magnitude(mu))),
      nu_max_(nu_max),
      values_(norm != normalisation::none ? value_steps::normalised
              : double_results            ? value_steps::unnormalised_double
                                          : value_steps::float32),
      normalised_(norm != normalisation::none || (derivatives && !double_results)),
      negate_(mu >= 0 && values_ == value_steps::float32 && !csphase && (mu & 1) != 0),
      negative_order_(mu < 0),
      // (-1)^m of the relation. The double steps carry csphase in their first term already; the
      // float32 steps' values without the phase meet the left-out phase's (-1)^m, and the two cancel.
      flip_(mu < 0 && (mu & 1) != 0),
      flip_float32_(flip_ && csphase),
      ratio_(1.0),
      order_(make_order_plan(mu_)),
      normed_{},
      wide_{} {
    if (normalised_) normed_ = make_norm_plan(mu_, nu_max, norm, csphase, tables_, stop, negative_order_);
    if (values_ == value_steps::unnormalised_double) wide_ = make_unnormalised_double_plan(mu, nu_max, csphase, stop);
    // The sign changes are the kernels', as they store each value.
    order_.flip = negate_;
    normed_.flip = flip_;
    wide_.flip = flip_;
    // The float32 steps of a negative order need the ratio's factorials only.
    if (negative_order_ && values_ == value_steps::float32 && walk_negative_order_factorials(wide_, magnitude(mu), nu_max, stop))
        ratio_ = negative_order_ratio(wide_.low_last, wide_.high_last);
}

double family_plan::work(long mu, long nu_max, normalisation norm, bool double_results, bool derivatives) {
    const double m = static_cast<double>(magnitude(mu));
    double steps = 0.0;
    // Unnormalised values: for a negative order the ratio's factorials, and in double steps the
    // (2m-1)!! walk (the float32 steps' own double factorial, a few thousand factors at most, is
    // left out).
    if (norm == normalisation::none) steps += (mu < 0 ? static_cast<double>(nu_max) + m : 0.0) + (double_results ? m : 0.0);
    if (norm != normalisation::none || (derivatives && !double_results)) {
        const double tabled = std::min(static_cast<double>(nu_max) - m + 1.0, static_cast<double>(norm_table_max));
        // ... and for unnormalised derivatives in double, the walk of (n+m)!/(n-m)! from (2m)! over every degree.
        const double walk = norm == normalisation::none ? 2.0 * m + 2.0 * (static_cast<double>(nu_max) - m + 1.0) : 0.0;
        steps += m + 4.0 * tabled + walk;
    }
    return steps;
}

double family_plan::ratio_at(long nu) const {
    if (!negative_order_ || nu == nu_max_) return ratio_;
    // Not what a call asks for; the native tests may.
    factorial_walk running, low;
    const std::uint64_t top = static_cast<std::uint64_t>(nu) + static_cast<std::uint64_t>(mu_);
    for (std::uint64_t k = 1; k <= top; ++k) {
        running.times(k);
        if (k == static_cast<std::uint64_t>(nu - mu_)) low = running;
    }
    return negative_order_ratio(low, running);
}

std::uint32_t family_plan::float32_sign() const { return flip_float32_ ? 0x80000000u : 0u; }

// The ratios of every row of an every-degree call: row k is degree m + k, its ratio k!/(2m+k)!,
// both factorials walked on from 0! and (2m)! a factor a row, the states a one-degree plan
// reaches on its own walk.
struct family_plan::row_ratios {
    std::vector<double> table;
    negative_order_ratios ratios;
};

std::shared_ptr<const family_plan::row_ratios> family_plan::float32_row_ratios() const {
    if (!negative_order_ || values_ != value_steps::float32) return nullptr;
    auto made = std::make_shared<row_ratios>();
    const std::uint64_t m = static_cast<std::uint64_t>(mu_), rows = static_cast<std::uint64_t>(nu_max_ - mu_) + 1;
    const std::uint64_t tabled = std::min(rows, ratio_table_rows);
    made->table.resize(tabled);
    factorial_walk low, high = wide_.high_start;
    for (std::uint64_t k = 0; k < tabled; ++k) {
        if (k > 0) {
            low.times(k);
            high.times(2 * m + k);
        }
        made->table[k] = negative_order_ratio(low, high);
    }
    made->ratios = {made->table.data(), tabled, m, low, high, float32_sign()};
    return made;
}

void family_plan::float32_values(const kernel_variant& kernels, const float* x, float* out, std::size_t n, long nu, double ratio,
                                 const stop_flag* stop) const {
    if (negative_order_) {
        const negative_order_ratios one{&ratio, 1, static_cast<std::uint64_t>(mu_), {}, {}, float32_sign()};
        order_plan related = order_;
        related.relation = &one;
        kernels.unnormalised_float.run(x, out, n, related, nu, stop);
        return;
    }
    kernels.unnormalised_float.run(x, out, n, order_, nu, stop);
}

void family_plan::float32_values_at(const kernel_variant& kernels, const float* x, float* out, std::size_t n, std::size_t column,
                                    const stop_flag* stop) const {
    if (column == 1) return float32_values(kernels, x, out, n, nu_max_, ratio_, stop);
    // Each point's bits are its own whatever the run it is in, so a run goes through a staging
    // block a walk block at a time.
    float staged[walk_elements];
    for (std::size_t i = 0; i < n && !stop_requested(stop); i += walk_elements) {
        const std::size_t count = std::min(n - i, static_cast<std::size_t>(walk_elements));
        float32_values(kernels, x + i, staged, count, nu_max_, ratio_, stop);
        for (std::size_t j = 0; j < count; ++j) out[(i + j) * column] = staged[j];
    }
}

void family_plan::float32_rows(const kernel_variant& kernels, const float* x, float* out, std::size_t n, const row_layout& rows,
                               const row_ratios* ratios, const stop_flag* stop) const {
    if (ratios != nullptr) {
        order_plan related = order_;
        related.relation = &ratios->ratios;
        kernels.unnormalised_float.rows(x, out, n, rows, related, nu_max_, stop);
        return;
    }
    kernels.unnormalised_float.rows(x, out, n, rows, order_, nu_max_, stop);
}

template <class In, class Out>
block_fn<In, Out> family_plan::one_degree(long nu) const {
    check_double_results<Out>(values_ == value_steps::unnormalised_double);
    const kernel_variant& kernels = best_variant();
    if (values_ == value_steps::float32) {
        if constexpr (float32_only<In, Out>) {
            const double ratio = ratio_at(nu);
            return [this, nu, ratio, &kernels](const float* x, float* out, std::size_t n, const stop_flag* stop) {
                float32_values(kernels, x, out, n, nu, ratio, stop);
            };
        } else {
            unnormalised_types();
        }
    }
    if constexpr (std::is_same<Out, double>::value) {
        if (values_ == value_steps::unnormalised_double) {
            unnormalised_double_block_fn<In>* const kernel = kernels.unnormalised_double<In>();
            return [this, nu, kernel](const In* x, double* out, std::size_t n, const stop_flag* stop) {
                kernel(x, out, n, row_layout::every_degree(0), wide_, nu, false, nullptr, stop);
            };
        }
    }
    // A negative order in double steps is order m's value (times its factors, unnormalised) with
    // its sign flipped for odd m, by the kernel as it stores it.
    const norm_kernels<In, Out>& normed = kernels.normalised<In, Out>();
    return [this, nu, &normed](const In* x, Out* out, std::size_t n, const stop_flag* stop) {
        normed.run(x, out, n, normed_, nu, stop);
    };
}

template <class In, class Out>
block_fn<In, Out> family_plan::every_degree(const row_layout& rows) const {
    check_double_results<Out>(values_ == value_steps::unnormalised_double);
    const kernel_variant& kernels = best_variant();
    if (values_ == value_steps::float32) {
        if constexpr (float32_only<In, Out>) {
            return [this, rows, &kernels, ratios = float32_row_ratios()](const float* x, float* out, std::size_t n,
                                                                          const stop_flag* stop) {
                float32_rows(kernels, x, out, n, rows, ratios.get(), stop);
            };
        } else {
            unnormalised_types();
        }
    }
    const norm_kernels<In, Out>& normed = kernels.normalised<In, Out>();
    unnormalised_double_block_fn<In>* wide = nullptr;
    if constexpr (std::is_same<Out, double>::value) wide = kernels.unnormalised_double<In>();
    return [this, rows, &normed, wide](const In* x, Out* out, std::size_t n, const stop_flag* stop) {
        if constexpr (std::is_same<Out, double>::value) {
            if (values_ == value_steps::unnormalised_double) wide(x, out, n, rows, wide_, nu_max_, true, nullptr, stop);
        }
        if (values_ == value_steps::normalised) normed.rows(x, out, n, rows, normed_, nu_max_, stop);
    };
}

template <class In, class Out>
block_fn<In, Out> family_plan::derivatives(const row_layout& rows, const derivative_request& request, bool every_degree) const {
    const bool unnormalised_double = values_ == value_steps::unnormalised_double;
    if (!normalised_ && !unnormalised_double) throw std::invalid_argument("legendre32: derivatives take the double steps");
    check_double_results<Out>(unnormalised_double);
    const bool float32_values_first = values_ == value_steps::float32;
    if constexpr (!float32_only<In, Out>) {
        if (float32_values_first) unnormalised_types();
    }
    const kernel_variant& kernels = best_variant();
    const norm_kernels<In, Out>& normed = kernels.normalised<In, Out>();
    unnormalised_double_block_fn<In>* wide = nullptr;
    if constexpr (std::is_same<Out, double>::value) wide = kernels.unnormalised_double<In>();
    derivative_request asked = request;
    // The double steps write the values' plane too, unless the float32 steps give it.
    asked.values = !float32_values_first;
    asked.unit_at_nan = unnormalised_double || (normalised_ && normed_.norm == normalisation::none);
    asked.carried_everywhere = unnormalised_double;
    const std::size_t first = asked.values ? 0 : request.plane;  // the double steps' first plane
    std::shared_ptr<const row_ratios> ratios = every_degree && float32_values_first ? float32_row_ratios() : nullptr;
    return [this, rows, asked, first, every_degree, &kernels, &normed, wide, ratios](const In* x, Out* out, std::size_t n,
                                                                                    const stop_flag* stop) {
        const derivative_request& request = asked;
        if constexpr (float32_only<In, Out>) {
            if (!request.values) {
                if (every_degree) float32_rows(kernels, x, out, n, rows, ratios.get(), stop);
                else float32_values_at(kernels, x, out, n, rows.column, stop);
                if (stop_requested(stop)) return;
            }
        }
        if constexpr (std::is_same<Out, double>::value) {
            if (values_ == value_steps::unnormalised_double)
                wide(x, out + first, n, rows, wide_, nu_max_, every_degree, &request, stop);
        }
        // A negative order: order m's values and derivatives in double steps, the sign flipped
        // for odd m by the kernels.
        if (normalised_) normed.derivatives(x, out + first, n, rows, normed_, nu_max_, every_degree, request, stop);
    };
}

namespace {

// A call's triangle plan of a norm, with what it refers to: the orders' first terms and the
// coefficient table, held as long as the call's functions are.
template <class Out>
struct planned_triangle {
    std::shared_ptr<triangle_tables> tables;
    std::shared_ptr<const coefficient_table> coefficients;
    triangle_plan plan;

    planned_triangle(long l_max, normalisation norm, bool csphase, std::size_t row_stride, bool order_major,
                     const kernel_variant& variant)
        : tables(std::make_shared<triangle_tables>()) {
        plan = make_triangle_plan(l_max, norm, csphase, *tables);
        plan.order_major = order_major;
        const double result_bytes = static_cast<double>(packed_rows(static_cast<std::uint64_t>(l_max))) *
                                    static_cast<double>(row_stride) * static_cast<double>(sizeof(Out));
        plan.streamed = result_bytes >= static_cast<double>(streamed_result_bytes);
        coefficients = triangle_coefficients_for(l_max, variant);
        if (coefficients) {
            plan.a_table = coefficients->a.data();
            plan.b_table = coefficients->b.data();
            plan.table_l_max = coefficients->l_max;
        }
    }
};

// Every (l, m) order by order: order m's rows from make(family_plan of order m, its rows), an
// every-degree block function, written from row (m, m) on in the layout's order.
template <class In, class Out, class Make>
triangle_function<In, Out> order_by_order(long l_max, normalisation norm, bool csphase, std::size_t row_stride, std::size_t column,
                                          bool order_major, bool double_results, bool derivatives, Make make) {
    return {static_cast<std::size_t>(walk_elements), [=](const In* x, Out* out, std::size_t n, long m_begin, long m_end,
                                                         const stop_flag* stop) {
                for (long m = m_begin; m < m_end && !stop_requested(stop); ++m) {
                    const family_plan plan(m, l_max, norm, csphase, stop, double_results, derivatives);
                    if (stop_requested(stop)) return;  // the plan may be unusable
                    const std::uint64_t order = static_cast<std::uint64_t>(m);
                    const std::size_t first = triangle_layout{static_cast<std::uint64_t>(l_max), order_major}.row(order, order);
                    const row_layout order_rows = order_major ? row_layout::every_degree(row_stride, column)
                                                              : row_layout::triangle_order(row_stride, order, column);
                    make(plan, order_rows)(x, out + first * row_stride, n, stop);
                }
            }};
}

}  // namespace

template <class In, class Out>
triangle_function<In, Out> triangle_derivative_rows(long l_max, normalisation norm, bool csphase, std::size_t row_stride,
                                                    std::size_t column, bool order_major, const derivative_request& request) {
    // A norm's, l-major: one walk of the triangle in tiles of orders, each order's planes those of
    // its every-degree derivatives (family_plan::derivatives, whose request flags these are). An
    // m-major result is already in the storage order of the walk of one order, whose terms stay
    // in registers: order by order measured as fast or faster there, on AVX-512F and AVX2 alike.
    if (norm != normalisation::none && !order_major) {
        const kernel_variant& variant = best_variant();
        const planned_triangle<Out> planned(l_max, norm, csphase, row_stride, order_major, variant);
        const norm_kernels<In, Out>& normed = variant.normalised<In, Out>();
        const row_layout rows = row_layout::every_degree(row_stride, column);
        derivative_request asked = request;
        asked.values = true;
        asked.unit_at_nan = false;
        asked.carried_everywhere = false;
        return {triangle_block, [planned, rows, asked, &normed](const In* x, Out* out, std::size_t n, long m_begin, long m_end,
                                                                const stop_flag* stop) {
                    normed.triangle_derivatives(x, out, n, rows, planned.plan, m_begin, m_end, asked, stop);
                }};
    }
    // Unnormalised, or m-major: order by order, the values of unnormalised float32 results by the
    // float32 steps.
    return order_by_order<In, Out>(l_max, norm, csphase, row_stride, column, order_major, std::is_same<Out, double>::value, true,
                                   [request](const family_plan& plan, const row_layout& rows) {
                                       return plan.derivatives<In, Out>(rows, request, true);
                                   });
}

template <class In, class Out>
triangle_function<In, Out> triangle_rows(long l_max, normalisation norm, bool csphase, std::size_t row_stride, std::size_t column,
                                         bool order_major) {
    if (norm != normalisation::none) {
        const kernel_variant& variant = best_variant();
        const planned_triangle<Out> planned(l_max, norm, csphase, row_stride, order_major, variant);
        const norm_kernels<In, Out>& normed = variant.normalised<In, Out>();
        const row_layout rows = row_layout::every_degree(row_stride, column);
        return {triangle_block, [planned, rows, &normed](const In* x, Out* out, std::size_t n, long m_begin, long m_end,
                                                         const stop_flag* stop) {
                    normed.triangle(x, out, n, rows, planned.plan, m_begin, m_end, stop);
                }};
    }
    // Unnormalised: order by order, float32 results by the float32 steps, float64 ones by the
    // double steps.
    constexpr bool double_results = std::is_same<Out, double>::value;
    if constexpr (!float32_only<In, Out> && !double_results) {
        unnormalised_types();
    } else {
        return order_by_order<In, Out>(l_max, norm, csphase, row_stride, column, order_major, double_results, false,
                                       [](const family_plan& plan, const row_layout& rows) { return plan.every_degree<In, Out>(rows); });
    }
}

#define LEGENDRE_PLANS(In, Out)                                                                                        \
    template block_fn<In, Out> family_plan::one_degree<In, Out>(long) const;                                           \
    template block_fn<In, Out> family_plan::every_degree<In, Out>(const row_layout&) const;                            \
    template triangle_function<In, Out> triangle_rows<In, Out>(long, normalisation, bool, std::size_t, std::size_t, bool);  \
    template block_fn<In, Out> family_plan::derivatives<In, Out>(const row_layout&, const derivative_request&, bool) const;  \
    template triangle_function<In, Out> triangle_derivative_rows<In, Out>(long, normalisation, bool, std::size_t, std::size_t, \
                                                                          bool, const derivative_request&);
LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_PLANS)
#undef LEGENDRE_PLANS

}  // namespace legendre32
