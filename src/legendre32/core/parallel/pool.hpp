// A process-wide pool of worker threads (C++ standard threads, no OpenMP runtime), shared by
// every call and every calling thread, grown on demand and never torn down.
#pragma once

#include <cstddef>
#include <functional>

#include "common/stop_flag.hpp"

namespace legendre32 {

// Runs task(i) for every i < tasks on up to `threads` threads, each task exactly once unless stop
// is set, in which case tasks not yet started are skipped. With a poll, the calling thread only
// waits: every poll_interval_ms it calls poll(), and when that returns true it sets stop. Without
// one (an empty function), the calling thread is one of the threads and takes tasks itself.
// Returns once no task is running any more; true when every task ran.
bool run_tasks(std::size_t tasks, unsigned threads, const std::function<void(std::size_t)>& task, stop_flag& stop,
               const std::function<bool()>& poll, int poll_interval_ms);

// Threads the pool holds now (0 before first use, and again in a child after fork).
unsigned pool_threads();

}  // namespace legendre32
