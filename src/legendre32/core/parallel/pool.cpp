// The worker pool. Ownership and lifetime rules, which is what makes it safe at exit and after fork:
// - the pool is allocated once and never freed, and its threads are detached: nothing is torn down
//   at interpreter or process exit, so no destructor can run under a thread that still waits on it;
// - after fork the child holds only the forking thread, and the parent's mutex may have been held
//   by a thread that did not come along, so the child drops the inherited pool (leaked, never
//   touched again) and makes a fresh one on its next call;
// - a job lives on its caller's stack; it is reachable by workers only while it is queued or has
//   active workers, and its caller returns only after it has taken it out of the queue with no
//   worker active, both under the pool's mutex;
// - no exception leaves a task or a worker: a task that throws marks its job as failed and stops it;
//   a thread counts in the pool only once it is able to throw (ready_to_throw), and one that is
//   not leaves before it takes a task.
// Locks a forked child can meet: the pool's mutex only, and the child never touches the inherited
// pool; any other lock in this package that a call can take must likewise be safe after fork.
#include "parallel/pool.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// How long a worker that ran out of work may keep looking before it sleeps, unless
// LEGENDRE32_WORKER_SPIN_MS says otherwise. Sleeping workers are woken with one futex call, as
// many as the call wants, and none of them then sleeps on the pool's mutex (lock_soon): woken
// from a condition variable, they retook its mutex one at a time, and each that found it held
// slept again until the one before it let go, a wake-up each. The spin bridges the gap between
// back-to-back calls, and it stops early when the spinner's CPU is wanted by another runnable
// thread (spare_cpus).
constexpr long default_spin_ms = 2;
constexpr long max_spin_ms = 10000;

struct spin_setting {
    long ms;
    bool ignored;  // the variable held something other than digits
};

// Digits only, any number of them (leading zeros too); more than max_spin_ms counts as
// max_spin_ms. Anything else leaves the default, and the package warns about it.
spin_setting parse_spin_setting(const char* setting) {
    if (setting == nullptr || *setting == '\0') return {default_spin_ms, false};
    long ms = 0;
    for (const char* c = setting; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return {default_spin_ms, true};
        ms = std::min(ms * 10 + (*c - '0'), max_spin_ms);
    }
    return {ms, false};
}

// Read once, as the library is loaded: the pool, show_config() and the warning all see this.
const spin_setting spin_from_environment = parse_spin_setting(std::getenv("LEGENDRE32_WORKER_SPIN_MS"));

// Threads runnable on the machine at this instant (the fourth field of /proc/loadavg,
// "running/total"), or -1 when it cannot be read. No allocation: a worker calls it.
long runnable_threads() {
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return -1;
    text[length] = '\0';
    const char* field = text;
    for (int skipped = 0; skipped < 3; ++skipped) {
        while (*field != '\0' && *field != ' ') ++field;
        if (*field == '\0') return -1;
        ++field;
    }
    if (*field < '0' || *field > '9') return -1;
    long running = 0;
    for (; *field >= '0' && *field <= '9'; ++field) running = running * 10 + (*field - '0');
    return running;
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, unsigned count) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, static_cast<int>(count), nullptr, nullptr, 0);
}

// How often a spinner looks again at the clock and at the spare CPUs, and how old the machine's
// runnable count may be before a spinner reads it again (one reader at a time).
constexpr auto spin_check_interval = std::chrono::milliseconds(1);
constexpr auto runnable_count_age = std::chrono::milliseconds(10);

