// The normalised triangle kernels: every (l, m) of a few points per pass, with the lanes across
// points (tiles of orders stepped degree by degree) or, for a call of a few points, across
// orders. Every step, select and rescale is the walk's (steps/normalised_steps.hpp), in double
// lanes; what is here is the traversal and the stores. Compiled once per target; each order's
// lanes take exactly the steps of the one-degree path, so the bits are the scalar reference's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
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
template <class Out>
constexpr int results_per_vector = static_cast<int>(sizeof(typename result_lanes<Out>::type) / sizeof(Out));

// The factor of (l, m) in the triangle's norm: Schmidt's of each (l, m), any other's of the order
// alone, one value for every order above 0.
inline double triangle_factor(const triangle_plan& plan, std::uint64_t l, std::uint64_t m) {
    if (plan.norm == normalisation::schmidt) return schmidt_factor(l, m);
    return m == 0 ? plan.factor_zero : plan.factor;
}

// One past the highest order of m_begin ... m_end - 1 whose lane at x takes a compensated step by
// degree l_max, or m_begin where none does.
long compensated_orders_end(long l_max, double x, long m_begin, long m_end) {
    if (!compensated_by(static_cast<std::uint64_t>(l_max), x)) return m_begin;
    for (long m = m_end - 1; m >= m_begin; --m)
        if (compensated_first_step(static_cast<std::uint64_t>(m), x) <= l_max - m) return m + 1;
    return m_begin;
}

// The coefficients of degree l at orders m_begin <= m < m_end (m_end <= l - 1) into a[m], b[m],
// several orders a vector; the last vector is padded with order 0 (any order below l works), so
// no lane divides by zero. Each lane's bits are its own, whatever the others hold.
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

// Points a pass of triangle_rows takes at most: a bit per vector of them in a mask, and no more
// than a block. Narrower targets take a block in several passes.
constexpr std::size_t triangle_rows_points = std::min<std::size_t>(triangle_block, 64 * double_lanes);

// Calls of at most this many points take the orders across the lanes, point by point.
constexpr std::size_t one_point_limit = 4;

namespace {

// Every (l, m) of one point, m_begin <= m < m_end, with the lanes across orders: at each degree
// the orders past their first two degrees take their step together, from the call's table of
// coefficients (contiguous in m at a fixed l), or past the table from that degree's, made then.
// Each order's value is the single-degree path's, lane by lane; only where the steps run
// differs. The caller keeps away the orders that take compensated steps at x.
template <class In, class Out>
class triangle_one_point {
public:
    static constexpr int per_result = results_per_vector<Out>;
    static_assert(per_result == double_lanes, "one result per lane");

    triangle_one_point(In x, Out* out, const row_layout& rows, const triangle_plan& plan, long m_begin, long m_end)
        : x_(static_cast<double>(x)),
          xv_(broadcast(x_)),
          out_(out),
          rows_(rows),
          plan_(plan),
          m_begin_(m_begin),
          m_end_(m_end),
          orders_(static_cast<std::size_t>(m_end - m_begin)),
          layout_{static_cast<std::uint64_t>(plan.l_max), plan.order_major},
          // A step writes degree l over l - 2: term[d & 1][m - m_begin], order m's term of degree
          // d, padded by a vector so that the last orders' vector reads and writes stay inside.
          storage_(2 * (orders_ + double_lanes), 0.0),
          scales_(orders_ + double_lanes, 0),
          // A degree past the call's table: its coefficients of these orders, made when the
          // degree is reached, indexed by order as a table row is (padded by a vector).
          past_table_(plan.a_table == nullptr || plan.table_l_max < plan.l_max),
          a_degree_(past_table_ ? static_cast<std::size_t>(m_end) + double_lanes : 0),
          b_degree_(a_degree_.size()),
          schmidt_(plan.norm == normalisation::schmidt),
          contiguous_(!plan.order_major && rows.row_stride == 1),
          factors_(dsplat(plan.factor)) {
        term_[0] = storage_.data();
        term_[1] = storage_.data() + orders_ + double_lanes;
    }

