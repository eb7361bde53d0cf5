// The walk of one order (steps/normalised_walk.hpp) over a block of points at this target's
// width: the one-degree and every-degree kernels, with or without derivatives. Included inside
// the target's namespace (after kernels/per_target_unit.hpp).
#pragma once

// Vectors per block by target (kernels/target.hpp).
constexpr int vectors = normalised_vectors;
constexpr int block = double_lanes * vectors;

typedef no_derivative_terms<target_lanes, vectors> no_block_terms;
typedef walk_derivative_terms<target_lanes, vectors> block_derivative_terms;

// One block's values of degree nu, or of every degree up to it. The walk is the same for x of
// either element type, once it is loaded: one copy of it per result type.
template <bool every_degree, class Out>
[[gnu::noinline]] void values_walk(const vdouble (&x)[vectors], const block_rows_of<Out>& rows, const norm_plan& plan, long nu,
                                   const stop_flag* stop) {
    degree_factors factors(plan);
    store_values<target_lanes, vectors, Out, block_rows_of<Out>, every_degree> visit{rows, factors};
    walk_order<target_lanes, vectors, no_block_terms>(x, plan, nu, stop, nullptr, visit);
}
template <bool every_degree, class In, class Out>
void values_block(const In* x, const block_rows_of<Out>& rows, const norm_plan& plan, long nu, const stop_flag* stop) {
    vdouble xs[vectors];
    load_block(x, xs);
    values_walk<every_degree>(xs, rows.signed_by(plan.flip), plan, nu, stop);
}

// The same with their derivatives: the derivative terms are a step beside the values' steps, whose
// operations are the same with or without them.
template <bool every_degree, class Out>
[[gnu::noinline]] void derivatives_walk(const vdouble (&x)[vectors], const block_rows_of<Out>& rows, const norm_plan& plan, long nu,
                                        const stop_flag* stop, const derivative_request& request) {
    degree_factors factors(plan);
    store_derivatives<target_lanes, vectors, Out, block_rows_of<Out>, every_degree> visit{{rows, factors}, request};
    walk_order<target_lanes, vectors, block_derivative_terms>(x, plan, nu, stop, &request, visit);
}
template <bool every_degree, class In, class Out>
void derivatives_block(const In* x, const block_rows_of<Out>& rows, const norm_plan& plan, long nu, const stop_flag* stop,
                       const derivative_request& request) {
    vdouble xs[vectors];
    load_block(x, xs);
    derivatives_walk<every_degree>(xs, rows.signed_by(plan.flip), plan, nu, stop, request);
}
