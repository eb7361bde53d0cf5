// The normalised triangle kernels: every (l, m) of a few points per pass, the steps of
// steps/normalised_steps.hpp in double lanes, with the lanes across points (tiles of orders
// stepped degree by degree) or, for a call of a few points, across orders. Compiled once per
// target; each order's lanes take exactly the steps of the one-degree path, so the bits are the
// scalar reference's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kernels/per_target_unit.hpp"
#include "reference/normalised.hpp"
#include "kernels/triangle.hpp"
#include "steps/normalised_walk.hpp"

namespace legendre32 {
namespace LEGENDRE_SIMD_TARGET {
namespace {

// The recurrence's double steps, the same as the scalar reference takes at one lane.
typedef normalised_steps<target_lanes> lane_steps;

inline vdouble dsplat(double v) { return vdouble{} + v; }  // coefficients: never -0
// v in every lane, bits and all (dsplat would turn -0 into +0).
inline vdouble broadcast(double v) {
    vdouble r;
    for (int i = 0; i < double_lanes; ++i) r[i] = v;
    return r;
}

// A value as its result type holds it (steps/normalised_walk.hpp).
template <class Out>
using result_lanes = lane_results<target_lanes, Out>;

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

#define LEGENDRE_INSTANTIATE(In, Out) template normalised_triangle_fn<In, Out> normalised_triangle<In, Out>;
LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_INSTANTIATE)
#undef LEGENDRE_INSTANTIATE

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