    [[gnu::noinline]] void run(const stop_flag* stop) {
        for (long l = m_begin_; l <= plan_.l_max; ++l) {
            if (stop_requested_at(static_cast<std::uint64_t>(l), stop_check_rows, stop)) return;
            // Orders m_begin ... l - 2, several at a time, then order l - 1's second degree and
            // order l's first.
            const long stepping_end = std::min<long>(l - 1, m_end_);  // one past the last stepping order
            const double* a_row = a_degree_.data();
            const double* b_row = b_degree_.data();
            if (plan_.a_table != nullptr && l <= plan_.table_l_max) {
                a_row = plan_.a_table + packed_index(static_cast<std::uint64_t>(l), 0);
                b_row = plan_.b_table + packed_index(static_cast<std::uint64_t>(l), 0);
            } else if (m_begin_ < stepping_end) {
                degree_coefficients(l, m_begin_, stepping_end, a_degree_.data(), b_degree_.data());
            }
            long m = m_begin_;
            if (contiguous_ && !schmidt_ && scaled_orders_ == 0)
                m = unscaled_orders(l, stepping_end, a_row, b_row);
            for (; m < stepping_end; m += double_lanes) orders_step(l, m, stepping_end, a_row, b_row);
            for (long first = std::max(m_begin_, l - 1); first <= l && first < m_end_; ++first) order_start(l, first);
        }
    }

private:
    // Whole vectors of orders from m_begin with no lane scaled into an l-major column: the same
    // step and result as orders_step, without the cases that need it. The first order it leaves.
    [[gnu::always_inline]] long unscaled_orders(long l, long stepping_end, const double* a_row, const double* b_row) {
        const double* newer = term_[(l + 1) & 1];
        double* newest = term_[l & 1];
        Out* row = out_ + layout_.row(static_cast<std::uint64_t>(l), 0);
        const vdouble factors = factors_;
        vdouble factors_zero = factors;
        factors_zero[0] = plan_.factor_zero;
        const vdouble xv = xv_;
        long m = m_begin_;
        for (; m + double_lanes <= stepping_end; m += double_lanes) {
            const std::size_t at = static_cast<std::size_t>(m - m_begin_);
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
        return m;
    }

    // The step of degree l of the orders m ... (at most a vector of them, below stepping_end),
    // their rescale where a lane is scaled, and their results.
    [[gnu::always_inline]] void orders_step(long l, long m, long stepping_end, const double* a_row, const double* b_row) {
        double* newest = term_[l & 1];
        double* newer = term_[(l + 1) & 1];
        std::int64_t* j = scales_.data();
        const std::size_t at = static_cast<std::size_t>(m - m_begin_);
        const int count = static_cast<int>(std::min<long>(double_lanes, stepping_end - m));
        vdouble a, b, p, p_prev, f = factors_;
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
        if (schmidt_ || m == 0)
            for (int i = 0; i < count; ++i) f[i] = triangle_factor(plan_, static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(m + i));
        std::memcpy(&p, newer + at, sizeof p);
        std::memcpy(&p_prev, newest + at, sizeof p_prev);
        std::memcpy(&scale, j + at, sizeof scale);
        vdouble next = lane_steps::next_degree(a, b, xv_, p, p_prev);
        const bool scaled = scaled_orders_ > 0 && target_lanes::any(scale > 0);
        if (scaled) {
            const vint before = scale;
            lane_steps::rescale(next, p, scale);
            for (int i = 0; i < count; ++i) scaled_orders_ -= before[i] > 0 && scale[i] == 0;
            // Lanes past count hold no order of this degree: their scale stays as it was.
            for (int i = count; i < double_lanes; ++i) scale[i] = before[i];
            std::memcpy(j + at, &scale, sizeof scale);
            // p as rescaled is the term of degree l - 1 the next step reads.
            vdouble kept;
            std::memcpy(&kept, newer + at, sizeof kept);
            for (int i = 0; i < count; ++i) kept[i] = p[i];
            std::memcpy(newer + at, &kept, sizeof kept);
        }
        if (count == double_lanes) {
            std::memcpy(newest + at, &next, sizeof next);
        } else {
            for (int i = 0; i < count; ++i) newest[at + i] = next[i];
        }
        const typename result_lanes<Out>::type r = result_lanes<Out>::of(next, scale, f, 0, scaled);
        if (contiguous_ && count == double_lanes) {
            std::memcpy(out_ + layout_.row(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(m)), &r, sizeof r);
        } else {
            Out values[per_result];
            std::memcpy(values, &r, sizeof r);
            put(l, m, values, count);
        }
    }

    // Order m's first degree (m == l, the sectoral term) or its second (m == l - 1), in lane 0
    // of a vector of x.
    [[gnu::always_inline]] void order_start(long l, long m) {
        const std::size_t at = static_cast<std::size_t>(m - m_begin_);
        const std::uint64_t order = static_cast<std::uint64_t>(m);
        vdouble p;
        vint scale = vint{} + scales_[at];
        if (m == l) {
            lane_steps::sectoral(xv_, plan_.start[m], order, p, scale);
            scaled_orders_ += scale[0] > 0;
        } else {
            vdouble p_prev = broadcast(term_[m & 1][at]);
            p = lane_steps::second_degree(dsplat(second_factor(order)), xv_, p_prev);
            if (scale[0] > 0) {
                lane_steps::rescale(p, p_prev, scale);
                scaled_orders_ -= scale[0] == 0;
                term_[m & 1][at] = p_prev[0];
            }
        }
        term_[l & 1][at] = p[0];
        scales_[at] = scale[0];
        const typename result_lanes<Out>::type r =
            result_lanes<Out>::of(p, scale, dsplat(triangle_factor(plan_, static_cast<std::uint64_t>(l), order)), 0, true);
        Out values[per_result];
        std::memcpy(values, &r, sizeof r);
        put(l, m, values, 1);
    }

    [[gnu::always_inline]] void put(long l, long m, const Out* values, int count) {
        for (int i = 0; i < count; ++i)
            out_[layout_.row(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(m + i)) * rows_.row_stride] = values[i];
    }

    const double x_;
    const vdouble xv_;
    Out* const out_;
    const row_layout& rows_;
    const triangle_plan& plan_;
    const long m_begin_, m_end_;
    const std::size_t orders_;
    const triangle_layout layout_;
    std::vector<double> storage_;
    double* term_[2];
    std::vector<std::int64_t> scales_;  // each order's j
    long scaled_orders_ = 0;            // orders with their lane still scaled
    const bool past_table_;
    std::vector<double> a_degree_, b_degree_;
    const bool schmidt_;
    // Rows (l, m), (l, m + 1), ... lie next to each other in an l-major result of one column.
    const bool contiguous_;
    const vdouble factors_;  // the factor of every order above 0 (but Schmidt's)
};

// Every (l, m) of n <= triangle_rows_points points for m_begin <= m < m_end, l-major within tiles
// of orders: for each degree, one step of every order of the tile, so that the rows (l, m),
// (l, m+1), ... of a tile go out one after the other in storage order, while the tile's running
// terms (triangle_tile_bytes at most) stay in the core's own cache. Each order's lanes take
// exactly the steps of the single-degree path, so neither the tiles nor the point count change
// a bit; only the vectors that hold real points are stepped.
template <class In, class Out>
class triangle_rows {
public:
    static constexpr int max_groups = static_cast<int>(triangle_rows_points) / double_lanes;
    static constexpr int per_result = results_per_vector<Out>;
    static_assert(max_groups <= 64, "a bit per vector of a block");

