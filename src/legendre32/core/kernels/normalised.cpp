// The normalised kernels: the steps of steps/normalised_steps.hpp in double lanes, one degree,
// every degree, or every (l, m) per pass, each over x of float or double elements and results of
// float or double. Compiled once per target, as kernels/unnormalised.cpp is; bit for bit the
// scalar reference, lane by lane, since both take the same steps.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "kernels/per_target_unit.hpp"
#include "reference/normalised.hpp"
#include "kernels/triangle.hpp"
#include "steps/normalised_steps.hpp"
#include "steps/derivative_steps.hpp"

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {

// Vectors per block by target (kernels/target.hpp).
constexpr int vectors = normalised_vectors;
constexpr int block = double_lanes * vectors;

// The recurrence's double steps, the same as the scalar reference takes at one lane.
typedef normalised_steps<target_lanes> lane_steps;

inline vdouble dsplat(double v) { return vdouble{} + v; }  // coefficients: never -0
// v in every lane, bits and all (dsplat would turn -0 into +0).
inline vdouble broadcast(double v) {
    vdouble r;
    for (int i = 0; i < double_lanes; ++i) r[i] = v;
    return r;
}

// A block's points and first terms, as sectoral() leaves them for the recurrence.
struct lane_state {
    vdouble x[vectors];
    vdouble p_prev[vectors];
    vint j[vectors];  // the value is p_prev * 2^(-600 j)
};

void sectoral(lane_state& s, const norm_plan& plan) {
    for (int v = 0; v < vectors; ++v) lane_steps::sectoral(s.x[v], plan.start, static_cast<std::uint64_t>(plan.mu), s.p_prev[v], s.j[v]);
}

// double_lanes points of x as double lanes: a float32 x converted (exact), a float64 one as it is.
inline vdouble load_lanes(const float* x) {
    vfloat_half xf;
    std::memcpy(&xf, x, sizeof xf);
    return __builtin_convertvector(xf, vdouble);
}
inline vdouble load_lanes(const double* x) {
    vdouble xd;
    std::memcpy(&xd, x, sizeof xd);
    return xd;
}

// A value as its result type holds it: rounded once to float32, or the double value itself.
template <class Out>
struct result_lanes;
// float32 results come from the normalisations alone, whose factors have no exponent. scaled:
// whether some lane of the block may have j > 0; where none has, and the factor has no exponent,
// the value is p * f in every lane, as the full steps give it.
template <>
struct result_lanes<float> {
    typedef vfloat_half type;
    static type of(vdouble p, vint j, vdouble f, std::int64_t, bool scaled) {
        if (!scaled) return __builtin_convertvector(p * f, vfloat_half);
        return __builtin_convertvector(lane_steps::output(p, j, f), vfloat_half);
    }
};
template <>
struct result_lanes<double> {
    typedef vdouble type;
    static type of(vdouble p, vint j, vdouble f, std::int64_t e, bool scaled) {
        if (!scaled && e == 0) return p * f;
        return lane_steps::output_double(p, j, f, e);
    }
};

// Row k of a block's results: each value times its factor, as its result type. Inlined into the
// steps, so that the running terms it reads stay in registers.
template <class Out>
[[gnu::always_inline]] inline void store_degree(const block_rows_of<Out>& rows, std::uint64_t k, const vdouble (&p)[vectors],
                                                const vint (&j)[vectors], output_factor factor, bool scaled) {
    const vdouble f = dsplat(factor.f);
    typename result_lanes<Out>::type r[vectors];
#pragma GCC unroll 16
    for (int v = 0; v < vectors; ++v) r[v] = result_lanes<Out>::of(p[v], j[v], f, factor.e, scaled);
    rows.store_row(k, r);
}

// Derivatives as their result type holds them: as the values, but that a float32 result whose
// factor has an exponent (unnormalised values in double steps) is the float64 one rounded once.
template <class Out>
struct derivative_lanes {
    static typename result_lanes<Out>::type of(vdouble v, vint j, vdouble f, std::int64_t e, bool scaled) {
        if constexpr (std::is_same<Out, float>::value) {
            if (e != 0) return __builtin_convertvector(lane_steps::output_double(v, j, f, e), vfloat_half);
        }
        return result_lanes<Out>::of(v, j, f, e, scaled);
    }
};

// The terms a block carries beside its values when it gives no derivatives: none.
struct no_derivative_terms {
    no_derivative_terms(const derivative_request*, std::uint64_t, std::uint64_t, bool, const vdouble (&)[vectors], double) {}
    void second_degree(double, const vdouble (&)[vectors]) {}
    void second_degree_compensated(double, double, const vdouble (&)[vectors], const vint (&)[vectors]) {}
    void step(std::uint64_t, double, double, const vdouble (&)[vectors], const vdouble (&)[vectors]) {}
    void step_compensated(std::uint64_t, double, double, double, double, const vdouble (&)[vectors], const vdouble (&)[vectors],
                          const vdouble (&)[vectors], const vint (&)[vectors]) {}
    void rescaled(int, vint) {}
};

// The derivative terms of steps/derivative_steps.hpp at this target's width.
struct block_derivative_terms : derivative_terms<target_lanes, vectors> {
    block_derivative_terms(const derivative_request* request, std::uint64_t mu, std::uint64_t nu, bool every_row,
                           const vdouble (&x)[vectors], double phase)
        : derivative_terms<target_lanes, vectors>(*request, mu, nu, every_row, x, phase) {}
};

// Row k's derivatives, in the planes after the values' (or from the first, without them).
template <class Out>
[[gnu::always_inline]] inline void store_derivatives(const block_rows_of<Out>& rows, block_derivative_terms& terms, std::uint64_t row,
                                                     std::uint64_t k, double closed, const vdouble (&p)[vectors],
                                                     const vdouble (&p_prev)[vectors], const vint (&j)[vectors], output_factor factor,
                                                     bool scaled) {
    const derivative_request& request = terms.request();
    const vdouble f = dsplat(factor.f);
    typename result_lanes<Out>::type first[vectors], second[vectors];
#pragma GCC unroll 16
    for (int v = 0; v < vectors; ++v) {
        vdouble d1, d2{};
        terms.of_degree(v, k, closed, p[v], p_prev[v], d1, d2);
        first[v] = derivative_lanes<Out>::of(d1, j[v], f, factor.e, scaled);
        second[v] = derivative_lanes<Out>::of(d2, j[v], f, factor.e, scaled);
    }
    Out* plane = rows.out + (request.values ? request.plane : 0);
    block_rows_of<Out>{plane, rows.layout, rows.valid}.store_row(row, first);
    if (request.order >= 2) block_rows_of<Out>{plane + request.plane, rows.layout, rows.valid}.store_row(row, second);
}
template <class Out>
inline void store_derivatives(const block_rows_of<Out>&, no_derivative_terms&, std::uint64_t, std::uint64_t, double,
                              const vdouble (&)[vectors], const vdouble (&)[vectors], const vint (&)[vectors], output_factor, bool) {}

// Each lane's first compensated step at order mu into from, and the least of them. A lane whose
// s2 is at least compensated_near takes none below compensated_far_degree(), so a block of such
// lanes whose degrees stop short of it asks no lane.
inline std::int64_t compensated_from(const vdouble (&x)[vectors], std::uint64_t mu, std::uint64_t nu, vint (&from)[vectors]) {
    bool ask = static_cast<double>(nu) >= compensated_far_degree();
#pragma GCC unroll 16
    for (int v = 0; v < vectors; ++v) {
        from[v] = vint{} + never_compensated;
        ask |= target_lanes::any(((1.0 - x[v]) * (1.0 + x[v]) >= compensated_near) == 0);
    }
    std::int64_t first = never_compensated;
    if (!ask) return first;
    for (int v = 0; v < vectors; ++v)
        for (int i = 0; i < double_lanes; ++i) {
            from[v][i] = compensated_first_step(mu, x[v][i]);
            first = std::min<std::int64_t>(first, from[v][i]);
        }
    return first;
}

// One block's values (and, with Terms = block_derivative_terms, their derivatives) of degree nu
// or of every degree up to it. The derivative terms are a step beside the values' steps: the
// values' operations are the same with or without them.
template <bool every_row, class Terms, class In, class Out>
void run_block(const In* x, const block_rows_of<Out>& rows, const norm_plan& plan, long nu, const stop_flag* stop,
               const derivative_request* request) {
    constexpr bool derivatives = std::is_same<Terms, block_derivative_terms>::value;
    const bool values = !derivatives || request->values;
    lane_state s;
#pragma GCC unroll 16
    for (int v = 0; v < vectors; ++v) s.x[v] = load_lanes(x + v * double_lanes);
    sectoral(s, plan);
    const std::uint64_t mu = static_cast<std::uint64_t>(plan.mu);
    const std::uint64_t steps = static_cast<std::uint64_t>(nu - plan.mu);
    degree_factors factors(plan);
    Terms terms(request, mu, static_cast<std::uint64_t>(nu), every_row, s.x, plan.start);
    if (every_row || steps == 0) {
        const output_factor factor = factors.at(0);
        if (values) store_degree(rows, 0, s.p_prev, s.j, factor, true);
        if constexpr (derivatives)
            store_derivatives(rows, terms, 0, 0, 0.0, s.p_prev, s.p_prev, s.j, factor, true);
    }
    if (steps == 0) return;

    // The running terms in locals whose address never leaves this function, so that they stay
    // in registers across the steps (s itself was handed to sectoral()).
    vdouble x_d[vectors], p[vectors], p_prev[vectors];
    vint j[vectors];
    bool scaled = false;
#pragma GCC unroll 16
    for (int v = 0; v < vectors; ++v) {
        x_d[v] = s.x[v];
        p_prev[v] = s.p_prev[v];
        j[v] = s.j[v];
        scaled |= target_lanes::any(j[v] > 0);
    }
    vdouble p_low[vectors], p_prev_low[vectors];  // the compensated steps' low parts, else 0
    // Rescales the lanes whose newest term has grown to 2^300 while still scaled.
    auto rescale = [&p, &p_prev, &p_low, &p_prev_low, &j, &scaled, &terms]() __attribute__((always_inline)) {
        bool still = false;
#pragma GCC unroll 16
        for (int v = 0; v < vectors; ++v) {
            const vint before = j[v];
            still |= lane_steps::rescale(p[v], p_prev[v], p_low[v], p_prev_low[v], j[v]);
            if constexpr (derivatives) terms.rescaled(v, j[v] != before);
        }
        scaled = still;
    };
    // Degree mu + k's values and derivatives; coefficient: the step's a_n (sqrt(2mu+3) at k = 1).
    auto store = [&](std::uint64_t k, double coefficient) __attribute__((always_inline)) {
        const output_factor factor = factors.at(k);
        if (values) store_degree(rows, k, p, j, factor, scaled);
        if constexpr (derivatives)
            store_derivatives(rows, terms, k, k, derivative_steps<target_lanes>::closed_coefficient(mu, k, coefficient), p, p_prev, j,
                              factor, scaled);
    };

    // Each lane's first compensated step (compensated_first_step): from it on the lane carries
    // each term as p + p_low (normalised_steps). The block takes the plain steps alone before the
    // first lane's, and from there both steps in every vector, each lane keeping its own.
    vint from[vectors];
    const std::int64_t first_from = compensated_from(x_d, mu, static_cast<std::uint64_t>(nu), from);

    const vdouble second = dsplat(plan.second);
    terms.second_degree(plan.second, p_prev);
#pragma GCC unroll 16
    for (int v = 0; v < vectors; ++v) {
        p[v] = lane_steps::second_degree(second, x_d[v], p_prev[v]);
        p_low[v] = p_prev_low[v] = vdouble{};
    }
    if (first_from <= 1) {
        vint on[vectors];
#pragma GCC unroll 16
        for (int v = 0; v < vectors; ++v) on[v] = from[v] <= 1;
        terms.second_degree_compensated(plan.second, plan.second_low, p_prev, on);
        const vdouble second_low = dsplat(plan.second_low);
#pragma GCC unroll 16
        for (int v = 0; v < vectors; ++v) {
            vdouble high, low;
            lane_steps::second_degree_compensated(second, second_low, x_d[v], p_prev[v], high, low);
            p[v] = on[v] ? high : p[v];
            p_low[v] = on[v] ? low : vdouble{};
        }
    }
    if (scaled) rescale();
    if (every_row) store(1, plan.second);

    // Plain steps for k < plain_end, then the compensated ones.
    const std::uint64_t plain_end = first_from > static_cast<std::int64_t>(steps) ? steps + 1
                                                                                  : std::max<std::uint64_t>(2, static_cast<std::uint64_t>(first_from));
    const std::uint64_t tabled_end = std::min<std::uint64_t>(plain_end, steps < plan.tabled ? steps + 1 : plan.tabled);
    auto step = [&](std::uint64_t k, double a_k, double b_k) __attribute__((always_inline)) {
        terms.step(k, a_k, b_k, x_d, p);
        const vdouble a = dsplat(a_k), b = dsplat(b_k);
#pragma GCC unroll 16
        for (int v = 0; v < vectors; ++v) {
            const vdouble next = lane_steps::next_degree(a, b, x_d[v], p[v], p_prev[v]);
            p_prev[v] = p[v];
            p[v] = next;
        }
        if (scaled) rescale();
    };
    // The coefficients' low parts, double_lanes degrees at a time by the template of
    // coefficient_a_low and coefficient_b_low, each lane's bits those of one at a time.
    double a_low_of[double_lanes], b_low_of[double_lanes];
    std::uint64_t lows_from = 0;  // the step of a_low_of[0], 0 before the first
    auto low_parts = [&](std::uint64_t k, double& a_low_k, double& b_low_k) __attribute__((always_inline)) {
        if (lows_from == 0 || k >= lows_from + double_lanes) {
            vdouble nd;
            for (int i = 0; i < double_lanes; ++i) nd[i] = static_cast<double>(mu + k + static_cast<std::uint64_t>(i));
            const vdouble md = dsplat(static_cast<double>(mu));
            const vdouble a_low = lane_steps::coefficient_a_low(nd, md, lane_steps::coefficient_a(nd, md));
            const vdouble b_low = lane_steps::coefficient_b_low(nd, md, lane_steps::coefficient_b(nd, md));
            std::memcpy(a_low_of, &a_low, sizeof a_low);
            std::memcpy(b_low_of, &b_low, sizeof b_low);
            lows_from = k;
        }
        a_low_k = a_low_of[k - lows_from];
        b_low_k = b_low_of[k - lows_from];
    };
    auto compensated_step = [&](std::uint64_t k) __attribute__((always_inline)) {
        const double a_k = plan_a(plan, k), b_k = plan_b(plan, k);
        double a_low_k, b_low_k;
        low_parts(k, a_low_k, b_low_k);
        vint on[vectors];
#pragma GCC unroll 16
        for (int v = 0; v < vectors; ++v) on[v] = from[v] <= static_cast<std::int64_t>(k);
        terms.step_compensated(k, a_k, a_low_k, b_k, b_low_k, x_d, p, p_low, on);
        const vdouble a = dsplat(a_k), b = dsplat(b_k);
        const vdouble a_low = dsplat(a_low_k), b_low = dsplat(b_low_k);
#pragma GCC unroll 16
        for (int v = 0; v < vectors; ++v) {
            // Only a vector with lanes past their first compensated step takes both steps.
            vdouble high = lane_steps::next_degree(a, b, x_d[v], p[v], p_prev[v]), low{};
            if (target_lanes::any(on[v])) {
                const vdouble plain = high;
                lane_steps::next_degree_compensated(a, a_low, b, b_low, x_d[v], p[v], p_low[v], p_prev[v], p_prev_low[v], high, low);
                high = on[v] ? high : plain;
                low = on[v] ? low : vdouble{};
            }
            p_prev[v] = p[v];
            p_prev_low[v] = p_low[v];
            p[v] = high;
            p_low[v] = low;
        }
        if (scaled) rescale();
    };
    constexpr std::uint64_t stop_interval = every_row ? stop_check_rows : stop_check_steps;
    std::uint64_t k = 2;
    for (; k < tabled_end; ++k) {
        if (stop_requested_at(k, stop_interval, stop)) return;
        step(k, plan.a[k], plan.b[k]);
        if (every_row) store(k, plan.a[k]);
    }
    for (; k < plain_end; ++k) {  // past the tables
        if (stop_requested_at(k, stop_interval, stop)) return;
        const double a_k = plan_a(plan, k);
        step(k, a_k, plan_b(plan, k));
        if (every_row) store(k, a_k);
    }
    for (; k <= steps; ++k) {
        if (stop_requested_at(k, stop_interval, stop)) return;
        compensated_step(k);
        if (every_row) store(k, plan_a(plan, k));
    }
    if (!every_row) {
        // The last degree goes to row 0.
        const output_factor factor = factors.at(steps);
        if (values) store_degree(rows, 0, p, j, factor, scaled);
        if constexpr (derivatives)
            store_derivatives(rows, terms, 0, steps,
                              derivative_steps<target_lanes>::closed_coefficient(mu, steps, steps == 1 ? plan.second : plan_a(plan, steps)),
                              p, p_prev, j, factor, scaled);
    }
}

}  // namespace

