// One call's evaluation, whichever family it belongs to (the unnormalised float32 steps, the
// unnormalised double steps of float64 results, or the normalised double steps): the plan for its
// order, and the block functions that the whole-array walk hands each block to. Pure C++.
#pragma once

#include <cstdint>
#include <memory>

#include "kernels/dispatch.hpp"
#include "reference/normalised.hpp"
#include "reference/unnormalised_double.hpp"
#include "parallel/split.hpp"

namespace legendre32 {

class family_plan {
public:
    // For order mu (-nu_max <= mu <= nu_max) and degrees up to nu_max. Without the Condon-Shortley
    // phase, the float32 steps' unnormalised values of odd order are the phase-carrying ones with
    // the sign bit flipped (NaN included); the double steps put the phase in their first term.
    // A negative order m = -mu runs the kernels at order m, phase and all, and applies
    // P_nu^-m = (-1)^m (nu-m)!/(nu+m)! P_nu^m to order m's bits: the float32 steps' kernels
    // multiply each value by the ratio as they store it (steps/negative_order.hpp), normalised
    // values, whose factors already hold the ratio's square root, only change sign for odd m (the
    // kernels flip the sign bit as they store each value and derivative).
    // Unnormalised values as float64 results (double_results) take the unnormalised double steps
    // of steps/unnormalised_double_plan.hpp instead, values and derivatives, and a negative order
    // there the factorials' quotient as a factor and the sign of (-1)^m, as a normalised one.
    // Unnormalised derivatives as float32 results (derivatives, without double_results) take the
    // normalised family's double steps with the factors F of steps/normalised_plan.hpp, and the
    // values beside them the float32 steps, so that they are the values' own call's bits.
    // A stop request (stop not null) may end the construction early; the plan is then unusable.
    family_plan(long mu, long nu_max, normalisation norm, bool csphase, const stop_flag* stop = nullptr,
                bool double_results = false, bool derivatives = false);
    family_plan(const family_plan&) = delete;
    family_plan& operator=(const family_plan&) = delete;

    // Writes the values of degree nu (mu <= nu <= nu_max) of a block. Refers to this plan. In and
    // Out other than float (a float64 x kept as given, float64 results) are the double steps'
    // alone, and Out is double for unnormalised ones: any other pairing throws
    // std::invalid_argument.
    template <class In = float, class Out = float>
    block_fn<In, Out> one_degree(long nu) const;
    // Writes every degree mu .. nu_max of a block, row k at rows.offset(k). Refers to this plan.
    template <class In = float, class Out = float>
    block_fn<In, Out> every_degree(const row_layout& rows) const;

    // Writes the values and derivatives 1 .. request.order of degree nu_max, or of every degree mu
    // .. nu_max (every_degree, row k at rows.offset(k)), planes request.plane elements apart: every
    // plane of the result in one pass over each block (request.values and the flags after it are
    // the plan's to set). The derivatives take the double steps: a norm, double_results (Out
    // double), or derivatives (Out float: a float32 result of an unnormalised derivative is its
    // F-factor double rounded once, and the values beside it those of the float32 steps, as
    // one_degree and every_degree give them). Refers to this plan.
    template <class In = float, class Out = float>
    block_fn<In, Out> derivatives(const row_layout& rows, const derivative_request& request, bool every_degree) const;

    // Loop steps the constructor takes, about: the sectoral product over the order and the
    // coefficient tables of the normalised double steps, and for unnormalised float32 derivatives
    // (which take them) the walk of their factors F as well; the (2m-1)!! walk of the unnormalised
    // double steps; and for a negative unnormalised order the factorials up to nu_max + |mu|. The
    // float32 steps' own double factorial (a few thousand factors at most) is left out.
    static double work(long mu, long nu_max, normalisation norm, bool double_results = false, bool derivatives = false);

    double steps() const { return static_cast<double>(nu_max_) - static_cast<double>(mu_) + 1.0; }

private:
    // The steps that give a plan's values: the float32 steps (unnormalised, float32 results), the
    // unnormalised double steps (float64 results without a norm) or the normalised double steps.
    enum class value_steps { float32, unnormalised_double, normalised };