    triangle_rows(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan, long m_begin, long m_end);

    bool streamed() const { return streamed_; }

    void run(const stop_flag* stop) {
        if (!streamed_ || chunk_ == 0) return run_tiles<plain_stores>(stop);
        if (chunk_ == result_bytes) return run_tiles<streamed_stores<result_bytes>>(stop);
        if constexpr (result_bytes / 2 >= smallest_chunk) {
            if (chunk_ == result_bytes / 2) return run_tiles<streamed_stores<result_bytes / 2>>(stop);
        }
        if constexpr (result_bytes / 4 >= smallest_chunk) run_tiles<streamed_stores<result_bytes / 4>>(stop);
    }

private:
    typedef typename result_lanes<Out>::type result_type;
    static constexpr int result_bytes = static_cast<int>(sizeof(result_type));
    // Streaming stores go out in chunks of at least 16 bytes (or one vector's results, where
    // those are fewer): a row piece that allows none takes the staged runs.
    static constexpr int smallest_chunk = std::min(16, result_bytes);

    // How a vector's results go into a row piece: plain stores, or streaming stores of chunk
    // bytes each (every row piece starting and ending at a multiple of chunk). first: the first
    // count results alone (the vector of a piece's last points, count below a vector's).
    struct plain_stores {
        [[gnu::always_inline]] static void whole(Out* to, const result_type& r) { std::memcpy(to, &r, sizeof r); }
        [[gnu::always_inline]] static void first(Out* to, const result_type& r, int count) {
            Out values[per_result];
            std::memcpy(values, &r, sizeof r);
            store_first(to, values, count);
        }
    };
    template <int chunk>
    struct streamed_stores {
        [[gnu::always_inline]] static void whole(Out* to, const result_type& r) {
            for (int k = 0; k < result_bytes / chunk; ++k) put(to, r, k);
        }
        [[gnu::always_inline]] static void first(Out* to, const result_type& r, int count) {
            for (int k = 0; k < count * static_cast<int>(sizeof(Out)) / chunk; ++k) put(to, r, k);
        }
        [[gnu::always_inline]] static void put(Out* to, const result_type& r, int k) {
            char bytes[chunk];
            std::memcpy(bytes, reinterpret_cast<const char*>(&r) + k * chunk, chunk);
            stream_bytes<chunk>(reinterpret_cast<char*>(to) + k * chunk, bytes);
        }
    };

    template <class Store>
    void run_tiles(const stop_flag* stop) {
        for (long t_begin = m_begin_; t_begin < m_end_; t_begin += tile_orders_) {
            const long t_end = std::min(m_end_, t_begin + tile_orders_);
            first_steps(t_begin, t_end);
            for (long l = t_begin; l <= plan_.l_max; ++l) {
                if (stop_requested_at(static_cast<std::uint64_t>(l), stop_check_rows, stop)) return;
                tile_degree<Store>(l, t_begin, t_end);
            }
        }
    }
    // One order's running terms, two per vector of points, the newer at term[newest]: a step
    // writes its result over the older one. And the scale of each vector's lanes, with a bit
    // set in scaled for each vector that has a lane still scaled (j > 0). The terms and scales
    // point into arrays of the tile's vectors only, order after order, so that a tile's state
    // takes no more cache than it holds (an order's sectoral term sets them before any read).
    struct order_state {
        vdouble* term[2];
        vint* j;
        int newest;
        std::uint64_t scaled;
    };
    // The low parts of an order's terms, where its lanes take compensated steps.
    struct order_low {
        vdouble term[2][max_groups];
    };
    // Where degree l's coefficients of a tile's orders lie, by m - t_begin.
    struct tile_coefficients {
        const double *a, *b, *a_low, *b_low;
    };

    // A tile's orders' first compensated steps, by m - t_begin, for the orders below compensated_end.
    void first_steps(long t_begin, long t_end) {
        for (long m = t_begin; m < std::min(t_end, compensated_end_); ++m) {
            vint* order_from = from_.get() + static_cast<std::size_t>(m - t_begin) * static_cast<std::size_t>(groups_);
            for (int g = 0; g < groups_; ++g) order_from[g] = vint{} + never_compensated;
            for (std::size_t i = 0; i < n_; ++i)
                if (asked_[i])
                    order_from[i / double_lanes][i % double_lanes] =
                        compensated_first_step(static_cast<std::uint64_t>(m), static_cast<double>(x_[i]));
        }
    }

    // Degree l's coefficients of the tile's orders past their first two degrees (up to
    // stepping_last), several orders per vector: from the call's table when it holds the degree,
    // else made here by the same template; their low parts for the orders below compensated_end.
    tile_coefficients degree_coefficients(long l, long t_begin, long stepping_last) {
        const vdouble nd = dsplat(static_cast<double>(l));
        const bool tabled = plan_.a_table != nullptr && l <= plan_.table_l_max;
        const std::size_t first = packed_index(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(t_begin));
        const tile_coefficients c{tabled ? plan_.a_table + first : a_row_, tabled ? plan_.b_table + first : b_row_, a_low_row_,
                                  b_low_row_};
        for (long m = t_begin; m <= stepping_last; m += double_lanes) {
            const std::size_t at = static_cast<std::size_t>(m - t_begin);
            vdouble md;
            for (int i = 0; i < double_lanes; ++i) md[i] = static_cast<double>(m + i);
            vdouble a, b;
            if (!tabled) {
                a = lane_steps::coefficient_a(nd, md);
                b = lane_steps::coefficient_b(nd, md);
                std::memcpy(&a_row_[at], &a, sizeof a);
                std::memcpy(&b_row_[at], &b, sizeof b);
            } else if (m < compensated_end_) {
                for (int i = 0; i < double_lanes; ++i) {
                    const bool stepping = m + i <= l - 2;  // past that, the table holds no coefficient
                    a[i] = stepping ? c.a[at + i] : 1.0;
                    b[i] = stepping ? c.b[at + i] : 1.0;
                }
            } else {
                break;  // nothing to compute: the tables have it all
            }
            if (m < compensated_end_) {
                vdouble a_low, b_low;
                lane_steps::coefficient_lows(nd, md, a, b, a_low, b_low);
                std::memcpy(&a_low_row_[at], &a_low, sizeof a_low);
                std::memcpy(&b_low_row_[at], &b_low, sizeof b_low);
            }
        }
        return c;
    }