// Results written in runs of consecutive elements, by streaming stores of whole aligned vectors
// (kernels/target.hpp) and plain ones where a run starts or ends off a vector's boundary: for a
// result too large to be read back from the caches. Elements that do not yet fill a vector wait
// in carry, whose vector starts at next (aligned) while any wait.
template <class Out>
class streamed_run {
public:
    static constexpr int per_vector = vector_bytes / static_cast<int>(sizeof(Out));

    void start(Out* to) {
        next_ = to;
        carried_ = 0;
    }
    void put(const Out* from, std::size_t count) {
        // In a local: the stores below could alias the members as far as the compiler knows.
        Out* next = next_;
        if (carried_ == 0) {
            while (count > 0 && reinterpret_cast<std::uintptr_t>(next) % vector_bytes != 0) {
                *next++ = *from++;
                --count;
            }
        } else {
            while (count > 0 && carried_ < per_vector) {
                carry_[carried_++] = *from++;
                --count;
            }
            if (carried_ < per_vector) return;
            stream_vector(next, carry_);
            next += per_vector;
            carried_ = 0;
        }
        for (; count >= static_cast<std::size_t>(per_vector); count -= per_vector, from += per_vector, next += per_vector)
            stream_vector(next, from);
        for (; count > 0; --count) carry_[carried_++] = *from++;
        next_ = next;
    }
    void finish() {
        std::memcpy(next_, carry_, static_cast<std::size_t>(carried_) * sizeof(Out));
        next_ += carried_;
        carried_ = 0;
    }

private:
    Out* next_ = nullptr;
    int carried_ = 0;
    Out carry_[per_vector];
};

