"""What must hold whatever the caller's process does: Ctrl-C in every kind of call (twice, too),
memory running out (on the pool's threads, too), the caller's floating-point state, fork while other
threads work, the interpreter exiting under a daemon thread's call, and concurrent calls sharing one
pool."""

from __future__ import annotations

import ctypes
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import legendre32
from legendre32.core.legendre_parallel_ext import _config

from reference import assert_same_bits


def run_script(body: str, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True, timeout=timeout)


# Each call runs for seconds to minutes unless stopped, most of it inside the degree loop of one
# point or one order; the low-level ones hold the interpreter lock throughout. Together they take
# every path: one degree, every degree, the triangle and derivatives, unnormalised and normalised,
# float32 and float64, on a pool thread and on the calling thread.
LONG_CALLS = [
    "legendre32.legendre(10**11, 0, x, workers=1)",
    "legendre32.legendre(10**9, 0, x, dtype=np.float64, workers=1)",
    "legendre32.legendre_all(10**8, 5, np.zeros(2, np.float32), workers=-1)",
    "legendre32.legendre_all(10**8, 5, x[:2], dtype=np.float64)",
    "legendre32.legendre(10**9, 1, np.zeros(20_000, np.float32), workers=-1)",
    "legendre32.legendre_lm(60_000, x[:1], workers=1)",
    "legendre32.legendre_lm(3000, x64)",  # fresh result pages faulted in row by row
    "legendre32.legendre_lm(3000, x64, dtype=np.float64)",
    "legendre32.legendre_lm(60_000, x[:1], norm='4pi', workers=-1)",
    "legendre32.legendre(10**11, 0, x, norm='ortho', workers=1)",
    "legendre32.legendre(10**9, 0, x.astype(np.float64), norm='ortho', dtype=np.float64, workers=1)",
    "legendre32.legendre_all(10**8, 5, np.zeros(2, np.float32), norm='schmidt')",
    "legendre32.legendre(10**9, 3, x, norm='ortho', diff_n=2)",
    "legendre32.legendre(10**9, 3, x, diff_n=1)",
    "legendre32.legendre_all(10**8, 5, x[:2], norm='ortho', diff_n=1)",
    "legendre32.legendre_lm(2000, x64, norm='ortho', diff_n=2)",
    "legendre32.legendre(10**12, 10**12, x, norm='ortho')",
    "legendre32.legendre(10**12, -3, x)",  # the plan walks the ratio's factorials
    "legendre32.legendre_all(10**8, -5, np.zeros(2, np.float32))",
    "_legendre(10**11, 0, x)",
    "_legendre(10**8, 0, x64)",
    "_legendre(2 * 10**9, 0, x)",
    "_legendre(10**9, 1, np.zeros(200_000, np.float32))",
    "_legendre_all(10**8, 5, np.zeros(2, np.float32))",
    # The sums over the degrees and their adjoint, without mirrored points: seconds on two workers.
    "legendre32.synthesis(np.ones(4001 * 4002 // 2, np.float32), 4000, np.linspace(0, 1, 3000), norm='sph', workers=2)",
    "legendre32.analysis(np.ones((3000, 4001), np.float32), 4000, np.linspace(0, 1, 3000), norm='sph', workers=2)",
]


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
@pytest.mark.parametrize("kernel", [None, "scalar"], ids=["default-kernel", "scalar-kernel"])
@pytest.mark.parametrize("call", LONG_CALLS)
def test_ctrl_c_stops_every_kind_of_call(call, kernel):
    script = textwrap.dedent(f"""
        import numpy as np, legendre32
        from legendre32.core.legendre_ext import _legendre
        from legendre32.core.legendre_all_ext import _legendre_all
        x = np.full(8, .5, np.float32)
        x64 = np.linspace(-.9, .9, 64).astype(np.float32)
        print("ready", flush=True)
        try:
            {call}
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    env = dict(os.environ)
    if kernel is not None:
        env["LEGENDRE32_KERNEL"] = kernel
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        # The first line after the signal, or nothing within 10 s: a call that runs on.
        ready, _, _ = select.select([child.stdout], [], [], 10.0)
        line = child.stdout.readline() if ready else ""
        waited = time.monotonic() - sent
        assert line == "interrupted\n", f"{line!r} {waited:.1f} s after SIGINT"
        rest = child.stdout.read()
        assert child.wait(timeout=30) == 0
    finally:
        child.kill()
    # Nothing but the interruption: no report lines from the low-level calls.
    assert rest == ""
    # The stop flag is looked at inside every degree loop; bench/interrupt.py gives the figures.
    # An instrumented build takes each step several times slower (2.5-2.7 s seen), beside other stages.
    assert waited < (5.0 if "ASAN_OPTIONS" in os.environ else 0.5)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="uses /proc and RLIMIT_AS")
@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="the address sanitizer reserves more than the limit")
def test_memory_running_out_inside_a_call_raises_memory_error():
    # With the result made, the call's own allocations fail: the coefficient tables of a plan
    # (2.4 MB each), and nothing at all for an empty x whatever its degree. legendre_lm's running
    # state is bounded by its tiles, so even l_max = 5,000 (7.5 MB of it before tiles) fits in the 2 MB left. (A pool
    # thread's malloc arena has 64 MB reserved, which a limit on the address space does not
    # reach; the plan here is built on the calling thread.)
    run = run_script("""
        import ctypes, resource, numpy as np, legendre32
        ctypes.CDLL(None).mallopt(-3, 128 * 1024)  # M_MMAP_THRESHOLD: large blocks always mapped anew
        x = np.full(64, 0.5, np.float32)
        legendre32.legendre_lm(300, x, norm="4pi", workers=4)  # the pool's threads exist
        out = np.empty((legendre32.lm_index(5_000, 5_000) + 1, 1), np.float32)
        one = np.empty(1, np.float32)
        size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + 2_000_000, resource.RLIM_INFINITY))
        outcome = []
        for call in [lambda: legendre32.legendre_lm(10**9, np.empty(0, np.float32), norm="ortho"),
                     lambda: legendre32.legendre_lm(5_000, x[:1], norm="4pi", out=out, workers=1),
                     lambda: legendre32.legendre(300_000, 3, x[:1], norm="4pi", out=one, workers=1)]:
            try:
                outcome.append("empty" if call().size == 0 else "done")
            except MemoryError:
                outcome.append("MemoryError")
        print(*outcome)
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["empty", "done", "MemoryError"], run.stderr


