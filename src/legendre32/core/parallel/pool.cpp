// The worker pool. Ownership and lifetime rules, which is what makes it safe at exit and after fork:
// - the pool is allocated once and never freed, and its threads are detached: nothing is torn down
//   at interpreter or process exit, so no destructor can run under a thread that still waits on it;
// - after fork the child holds only the forking thread, and the parent's mutex may have been held
//   by a thread that did not come along, so the child drops the inherited pool (leaked, never
//   touched again) and makes a fresh one on its next call;
// - a job lives on its caller's stack; it is reachable by workers only while it is queued or has
//   active workers, and its caller returns only after it has taken it out of the queue with no
//   worker active, both under the pool's mutex;
// - no exception leaves a task or a worker: a task that throws marks its job as failed and stops it.
// Locks a forked child can meet: the pool's mutex only, and the child never touches the inherited
// pool; any other lock in this package that a call can take must likewise be safe after fork.
#include "parallel/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <exception>
#include <thread>

#include "parallel/fp_environment.hpp"

namespace legendre32 {
namespace {

// More threads than this are never made, whatever a caller asks for.
constexpr unsigned thread_cap = 512;

struct job {
    const std::function<void(std::size_t)>* task;
    std::size_t tasks;
    unsigned wanted;
    stop_flag* stop;
    std::atomic<std::size_t> next{0};
    std::atomic<int> failure{0};  // a run_status other than complete once a task has thrown
    unsigned joined = 0;  // guarded by the pool's mutex, as is active
    unsigned active = 0;
};

// How long a worker that ran out of work keeps looking before it sleeps. A thread that has gone
// to sleep takes milliseconds to get going again on a virtual machine whose idle vCPUs the host
// has parked (measured: a workers=-1 call after 50 ms of idle ran at 7.3x one worker when the
// workers slept after 1 ms, 10.4x when they were still spinning; bench/threads.py), so they
// look for 100 ms, about what OpenBLAS's threads do. LEGENDRE32_WORKER_SPIN_MS sets it (0: sleep
// at once), for machines where idle cores are better left alone.
constexpr long default_spin_ms = 100;
struct pool {
    std::mutex mutex;
    std::condition_variable work;  // a job was queued
    std::condition_variable done;  // a job's last active worker left it
    std::deque<job*> queue;        // jobs that may still take more workers
    std::atomic<std::size_t> queued{0};  // queue.size(), readable without the mutex
    unsigned threads = 0;
    // Threads wanted by every job in flight: calls from several Python threads at once (say, a
    // Dask scheduler's) each get their own workers instead of queueing behind one another.
    unsigned demand = 0;
    // How long an idle worker spins before it sleeps, read from the environment with the pool.
    const std::chrono::milliseconds spin{worker_spin_ms()};
};

// How long a thread beyond the kept count sleeps without work before it leaves the pool.
constexpr auto idle_before_exit = std::chrono::milliseconds(2000);

unsigned available_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

void spin_for_work(const pool& p) {
    const auto until = std::chrono::steady_clock::now() + p.spin;
    while (p.queued.load(std::memory_order_relaxed) == 0) {
        for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) return;
    }
}

std::atomic<pool*> instance{nullptr};

void forget_pool_in_child() { instance.store(nullptr, std::memory_order_relaxed); }
const int fork_handler_registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);

pool* the_pool() {
    pool* p = instance.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    pool* made = new pool;
    if (instance.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return made;
    delete made;  // another thread won; ours has no threads yet
    return p;
}

void leave_queue(pool& p, job* j) {
    auto at = std::find(p.queue.begin(), p.queue.end(), j);
    if (at != p.queue.end()) p.queue.erase(at);
    p.queued.store(p.queue.size(), std::memory_order_relaxed);
}

bool exhausted(const job& j) { return j.next.load() >= j.tasks || j.stop->load(std::memory_order_relaxed); }

// A task that throws fails its job: the rest are skipped, and run_tasks reports why.
void run_one(job& j, std::size_t i) {
    try {
        (*j.task)(i);
    } catch (const std::bad_alloc&) {
        int none = 0;
        j.failure.compare_exchange_strong(none, static_cast<int>(run_status::out_of_memory));
        j.stop->store(true);
    } catch (...) {
        int none = 0;
        j.failure.compare_exchange_strong(none, static_cast<int>(run_status::failed));
        j.stop->store(true);
    }
}

void work_on(job& j) {
    const default_fp_environment arithmetic;
    while (!j.stop->load(std::memory_order_relaxed)) {
        const std::size_t i = j.next.fetch_add(1);
        if (i >= j.tasks) break;
        run_one(j, i);
    }
}

run_status outcome(const job& j, std::size_t tasks) {
    if (const int failure = j.failure.load()) return static_cast<run_status>(failure);
    return j.next.load() >= tasks && !j.stop->load() ? run_status::complete : run_status::stopped;
}

void worker(pool* p) {
    std::unique_lock<std::mutex> lock(p->mutex);
    for (;;) {
        if (p->queue.empty()) {
            lock.unlock();
            spin_for_work(*p);
            lock.lock();
        }
        while (p->queue.empty()) {
            if (p->work.wait_for(lock, idle_before_exit) == std::cv_status::timeout && p->queue.empty() &&
                p->threads > pool_threads_kept()) {
                --p->threads;  // a thread made for a burst gives itself back
                return;
            }
        }
        job* j = p->queue.front();
        ++j->active;
        if (++j->joined >= j->wanted) leave_queue(*p, j);
        lock.unlock();
        work_on(*j);
        lock.lock();
        leave_queue(*p, j);  // every task is claimed: nobody else need join
        if (--j->active == 0) p->done.notify_all();
    }
}

// Every task on the calling thread, with a poll between tasks once an interval has passed.
run_status run_on_calling_thread(job& j, const spread& how) {
    const default_fp_environment arithmetic;
    const auto interval = std::chrono::milliseconds(poll_interval_ms);
    // The clock only for a poll: a one-task call (most small ones) reads it never.
    auto next_poll = how.poll ? std::chrono::steady_clock::now() + interval : std::chrono::steady_clock::time_point{};
    for (std::size_t i = 0; i < j.tasks && !j.stop->load(std::memory_order_relaxed); ++i) {
        j.next.store(i + 1, std::memory_order_relaxed);
        run_one(j, i);
        if (how.poll && std::chrono::steady_clock::now() >= next_poll) {
            if (how.poll()) j.stop->store(true);
            next_poll = std::chrono::steady_clock::now() + interval;
        }
    }
    return outcome(j, j.tasks);
}

}  // namespace

