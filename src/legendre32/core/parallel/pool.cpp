// The worker pool. Ownership and lifetime rules, which is what makes it safe at exit and after fork:
// - the pool is allocated once and never freed, and its threads are detached: nothing is torn down
//   at interpreter or process exit, so no destructor can run under a thread that still waits on it;
// - after fork the child holds only the forking thread, and the parent's mutex may have been held
//   by a thread that did not come along, so the child drops the inherited pool (leaked, never
//   touched again) and makes a fresh one on its next call;
// - a job lives on its caller's stack; it is reachable by workers only while it is queued or has
//   active workers, and its caller returns only after it has taken it out of the queue with no
//   worker active, both under the pool's mutex.
#include "parallel/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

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
    unsigned joined = 0;  // guarded by the pool's mutex, as is active
    unsigned active = 0;
};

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
};

// How long a worker that ran out of work keeps looking before it sleeps. Waking a sleeping thread
// costs tens of microseconds (more on a virtual machine), which back-to-back calls would pay
// on every worker every time; a millisecond of spinning is what they are spared for.
constexpr auto spin_before_sleep = std::chrono::microseconds(1000);

void spin_for_work(const pool& p) {
    const auto until = std::chrono::steady_clock::now() + spin_before_sleep;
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

void work_on(job& j) {
    while (!j.stop->load(std::memory_order_relaxed)) {
        const std::size_t i = j.next.fetch_add(1);
        if (i >= j.tasks) break;
        (*j.task)(i);
    }
}

void worker(pool* p) {
    std::unique_lock<std::mutex> lock(p->mutex);
    for (;;) {
        if (p->queue.empty()) {
            lock.unlock();
            spin_for_work(*p);
            lock.lock();
        }
        p->work.wait(lock, [p] { return !p->queue.empty(); });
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

}  // namespace

unsigned pool_threads() {
    pool* p = instance.load(std::memory_order_acquire);
    if (p == nullptr) return 0;
    std::lock_guard<std::mutex> lock(p->mutex);
    return p->threads;
}

bool run_tasks(std::size_t tasks, unsigned threads, const std::function<void(std::size_t)>& task, stop_flag& stop,
               const std::function<bool()>& poll, int poll_interval_ms) {
    (void)fork_handler_registered;
    if (tasks == 0) return true;
    const unsigned wanted = std::max(1u, std::min({threads, thread_cap, static_cast<unsigned>(std::min<std::size_t>(tasks, thread_cap))}));
    const bool caller_works = !poll;
    job j;
    j.task = &task;
    j.tasks = tasks;
    j.wanted = caller_works ? wanted - 1 : wanted;
    j.stop = &stop;
    if (j.wanted == 0) {  // one thread, and it is the caller's
        work_on(j);
        return !stop.load();
    }

    pool& p = *the_pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    p.demand += j.wanted;
    while (p.threads < std::min(p.demand, thread_cap)) {
        try {
            std::thread(worker, &p).detach();
        } catch (const std::system_error&) {
            break;  // no more threads to be had: run with those there are
        }
        ++p.threads;
    }
    if (p.threads == 0) {  // not even one: the caller does the work itself
        p.demand -= j.wanted;
        lock.unlock();
        work_on(j);
        return !stop.load();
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
                if (poll()) stop.store(true);
                lock.lock();
                next_poll = std::chrono::steady_clock::now() + interval;
            }
        }
    }
    leave_queue(p, &j);
    p.demand -= j.wanted;
    return j.next.load() >= tasks && !stop.load();
}

}  // namespace legendre32
