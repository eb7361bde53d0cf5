// The one flag that asks a running call to stop early (Ctrl-C, or a task that failed). Set by the
// thread that wants the stop, read with relaxed loads by kernels and tasks now and then: a stop
// takes effect within a bounded number of steps, never at a particular one.
#pragma once

#include <atomic>

#include "common/target_local.hpp"

namespace legendre32 {

using stop_flag = std::atomic<bool>;

LEGENDRE_TARGET_LOCAL_BEGIN
inline bool stop_requested(const stop_flag* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }
LEGENDRE_TARGET_LOCAL_END

}  // namespace legendre32
