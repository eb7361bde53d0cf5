// The one flag that asks a running call to stop early (Ctrl-C, or a task that failed). Set by the
// thread that wants the stop, read with relaxed loads by kernels and tasks now and then: a stop
// takes effect within a bounded number of steps, never at a particular one.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/target_local.hpp"

namespace legendre32 {

using stop_flag = std::atomic<bool>;

LEGENDRE_TARGET_LOCAL_BEGIN
inline bool stop_requested(const stop_flag* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }
LEGENDRE_TARGET_LOCAL_END

// How often a degree recurrence looks at the flag, in steps (powers of two, so that a mask picks
// the steps and the flag is loaded at those alone). One that keeps only its last degree looks
// every stop_check_steps: 1024 steps of a block take microseconds, and a load per 1024 steps
// costs nothing measurable. One that stores every degree looks every stop_check_rows: each row's
// stores may fault in fresh pages of the result (2 MiB of zeroing each with huge pages), far
// dearer than the steps themselves.
constexpr std::uint64_t stop_check_steps = 1024;
constexpr std::uint64_t stop_check_rows = 16;

LEGENDRE_TARGET_LOCAL_BEGIN
// Whether a recurrence at step (or degree) k, looking every `interval` steps, is asked to stop.
inline bool stop_requested_at(std::uint64_t k, std::uint64_t interval, const stop_flag* stop) {
    return (k & (interval - 1)) == 0 && stop_requested(stop);
}

// body(k) for k = first ... last, with a look at stop before each run of `interval` of them,
// outside the loop that runs them, so that the steps compile as they would with no look at all.
// False when stopped, with the steps from there on not taken.
template <class Body>
bool stoppable_steps(std::uint64_t first, std::uint64_t last, std::uint64_t interval, const stop_flag* stop, Body body) {
    for (std::uint64_t from = first; from <= last; from += interval) {
        if (stop_requested(stop)) return false;
        const std::uint64_t to = last - from < interval ? last : from + interval - 1;
        for (std::uint64_t k = from; k <= to; ++k) body(k);
    }
    return true;
}
LEGENDRE_TARGET_LOCAL_END

}  // namespace legendre32