// Orders streamed stores before the thread's later stores, whichever way the kernel returns.
struct stream_fence_on_exit {
    bool streamed;
    ~stream_fence_on_exit() {
        if (streamed) stream_fence();
    }
};

// Every (l, m) of n <= triangle_block points for m_begin <= m < m_end, l-major within tiles of
// orders: for each degree, one step of every order of the tile, so that the rows (l, m),
// (l, m+1), ... of a tile go out one after the other in storage order, while the tile's running
// terms (triangle_tile_bytes at most) stay in the core's own cache. Each order's lanes take
// exactly the steps of the single-degree path, so neither the tiles nor the point count change
// a bit; only the vectors that hold real points are stepped.
template <class In, class Out>
void normalised_triangle_rows(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                              long m_begin, long m_end, const stop_flag* stop);

// The coefficients of degree l at orders m_begin <= m < m_end (m_end <= l - 1) into a[m], b[m],
// several orders a vector; the last vector is padded with order 0 (any order below l works), so
// no lane divides by zero. Each lane's bits are its own, whatever the others hold.
namespace {
void degree_coefficients(long l, long m_begin, long m_end, double* a, double* b) {
    const vdouble nd = dsplat(static_cast<double>(l));
    long m = m_begin;
    for (; m + double_lanes <= m_end; m += double_lanes) {
        vdouble md;
        for (int i = 0; i < double_lanes; ++i) md[i] = static_cast<double>(m + i);
        const vdouble av = lane_steps::coefficient_a(nd, md), bv = lane_steps::coefficient_b(nd, md);
        std::memcpy(a + m, &av, sizeof av);
        std::memcpy(b + m, &bv, sizeof bv);
    }
    if (m < m_end) {
        vdouble md{};
        for (int i = 0; i < double_lanes && m + i < m_end; ++i) md[i] = static_cast<double>(m + i);
        const vdouble av = lane_steps::coefficient_a(nd, md), bv = lane_steps::coefficient_b(nd, md);
        for (int i = 0; i < double_lanes && m + i < m_end; ++i) {
            a[m + i] = av[i];
            b[m + i] = bv[i];
        }
    }
}
}  // namespace