struct pool {
    std::mutex mutex;
    std::condition_variable done;  // a job's last active worker left it
    std::deque<job*> queue;        // jobs that may still take more workers
    // Bumped whenever a job is queued; idle workers watch it, sleeping ones wait on it as a futex.
    std::atomic<std::uint32_t> posted{0};
    std::atomic<unsigned> sleeping{0};  // workers in futex_wait, or about to be
    std::atomic<unsigned> spinning{0};  // workers in spin_for_work
    unsigned threads = 0;  // guarded by the mutex
    std::atomic<unsigned> working{0};   // workers inside a job
    unsigned starting = 0;  // threads made that have not yet said whether they can throw (mutex)
    std::condition_variable started;  // one of them has
    // Runnable threads on the machine that are not this pool's, and when they were counted
    // (steady_clock ticks).
    std::atomic<long> others{0};
    std::atomic<std::chrono::steady_clock::rep> others_counted{0};
    const std::chrono::milliseconds spin{spin_from_environment.ms};
};

// How many of the pool's idle workers may spin: the CPUs this process may use less the runnable
// threads that are not this pool's (anywhere on the machine: other processes', this process's
// other threads) and less this pool's working ones. On an oversubscribed machine that is none,
// since a spinner would take a CPU from a thread with work; a process held to a few CPUs of a
// machine others use spins little. The count of the others is at most runnable_count_age old.
long spare_cpus(pool& p) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = p.others_counted.load(std::memory_order_relaxed);
    const auto age = std::chrono::duration_cast<std::chrono::steady_clock::duration>(runnable_count_age).count();
    if (now - last >= age && p.others_counted.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        const long runnable = runnable_threads();
        const long ours = static_cast<long>(p.spinning.load() + p.working.load());
        // Unreadable: as if the machine were this process's alone.
        p.others.store(runnable < 0 ? 0 : std::max(0L, runnable - ours), std::memory_order_relaxed);
    }
    return std::max(0L, static_cast<long>(pool_threads_kept()) - p.others.load(std::memory_order_relaxed) - static_cast<long>(p.working.load()));
}

unsigned available_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

// Looks for a job queued after the worker read posted as seen, for up to the pool's spin and while
// there is a CPU to spare for it. True when one came; false to sleep.
bool spin_for_work(pool& p, std::uint32_t seen) {
    if (p.spin.count() == 0) return false;
    if (static_cast<long>(p.spinning.fetch_add(1) + 1) > spare_cpus(p)) {
        p.spinning.fetch_sub(1);
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + p.spin;
    auto next_check = start + spin_check_interval;
    bool came = false;
    for (;;) {
        if (p.posted.load(std::memory_order_relaxed) != seen) {
            came = true;
            break;
        }
        for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        if (now >= next_check) {
            if (static_cast<long>(p.spinning.load()) > spare_cpus(p)) break;  // a CPU is wanted elsewhere
            next_check = now + spin_check_interval;
        }
    }
    p.spinning.fetch_sub(1);
    return came;
}

// The pool's mutex guards a few pointer moves. A worker tries it for a while before it blocks on
// it: blocking would make the workers woken for one call get going one after another.
void lock_soon(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < 4096; ++i) {
        if (lock.try_lock()) return;
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
    lock.lock();
}

// The bytes glibc asks malloc for when a thread first touches the thread-local block that holds
// the C++ runtime's exception globals (that of the object defining __cxa_get_globals); 0 when
// that block is not found.
std::size_t exception_globals_block() {
    struct search {
        std::uintptr_t code;
        std::size_t bytes;
    } s{reinterpret_cast<std::uintptr_t>(&abi::__cxa_get_globals), 0};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            search& s = *static_cast<search*>(data);
            bool holds = false;
            std::size_t bytes = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type == PT_LOAD && s.code - (info->dlpi_addr + segment.p_vaddr) < segment.p_memsz) holds = true;
                // Over-aligned blocks get their alignment added, to be aligned within the allocation.
                if (segment.p_type == PT_TLS)
                    bytes = segment.p_memsz + (segment.p_align > alignof(std::max_align_t) ? segment.p_align : 0);
            }
            if (!holds) return 0;
            s.bytes = bytes;
            return 1;
        },
        &s);
    return s.bytes;
}

