// Whole-array evaluation split across worker threads by output element, never by degree: every
// element goes through the same kernel steps whoever computes it, so the bits cannot depend on
// the number of workers. No Python: the bindings call this with the interpreter lock released.
#pragma once

#include <cstddef>
#include <functional>

#include "legendre_kernels.hpp"
#include "legendre_strided.hpp"

namespace legendre32 {

// How a call may be spread and interrupted: up to `workers` threads; when poll is set, it is called
// on the calling thread about every poll_interval_ms while the pool works, and returning true stops
// the call; when it is empty, the calling thread works too. Small calls run on the calling thread
// alone and are never polled.
struct spread {
    unsigned workers;
    std::function<bool()> poll;
};

constexpr int poll_interval_ms = 50;

// Elements per walk block: the unit that is gathered, range-checked and handed to a kernel.
constexpr std::ptrdiff_t walk_elements = 256;

// The logical index of the first element of x outside [-1, 1] (NaN passes), or x.size.
// Negative when the call was stopped.
std::ptrdiff_t first_out_of_range(const strided_array& x, const spread& how);

// out[i] = P_nu^mu(x[i]) for every logical index i; out has x's logical shape and any layout
// (out may be x itself, element for element). False when stopped (out then partly written).
bool evaluate(const strided_array& x, const strided_array& out, const order_plan& plan, long nu, const spread& how);

// Row k (degree mu + k) of a C-contiguous out of shape (nu_max - mu + 1, x.size) holds
// P_(mu+k)^mu(x[i]). False when stopped.
bool evaluate_rows(const strided_array& x, float* out, const order_plan& plan, long nu_max, const spread& how);

}  // namespace legendre32