# CPython's test hook makes every allocation from the k-th on fail; k runs from the first of the
# call's allocations until the call completes. Whatever the call raises then, out is as it was,
# every plane of it: the values and derivatives are written by one walk, after all that can fail
# before it (a float64 x's conversion, a Fortran-ordered out's staging copy).
@pytest.mark.parametrize("call, shape, order", [
    ("legendre32.legendre(5, 2, x, diff_n=1, out=out)", (2, 7), "C"),
    ("legendre32.legendre(5, 2, x.astype(np.float64), diff_n=1, out=out)", (2, 7), "C"),
    ("legendre32.legendre_all(5, -2, x, diff_n=2, wrt='theta', out=out)", (3, 4, 7), "F"),
    ("legendre32.legendre_lm(4, x, diff_n=1, out=out)", (2, 15, 7), "C"),
])
def test_out_is_unchanged_whichever_allocation_fails(call, shape, order):
    pytest.importorskip("_testcapi")
    run = run_script(f"""
        import numpy as np, legendre32, _testcapi
        x = np.linspace(-0.9, 0.9, 7, dtype=np.float32)
        for k in range(10_000):
            out = np.full({shape}, 7.0, np.float32, order="{order}")
            try:
                _testcapi.set_nomemory(k)
                {call}
            except BaseException as error:
                _testcapi.remove_mem_hooks()
                if (out != 7.0).any():
                    print("changed after", type(error).__name__, "at allocation", k)
            else:
                _testcapi.remove_mem_hooks()
                print("complete with allocation", k)
                break
    """)
    assert run.returncode == 0, run.stderr
    *changed, complete = run.stdout.splitlines()
    assert changed == [] and complete.startswith("complete") and int(complete.split()[-1]) > 0, run.stdout