    // Degree l of a tile's orders, row by row in storage order.
    template <class Store>
    void tile_degree(long l, long t_begin, long t_end) {
        const long m_last = l < t_end - 1 ? l : t_end - 1;
        const long stepping_last = l - 2 < t_end - 1 ? l - 2 : t_end - 1;
        const tile_coefficients c = degree_coefficients(l, t_begin, stepping_last);
        // Rows (l, t_begin), (l, t_begin + 1), ... follow each other in an l-major result; in an
        // m-major one, row (l, m + 1) lies l_max - m rows after (l, m).
        Out* row = out_ + layout_.row(static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(t_begin)) * rows_.row_stride;
        const bool run_per_degree = streamed_ && rows_end_to_end_ && !direct_;
        if (run_per_degree) run_.start(row);
        // The norm's factor of degree l at order 0 and above it: triangle_factor depends on the
        // order only through m == 0 (Schmidt's changes with the degree, no other's does).
        const vdouble f_above = dsplat(triangle_factor(plan_, static_cast<std::uint64_t>(l), 1));
        const vdouble f_zero = dsplat(triangle_factor(plan_, static_cast<std::uint64_t>(l), 0));
        for (long m = t_begin; m <= m_last; row += (plan_.order_major ? static_cast<std::size_t>(plan_.l_max - m) : 1) * rows_.row_stride, ++m) {
            // The orders past their first two degrees, outside the compensated rule, into row
            // pieces the stores reach straight: the tile's run of them up to stepping_last.
            if (direct_ && m <= stepping_last && m >= compensated_end_) {
                row = direct_orders<Store>(m, stepping_last, t_begin, c, f_zero, f_above, row);
                m = stepping_last;
                continue;
            }
            const std::size_t at = static_cast<std::size_t>(m - t_begin);
            order_state& o = state_[at];
            const vdouble f = m == 0 ? f_zero : f_above;
            Out* to = whole_vectors_ ? row : staged_;
            if (l == m)
                sectoral(o, m, f, to, m < compensated_end_ ? &lows_[at] : nullptr);
            else if (m < compensated_end_)
                compensated_step(o, lows_[at], from_.get() + at * static_cast<std::size_t>(groups_), l - m, m, c, at, f, to);
            else
                plain_step(o, l, m, c, at, f, to);
            put_row<Store>(row);
        }
        if (run_per_degree) run_.finish();
    }

    // Orders m ... last of a tile (by m - t_begin), each a direct_step into its row piece from
    // row on; the row of the last. A few vectors of points (groups_ up to 4) take a copy of the
    // steps with their count fixed, their x held in registers across the orders.
    template <class Store>
    Out* direct_orders(long m, long last, long t_begin, const tile_coefficients& c, vdouble f_zero, vdouble f_above, Out* row) {
        switch (groups_) {
        case 1: return direct_orders<Store, 1>(m, last, t_begin, c, f_zero, f_above, row);
        case 2: return direct_orders<Store, 2>(m, last, t_begin, c, f_zero, f_above, row);
        case 3: return direct_orders<Store, 3>(m, last, t_begin, c, f_zero, f_above, row);
        case 4: return direct_orders<Store, 4>(m, last, t_begin, c, f_zero, f_above, row);
        default: return direct_orders<Store, 0>(m, last, t_begin, c, f_zero, f_above, row);
        }
    }
    template <class Store, int count>
    Out* direct_orders(long m, long last, long t_begin, const tile_coefficients& c, vdouble f_zero, vdouble f_above, Out* row) {
        vdouble x_held[count > 0 ? count : 1];
        for (int g = 0; g < count; ++g) x_held[g] = xd_[g];
        const vdouble* x = count > 0 ? x_held : xd_;
        for (;; ++m) {
            const std::size_t at = static_cast<std::size_t>(m - t_begin);
            direct_step<Store, count>(state_[at], c.a[at], c.b[at], m == 0 ? f_zero : f_above, x, row);
            if (m == last) return row;
            row += (plan_.order_major ? static_cast<std::size_t>(plan_.l_max - m) : 1) * rows_.row_stride;
        }
    }

