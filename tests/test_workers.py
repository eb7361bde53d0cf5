"""The public functions across worker threads: the same bits for any worker count, out= with
NumPy's rules, errors that leave out alone and print nothing, fork, exit and Ctrl-C."""

from __future__ import annotations

import contextlib
import importlib.metadata
import os
import platform
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import legendre32
from legendre32.core.legendre_all_ext import _legendre_all
from legendre32.core.legendre_ext import _legendre
from reference import assert_same_bits

CORES = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
WORKERS = sorted({1, 2, 3, CORES})
# 0, 1, a walk block +- 1, and lengths around what one of 3 workers' tasks holds.
LENGTHS = [0, 1, 255, 256, 257, 4095, 4096, 4097, 12289]
VIEWS = {
    "contiguous": lambda a: a,
    "stride-3": lambda a: a[::3],
    "reversed": lambda a: a[::-1],
}
BASE = np.random.default_rng(20261218).uniform(-1, 1, 3 * max(LENGTHS) + 3).astype(np.float32)


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_any_worker_count_gives_the_serial_bits(length, view):
    x = view(BASE)[:length]
    single, rows = _legendre(400, 3, x), _legendre_all(60, 2, x)
    for workers in WORKERS:
        assert_same_bits(legendre32.legendre(400, 3, x, workers=workers), single, x, f"workers={workers}")
        assert_same_bits(legendre32.legendre_all(60, 2, x, workers=workers), rows, np.broadcast_to(x, rows.shape),
                         f"rows, workers={workers}")


def test_python_threads_calling_at_once_each_get_their_serial_result():
    rng = np.random.default_rng(5)
    jobs = [(nu, mu, rng.uniform(-1, 1, n).astype(np.float32)) for nu, mu, n in
            [(300, 2, 50_000), (40, 17, 9_000), (1000, 0, 3_000), (7, 3, 100_000), (200, 5, 20_001),
             (60, 60, 5_000), (90, 1, 33_333), (500, 250, 2_000)]]
    expected = [_legendre(*job) for job in jobs]
    with ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            got = list(pool.map(lambda job: legendre32.legendre(*job, workers=-1), jobs))
            for g, e, (nu, mu, x) in zip(got, expected, jobs):
                assert_same_bits(g, e, x, f"P_{nu}^{mu}")


OUT_LAYOUTS = {
    "contiguous": lambda shape: np.empty(shape, np.float32),
    "fortran": lambda shape: np.empty(shape, np.float32, order="F"),
    "strided": lambda shape: np.empty(tuple(2 * s for s in shape), np.float32)[tuple(slice(None, None, 2) for _ in shape)],
    "reversed": lambda shape: np.empty(shape, np.float32)[tuple(slice(None, None, -1) for _ in shape)],
}
X2 = np.random.default_rng(1).uniform(-1, 1, (37, 60)).astype(np.float32)


@pytest.mark.parametrize("make_out", OUT_LAYOUTS.values(), ids=OUT_LAYOUTS.keys())
@pytest.mark.parametrize("workers", [1, -1])
def test_out_of_any_layout_is_filled_and_returned(make_out, workers):
    out = make_out(X2.shape)
    assert legendre32.legendre(300, 4, X2, out=out, workers=workers) is out
    assert_same_bits(out, _legendre(300, 4, X2), X2)
    rows = make_out((7,) + X2.shape)
    assert legendre32.legendre_all(9, 3, X2, out=rows, workers=workers) is rows
    assert_same_bits(rows, _legendre_all(9, 3, X2), np.broadcast_to(X2, rows.shape))


@pytest.mark.parametrize("view", [lambda a: a, lambda a: a[:, ::-2], lambda a: a.T], ids=["contiguous", "strided", "transposed"])
def test_out_equal_to_x_works_in_place(view):
    x = view(X2.copy())
    expected = _legendre(300, 4, x)
    assert legendre32.legendre(300, 4, x, out=x, workers=-1) is x
    assert_same_bits(x, expected, view(X2))


OVERLAPS = {
    "shifted": lambda a: (a[1:], a[:-1]),
    "reversed": lambda a: (a, a[::-1]),
    "every other": lambda a: (a[::2], a[1::2][: a[::2].size]),
    "transposed": lambda a: (a[:2500].reshape(50, 50), a[:2500].reshape(50, 50).T),
}


@pytest.mark.parametrize("pick", OVERLAPS.values(), ids=OVERLAPS.keys())
def test_overlapping_out_gives_the_result_of_a_copy_of_x(pick):
    memory = np.random.default_rng(2).uniform(-1, 1, 3000).astype(np.float32)
    x, out = pick(memory)
    if x.ndim == 1:
        n = min(x.size, out.size)
        x, out = x[:n], out[:n]
    expected = _legendre(250, 2, x.copy())
    legendre32.legendre(250, 2, x, out=out, workers=-1)
    assert_same_bits(out, expected, expected)