def run_scripts(scripts: list, env: dict = None, at_once: int = 4, timeout: float = 120) -> list:
    """Each script in a child process of its own, at_once of them at a time; their CompletedProcess."""
    done = []
    for start in range(0, len(scripts), at_once):
        children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(body)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env) for body in scripts[start:start + at_once]]
        for child in children:
            out, err = child.communicate(timeout=timeout)
            done.append(subprocess.CompletedProcess(child.args, child.returncode, out, err))
    return done


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="uses /proc and RLIMIT_AS")
@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="the address sanitizer reserves more than the limit")
def test_memory_running_out_on_the_pools_threads_raises_memory_error():
    # The pool's threads are made under an address-space limit that leaves room for k of their
    # stacks and little else, for every k up to the pool's size and a few more: the thread that
    # meets the limit first throws from a task, which must end the call with MemoryError (or let it
    # complete), never the process.
    import resource

    stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
    stack = stack if 0 < stack < 2**30 else 8 << 20
    script = """
        import resource, numpy as np, legendre32
        x = np.linspace(-0.9, 0.9, 37, dtype=np.float32)
        out = np.empty((legendre32.lm_index(1000, 1000) + 1, x.size), np.float32, order="F")
        size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + {room}, resource.RLIM_INFINITY))
        try:
            legendre32.legendre_lm(1000, x, norm="sph", out=out, workers=-1)
            print("done")
        except MemoryError:
            print("MemoryError")
    """
    rooms = [k * stack for k in range(1, _config()["pool_threads_kept"] + 4)]
    for room, run in zip(rooms, run_scripts([script.format(room=room) for room in rooms], at_once=6)):
        assert run.returncode == 0 and run.stdout in ("done\n", "MemoryError\n"), (room, run.returncode, run.stderr)


@pytest.mark.parametrize("daemons", [
    "threading.Thread(target=endless, daemon=True).start()",
    "multiprocessing.pool.ThreadPool(4).map_async(lambda i: endless(workers=-1), range(4))",
])
def test_the_interpreter_exits_while_daemon_threads_are_inside_calls(daemons):
    script = f"""
        import multiprocessing.pool, threading, time
        import numpy as np, legendre32
        x = np.linspace(-1, 1, 2000, dtype=np.float32)  # enough for the pool at workers=-1
        def endless(workers=1):
            while True:
                legendre32.legendre(200, 5, x, norm="4pi", workers=workers)
        {daemons}
        time.sleep(0.2)
    """
    for run in run_scripts([script] * 10, at_once=10):
        # A ThreadPool still referenced at exit may report from its own __del__ that the
        # interpreter already closed its pipe: CPython's shutdown, not this package.
        pool_shutdown_noise = run.stderr.startswith("Exception ignored in: <function Pool.__del__")
        assert run.returncode == 0 and (run.stderr == "" or pool_shutdown_noise), (run.returncode, run.stderr)


# Every pooled entry, each call on all workers, under the scalar reference (its workers are the
# slowest to notice a stop): a second Ctrl-C may come while the call still waits for them. How soon
# they notice is not this test's to bound; the native parallel walk test keeps the pool from polling
# again with tasks that run on for several poll intervals after the stop.
@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
@pytest.mark.parametrize("call", ["legendre(10**8, 0, x", "legendre(10**8, 2, x, norm='ortho'",
                                  "legendre(10**8, 2, x, norm='ortho', diff_n=1", "legendre_all(10**8, 5, x[:2]",
                                  "legendre_lm(60_000, x[:1], norm='4pi'"])
def test_a_second_ctrl_c_under_a_handler_that_raises(call):
    # The first Ctrl-C's handler raises, which stops the call; the second comes 5 ms later. The
    # call must raise the first KeyboardInterrupt, not run the handler again under it (a
    # SystemError), and the second is the handler's to raise once the call is over.
    script = f"""
        import os, signal, threading, time
        import numpy as np, legendre32
        x = np.full(8, 0.5, np.float32)
        handled = []
        def handler(signum, frame):
            handled.append(signum)
            raise KeyboardInterrupt
        def ctrl_c_twice():
            os.kill(os.getpid(), signal.SIGINT)
            while not handled:
                time.sleep(0.001)
            time.sleep(0.005)
            os.kill(os.getpid(), signal.SIGINT)
        def call():
            try:
                legendre32.{call}, workers=-1)
            except BaseException as e:
                return type(e).__name__
            return "completed"
        def second():  # unless the call took it
            deadline = time.monotonic() + 5
            while len(handled) < 2 and time.monotonic() < deadline:
                time.sleep(0.001)
        signal.signal(signal.SIGINT, handler)
        threading.Timer(0.3, ctrl_c_twice).start()
        outcome = []
        for step in (call, second):
            try:
                outcome.append(step())
            except BaseException as e:
                outcome.append(type(e).__name__)
        print(outcome[0], len(handled))
    """
    env = dict(os.environ, LEGENDRE32_KERNEL="scalar")
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, env=env, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (0, "KeyboardInterrupt 2\n", "")