    // The plain step and its results straight into the row piece; with a lane scaled, each
    // scaled vector's rescale and its results as scaled values. count: groups_, where fixed.
    template <class Store, int count>
    [[gnu::always_inline]] void direct_step(order_state& o, double a_k, double b_k, vdouble f, const vdouble* x, Out* row) {
        vdouble* newer = o.term[o.newest];
        vdouble* older = o.term[1 - o.newest];
        o.newest ^= 1;
        const vdouble a = dsplat(a_k), b = dsplat(b_k);
        const int groups = count > 0 ? count : groups_;
        const int full = count > 0 ? count - (tail_ > 0) : full_groups_;
        if (o.scaled != 0) return scaled_direct_step<Store, count>(o, a, b, f, x, newer, older, row);
#pragma GCC unroll 4
        for (int g = 0; g < full; ++g) {
            older[g] = lane_steps::next_degree(a, b, x[g], newer[g], older[g]);
            Store::whole(row + g * per_result, result_lanes<Out>::of(older[g], vint{}, f, 0, false));
        }
        if (full < groups) {
            older[full] = lane_steps::next_degree(a, b, x[full], newer[full], older[full]);
            Store::first(row + full * per_result, result_lanes<Out>::of(older[full], vint{}, f, 0, false), tail_);
        }
    }
    template <class Store, int count>
    void scaled_direct_step(order_state& o, vdouble a, vdouble b, vdouble f, const vdouble* x, vdouble* newer, vdouble* older, Out* row) {
        const int groups = count > 0 ? count : groups_;
        for (int g = 0; g < groups; ++g) {
            vdouble next = lane_steps::next_degree(a, b, x[g], newer[g], older[g]);
            result_type r;
            if (o.scaled >> g & 1) {
                if (!lane_steps::rescale(next, newer[g], o.j[g])) o.scaled &= ~(std::uint64_t(1) << g);
                r = result_lanes<Out>::of(next, o.j[g], f, 0, true);
            } else {
                r = result_lanes<Out>::of(next, vint{}, f, 0, false);
            }
            older[g] = next;
            if (g < full_groups_) Store::whole(row + g * per_result, r);
            else Store::first(row + g * per_result, r, tail_);
        }
    }

    // Order m's first degree, its sectoral term; low parts (an order under the compensated rule) 0.
    void sectoral(order_state& o, long m, vdouble f, Out* to, order_low* low) {
        o.newest = 0;
        o.scaled = 0;
        for (int g = 0; g < groups_; ++g) {
            if (low != nullptr) low->term[0][g] = vdouble{};
            lane_steps::sectoral(xd_[g], plan_.start[m], static_cast<std::uint64_t>(m), o.term[0][g], o.j[g]);
            const bool scaled = target_lanes::any(o.j[g] > 0);
            o.scaled |= std::uint64_t(scaled) << g;
            result(to, g, o.term[0][g], o.j[g], f, scaled);
        }
    }

    // Step k of an order with lanes under the compensated rule: every vector's plain step, and
    // the compensated one where a vector has lanes past their first (order_from).
    void compensated_step(order_state& o, order_low& low, const vint* order_from, std::int64_t k, long m,
                          const tile_coefficients& c, std::size_t at, vdouble f, Out* to) {
        vdouble* newer = o.term[o.newest];
        vdouble* older = o.term[1 - o.newest];
        vdouble* newer_low = low.term[o.newest];
        vdouble* older_low = low.term[1 - o.newest];
        const std::uint64_t order = static_cast<std::uint64_t>(m);
        for (int g = 0; g < groups_; ++g) {
            const vint on = order_from[g] <= k;
            if (k == 1)
                lane_steps::second_degree_selected(on, dsplat(second_factor(order)), dsplat(second_factor_low(order)), xd_[g], newer[g],
                                                   older[g], older_low[g]);
            else
                lane_steps::next_degree_selected(on, dsplat(c.a[at]), dsplat(c.a_low[at]), dsplat(c.b[at]), dsplat(c.b_low[at]), xd_[g],
                                                 newer[g], newer_low[g], older[g], older_low[g], older[g], older_low[g]);
            result(to, g, older[g], vint{}, f, false);
        }
        o.newest ^= 1;
        if (o.scaled != 0) rescale(o, to, f, low.term[o.newest], low.term[1 - o.newest]);
    }

    // Step k of an order outside the compensated rule, the second degree or a later one, with
    // every vector's results as if unscaled; then those of the scaled vectors again.
    void plain_step(order_state& o, long l, long m, const tile_coefficients& c, std::size_t at, vdouble f, Out* to) {
        vdouble* newer = o.term[o.newest];
        vdouble* older = o.term[1 - o.newest];
        o.newest ^= 1;  // older's place takes this step's terms
        const vdouble* x = xd_;
        const int groups = groups_;
        if (l == m + 1) {
            const vdouble second = dsplat(second_factor(static_cast<std::uint64_t>(m)));
            for (int g = 0; g < groups; ++g) {
                older[g] = lane_steps::second_degree(second, x[g], newer[g]);
                result(to, g, older[g], vint{}, f, false);
            }
        } else {
            const vdouble a = dsplat(c.a[at]), b = dsplat(c.b[at]);
            for (int g = 0; g < groups; ++g) {
                older[g] = lane_steps::next_degree(a, b, x[g], newer[g], older[g]);
                result(to, g, older[g], vint{}, f, false);
            }
        }
        if (o.scaled != 0) rescale(o, to, f, nullptr, nullptr);
    }

    // After a step: the vectors with scaled lanes rescaled where due (with the low parts of an
    // order under the compensated rule), and their results written again in full.
    void rescale(order_state& o, Out* to, vdouble f, vdouble* newer_low, vdouble* older_low) {
        for (std::uint64_t left = o.scaled; left != 0; left &= left - 1) {
            const int g = __builtin_ctzll(left);
            vdouble& newer = o.term[o.newest][g];
            const bool still = newer_low != nullptr
                                   ? lane_steps::rescale(newer, o.term[1 - o.newest][g], newer_low[g], older_low[g], o.j[g])
                                   : lane_steps::rescale(newer, o.term[1 - o.newest][g], o.j[g]);
            if (!still) o.scaled &= ~(std::uint64_t(1) << g);
            result(to, g, newer, o.j[g], f, true);
        }
    }