def test_rows_out_overlapping_x():
    memory = np.random.default_rng(3).uniform(-1, 1, 4 * 500).astype(np.float32)
    x, out = memory[:500], memory.reshape(4, 500)
    expected = _legendre_all(8, 5, x.copy())
    legendre32.legendre_all(8, 5, x, out=out, workers=2)
    assert_same_bits(out, expected, expected)


REFUSED_OUT = {
    "float64": (lambda: np.full(X2.shape, 7.0), TypeError, "dtype float32"),
    "big-endian": (lambda: np.full(X2.shape, 7.0, ">f4"), TypeError, "dtype float32"),
    "list": (lambda: [0.0] * X2.size, TypeError, "numpy.ndarray"),
    "wrong shape": (lambda: np.full(X2.shape[::-1], 7.0, np.float32), ValueError, r"shape \(37, 60\)"),
    "flattened": (lambda: np.full(X2.size, 7.0, np.float32), ValueError, "shape"),
    "read-only": (lambda: np.broadcast_to(np.float32(7), X2.shape), ValueError, "read-only"),
}


@pytest.mark.parametrize("make,error,match", REFUSED_OUT.values(), ids=REFUSED_OUT.keys())
def test_refused_out_raises_before_any_work(capfd, make, error, match):
    out = make()
    before = np.array(out, copy=True)
    with pytest.raises(error, match=match):
        legendre32.legendre(3, 1, X2, out=out)
    assert np.array_equal(np.asarray(out), before)
    assert capfd.readouterr().out == ""


BAD_CALLS = {
    "order": ((1, 3, X2), "require -nu <= mu <= nu, but mu=3 and nu=1"),
    "element": ((3, 1, np.where(np.arange(X2.size).reshape(X2.shape) == 2000, 1.0000001, X2).astype(np.float32)),
                "require -1 <= x <= 1, but got x=1.0000001"),
    "-inf": ((3, 1, np.where(np.arange(X2.size).reshape(X2.shape) == 7, -np.inf, X2).astype(np.float32)),
             "require -1 <= x <= 1, but got x=-inf"),
}