// Found while the module loads, with no other thread of this package running.
const std::size_t exception_globals_bytes = exception_globals_block();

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
    const bool ready = ready_to_throw();
    std::unique_lock<std::mutex> lock(p->mutex);
    --p->starting;
    if (!ready) --p->threads;
    p->started.notify_all();
    lock.unlock();
    if (!ready) return;
    for (;;) {
        // Read before the queue is looked at: a job queued after the look has moved it.
        const std::uint32_t seen = p->posted.load();
        lock_soon(lock);
        if (p->queue.empty()) {
            lock.unlock();
            if (!spin_for_work(*p, seen)) {
                p->sleeping.fetch_add(1);
                futex_wait(p->posted, seen);  // returns at once if posted has moved
                p->sleeping.fetch_sub(1);
            }
            continue;
        }
        job* j = p->queue.front();
        ++j->active;
        if (++j->joined >= j->wanted) leave_queue(*p, j);
        lock.unlock();
        p->working.fetch_add(1);
        work_on(*j);
        p->working.fetch_sub(1);
        lock_soon(lock);
        leave_queue(*p, j);  // every task is claimed: nobody else need join
        if (--j->active == 0) p->done.notify_all();
        lock.unlock();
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
        if (how.poll && !j.stop->load() && std::chrono::steady_clock::now() >= next_poll) {
            if (how.poll()) j.stop->store(true);
            next_poll = std::chrono::steady_clock::now() + interval;
        }
    }
    return outcome(j, j.tasks);
}

}  // namespace

bool ready_to_throw() {
    // A trial allocation of the block's size, freed at once, goes to this thread's own malloc
    // cache, from which glibc's allocation of the block takes it back; when the trial fails, the
    // block's allocation would have too.
    void* trial = std::malloc(std::max<std::size_t>(exception_globals_bytes, 1));
    if (trial == nullptr) return false;
    std::free(trial);
    // Reads the exception globals, so that they exist from here on (into a volatile, since the
    // function is declared pure and its result would otherwise be dropped with the call).
    const volatile int in_flight = std::uncaught_exceptions();
    (void)in_flight;
    return true;
}

long worker_spin_ms(bool* ignored) {
    if (ignored != nullptr) *ignored = spin_from_environment.ignored;
    return spin_from_environment.ms;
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
    // One pool for every call, at most as many threads as this process has CPUs: concurrent calls
    // share them (a job that finds every worker busy waits in the queue while its caller works).
    const unsigned size = std::min(j.wanted, pool_threads_kept());
    while (p.threads < size) {
        try {
            std::thread(worker, &p).detach();
        } catch (const std::exception&) {  // std::system_error, or no memory for the thread
            break;  // no more threads to be had: run with those there are
        }
        ++p.threads;
        ++p.starting;
    }
    p.started.wait(lock, [&p] { return p.starting == 0; });  // those that cannot throw have left
    if (p.threads == 0) {  // not even one: the caller does the work itself
        lock.unlock();
        return run_on_calling_thread(j, how);
    }
    p.queue.push_back(&j);
    p.posted.fetch_add(1);
    if (p.sleeping.load() != 0) futex_wake(p.posted, std::min(j.wanted, p.threads));
    if (caller_works) {
        lock.unlock();
        work_on(j);
        lock.lock();
        while (j.active != 0) p.done.wait(lock);
    } else {
        const auto interval = std::chrono::milliseconds(poll_interval_ms);
        auto next_poll = std::chrono::steady_clock::now() + interval;
        while (!(j.active == 0 && exhausted(j))) {
            if (stop.load()) {  // by a poll (which is not asked again) or a failing task
                p.done.wait(lock);
            } else if (p.done.wait_until(lock, next_poll) == std::cv_status::timeout) {
                lock.unlock();
                if (how.poll()) stop.store(true);
                lock.lock();
                next_poll = std::chrono::steady_clock::now() + interval;
            }
        }
    }
    leave_queue(p, &j);
    return outcome(j, tasks);
}

}  // namespace legendre32