    [[gnu::always_inline]] static void result(Out* to, int g, vdouble p, const vint& j, vdouble f, bool scaled) {
        const typename result_lanes<Out>::type r = result_lanes<Out>::of(p, j, f, 0, scaled);
        std::memcpy(to + g * per_result, &r, sizeof r);
    }
    // A row's results from staged (where the step did not write them straight) to the row.
    template <class Store>
    void put_row(Out* row) {
        if (whole_vectors_) return;
        if (direct_ && streamed_) {
            for (int g = 0; g < groups_; ++g) {
                result_type r;
                std::memcpy(&r, staged_ + g * per_result, sizeof r);
                if (g < full_groups_) Store::whole(row + g * per_result, r);
                else Store::first(row + g * per_result, r, tail_);
            }
            return;
        }
        if (streamed_) {
            if (!rows_end_to_end_) run_.start(row);
            run_.put(staged_, n_);
            if (!rows_end_to_end_) run_.finish();
        } else if (rows_.column == 1) {
            std::memcpy(row, staged_, n_ * sizeof(Out));
        } else {
            for (std::size_t i = 0; i < n_; ++i) row[i * rows_.column] = staged_[i];
        }
    }

    const In* const x_;
    Out* const out_;
    const std::size_t n_;
    const row_layout& rows_;
    const triangle_plan& plan_;
    const long m_begin_, m_end_;
    const int groups_;
    long tile_orders_;
    std::unique_ptr<vdouble[]> terms_;
    std::unique_ptr<vint[]> scales_;
    std::unique_ptr<order_state[]> state_;
    std::unique_ptr<double[]> coefficient_rows_;
    double *a_row_, *b_row_, *a_low_row_, *b_low_row_;
    vdouble xd_[max_groups];
    // The orders below compensated_end have lanes that take compensated steps by degree l_max:
    // for those of a tile, each lane's first compensated step by order and vector (from) and
    // their terms' low parts (lows); asked: the points that may take any.
    bool asked_[triangle_rows_points];
    long compensated_end_;
    std::unique_ptr<vint[]> from_;
    std::unique_ptr<order_low[]> lows_;
    const triangle_layout layout_;
    // A streamed result goes out in runs: each degree's rows of a tile when they lie end to end
    // (a C-ordered result whose rows this block covers whole), else each row's piece.
    const bool streamed_;
    const bool rows_end_to_end_;
    streamed_run<Out> run_;
    // Rows of whole vectors in a C-ordered result, not streamed, take every step's results
    // straight. The plain steps (direct) write theirs straight into any row piece of a C-ordered
    // result not streamed, and into a streamed one whose pieces start and end at multiples of
    // chunk bytes (streaming stores of that size); the other steps' go through staged, and into
    // a result of neither kind, every step's.
    bool whole_vectors_, direct_;
    int chunk_;
    int full_groups_, tail_;  // the vectors of a row piece with every lane a point, the points past them
    alignas(vector_bytes) Out staged_[triangle_rows_points];  // whole vectors' stores, none across a cache line
};

template <class In, class Out>
triangle_rows<In, Out>::triangle_rows(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                                      long m_begin, long m_end)
    : x_(x),
      out_(out),
      n_(n),
      rows_(rows),
      plan_(plan),
      m_begin_(m_begin),
      m_end_(m_end),
      groups_(static_cast<int>((n + double_lanes - 1) / double_lanes)),
      layout_{static_cast<std::uint64_t>(plan.l_max), plan.order_major},
      streamed_(plan.streamed && rows.column == 1),
      rows_end_to_end_(rows.row_stride == n && !plan.order_major) {
    const std::size_t groups = static_cast<std::size_t>(groups_);
    const std::size_t state_bytes = groups * 3 * sizeof(vdouble);
    const long tile = static_cast<long>(std::max<std::size_t>(double_lanes, triangle_tile_bytes / std::max<std::size_t>(state_bytes, 1)));
    tile_orders_ = std::min<long>(tile, m_end - m_begin);
    const std::size_t tile_vectors = static_cast<std::size_t>(tile_orders_) * groups;
    terms_.reset(new vdouble[2 * tile_vectors]);
    scales_.reset(new vint[tile_vectors]);
    state_.reset(new order_state[static_cast<std::size_t>(tile_orders_)]);
    for (std::size_t k = 0; k < static_cast<std::size_t>(tile_orders_); ++k) {
        state_[k].term[0] = terms_.get() + 2 * k * groups;
        state_[k].term[1] = state_[k].term[0] + groups;
        state_[k].j = scales_.get() + k * groups;
    }
    // A degree's coefficients of a tile's orders and their low parts, by m - t_begin (padded by a vector).
    const std::size_t row_size = static_cast<std::size_t>(tile_orders_) + double_lanes;
    coefficient_rows_.reset(new double[4 * row_size]());
    a_row_ = coefficient_rows_.get();
    b_row_ = a_row_ + row_size;
    a_low_row_ = b_row_ + row_size;
    b_low_row_ = a_low_row_ + row_size;
    {
        In padded[triangle_rows_points] = {};
        std::memcpy(padded, x, n * sizeof(In));
        for (int g = 0; g < groups_; ++g) xd_[g] = load_lanes(padded + g * double_lanes);
    }
    compensated_end_ = m_begin;
    for (std::size_t i = 0; i < n; ++i) {
        asked_[i] = compensated_by(static_cast<std::uint64_t>(plan.l_max), static_cast<double>(x[i]));
        if (asked_[i])
            compensated_end_ = std::max(compensated_end_, compensated_orders_end(plan.l_max, static_cast<double>(x[i]), m_begin, m_end));
    }
    const std::size_t low_orders = static_cast<std::size_t>(std::min<long>(tile_orders_, compensated_end_ - m_begin));
    from_.reset(new vint[low_orders * groups]);
    lows_.reset(new order_low[low_orders]);  // set at each order's sectoral term
    whole_vectors_ = !streamed_ && rows.column == 1 && n == groups * double_lanes;
    chunk_ = 0;
    if (streamed_)
        for (int c = result_bytes; c >= smallest_chunk && chunk_ == 0; c /= 2)
            if (reinterpret_cast<std::uintptr_t>(out) % static_cast<std::uintptr_t>(c) == 0 && rows.row_stride * sizeof(Out) % c == 0 &&
                n * sizeof(Out) % c == 0)
                chunk_ = c;
    direct_ = rows.column == 1 && (!streamed_ || chunk_ != 0);
    full_groups_ = static_cast<int>(n / double_lanes);
    tail_ = static_cast<int>(n % double_lanes);
}

template <class In, class Out>
void normalised_triangle_rows(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                              long m_begin, long m_end, const stop_flag* stop) {
    triangle_rows<In, Out> pass(x, out, n, rows, plan, m_begin, m_end);
    const stream_fence_on_exit fence{pass.streamed()};
    pass.run(stop);
}

}  // namespace

template <class In, class Out>
void normalised_triangle(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                         long m_begin, long m_end, const stop_flag* stop) {
    // A few points: each takes the orders across the lanes; the orders up to the last with
    // compensated steps at the point stay with the per-point lanes.
    if (n <= one_point_limit && n > 0 && m_end - m_begin >= double_lanes) {
        for (std::size_t i = 0; i < n; ++i) {
            const long from = compensated_orders_end(plan.l_max, static_cast<double>(x[i]), m_begin, m_end);
            if (from > m_begin) normalised_triangle_rows(x + i, out + i * rows.column, 1, rows, plan, m_begin, from, stop);
            if (from < m_end) triangle_one_point<In, Out>(x[i], out + i * rows.column, rows, plan, from, m_end).run(stop);
        }
        return;
    }
    for (std::size_t at = 0; at < n; at += triangle_rows_points)
        normalised_triangle_rows(x + at, out + at * rows.column, std::min(n - at, triangle_rows_points), rows, plan, m_begin, m_end,
                                 stop);
}

namespace {

// Points a derivative walk steps together: the walk's stages (steps/normalised_walk.hpp) over a
// few vectors, with the derivative terms policy beside the values, one such walk per order and
// group of points held in memory while the orders of a tile take their degrees in turn.
constexpr int derivative_vectors = double_lanes >= 16 ? 1 : 16 / double_lanes;
constexpr std::size_t derivative_points = static_cast<std::size_t>(derivative_vectors) * double_lanes;

// The values and derivatives of every (l, m) of n <= triangle_block points for m_begin <= m <
// m_end, l-major within tiles of orders: at each degree, each order of the tile takes one stage
// of its walk, the stage walk_order would take there (start, second degree, plain or compensated
// step) with the same coefficients (the call's table, or the same template), and its visitor
// stores the degree's planes. So each order's rows are the every-degree derivative walk's bits,
// and the rows (l, m), (l, m + 1), ... of a tile go out one after the other.
template <class In, class Out>
class triangle_derivative_pass {
public:
    static constexpr int count = derivative_vectors;
    typedef order_walk<target_lanes, count> walk;
    typedef walk_derivative_terms<target_lanes, count> terms;
    typedef store_derivatives<target_lanes, count, Out, block_rows_of<Out>, true> visitor;