@pytest.mark.parametrize("workers", [1, 3, -1])
@pytest.mark.parametrize("call,message", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_errors_leave_out_unchanged_and_print_nothing(capfd, workers, call, message):
    out = np.full(X2.shape, 7.0, np.float32)
    with pytest.raises(ValueError) as caught:
        legendre32.legendre(*call, out=out, workers=workers)
    assert str(caught.value) == message
    assert (out == 7.0).all() and capfd.readouterr().out == ""


@pytest.mark.parametrize("workers", [1, 2, -1])
def test_first_bad_element_in_row_major_order_whatever_the_workers(workers):
    x = np.zeros((300, 200), np.float32).T  # memory order differs from logical order
    x[150, 10], x[3, 299], x[199, 0] = 5.0, -2.5, 3.0
    with pytest.raises(ValueError, match=r"x=-2\.5$"):
        legendre32.legendre_all(600, 0, x, workers=workers)


@pytest.mark.parametrize("workers,error", [(0, ValueError), (-CORES - 1, ValueError), (1.5, TypeError), ("2", TypeError)])
def test_bad_workers(workers, error):
    with pytest.raises(error):
        legendre32.legendre(3, 1, X2, workers=workers)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity on this platform")
def test_negative_workers_count_the_cpus_this_process_may_use():
    script = """
import os, legendre32, numpy as np
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
with legendre32.set_workers(-1):
    print(legendre32.get_workers())
try:
    legendre32.legendre(3, 1, np.zeros(4, np.float32), workers=-2)
except ValueError as error:
    print("ValueError", error)
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["1", "ValueError workers value out of range; got -2, must not be less than -1"]


def test_set_workers_is_the_default_of_the_calling_thread_only():
    assert legendre32.get_workers() == 1
    with legendre32.set_workers(-1):
        assert legendre32.get_workers() == CORES
        with ThreadPoolExecutor(1) as pool:
            assert pool.submit(legendre32.get_workers).result() == 1
        with legendre32.set_workers(2):
            assert legendre32.get_workers() == 2
        assert_same_bits(legendre32.legendre(50, 1, X2), _legendre(50, 1, X2), X2)
    assert legendre32.get_workers() == 1
    with pytest.raises(ValueError):
        with legendre32.set_workers(0):
            pass


def test_show_config_names_what_ran(capsys):
    info = legendre32.show_config(mode="dicts")
    assert info["kernel"] in info["cpu_features"] and info["cpu_features"][info["kernel"]]
    assert "-ffp-contract=off" in info["build"]["flags"] and info["build"]["compiler"]
    assert info["build"]["flags"].split() == ["-ffp-contract=off", "-fno-fast-math", "-fno-math-errno"]
    assert info["workers"]["default"] == 1 and info["cpu"]["cores"] == CORES
    assert info["legendre32"] == importlib.metadata.version("legendre32")
    assert (info["python"], info["numpy"], info["cpu"]["machine"]) == (platform.python_version(), np.__version__,
                                                                     platform.machine())
    assert type(info["division_free_step"]) is bool and type(info["workers"]["pool_threads"]) is int
    assert legendre32.show_config() is None
    printed = capsys.readouterr().out
    assert f"kernel: {info['kernel']}" in printed and "flags: -ffp-contract=off" in printed
    assert printed.splitlines()[0] == f"legendre32: {info['legendre32']}"
    assert f"\n  {info['kernel']}: yes\n" in printed  # under cpu_features
    with pytest.raises(ValueError):
        legendre32.show_config(mode="yaml")


def run_script(body: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True, timeout=timeout)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_forked_child_can_use_every_core():
    run = run_script("""
        import os, warnings, numpy as np, legendre32
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads: ours are safe
        x = np.linspace(-1, 1, 200_000, dtype=np.float32)
        expected = legendre32.legendre(300, 2, x, workers=-1)
        pid = os.fork()
        if pid == 0:
            same = np.array_equal(legendre32.legendre(300, 2, x, workers=-1).view(np.uint32), expected.view(np.uint32))
            os._exit(0 if same else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8)
    """)
    assert run.stdout.strip() == "0", run.stderr


def test_interpreter_exits_cleanly_with_the_pool_busy():
    # A daemon thread is still inside a long call when the interpreter shuts down.
    run = run_script("""
        import threading, time, numpy as np, legendre32
        legendre32.legendre(200, 5, np.zeros(100_000, np.float32), workers=-1)
        threading.Thread(target=legendre32.legendre, args=(10**9, 0, np.full(64, .5, np.float32)),
                         kwargs={"workers": -1}, daemon=True).start()
        time.sleep(0.3)
        print("done")
    """, timeout=60)
    assert run.returncode == 0 and run.stdout == "done\n", run.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_ctrl_c_in_a_child_forked_from_a_thread_raises_promptly():
    # In the child the forking thread is the main thread, the one that runs signal handlers, so a
    # call from it must stop at Ctrl-C as a call from the parent's main thread does. The call
    # alone runs for minutes; the whole session is killed afterwards, whatever happened.
    script = textwrap.dedent("""
        import os, signal, threading, time, warnings, numpy as np, legendre32
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads: ours are safe

        def fork_and_call():
            if os.fork() == 0:
                threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
                start = time.monotonic()
                try:
                    legendre32.legendre(10**10, 0, np.full(8, .5, np.float32), workers=1)
                    outcome = "returned"
                except KeyboardInterrupt:
                    outcome = "interrupted"
                print(outcome, time.monotonic() - start, flush=True)
                os._exit(0)
            os.wait()

        threading.Thread(target=fork_and_call).start()
    """)
    session = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
    try:
        out, err = session.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        out, err = "", "no answer within 20 s"
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(session.pid, signal.SIGKILL)
        session.wait()
    outcome, _, seconds = out.partition(" ")
    assert outcome == "interrupted", err
    assert float(seconds) < 5  # SIGINT after 0.3 s; polled every 50 ms


def test_workers_that_sleep_at_once_are_woken_for_every_call():
    # With no spin the pool's threads are asleep whenever a call comes: every call must wake them
    # and still give the one-worker bits.
    script = """
import time, numpy as np, legendre32
x = np.random.default_rng(5).uniform(-1, 1, 300_000).astype(np.float32)
want = legendre32.legendre(200, 5, x, workers=1)
for _ in range(5):
    time.sleep(0.01)
    assert np.array_equal(legendre32.legendre(200, 5, x, workers=4).view(np.uint32), want.view(np.uint32))
print("ok")
"""
    env = dict(os.environ, LEGENDRE32_WORKER_SPIN_MS="0")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ok"


@pytest.mark.parametrize("call", [
    lambda x, **kw: legendre32.legendre_all(9, 3, x, **kw),
    lambda x, **kw: legendre32.legendre_lm(60, x[:3000], norm="4pi", **kw),
], ids=["legendre_all", "legendre_lm"])
def test_results_past_16_mib_whose_pages_the_workers_fault_in_first(call):
    # A fresh result (or the staging copy behind an out= the kernels cannot write straight) this
    # large is first touched by the workers, a 2 MiB stretch each: the values must not change.
    x = np.random.default_rng(8).uniform(-1, 1, 10**6).astype(np.float32)
    want = call(x, workers=1)
    assert want.nbytes > 16 << 20
    assert np.array_equal(call(x, workers=4).view(np.uint32), want.view(np.uint32))
    reversed_out = np.empty(want.shape, np.float32)[::-1, ::-1]
    assert call(x, workers=4, out=reversed_out) is reversed_out
    assert np.array_equal(reversed_out.view(np.uint32), want.view(np.uint32))