def _set_thread_fp_state(rounding_toward_zero: bool, flush_to_zero: bool) -> bytes:
    """Changes this thread's rounding and flush-to-zero through the C library; returns the old state."""
    libm = ctypes.CDLL(None)
    saved = ctypes.create_string_buffer(64)
    libm.fegetenv(saved)
    state = ctypes.create_string_buffer(saved.raw, 64)
    if rounding_toward_zero:
        libm.fesetround(0xC00)  # FE_TOWARDZERO on x86-64
        libm.fegetenv(state)
    if flush_to_zero:
        # fenv_t on x86-64 glibc: the x87 environment (28 bytes), then MXCSR; FTZ is bit 15, DAZ bit 6.
        mxcsr = int.from_bytes(state.raw[28:32], "little") | 0x8040
        state = ctypes.create_string_buffer(state.raw[:28] + mxcsr.to_bytes(4, "little") + state.raw[32:], 64)
        libm.fesetenv(state)
    return saved.raw


@pytest.mark.skipif(not sys.platform.startswith("linux") or os.uname().machine != "x86_64",
                    reason="sets the x86-64 floating-point environment through glibc")
@pytest.mark.parametrize("toward_zero,flush", [(True, False), (False, True)], ids=["round-toward-zero", "flush-to-zero"])
def test_the_callers_floating_point_state_does_not_change_the_bits(toward_zero, flush):
    x = np.random.default_rng(5).uniform(-1, 1, 2000).astype(np.float32)
    tiny = np.array([1e-30, 2e-38, 0.999999], np.float32)
    calls = [lambda x: legendre32.legendre(30, 12, x), lambda x: legendre32.legendre(30, 12, x, workers=4),
             lambda x: legendre32.legendre(300, 120, x, norm="4pi"), lambda x: legendre32.legendre_lm(40, x, norm="ortho"),
             lambda x: legendre32.legendre(3000, 1, x, norm="sph", workers=3)]
    points = np.concatenate([x, tiny])
    big = np.tile(points, 200)  # large enough to go to the pool
    expected = [call(points) for call in calls] + [legendre32.legendre(30, 12, big, workers=8)]
    saved = _set_thread_fp_state(toward_zero, flush)
    try:
        got = [call(points) for call in calls] + [legendre32.legendre(30, 12, big, workers=8)]
        changed_here = np.float32(1) / np.float32(3)  # the caller's own arithmetic keeps its mode
    finally:
        ctypes.CDLL(None).fesetenv(ctypes.create_string_buffer(saved, 64))
    for g, e in zip(got, expected):
        assert_same_bits(g, e, np.broadcast_to(points, g.shape) if g.shape[-1] == points.size else big)
    if toward_zero:
        assert changed_here == np.nextafter(np.float32(1) / np.float32(3), np.float32(0))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_child_forked_while_another_thread_fills_the_reciprocal_table_works():
    run = run_script("""
        import os, threading, time, warnings, numpy as np, legendre32
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads: ours are safe
        x = np.full(64, 0.5, np.float32)
        worker = threading.Thread(target=legendre32.legendre, args=(2**20 + 10, 0, x), daemon=True)
        worker.start()
        time.sleep(0.002)
        pid = os.fork()
        if pid == 0:
            legendre32.legendre(5000, 0, x)
            os._exit(0)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print(os.waitstatus_to_exitcode(status))
                break
            time.sleep(0.05)
        else:
            os.kill(pid, 9)
            print("hung")
    """)
    assert run.stdout.strip() == "0", run.stderr


def test_triangle_coefficients_kept_between_calls_threads_and_a_forked_child():
    # The (l, m) triangle's coefficients are kept for the next call of the same l_max: calls of
    # several l_max from several threads at once, and a child forked while they run, all give
    # the bits of a first call made alone.
    run = run_script("""
        import os, threading, warnings, numpy as np, legendre32
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads: ours are safe
        x = np.linspace(-1, 1, 37)
        sizes = [3, 40, 300, 41]
        alone = {l: legendre32.legendre_lm(l, x, norm="4pi", dtype=np.float64).tobytes() for l in sizes}
        bad = []
        def calls():
            for _ in range(20):
                for l in sizes:
                    if legendre32.legendre_lm(l, x, norm="4pi", dtype=np.float64).tobytes() != alone[l]:
                        bad.append(l)
        threads = [threading.Thread(target=calls) for _ in range(4)]
        for t in threads:
            t.start()
        pid = os.fork()
        if pid == 0:
            ok = all(legendre32.legendre_lm(l, x, norm="4pi", dtype=np.float64).tobytes() == alone[l] for l in sizes)
            os._exit(0 if ok else 1)
        for t in threads:
            t.join()
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), len(bad))
    """)
    assert run.stdout.split() == ["0", "0"], run.stderr


