// A process-wide pool of worker threads (C++ standard threads, no OpenMP runtime), shared by
// every call and every calling thread, grown on demand up to the CPUs this process may use and
// never torn down.
#pragma once

#include <cstddef>
#include <functional>

#include "common/stop_flag.hpp"

namespace legendre32 {

// How a call may be spread and interrupted.
// - workers: up to this many threads work on it;
// - poll: when set, called on the calling thread about every poll_interval_ms until it returns
//   true, which stops the call (it is not called again for that batch); a pooled call's calling
//   thread only waits and polls;
// - calling_thread_only: everything runs on the calling thread, which polls between tasks (a
//   call too small to gain from the pool).
struct spread {
    unsigned workers = 1;
    std::function<bool()> poll;
    bool calling_thread_only = false;
};

constexpr int poll_interval_ms = 50;

// How a batch of tasks ended. No exception leaves a task: one that throws ends the batch as
// out_of_memory (std::bad_alloc) or failed (anything else), and the tasks not yet started are
// skipped, as after a stop.
enum class run_status { complete, stopped, out_of_memory, failed };

// Runs task(i) for every i < tasks, each exactly once unless the batch is stopped (stop set,
// by a poll or a failing task) or fails. Returns once no task is running any more. Each thread
// runs its tasks in the default floating-point environment (round to nearest, no flush to zero),
// whatever the caller set: the bits must not depend on it.
run_status run_tasks(std::size_t tasks, const spread& how, const std::function<void(std::size_t)>& task, stop_flag& stop);

// The longest a pool thread that ran out of work looks for more before it sleeps, in
// milliseconds (it stops sooner when no CPU is spare): LEGENDRE32_WORKER_SPIN_MS when it is a
// whole number (digits only, any number of them; above 10000 counts as 10000), else the
// default, with *ignored (when given) saying whether the variable held something else. Read
// once, when the library is loaded; this is what the pool uses.
long worker_spin_ms(bool* ignored = nullptr);

// Makes sure this thread can throw: its first throw (or catch) needs the C++ runtime's
// per-thread exception globals, whose storage glibc allocates the first time the thread touches
// it and ends the process ("cannot allocate memory for thread-local data") when that fails. True
// once they exist; false, having touched nothing, when the memory for them is not there. Every
// pool thread passes it before it takes a task, and every call's thread as the call begins.
bool ready_to_throw();

// Threads the pool holds now (0 before first use, and again in a child after fork).
unsigned pool_threads();

// The most threads the pool holds: the CPUs this process may run on (read at first use).
// Concurrent calls share them.
unsigned pool_threads_kept();

}  // namespace legendre32