long worker_spin_ms(bool* ignored) {
    // A whole number of milliseconds, digits only, up to 10 s; anything else leaves the default
    // (and the package warns about it at import, from *ignored).
    const char* setting = std::getenv("LEGENDRE32_WORKER_SPIN_MS");
    if (ignored != nullptr) *ignored = false;
    if (setting == nullptr || *setting == '\0') return default_spin_ms;
    long ms = 0;
    for (const char* c = setting; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || c - setting >= 5) {
            if (ignored != nullptr) *ignored = true;
            return default_spin_ms;
        }
        ms = ms * 10 + (*c - '0');
    }
    return std::min(ms, 10000L);
}

unsigned pool_threads() {
    pool* p = instance.load(std::memory_order_acquire);
    if (p == nullptr) return 0;
    std::lock_guard<std::mutex> lock(p->mutex);
    return p->threads;
}

unsigned pool_threads_kept() {
    // Cached without a function-local static, whose guard a forked child could find held.
    static std::atomic<unsigned> kept{0};
    unsigned count = kept.load(std::memory_order_relaxed);
    if (count == 0) kept.store(count = available_cpus(), std::memory_order_relaxed);
    return count;
}

run_status run_tasks(std::size_t tasks, const spread& how, const std::function<void(std::size_t)>& task, stop_flag& stop) {
    (void)fork_handler_registered;
    if (tasks == 0) return run_status::complete;
    job j;
    j.task = &task;
    j.tasks = tasks;
    j.stop = &stop;
    if (how.calling_thread_only) {
        j.wanted = 0;
        return run_on_calling_thread(j, how);
    }
    const unsigned threads = how.workers;
    const unsigned wanted = std::max(1u, std::min({threads, thread_cap, static_cast<unsigned>(std::min<std::size_t>(tasks, thread_cap))}));
    const bool caller_works = !how.poll;
    j.wanted = caller_works ? wanted - 1 : wanted;
    if (j.wanted == 0) {  // one thread, and it is the caller's
        work_on(j);
        return outcome(j, tasks);
    }

    pool& p = *the_pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    p.demand += j.wanted;
    while (p.threads < std::min(p.demand, thread_cap)) {
        try {
            std::thread(worker, &p).detach();
        } catch (const std::exception&) {  // std::system_error, or no memory for the thread
            break;  // no more threads to be had: run with those there are
        }
        ++p.threads;
    }
    if (p.threads == 0) {  // not even one: the caller does the work itself
        p.demand -= j.wanted;
        lock.unlock();
        return run_on_calling_thread(j, how);
    }
    p.queue.push_back(&j);
    p.queued.store(p.queue.size(), std::memory_order_relaxed);
    p.work.notify_all();
    if (caller_works) {
        lock.unlock();
        work_on(j);
        lock.lock();
        while (j.active != 0) p.done.wait(lock);
    } else {
        const auto interval = std::chrono::milliseconds(poll_interval_ms);
        auto next_poll = std::chrono::steady_clock::now() + interval;
        while (!(j.active == 0 && exhausted(j))) {
            if (p.done.wait_until(lock, next_poll) == std::cv_status::timeout) {
                lock.unlock();
                if (how.poll()) stop.store(true);
                lock.lock();
                next_poll = std::chrono::steady_clock::now() + interval;
            }
        }
    }
    leave_queue(p, &j);
    p.demand -= j.wanted;
    return outcome(j, tasks);
}

}  // namespace legendre32