    triangle_derivative_pass(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan, long m_begin,
                             long m_end, const derivative_request& request)
        : out_(out),
          n_(n),
          rows_(rows),
          plan_(plan),
          m_begin_(m_begin),
          m_end_(m_end),
          request_(request),
          groups_((n + derivative_points - 1) / derivative_points),
          layout_{static_cast<std::uint64_t>(plan.l_max), plan.order_major},
          xs_(new points[groups_]) {
        for (std::size_t g = 0; g < groups_; ++g) {
            In padded[derivative_points] = {};
            const std::size_t at = g * derivative_points;
            std::memcpy(padded, x + at, std::min(derivative_points, n - at) * sizeof(In));
            for (int v = 0; v < count; ++v) xs_[g].v[v] = load_lanes(padded + v * double_lanes);
        }
        const std::size_t order_bytes = groups_ * sizeof(slot) + sizeof(order_state);
        const std::size_t tile_bytes = plan.order_major ? triangle_order_major_derivative_tile_bytes : triangle_tile_bytes;
        tile_orders_ = std::min<long>(m_end - m_begin, std::max<long>(1, static_cast<long>(tile_bytes / order_bytes)));
        orders_.reset(new order_state[static_cast<std::size_t>(tile_orders_)]);
        slots_.reset(new slot[static_cast<std::size_t>(tile_orders_) * groups_]);
        // A degree's coefficients past the call's table, by order (padded by a vector).
        const std::size_t row_size = static_cast<std::size_t>(m_end) + double_lanes;
        coefficient_rows_.reset(new double[2 * row_size]());
        a_row_ = coefficient_rows_.get();
        b_row_ = a_row_ + row_size;
    }