@pytest.mark.skipif(sys.platform == "win32", reason="ru_maxrss")
def test_threads_that_miss_the_coefficients_together_make_one_table():
    # 32 threads call one cold l_max at once: one table is made (67 MB at this l_max), never one
    # per thread. The results are allocated before, so the peak grows by the tables alone.
    run = run_script("""
        import resource, threading, numpy as np, legendre32
        from legendre32.core.legendre_parallel_ext import _config
        x = np.array([0.3], np.float32)
        outs = [np.ones((legendre32.lm_index(2895, 0), 1), np.float32) for _ in range(32)]
        legendre32.legendre_lm(1, x, norm="ortho")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = threading.Barrier(32)
        def call(out):
            start.wait()
            legendre32.legendre_lm(2894, x, norm="ortho", out=out)
        threads = [threading.Thread(target=call, args=(out,)) for out in outs]
        for t in threads: t.start()
        for t in threads: t.join()
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024, flush=True)
        cache = _config()["coefficient_cache"]
        print(cache["bound_bytes"], cache["builds"], cache["held_bytes"])
    """)
    added = int(run.stdout.split()[0])
    assert added < 512 << 20, f"a table per thread: the peak grew by {added >> 20} MiB"
    bound, builds, held = (int(v) for v in run.stdout.split()[1:])
    assert added < bound + (32 << 20) and held <= bound, (added, held)
    assert builds == 1


def test_calls_of_alternating_l_max_share_one_table():
    # Every degree's coefficients are the same whatever l_max a table was made for: once the
    # larger l_max has a table, calls of it and of smaller ones make no other.
    run = run_script("""
        import numpy as np, legendre32
        from legendre32.core.legendre_parallel_ext import _config
        x = np.array([0.3, -0.7])
        legendre32.legendre_lm(300, x, norm="sph")
        legendre32.legendre_lm(2000, x, norm="sph")
        first = _config()["coefficient_cache"]
        for _ in range(5):
            for l_max in (2000, 300, 1200):
                legendre32.legendre_lm(l_max, x, norm="schmidt", dtype=np.float64)
        after = _config()["coefficient_cache"]
        print(first["builds"], after["builds"], after["reuses"] - first["reuses"], after["kept_l_max"] >= 2000)
    """)
    assert run.stdout.split() == ["2", "2", "15", "True"], run.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_child_forked_while_a_table_is_made_makes_its_own():
    # Another thread makes a table (a variant switch makes each call make one) while the parent
    # forks: each child neither waits for a making it will never see end nor takes half a table.
    run = run_script("""
        import os, threading, time, warnings, numpy as np, legendre32
        from legendre32.core.legendre_parallel_ext import _config, _use_variant
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads: ours are safe
        x = np.array([0.3], np.float32)
        expected = legendre32.legendre_lm(2000, x, norm="ortho").tobytes()
        variants = [name for name, ok in _config()["variants"].items() if ok][-2:]
        done = threading.Event()
        def making():
            while not done.is_set():
                for name in variants:
                    _use_variant(name)
                    legendre32.legendre_lm(2000, x, norm="ortho")
        maker = threading.Thread(target=making)
        maker.start()
        statuses = []
        for delay in (0.0, 0.003, 0.011, 0.02, 0.037):
            time.sleep(delay)
            pid = os.fork()
            if pid == 0:
                ok = legendre32.legendre_lm(2000, x, norm="ortho").tobytes() == expected
                os._exit(0 if ok else 1)
            deadline = time.monotonic() + 60
            while True:
                finished, status = os.waitpid(pid, os.WNOHANG)
                if finished:
                    statuses.append(os.waitstatus_to_exitcode(status))
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    statuses.append("hung")
                    break
                time.sleep(0.01)
        done.set()
        maker.join()
        print(*statuses)
    """)
    assert run.stdout.split() == ["0"] * 5, run.stderr