// Points a pass of normalised_triangle_rows takes at most: a bit per vector of them in a mask,
// and no more than a block. Narrower targets take a block in several passes.
constexpr std::size_t triangle_rows_points = std::min<std::size_t>(triangle_block, 64 * double_lanes);

// Calls of at most this many points take the orders across the lanes, point by point.
constexpr std::size_t one_point_limit = 4;

// Every (l, m) of one point, m_begin <= m < m_end, with the lanes across orders: at each degree
// the orders past their first two degrees take their step together, from the call's table of
// coefficients (contiguous in m at a fixed l), or past the table from that degree's, made then.
// Each order's value is the single-degree path's, lane by lane; only where the steps run
// differs. The caller keeps away the orders that take compensated steps at x.
template <class In, class Out>
void triangle_one_point(In x_in, Out* out, const row_layout& rows, const triangle_plan& plan, long m_begin, long m_end,
                        const stop_flag* stop) {
    const double x = static_cast<double>(x_in);
    const vdouble xv = broadcast(x);
    const std::size_t orders = static_cast<std::size_t>(m_end - m_begin);
    // term[d & 1][m - m_begin]: order m's term of degree d; a step writes degree l over l - 2.
    // Padded by a vector, so that the last orders' vector reads and writes stay inside.
    std::vector<double> storage(2 * (orders + double_lanes), 0.0);
    double* term[2] = {storage.data(), storage.data() + orders + double_lanes};
    std::vector<std::int64_t> scales(orders + double_lanes, 0);
    std::int64_t* j = scales.data();
    long scaled_orders = 0;  // orders with their lane still scaled
    const triangle_layout layout{static_cast<std::uint64_t>(plan.l_max), plan.order_major};
    const bool schmidt = plan.norm == normalisation::schmidt;
    constexpr int per_result = static_cast<int>(sizeof(typename result_lanes<Out>::type) / sizeof(Out));
    static_assert(per_result == double_lanes, "one result per lane");
    // A degree past the call's table: its coefficients of these orders, made when the degree is
    // reached, indexed by order as a table row is (padded by a vector).
    const bool past_table = plan.a_table == nullptr || plan.table_l_max < plan.l_max;
    const std::size_t degree_size = past_table ? static_cast<std::size_t>(m_end) + double_lanes : 0;
    std::vector<double> a_degree(degree_size), b_degree(degree_size);
    auto put = [&](long l, long m, const Out* values, int count) {
        for (int i = 0; i < count; ++i)
            out[layout.row(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(m + i)) * rows.row_stride] = values[i];
    };
    for (long l = m_begin; l <= plan.l_max; ++l) {
        if (stop_requested_at(static_cast<std::uint64_t>(l), stop_check_rows, stop)) return;
        double* newest = term[l & 1];
        const double* newer = term[(l + 1) & 1];
        // Orders m_begin ... l - 2, several at a time.
        const long stepping_end = std::min<long>(l - 1, m_end);  // one past the last stepping order
        const double* a_row = a_degree.data();
        const double* b_row = b_degree.data();
        if (plan.a_table != nullptr && l <= plan.table_l_max) {
            a_row = plan.a_table + packed_index(static_cast<std::uint64_t>(l), 0);
            b_row = plan.b_table + packed_index(static_cast<std::uint64_t>(l), 0);
        } else if (m_begin < stepping_end) {
            degree_coefficients(l, m_begin, stepping_end, a_degree.data(), b_degree.data());
        }
        // Rows (l, m), (l, m + 1), ... lie next to each other in an l-major result of one column.
        const bool contiguous = !plan.order_major && rows.row_stride == 1;
        const vdouble factors = dsplat(plan.factor);
        long m = m_begin;
        if (contiguous && !schmidt && scaled_orders == 0) {
            // Whole vectors of orders with no lane scaled, into an l-major column: the same step
            // and result as below, without the cases that need it.
            Out* row = out + layout.row(static_cast<std::uint64_t>(l), 0);
            vdouble factors_zero = factors;
            factors_zero[0] = plan.factor_zero;
            for (; m + double_lanes <= stepping_end; m += double_lanes) {
                const std::size_t at = static_cast<std::size_t>(m - m_begin);
                vdouble a, b, p, p_prev;
                std::memcpy(&a, a_row + m, sizeof a);
                std::memcpy(&b, b_row + m, sizeof b);
                std::memcpy(&p, newer + at, sizeof p);
                std::memcpy(&p_prev, newest + at, sizeof p_prev);
                const vdouble next = lane_steps::next_degree(a, b, xv, p, p_prev);
                std::memcpy(newest + at, &next, sizeof next);
                const typename result_lanes<Out>::type r = result_lanes<Out>::of(next, vint{}, m == 0 ? factors_zero : factors, 0, false);
                std::memcpy(row + m, &r, sizeof r);
            }
        }
        for (; m < stepping_end; m += double_lanes) {
            const std::size_t at = static_cast<std::size_t>(m - m_begin);
            const int count = static_cast<int>(std::min<long>(double_lanes, stepping_end - m));
            vdouble a, b, p, p_prev, f = factors;
            vint scale;
            if (count == double_lanes) {
                std::memcpy(&a, a_row + m, sizeof a);
                std::memcpy(&b, b_row + m, sizeof b);
            } else {
                a = b = vdouble{};
                for (int i = 0; i < count; ++i) {
                    a[i] = a_row[m + i];
                    b[i] = b_row[m + i];
                }
            }
            if (schmidt) {
                for (int i = 0; i < count; ++i) f[i] = schmidt_factor(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(m + i));
            } else if (m == 0) {
                f[0] = plan.factor_zero;
            }
            std::memcpy(&p, newer + at, sizeof p);
            std::memcpy(&p_prev, newest + at, sizeof p_prev);
            std::memcpy(&scale, j + at, sizeof scale);
            vdouble next = lane_steps::next_degree(a, b, xv, p, p_prev);
            const bool scaled = scaled_orders > 0 && target_lanes::any(scale > 0);
            if (scaled) {
                const vint before = scale;
                lane_steps::rescale(next, p, scale);
                for (int i = 0; i < count; ++i) scaled_orders -= before[i] > 0 && scale[i] == 0;
                // Lanes past count hold no order of this degree: their scale stays as it was.
                for (int i = count; i < double_lanes; ++i) scale[i] = before[i];
                std::memcpy(j + at, &scale, sizeof scale);
                // p as rescaled is the term of degree l - 1 the next step reads.
                vdouble kept;
                std::memcpy(&kept, newer + at, sizeof kept);
                for (int i = 0; i < count; ++i) kept[i] = p[i];
                std::memcpy(term[(l + 1) & 1] + at, &kept, sizeof kept);
            }
            if (count == double_lanes) {
                std::memcpy(newest + at, &next, sizeof next);
            } else {
                for (int i = 0; i < count; ++i) newest[at + i] = next[i];
            }
            const typename result_lanes<Out>::type r = result_lanes<Out>::of(next, scale, f, 0, scaled);
            if (contiguous && count == double_lanes) {
                std::memcpy(out + layout.row(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(m)), &r, sizeof r);
            } else {
                Out values[per_result];
                std::memcpy(values, &r, sizeof r);
                put(l, m, values, count);
            }
        }
        // Order l - 1's second degree and order l's first, in lane 0 of a vector of x.
        for (long m = std::max(m_begin, l - 1); m <= l && m < m_end; ++m) {
            const std::size_t at = static_cast<std::size_t>(m - m_begin);
            const std::uint64_t order = static_cast<std::uint64_t>(m);
            vdouble p;
            vint scale = vint{} + j[at];
            if (m == l) {
                lane_steps::sectoral(xv, plan.start[m], order, p, scale);
                scaled_orders += scale[0] > 0;
            } else {
                vdouble p_prev = broadcast(term[m & 1][at]);
                p = lane_steps::second_degree(dsplat(second_factor(order)), xv, p_prev);
                if (scale[0] > 0) {
                    lane_steps::rescale(p, p_prev, scale);
                    scaled_orders -= scale[0] == 0;
                    term[m & 1][at] = p_prev[0];
                }
            }
            term[l & 1][at] = p[0];
            j[at] = scale[0];
            const double factor = schmidt ? schmidt_factor(static_cast<std::uint64_t>(l), order)
                                          : (m == 0 ? plan.factor_zero : plan.factor);
            const typename result_lanes<Out>::type r = result_lanes<Out>::of(p, scale, dsplat(factor), 0, true);
            Out values[per_result];
            std::memcpy(values, &r, sizeof r);
            put(l, m, values, 1);
        }
    }
}