    // The float32 steps' values of degree nu at n contiguous points, the phase and a negative
    // order's ratio (that of degree nu) applied.
    void float32_values(const kernel_variant& kernels, const float* x, float* out, std::size_t n, long nu, double ratio,
                        const stop_flag* stop) const;
    // The same for degree nu_max at points column elements apart (plane 0 of a one-degree result).
    void float32_values_at(const kernel_variant& kernels, const float* x, float* out, std::size_t n, std::size_t column,
                           const stop_flag* stop) const;
    // A negative order's ratios of every degree, for the float32 steps' rows (null otherwise).
    struct row_ratios;
    std::shared_ptr<const row_ratios> float32_row_ratios() const;
    // The sign bit the float32 steps' relation flips.
    std::uint32_t float32_sign() const;
    // The float32 steps' values of every degree at rows, a negative order's relation from ratios.
    void float32_rows(const kernel_variant& kernels, const float* x, float* out, std::size_t n, const row_layout& rows,
                      const row_ratios* ratios, const stop_flag* stop) const;
    // The float32 steps' ratio of the negative-order relation at degree nu.
    double ratio_at(long nu) const;

    long mu_, nu_max_;  // mu_ is the order the kernels run, |mu|
    value_steps values_;
    bool normalised_;  // the normalised double steps are planned: a norm, or unnormalised float32 derivatives
    bool negate_;      // the float32 steps' odd order without the phase: the sign bit flipped (order_.flip)
    bool negative_order_;  // mu < 0: the step after the kernels applies the relation
    bool flip_;            // ... odd: the double steps' values and derivatives change sign
    bool flip_float32_;    // ... and the float32 steps' values too, unless the left-out phase cancels it
    double ratio_;          // the unnormalised float32 ratio of degree nu_max
    order_plan order_;
    norm_tables tables_;
    norm_plan normed_;
    unnormalised_double_plan wide_;  // unnormalised: the double steps, and a negative order's factorials
};

// Builds a call's plan. One that takes long (orders in the billions) is one task of the call's
// spread: on the main thread a pool thread builds it while the caller polls, so it ends when the
// call is stopped. Cheaper ones, nearly all, are built on the calling thread at once. build(stop)
// makes the plan; work is its cost in loop steps (family_plan::work).
template <class Build>
run_status build_plan(const spread& how, double work, Build build) {
    if (work < static_cast<double>(1 << 22)) {
        build(nullptr);
        return run_status::complete;
    }
    stop_flag stop{false};
    spread one = how;
    one.workers = 1;
    const run_status status = run_tasks(1, one, [&](std::size_t) { build(&stop); }, stop);
    return status == run_status::complete && stop.load() ? run_status::stopped : status;
}

// The bytes that the triangle's coefficient tables (kept for later calls, and held by calls) hold
// together at most, at any number of threads.
constexpr std::size_t coefficient_bytes_bound = std::size_t(128) << 20;

// What the coefficient cache has done since the process (or a forked child) started: tables
// made, calls served by the kept one, growths not made for the bound; the bytes its tables alive
// hold, the highest degree of the kept table (-1 for none), and of any table.
struct coefficient_cache_state {
    std::uint64_t builds, reuses, declined;
    std::size_t held_bytes;
    long kept_l_max, table_l_max;
};
coefficient_cache_state coefficient_cache_now();

// For every (l, m) at once, in a result whose rows hold row_stride points: normalised values by the
// l-major triangle kernel, unnormalised ones order by order with the row kernel.
// Point i of a row lies column floats after point i - 1.
// In and Out as for family_plan::one_degree.
// order_major: rows m-major (common/layout.hpp's order_major_index), else l-major.
template <class In = float, class Out = float>
triangle_function<In, Out> triangle_rows(long l_max, normalisation norm, bool csphase, std::size_t row_stride,
                                         std::size_t column = 1, bool order_major = false);

// The values (request.values) and derivatives of every (l, m), order by order, planes
// request.plane elements apart, each plane laid out as triangle_rows' result.
template <class In = float, class Out = float>
triangle_function<In, Out> triangle_derivative_rows(long l_max, normalisation norm, bool csphase, std::size_t row_stride,
                                                    std::size_t column, bool order_major, const derivative_request& request);

}  // namespace legendre32