@pytest.mark.parametrize("workers", [-1, 16])
def test_concurrent_calls_share_one_pool_no_larger_than_the_cpus(workers):
    # 32 Python threads each asking for many workers: the pool never holds more threads than this
    # process has CPUs (they share them), and every call keeps the one-worker bits.
    run = run_script(f"""
        import threading, numpy as np, legendre32
        from legendre32.core.legendre_parallel_ext import _config
        x = np.random.default_rng(4).uniform(-1, 1, 200_000).astype(np.float32)
        want = legendre32.legendre(400, 3, x, workers=1).tobytes()
        largest, same, running = [0], [], [True]
        def watch():
            while running[0]:
                largest[0] = max(largest[0], _config()["pool_threads"])
        def call():
            same.append(all(legendre32.legendre(400, 3, x, workers={workers}).tobytes() == want for _ in range(3)))
        watcher = threading.Thread(target=watch)
        watcher.start()
        callers = [threading.Thread(target=call) for _ in range(32)]
        for c in callers: c.start()
        for c in callers: c.join()
        running[0] = False
        watcher.join()
        print(largest[0], _config()["pool_threads_kept"], sum(same))
    """)
    largest, kept, same = map(int, run.stdout.split())
    assert 0 < largest <= kept, run.stderr
    assert same == 32


def test_pool_keeps_the_cpus_this_process_may_use():
    kept = _config()["pool_threads_kept"]
    assert kept == (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count())


def test_norm_names_are_the_extensions_table():
    assert legendre32.NORMS == (None,) + _config()["norms"]


@pytest.mark.parametrize("variable,value,warned,chosen_by", [
    ("LEGENDRE32_KERNEL", "avx9", "LEGENDRE32_KERNEL='avx9' names no kernel variant this CPU supports (accepted: scalar, sse2",
     "the most capable variant this CPU supports"),
    ("LEGENDRE32_KERNEL", "AVX2", "LEGENDRE32_KERNEL='AVX2' names no kernel variant", "the most capable variant this CPU supports"),
    ("LEGENDRE32_KERNEL", "sse2", None, "LEGENDRE32_KERNEL"),
    ("LEGENDRE32_DIVISION_FREE", "no", "LEGENDRE32_DIVISION_FREE='no' is not one of 0, 1; the division-free step stays on",
     "the most capable variant this CPU supports"),
    ("LEGENDRE32_DIVISION_FREE", "0", None, "the most capable variant this CPU supports"),
    ("LEGENDRE32_WORKER_SPIN_MS", "-5", "LEGENDRE32_WORKER_SPIN_MS='-5' is not a whole number of milliseconds",
     "the most capable variant this CPU supports"),
    ("LEGENDRE32_WORKER_SPIN_MS", "0", None, "the most capable variant this CPU supports"),
])
def test_environment_settings_are_used_or_warned_about(variable, value, warned, chosen_by):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LEGENDRE32_")}
    env[variable] = value
    script = ("import warnings; warnings.simplefilter('always')\n"
              "import legendre32; print(legendre32.show_config('dicts')['kernel_chosen_by'])")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == chosen_by
    warnings_shown = [line for line in run.stderr.splitlines() if "RuntimeWarning" in line]
    if warned is None:
        assert warnings_shown == [], run.stderr
    else:
        assert len(warnings_shown) == 1 and warned in warnings_shown[0], run.stderr


@pytest.mark.parametrize("call", [
    lambda x, out: legendre32.legendre_all(60, 3, x, out=out),
    lambda x, out: legendre32.legendre_all(60, 3, x, norm="schmidt", csphase=False, out=out),
    lambda x, out: legendre32.legendre_lm(40, x, out=out, csphase=False),
    lambda x, out: legendre32.legendre_lm(40, x, norm="4pi", out=out, workers=3),
], ids=["all", "all-schmidt", "lm", "lm-4pi"])
def test_rows_into_a_fortran_ordered_or_sliced_out_without_a_full_copy(variant, call):
    import tracemalloc
    x = np.random.default_rng(3).uniform(-1, 1, 300).astype(np.float32)
    expected = call(x, None)
    for out in [np.empty(expected.shape, np.float32, order="F"), np.empty((expected.shape[0], 2 * x.size), np.float32)[:, ::2]]:
        out.fill(np.nan)
        tracemalloc.start()
        try:
            got = call(x, out)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert got is out
        assert_same_bits(got, expected, np.broadcast_to(x, expected.shape))
        assert peak < expected.nbytes / 10, (peak, expected.nbytes)