template <class In, class Out>
void normalised_triangle(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                         long m_begin, long m_end, const stop_flag* stop) {
    // A few points: each takes the orders across the lanes; the orders up to the last with
    // compensated steps at the point stay with the per-point lanes.
    if (n <= one_point_limit && n > 0 && m_end - m_begin >= double_lanes) {
        for (std::size_t i = 0; i < n; ++i) {
            const double xd = static_cast<double>(x[i]);
            long from = m_begin;
            if (compensated_by(static_cast<std::uint64_t>(plan.l_max), xd)) {
                for (long m = m_begin; m < m_end; ++m)
                    if (compensated_first_step(static_cast<std::uint64_t>(m), xd) <= plan.l_max - m) from = m + 1;
                if (from > m_begin) normalised_triangle_rows(x + i, out + i * rows.column, 1, rows, plan, m_begin, from, stop);
            }
            if (from < m_end) triangle_one_point(x[i], out + i * rows.column, rows, plan, from, m_end, stop);
        }
        return;
    }
    for (std::size_t at = 0; at < n; at += triangle_rows_points)
        normalised_triangle_rows(x + at, out + at * rows.column, std::min(n - at, triangle_rows_points), rows, plan, m_begin, m_end,
                                 stop);
}

// The triangle with the lanes across points (normalised_triangle above).
template <class In, class Out>
void normalised_triangle_rows(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                              long m_begin, long m_end, const stop_flag* stop) {
    constexpr int max_groups = static_cast<int>(triangle_rows_points) / double_lanes;
    const int groups = static_cast<int>((n + double_lanes - 1) / double_lanes);
    // One order's running terms, two per vector of points, the newer at term[newest]: a step
    // writes its result over the older one. And the scale of each vector's lanes, with a bit
    // set in scaled for each vector that has a lane still scaled (j > 0). The terms and scales
    // point into arrays of the block's vectors only, order after order, so that a tile's state
    // takes no more cache than it holds (an order's sectoral term sets them before any read).
    struct order_state {
        vdouble* term[2];
        vint* j;
        int newest;
        std::uint64_t scaled;
    };
    static_assert(max_groups <= 64, "a bit per vector of a block");
    const std::size_t state_bytes = static_cast<std::size_t>(groups) * 3 * sizeof(vdouble);
    const long tile = static_cast<long>(std::max<std::size_t>(double_lanes, triangle_tile_bytes / std::max<std::size_t>(state_bytes, 1)));
    const long tile_orders = std::min<long>(tile, m_end - m_begin);
    const std::size_t tile_vectors = static_cast<std::size_t>(tile_orders) * static_cast<std::size_t>(groups);
    const std::unique_ptr<vdouble[]> terms(new vdouble[2 * tile_vectors]);
    const std::unique_ptr<vint[]> scales(new vint[tile_vectors]);
    std::vector<order_state> state(static_cast<std::size_t>(tile_orders));
    for (std::size_t k = 0; k < state.size(); ++k) {
        state[k].term[0] = terms.get() + 2 * k * static_cast<std::size_t>(groups);
        state[k].term[1] = state[k].term[0] + groups;
        state[k].j = scales.get() + k * static_cast<std::size_t>(groups);
    }
    std::vector<double> a_row(static_cast<std::size_t>(tile_orders) + double_lanes), b_row(static_cast<std::size_t>(tile_orders) + double_lanes);
    vdouble xd[max_groups];
    {
        In padded[triangle_rows_points] = {};
        std::memcpy(padded, x, n * sizeof(In));
        for (int g = 0; g < groups; ++g) xd[g] = load_lanes(padded + g * double_lanes);
    }
    // The orders below compensated_end have lanes that take compensated steps (normalised_steps)
    // by degree l_max: each lane's first compensated step by order and vector, their terms' low
    // parts, and the coefficients' low parts of the tile's orders.
    long compensated_end = m_begin;
    std::unique_ptr<vint[]> from;
    {
        auto asked = [&](std::size_t i) { return compensated_by(static_cast<std::uint64_t>(plan.l_max), static_cast<double>(x[i])); };
        for (std::size_t i = 0; i < n; ++i) {
            if (!asked(i)) continue;
            for (long m = m_begin; m < m_end; ++m)
                if (compensated_first_step(static_cast<std::uint64_t>(m), static_cast<double>(x[i])) <= plan.l_max - m)
                    compensated_end = std::max(compensated_end, m + 1);
        }
        const std::size_t from_size = static_cast<std::size_t>(compensated_end - m_begin) * static_cast<std::size_t>(groups);
        from.reset(new vint[from_size]);
        for (std::size_t i = 0; i < from_size; ++i) from[i] = vint{} + never_compensated;
        for (std::size_t i = 0; i < n; ++i) {
            if (!asked(i)) continue;
            for (long m = m_begin; m < compensated_end; ++m)
                from[static_cast<std::size_t>(m - m_begin) * static_cast<std::size_t>(groups) + i / double_lanes][i % double_lanes] =
                    compensated_first_step(static_cast<std::uint64_t>(m), static_cast<double>(x[i]));
        }
    }
    struct order_low {
        vdouble term[2][max_groups];
    };
    std::vector<order_low> lows(static_cast<std::size_t>(compensated_end - m_begin));
    std::vector<double> a_low_row(static_cast<std::size_t>(tile_orders) + double_lanes), b_low_row(a_low_row.size());

    const bool schmidt = plan.norm == normalisation::schmidt;
    // A streamed result goes out in runs: each degree's rows of a tile when they lie end to end
    // (a C-ordered result whose rows this block covers whole), else each row's piece.
    const bool streamed = plan.streamed && rows.column == 1;
    const bool rows_end_to_end = rows.row_stride == n && !plan.order_major;
    const triangle_layout layout{static_cast<std::uint64_t>(plan.l_max), plan.order_major};
    streamed_run<Out> run;
    const stream_fence_on_exit fence{streamed};
    // Rows of whole vectors in a C-ordered result, not streamed, take the results straight; any
    // other goes through staged.
    const bool whole_vectors = !streamed && rows.column == 1 && n == static_cast<std::size_t>(groups * double_lanes);
    constexpr int per_result = static_cast<int>(sizeof(typename result_lanes<Out>::type) / sizeof(Out));
    // A streamed result whose row pieces are whole vectors' results, each piece starting at a
    // multiple of a result vector's size: the fast path below streams each vector's results
    // straight into the row; any other row of it (an order with lanes still scaled, whose
    // results are written twice, a second degree, a Schmidt factor) goes through staged and is
    // streamed from there.
    constexpr std::uintptr_t result_bytes = sizeof(typename result_lanes<Out>::type);
    const bool direct_stream = streamed && rows.column == 1 && n == static_cast<std::size_t>(groups * double_lanes) &&
                               reinterpret_cast<std::uintptr_t>(out) % result_bytes == 0 &&
                               rows.row_stride * sizeof(Out) % result_bytes == 0;
    Out staged[triangle_rows_points];
    auto stream_results = [](Out* to, const typename result_lanes<Out>::type& r) __attribute__((always_inline)) {
        if constexpr (sizeof(r) == vector_bytes) stream_vector(to, &r);
        else if constexpr (2 * sizeof(r) == vector_bytes) stream_half_vector(to, &r);
        else std::memcpy(to, &r, sizeof r);
    };
    auto put_row = [&](Out* row) {
        if (whole_vectors) return;
        if (direct_stream) {
            for (int g = 0; g < groups; ++g) {
                typename result_lanes<Out>::type r;
                std::memcpy(&r, staged + g * per_result, sizeof r);
                stream_results(row + g * per_result, r);
            }
            return;
        }
        if (streamed) {
            if (!rows_end_to_end) run.start(row);
            run.put(staged, n);
            if (!rows_end_to_end) run.finish();
        } else if (rows.column == 1) {
            std::memcpy(row, staged, n * sizeof(Out));
        } else {
            for (std::size_t i = 0; i < n; ++i) row[i * rows.column] = staged[i];
        }
    };
    auto result = [&](Out* to, int g, vdouble p, const vint& j, vdouble f, bool scaled) {
        const typename result_lanes<Out>::type r = result_lanes<Out>::of(p, j, f, 0, scaled);
        std::memcpy(to + g * per_result, &r, sizeof r);
    };
    // After a step: the vectors with scaled lanes rescaled where due, and their results
    // (written as unscaled ones by the step's pass) written again in full.
    // An order with compensated lanes rescales their low parts (newer_low, older_low) with them.
    auto scaled_vectors = [&](order_state& o, Out* to, vdouble f, vdouble* newer_low = nullptr, vdouble* older_low = nullptr) {
        for (std::uint64_t left = o.scaled; left != 0; left &= left - 1) {
            const int g = __builtin_ctzll(left);
            vdouble& newer = o.term[o.newest][g];
            const bool still = newer_low != nullptr
                                   ? lane_steps::rescale(newer, o.term[1 - o.newest][g], newer_low[g], older_low[g], o.j[g])
                                   : lane_steps::rescale(newer, o.term[1 - o.newest][g], o.j[g]);
            if (!still) o.scaled &= ~(std::uint64_t(1) << g);
            result(to, g, newer, o.j[g], f, true);
        }
    };

    // The rows the step writes straight (whole vectors, plain or streamed) for a norm whose
    // factor does not change with the degree: those take the fast path below. Orders below
    // plain_from have lanes under the compensated rule.
    const bool fast_rows = (whole_vectors || direct_stream) && !schmidt;
    const long plain_from = compensated_end;
    const vdouble factor_plain = dsplat(plan.factor), factor_zero = dsplat(plan.factor_zero);

    for (long t_begin = m_begin; t_begin < m_end; t_begin += tile_orders) {
        const long t_end = std::min(m_end, t_begin + tile_orders);
        for (long l = t_begin; l <= plan.l_max; ++l) {
            if (stop_requested_at(static_cast<std::uint64_t>(l), stop_check_rows, stop)) return;
            const long m_last = l < t_end - 1 ? l : t_end - 1;
            // This degree's coefficients for the tile's orders past their first two degrees,
            // several orders per vector, by the same template as the reference's coefficient_a
            // and coefficient_b.
            const long stepping_last = l - 2 < t_end - 1 ? l - 2 : t_end - 1;
            const vdouble nd = dsplat(static_cast<double>(l));
            // From the call's table when it holds the degree, else computed here (the same template).
            const bool tabled = plan.a_table != nullptr && l <= plan.table_l_max;
            const double* a_of = tabled ? plan.a_table + packed_index(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(t_begin)) : a_row.data();
            const double* b_of = tabled ? plan.b_table + packed_index(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(t_begin)) : b_row.data();
            for (long m = t_begin; m <= stepping_last; m += double_lanes) {
                vdouble md;
                for (int i = 0; i < double_lanes; ++i) md[i] = static_cast<double>(m + i);
                vdouble a, b;
                if (!tabled) {
                    a = lane_steps::coefficient_a(nd, md);
                    b = lane_steps::coefficient_b(nd, md);
                    std::memcpy(&a_row[static_cast<std::size_t>(m - t_begin)], &a, sizeof a);
                    std::memcpy(&b_row[static_cast<std::size_t>(m - t_begin)], &b, sizeof b);
                } else if (m < compensated_end) {
                    for (int i = 0; i < double_lanes; ++i) {
                        const bool stepping = m + i <= l - 2;  // past that, the table holds no coefficient
                        a[i] = stepping ? a_of[m - t_begin + i] : 1.0;
                        b[i] = stepping ? b_of[m - t_begin + i] : 1.0;
                    }
                } else {
                    break;  // nothing to compute: the tables have it all
                }
                if (m < compensated_end) {
                    const vdouble a_low = lane_steps::coefficient_a_low(nd, md, a), b_low = lane_steps::coefficient_b_low(nd, md, b);
                    std::memcpy(&a_low_row[static_cast<std::size_t>(m - t_begin)], &a_low, sizeof a_low);
                    std::memcpy(&b_low_row[static_cast<std::size_t>(m - t_begin)], &b_low, sizeof b_low);
                }
            }
            // Rows (l, t_begin), (l, t_begin + 1), ... follow each other in an l-major result; in an
            // m-major one, row (l, m + 1) lies l_max - m rows after (l, m).
            Out* row = out + layout.row(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(t_begin)) * rows.row_stride;
            if (streamed && rows_end_to_end && !direct_stream) run.start(row);
            for (long m = t_begin; m <= m_last;
                 row += (plan.order_major ? static_cast<std::size_t>(plan.l_max - m) : 1) * rows.row_stride, ++m) {
                order_state& o = state[static_cast<std::size_t>(m - t_begin)];
                if (fast_rows && m <= stepping_last && m >= plain_from && o.scaled == 0) {
                    // An order past its first two degrees, outside the compensated rule, with no
                    // lane scaled, of a norm whose factor is one for all degrees, into a row of
                    // whole vectors: the plain path's step and results, with nothing to decide.
                    vdouble* newer = o.term[o.newest];
                    vdouble* older = o.term[1 - o.newest];
                    o.newest ^= 1;
                    const vdouble a = dsplat(a_of[m - t_begin]), b = dsplat(b_of[m - t_begin]);
                    const vdouble f = m == 0 ? factor_zero : factor_plain;
                    if (direct_stream) {
                        for (int g = 0; g < groups; ++g) {
                            older[g] = lane_steps::next_degree(a, b, xd[g], newer[g], older[g]);
                            stream_results(row + g * per_result, result_lanes<Out>::of(older[g], vint{}, f, 0, false));
                        }
                    } else {
                        for (int g = 0; g < groups; ++g) {
                            older[g] = lane_steps::next_degree(a, b, xd[g], newer[g], older[g]);
                            result(row, g, older[g], vint{}, f, false);
                        }
                    }
                    continue;
                }
                const double factor = schmidt ? schmidt_factor(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(m))
                                              : (m == 0 ? plan.factor_zero : plan.factor);
                const vdouble f = dsplat(factor);
                Out* to = whole_vectors ? row : staged;
                if (l == m && m < compensated_end)
                    for (int g = 0; g < groups; ++g) lows[static_cast<std::size_t>(m - m_begin)].term[0][g] = vdouble{};
                if (l == m) {
                    o.newest = 0;
                    o.scaled = 0;
                    for (int g = 0; g < groups; ++g) {
                        lane_steps::sectoral(xd[g], plan.start[m], static_cast<std::uint64_t>(m), o.term[0][g], o.j[g]);
                        const bool scaled = target_lanes::any(o.j[g] > 0);
                        o.scaled |= std::uint64_t(scaled) << g;
                        result(to, g, o.term[0][g], o.j[g], f, scaled);
                    }
                    put_row(row);
                    continue;
                }
                vdouble* newer = o.term[o.newest];
                vdouble* older = o.term[1 - o.newest];
                if (m < compensated_end) {
                    // An order with lanes under the compensated rule: every vector's plain step,
                    // and the compensated one where a vector has lanes past their first.
                    const std::size_t order_at = static_cast<std::size_t>(m - m_begin);
                    vdouble* newer_low = lows[order_at].term[o.newest];
                    vdouble* older_low = lows[order_at].term[1 - o.newest];
                    const vint* order_from = from.get() + order_at * static_cast<std::size_t>(groups);
                    const std::int64_t k = l - m;
                    const bool second_step = k == 1;
                    const std::uint64_t order = static_cast<std::uint64_t>(m);
                    const std::size_t at = static_cast<std::size_t>(m - t_begin);
                    const vdouble a = dsplat(second_step ? second_factor(order) : a_of[m - t_begin]);
                    const vdouble a_low = dsplat(second_step ? second_factor_low(order) : a_low_row[at]);
                    const vdouble b = dsplat(second_step ? 0.0 : b_of[m - t_begin]);
                    const vdouble b_low = dsplat(second_step ? 0.0 : b_low_row[at]);
                    for (int g = 0; g < groups; ++g) {
                        const vdouble plain = second_step ? lane_steps::second_degree(a, xd[g], newer[g])
                                                          : lane_steps::next_degree(a, b, xd[g], newer[g], older[g]);
                        vdouble high = plain, low{};
                        const vint on = order_from[g] <= k;
                        if (target_lanes::any(on)) {
                            if (second_step)
                                lane_steps::second_degree_compensated(a, a_low, xd[g], newer[g], high, low);
                            else
                                lane_steps::next_degree_compensated(a, a_low, b, b_low, xd[g], newer[g], newer_low[g], older[g],
                                                                    older_low[g], high, low);
                            high = on ? high : plain;
                            low = on ? low : vdouble{};
                        }
                        older[g] = high;
                        older_low[g] = low;
                        result(to, g, high, vint{}, f, false);
                    }
                    o.newest ^= 1;
                    if (o.scaled != 0) scaled_vectors(o, to, f, lows[order_at].term[o.newest], lows[order_at].term[1 - o.newest]);
                    put_row(row);
                    continue;
                }
                o.newest ^= 1;  // older's place takes this step's terms
                // The step and its results in one pass, every vector's as if unscaled.
                if (l == m + 1) {
                    const vdouble second = dsplat(second_factor(static_cast<std::uint64_t>(m)));
                    for (int g = 0; g < groups; ++g) {
                        older[g] = lane_steps::second_degree(second, xd[g], newer[g]);
                        result(to, g, older[g], vint{}, f, false);
                    }
                } else {
                    const vdouble a = dsplat(a_of[m - t_begin]);
                    const vdouble b = dsplat(b_of[m - t_begin]);
                    for (int g = 0; g < groups; ++g) {
                        older[g] = lane_steps::next_degree(a, b, xd[g], newer[g], older[g]);
                        result(to, g, older[g], vint{}, f, false);
                    }
                }
                if (o.scaled != 0) scaled_vectors(o, to, f);
                put_row(row);
            }
            if (streamed && rows_end_to_end && !direct_stream) run.finish();
        }
    }
}

