// One call's evaluation, whichever family it belongs to (unnormalised float32 steps, or a
// normalisation in double steps): the plan for its order, and the block functions that the
// whole-array walk hands each block to. Pure C++.
#pragma once

#include <memory>

#include "kernels/dispatch.hpp"
#include "reference/normalised.hpp"
#include "parallel/split.hpp"

namespace legendre32 {

class family_plan {
public:
    // For order mu and degrees up to nu_max. Without the Condon-Shortley phase, unnormalised
    // values of odd order are the phase-carrying ones with the sign bit flipped (NaN included);
    // normalised ones start from the other sign.
    // A stop request (stop not null) may end the construction early; the plan is then unusable.
    family_plan(long mu, long nu_max, normalisation norm, bool csphase, const stop_flag* stop = nullptr);
    family_plan(const family_plan&) = delete;
    family_plan& operator=(const family_plan&) = delete;

    // Writes the values of degree nu (mu <= nu <= nu_max) of a block. Refers to this plan.
    block_function one_degree(long nu) const;
    // Writes every degree mu .. nu_max of a block, row k at rows.offset(k). Refers to this plan.
    block_function every_degree(const row_layout& rows) const;

    // Loop steps the constructor takes, about: the sectoral product over the order and the
    // coefficient tables of a normalised plan, the double factorial of an unnormalised one.
    static double work(long mu, long nu_max, normalisation norm);

    double steps() const { return static_cast<double>(nu_max_) - static_cast<double>(mu_) + 1.0; }

private:
    long mu_, nu_max_;
    bool normalised_, negate_;
    order_plan order_;
    norm_tables tables_;
    norm_plan normed_;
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

// For every (l, m) at once, in a result whose rows hold row_stride points: normalised values by the
// l-major triangle kernel, unnormalised ones order by order with the row kernel.
// Point i of a row lies column floats after point i - 1.
triangle_function triangle_rows(long l_max, normalisation norm, bool csphase, std::size_t row_stride, std::size_t column = 1);

}  // namespace legendre32
