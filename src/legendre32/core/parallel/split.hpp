// Whole-array evaluation split across worker threads by output element (and, for every (l, m) at
// once, by order), never by degree: every value goes through the same kernel steps whoever
// computes it, so the bits cannot depend on the number of workers. No Python: the bindings call
// this with the interpreter lock released.
#pragma once

#include <cstddef>
#include <functional>

#include "parallel/pool.hpp"
#include "parallel/strided.hpp"

namespace legendre32 {

// Elements per walk block: the unit that is gathered, range-checked and handed to a kernel.
constexpr std::ptrdiff_t walk_elements = 256;

// Work, in element-steps of the recurrence, below which a call stays on the calling thread: about
// 40 microseconds, where handing tasks to the pool would cost as much as it saves.
constexpr double inline_work = 1 << 18;

// tasks on the pool as how spreads them, or all on the calling thread when work is below
// inline_work.
run_status run_tasks_for_work(std::size_t tasks, double work, const spread& how, const std::function<void(std::size_t)>& task,
                              stop_flag& stop);

// What a call evaluates, whichever family: one degree of `count` contiguous points into out
// (contiguous), or every row of them from row 0 at out with the family's row layout. In is the
// element type of x (float or double: normalised families read a float64 x as it is), Out that
// of the result (float, or double for dtype=float64).
template <class In = float, class Out = float>
using block_fn = std::function<void(const In* x, Out* out, std::size_t count, const stop_flag* stop)>;
using block_function = block_fn<float, float>;

// The logical index of the first element of x (of element type In) outside [-1, 1] (NaN
// passes), or x.size; *status says whether the check ran to its end.
template <class In = float>
std::ptrdiff_t first_out_of_range(const strided_array& x, const spread& how, run_status* status);

// out[i] = f(x[i]) for every logical index i, where `one_degree` evaluates a block; out has x's
// logical shape and any layout (out may be x itself, element for element, when In is Out).
// steps is the recurrence length, for the choice between inline and pool.
template <class In, class Out>
run_status evaluate(const strided_array& x, const strided_array& out, const block_fn<In, Out>& one_degree, double steps,
                    const spread& how);

// Every degree: `every_degree` writes the rows of a block starting at out + i * column, for the
// block of elements starting at logical index i (column: elements between neighbouring points of
// a row, 1 in a C-ordered result).
template <class In, class Out>
run_status evaluate_rows(const strided_array& x, Out* out, const block_fn<In, Out>& every_degree, double steps,
                         const spread& how, std::size_t column = 1);

// The pages of a fresh result of `bytes` bytes at data, faulted in by the workers a contiguous
// stretch each before a call spread across them writes it. A kernel's tasks write rows all over
// the result (a range of orders, or of points, of every row), so each page would be faulted by
// whichever task came first while the others that reached it waited; stretch by stretch, the
// operating system provides the pages in parallel. Nothing for one worker or a small result.
run_status first_touch(void* data, std::size_t bytes, const spread& how);

// Every (l, m) with 0 <= m <= l <= l_max: rows(x, out, n, m_begin, m_end, stop) writes the rows
// (l, m), m_begin <= m < m_end, of n <= chunk points whose column in the result starts at out.
template <class In = float, class Out = float>
struct triangle_function {
    std::size_t chunk;
    std::function<void(const In* x, Out* out, std::size_t n, long m_begin, long m_end, const stop_flag* stop)> rows;
};

// Row l(l+1)/2 + m of a C-ordered out of shape ((l_max+1)(l_max+2)/2, x.size), spread over
// (range of orders, chunk of points) tasks.
template <class In, class Out>
run_status evaluate_triangle(const strided_array& x, Out* out, long l_max, const triangle_function<In, Out>& f,
                             const spread& how, std::size_t column = 1);

}  // namespace legendre32