    void run(const stop_flag* stop) {
        for (long t_begin = m_begin_; t_begin < m_end_; t_begin += tile_orders_) {
            const long t_end = std::min(m_end_, t_begin + tile_orders_);
            for (long l = t_begin; l <= plan_.l_max; ++l) {
                if (stop_requested_at(static_cast<std::uint64_t>(l), stop_check_rows, stop)) return;
                tile_degree(l, t_begin, t_end);
            }
        }
    }

private:
    struct points {
        vdouble v[count];
    };
    // An order's plan, factors and coefficients' low parts, shared by its groups of points, and
    // where its rows lie.
    struct order_state {
        norm_plan plan;
        std::optional<degree_factors> factors;
        coefficient_lows<target_lanes> lows;
        row_layout rows;
        Out* first;
    };
    // One order's walk over one group of points, and its derivative terms.
    struct slot {
        vint from[count];
        std::optional<walk> w;
        std::optional<terms> t;
    };

    void tile_degree(long l, long t_begin, long t_end) {
        const long m_last = std::min(l, t_end - 1);
        const long stepping_end = std::min(l - 1, t_end);  // one past the last order past its first two degrees
        const double* a = a_row_;
        const double* b = b_row_;
        if (plan_.a_table != nullptr && l <= plan_.table_l_max) {
            a = plan_.a_table + packed_index(static_cast<std::uint64_t>(l), 0);
            b = plan_.b_table + packed_index(static_cast<std::uint64_t>(l), 0);
        } else if (t_begin < stepping_end) {
            degree_coefficients(l, t_begin, stepping_end, a_row_, b_row_);
        }
        for (long m = t_begin; m <= m_last; ++m) {
            const std::size_t at = static_cast<std::size_t>(m - t_begin);
            order_state& o = orders_[at];
            const std::uint64_t k = static_cast<std::uint64_t>(l - m);
            if (k == 0) start_order(o, m);
            slot* s = slots_.get() + at * groups_;
            for (std::size_t g = 0; g < groups_; ++g) {
                const std::size_t valid = std::min(derivative_points, n_ - g * derivative_points);
                const block_rows_of<Out> sink{o.first + g * derivative_points * rows_.column, &o.rows, valid};
                visitor visit{{sink, *o.factors}, request_};
                stage(s[g], o, g, m, k, k >= 2 ? a[m] : 0.0, k >= 2 ? b[m] : 0.0, visit);
            }
        }
    }

    void start_order(order_state& o, long m) {
        const std::uint64_t order = static_cast<std::uint64_t>(m);
        o.plan = triangle_order_plan(plan_, m);
        o.factors.emplace(o.plan);
        o.lows = coefficient_lows<target_lanes>{};
        o.rows = plan_.order_major ? row_layout::every_degree(rows_.row_stride, rows_.column)
                                   : row_layout::triangle_order(rows_.row_stride, order, rows_.column);
        o.first = out_ + layout_.row(order, order) * rows_.row_stride;
    }

    // Degree m + k of order m at group g: the stage walk_order takes for it, and its visit.
    [[gnu::always_inline]] void stage(slot& s, order_state& o, std::size_t g, long m, std::uint64_t k, double a_k, double b_k,
                                      visitor& visit) {
        if (k == 0) {
            s.w.emplace(xs_[g].v, s.from, static_cast<std::uint64_t>(m));
            s.w->start(o.plan);
            s.t.emplace(&request_, static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(plan_.l_max), true, s.w->x, o.plan.start);
            visit.degree(0, 0.0, s.w->p_prev, true, *s.w, *s.t);
            return;
        }
        walk& w = *s.w;
        if (k == 1) {
            w.second_degree(o.plan, static_cast<std::uint64_t>(plan_.l_max - m), *s.t);
            visit.degree(1, o.plan.second, w.p, w.scaled, w, *s.t);
            return;
        }
        if (k < w.plain_end) {
            w.plain_step(k, a_k, b_k, *s.t);
        } else {
            double a_low, b_low;
            o.lows.at(static_cast<std::uint64_t>(m), k, a_low, b_low);
            w.compensated_step(k, a_k, a_low, b_k, b_low, *s.t);
        }
        visit.degree(k, a_k, w.p, w.scaled, w, *s.t);
    }

    Out* const out_;
    const std::size_t n_;
    const row_layout& rows_;
    const triangle_plan& plan_;
    const long m_begin_, m_end_;
    const derivative_request request_;
    const std::size_t groups_;
    const triangle_layout layout_;
    std::unique_ptr<points[]> xs_;
    long tile_orders_;
    std::unique_ptr<order_state[]> orders_;
    std::unique_ptr<slot[]> slots_;  // by order in the tile, then group
    std::unique_ptr<double[]> coefficient_rows_;
    double *a_row_, *b_row_;
};

}  // namespace

template <class In, class Out>
void normalised_triangle_derivatives(const In* x, Out* out, std::size_t n, const row_layout& rows, const triangle_plan& plan,
                                     long m_begin, long m_end, const derivative_request& request, const stop_flag* stop) {
    if (n == 0 || m_begin >= m_end) return;
    for (std::size_t at = 0; at < n; at += triangle_block)
        triangle_derivative_pass<In, Out>(x + at, out + at * rows.column, std::min(n - at, triangle_block), rows, plan, m_begin, m_end,
                                          request)
            .run(stop);
}

void triangle_coefficients(long l_max, double* a, double* b) {
    for (long l = 2; l <= l_max; ++l)
        degree_coefficients(l, 0, l - 1, a + packed_index(static_cast<std::uint64_t>(l), 0), b + packed_index(static_cast<std::uint64_t>(l), 0));
}

#define LEGENDRE_INSTANTIATE(In, Out)                                   \
    template normalised_triangle_fn<In, Out> normalised_triangle<In, Out>; \
    template normalised_triangle_derivatives_fn<In, Out> normalised_triangle_derivatives<In, Out>;
LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_INSTANTIATE)
#undef LEGENDRE_INSTANTIATE

}  // namespace LEGENDRE_SIMD_TARGET
}  // namespace legendre32