void triangle_coefficients(long l_max, double* a, double* b) {
    for (long l = 2; l <= l_max; ++l)
        degree_coefficients(l, 0, l - 1, a + packed_index(static_cast<std::uint64_t>(l), 0), b + packed_index(static_cast<std::uint64_t>(l), 0));
}

template <class In, class Out>
void normalised_block(const In* x, Out* out, std::size_t n, const norm_plan& plan, long nu, const stop_flag* stop) {
    run_blocks<block>(x, out, n, nullptr,
                      [&](const In* x_block, const block_rows_of<Out>& rows) {
                          run_block<false, no_derivative_terms>(x_block, rows, plan, nu, stop, nullptr);
                      });
}

template <class In, class Out>
void normalised_rows(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu_max,
                     const stop_flag* stop) {
    run_blocks<block>(x, out, n, &rows, [&](const In* x_block, const block_rows_of<Out>& rows) {
        run_block<true, no_derivative_terms>(x_block, rows, plan, nu_max, stop, nullptr);
    });
}

template <class In, class Out>
void normalised_derivatives(const In* x, Out* out, std::size_t n, const row_layout& rows, const norm_plan& plan, long nu,
                            bool every_degree, const derivative_request& request, const stop_flag* stop) {
    run_blocks<block>(x, out, n, &rows, [&](const In* x_block, const block_rows_of<Out>& block_rows) {
        if (every_degree)
            run_block<true, block_derivative_terms>(x_block, block_rows, plan, nu, stop, &request);
        else
            run_block<false, block_derivative_terms>(x_block, block_rows, plan, nu, stop, &request);
    });
}

#define LEGENDRE_INSTANTIATE(In, Out)                                             \
    template normalised_block_fn<In, Out> normalised_block<In, Out>;              \
    template normalised_rows_fn<In, Out> normalised_rows<In, Out>;                \
    template normalised_triangle_fn<In, Out> normalised_triangle<In, Out>;        \
    template normalised_derivatives_fn<In, Out> normalised_derivatives<In, Out>;
LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_INSTANTIATE)
#undef LEGENDRE_INSTANTIATE

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
