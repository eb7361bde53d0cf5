"""Thread scaling of legendre32 on this machine, peers timed in the same run:

    pip install "dask[array]" scipy    # peers for the Dask table only, never dependencies
    python bench/threads.py [--repeat 15] [--quick] [--only scaling,idle,every_degree,small,dask]

Each table prints its target beside its ratio where it has one; --only runs the named tables:

- scaling: legendre(200, 5, x), N = 10^6, reused out=: workers=-1 against workers=1, back to back and
  with 50 ms of idle before each call (also with the workers told to sleep at once,
  LEGENDRE32_WORKER_SPIN_MS=0, in a child process), against as many one-worker processes running
  back to back at the same time (the sum of their speeds, each against one such process alone);
- idle: what the idle pool costs: processes that sleep 50 ms before each
  workers=-1 call, one and four at once, on a quiet machine and beside a load of one busy
  one-worker process per CPU: the calls they complete, and the CPU time the process burns while
  its calling thread sleeps (resource.getrusage); four processes calling back to back; 32 Python
  threads each asking for every worker, against 32 threads at workers=1, and the pool's size;
- every_degree: legendre_all(200, 5, x), N = 10^6: workers=-1 against workers=1, and with a
  reused out=;
- small: a 100-element call: workers=-1 against workers=1 (small calls stay on the calling thread);
- dask: the Dask threaded scheduler over 2*10^7 points in chunks of 250,000: legendre32 and
  scipy.special.lpmv at 1 thread and at every core (skipped, saying how to install it, without
  Dask).

--idle-only is --only scaling,idle. The derivatives' workers=-1 speed-up against the values' is
in bench/shapes.py's derivatives table.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import legendre32
from common import kernel, machine, median_seconds, optional


def row(*cells) -> None:
    print("| " + " | ".join(str(c) for c in cells) + " |")


def header(*cells) -> None:
    row(*cells)
    print("|" + "---|" * len(cells))


# One process's calls of legendre(200, 5, x, workers=W) for a given time, started when the parent
# says so (after every process has imported and warmed up), back to back or with 50 ms of sleep
# before each: its calls, their median time, and the CPU seconds the process burned while the
# calling thread slept (the pool's idle threads) against the seconds it slept.
PROCESS = r"""
import json, resource, statistics, sys, time
import numpy as np
import legendre32
seconds, workers, idle = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "idle"
x = np.random.default_rng(1).uniform(-1, 1, 10**6).astype(np.float32)
out = np.empty_like(x)
legendre32.legendre(200, 5, x, workers=workers, out=out)
def cpu():
    use = resource.getrusage(resource.RUSAGE_SELF)
    return use.ru_utime + use.ru_stime
print("ready", flush=True)
sys.stdin.readline()
times, slept, burned = [], 0.0, 0.0
end = time.perf_counter() + seconds
while time.perf_counter() < end:
    if idle:
        before, asleep = cpu(), time.perf_counter()
        time.sleep(0.05)
        slept += time.perf_counter() - asleep
        burned += cpu() - before
    start = time.perf_counter()
    legendre32.legendre(200, 5, x, workers=workers, out=out)
    times.append(time.perf_counter() - start)
print(json.dumps({"calls": len(times), "median": statistics.median(times), "slept": slept, "burned": burned}),
      flush=True)
"""


def processes(count: int, seconds: float = 3.0, workers: int = 1, idle: bool = False,
              beside: int = 0, beside_seconds: float = 0.0) -> tuple:
    """What each of count processes running at once reports (see PROCESS), and for beside > 0 what
    as many one-worker processes running back to back beside them for beside_seconds report."""
    args = [(seconds, workers, idle)] * count + [(beside_seconds, 1, False)] * beside
    children = [subprocess.Popen([sys.executable, "-c", PROCESS, str(s), str(w), "idle" if i else "busy"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for s, w, i in args]
    for child in children:
        if child.stdout.readline().strip() != "ready":
            raise RuntimeError("a benchmark process did not start")
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    reports = [json.loads(child.communicate()[0]) for child in children]
    return reports[:count], reports[count:]


# The same call after 50 ms of idle, in a child process whose environment sets the spin.
IDLE = r"""
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from threads import after_idle
x = np.random.default_rng(1).uniform(-1, 1, 10**6).astype(np.float32)
print(json.dumps(after_idle(x, np.empty_like(x), int(sys.argv[2]))))
"""


def after_idle(x, out, repeat: int) -> float:
    times = []
    for _ in range(repeat + 1):
        time.sleep(0.05)
        start = time.perf_counter()
        legendre32.legendre(200, 5, x, workers=-1, out=out)
        times.append(time.perf_counter() - start)
    return statistics.median(times[1:])


def scaling_table(x, repeat: int, seconds: float = 3.0) -> None:
    cores = legendre32.show_config("dicts")["cpu"]["cores"]
    out = np.empty_like(x)
    one = median_seconds(lambda: legendre32.legendre(200, 5, x, out=out, workers=1), repeat)
    back_to_back = median_seconds(lambda: legendre32.legendre(200, 5, x, out=out, workers=-1), repeat)
    idle = after_idle(x, out, repeat)
    env = dict(os.environ, LEGENDRE32_WORKER_SPIN_MS="0")
    asleep = json.loads(subprocess.run([sys.executable, "-c", IDLE, os.path.dirname(os.path.abspath(__file__)), str(repeat)],
                                       env=env, capture_output=True, text=True, check=True).stdout)
    alone = processes(1, seconds)[0][0]["median"]
    together = [report["median"] for report in processes(cores, seconds)[0]]
    summed = sum(alone / t for t in together)
    # Calls a second, which needs no single-worker baseline (this machine's speed drifts by tens
    # of per cent between the parts of a run).
    processes_rate = sum(1.0 / t for t in together)
    print(f"\nlegendre(200, 5, x, out=out), N = 10^6, {cores} CPUs for this process; calls a second against "
          f"those of {cores} one-worker processes calling back to back at once:")
    header("run", "ms a call", "speed-up over one worker", "× the processes' calls a second", "target")
    row("workers=1", f"{one * 1e3:.3g}", "1", "", "")
    row("workers=-1, back to back", f"{back_to_back * 1e3:.3g}", f"{one / back_to_back:.1f}×",
        f"{1 / back_to_back / processes_rate:.2f}", "≥ 0.8")
    row("workers=-1, 50 ms idle before each call", f"{idle * 1e3:.3g}", f"{one / idle:.1f}×",
        f"{1 / idle / processes_rate:.2f}", "≥ 0.8")
    row("the same, LEGENDRE32_WORKER_SPIN_MS=0", f"{asleep * 1e3:.3g}", f"{one / asleep:.1f}×",
        f"{1 / asleep / processes_rate:.2f}", "")
    row(f"{cores} one-worker processes at once", f"{statistics.median(together) * 1e3:.3g} (median)",
        f"{summed:.1f}× (their summed speed)", "1", "")
    print(f"calls a second: workers=-1 after idle {1 / idle:.1f}, back to back {1 / back_to_back:.1f}; "
          f"{cores} processes together {processes_rate:.1f}")


def idle_row(label: str, reports: list) -> None:
    calls = sum(r["calls"] for r in reports)
    median = statistics.median(r["median"] for r in reports)
    idle_cores = sum(r["burned"] / r["slept"] for r in reports)
    row(label, calls, f"{median * 1e3:.3g}", f"{idle_cores:.2f}")


# Python threads each calling for a given time: the calls they complete, and the largest pool seen.
THREADS = r"""
import json, sys, threading, time
import numpy as np
import legendre32
from legendre32.core.legendre_parallel_ext import _config
count, workers, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
x = np.random.default_rng(1).uniform(-1, 1, 10**5).astype(np.float32)
legendre32.legendre(200, 5, x, workers=workers)
calls, largest, end = [0] * count, [0], time.perf_counter() + seconds
def call(i):
    while time.perf_counter() < end:
        legendre32.legendre(200, 5, x, workers=workers)
        calls[i] += 1
        largest[0] = max(largest[0], _config()["pool_threads"])
threads = [threading.Thread(target=call, args=(i,)) for i in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps({"calls": sum(calls), "pool": largest[0]}))
"""


def idle_table(seconds: float = 6.0) -> None:
    """What the idle pool costs: calls completed in a fixed time, and the cores burned while idle."""
    cores = legendre32.show_config("dicts")["cpu"]["cores"]
    spin = legendre32.show_config("dicts")["workers"]["spin_ms"]
    print(f"\nlegendre(200, 5, x, workers=-1, out=out), N = 10^6, 50 ms of sleep before each call, {seconds:g} s; "
          f"idle spin up to {spin} ms:")
    header("processes", "calls completed", "median ms a call", "cores burned while the callers slept (sum)")
    idle_row("1, no load added", processes(1, seconds, -1, True)[0])
    idle_row("4 at once", processes(4, seconds, -1, True)[0])
    load_alone = processes(0, beside=cores, beside_seconds=seconds)[1]
    mine, load = processes(1, seconds, -1, True, beside=cores, beside_seconds=seconds)
    idle_row(f"1, beside {cores} busy one-worker processes", mine)
    rate = sum(r["calls"] for r in load) / sum(r["calls"] for r in load_alone)
    print(f"the {cores} busy processes kept {rate:.2f} of the calls they complete alone")
    b2b = processes(4, seconds / 2, -1, False)[0]
    print(f"4 processes calling back to back for {seconds / 2:g} s: {sum(r['calls'] for r in b2b)} calls, "
          f"median {statistics.median(r['median'] for r in b2b) * 1e3:.3g} ms")
    print(f"\n32 Python threads calling legendre(200, 5, x), N = 10^5, for {seconds / 2:g} s:")
    header("workers=", "calls completed", "largest pool")
    for workers in (1, -1):
        report = json.loads(subprocess.run([sys.executable, "-c", THREADS, "32", str(workers), str(seconds / 2)],
                                           capture_output=True, text=True, check=True).stdout)
        row(workers, report["calls"], report["pool"])


def dask_table(points: int, chunk: int, repeat: int = 3) -> None:
    dask, sp = optional("dask", "dask[array]"), optional("scipy.special")
    da = optional("dask.array", "dask[array]") if dask else None
    if not (da and sp):
        return
    cores = os.cpu_count() or 1
    x = da.random.default_rng(7).uniform(-1, 1, size=points, chunks=chunk).astype(np.float32).persist()
    calls = {
        "legendre32.legendre(200, 5, block)": lambda b: legendre32.legendre(200, 5, b),
        "scipy.special.lpmv(5, 200, block)": lambda b: sp.lpmv(5, 200, b),
    }
    print(f"\nDask threaded scheduler, {points:.0e} float32 points, chunks of {chunk}, P_200^5 (sum of the result):")
    header("call", "1 thread s", f"{cores} threads s", "speed-up")
    at_cores = {}
    for name, fn in calls.items():
        times = []
        for threads in (1, cores):
            with dask.config.set(scheduler="threads", num_workers=threads):
                lazy = x.map_blocks(fn, dtype=np.float32).sum()
                times.append(median_seconds(lazy.compute, repeat))
        at_cores[name] = times[1]
        row(name, f"{times[0]:.3g}", f"{times[1]:.3g}", f"{times[0] / times[1]:.1f}×")
    ours, lpmv = at_cores.values()
    print(f"legendre32 against lpmv, both at {cores} threads: {lpmv / ours:.1f}×")


def every_degree_table(x, repeat: int) -> None:
    print()
    header("call, N = 10^6", "workers=1 ms", "workers=-1 ms", "speed-up")
    all_one = median_seconds(lambda: legendre32.legendre_all(200, 5, x, workers=1), repeat)
    all_every = median_seconds(lambda: legendre32.legendre_all(200, 5, x, workers=-1), repeat)
    row("legendre_all(200, 5, x)", f"{all_one * 1e3:.3g}", f"{all_every * 1e3:.3g}", f"{all_one / all_every:.1f}×")
    out = np.empty((196,) + x.shape, np.float32)
    reuse_one = median_seconds(lambda: legendre32.legendre_all(200, 5, x, out=out, workers=1), repeat)
    reuse_every = median_seconds(lambda: legendre32.legendre_all(200, 5, x, out=out, workers=-1), repeat)
    row("legendre_all(200, 5, x, out=out) reused", f"{reuse_one * 1e3:.3g}", f"{reuse_every * 1e3:.3g}",
        f"{reuse_one / reuse_every:.1f}×")
    print(f"reused out= against a fresh result at workers=-1: {all_every / reuse_every:.1f}× faster")


def small_table(x, calls: int) -> None:
    small = x[:100].copy()
    t1 = median_seconds(lambda: legendre32.legendre(3, 1, small, workers=1), calls)
    tall = median_seconds(lambda: legendre32.legendre(3, 1, small, workers=-1), calls)
    print(f"\n100 elements, legendre(3, 1): workers=1 {t1 * 1e6:.2f} µs, workers=-1 {tall * 1e6:.2f} µs "
          f"({(tall / t1 - 1) * 100:+.1f} %)")


TABLES = ("scaling", "idle", "every_degree", "small", "dask")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=None, help="timed runs per median (15; 5 with --quick)")
    parser.add_argument("--quick", action="store_true", help="fewer runs and shorter process tables: a rough look")
    parser.add_argument("--only", default=",".join(TABLES), help="tables to run, comma-separated: " + ", ".join(TABLES))
    parser.add_argument("--no-dask", action="store_true", help="leave out the Dask table (slow: lpmv at one thread)")
    parser.add_argument("--idle-only", action="store_true", help="only the scaling and idle-cost tables")
    args = parser.parse_args()
    if args.repeat is None:
        args.repeat = 5 if args.quick else 15
    names = {name.strip() for name in args.only.split(",") if name.strip()}
    if args.idle_only:
        names &= {"scaling", "idle"}
    if args.no_dask:
        names.discard("dask")
    unknown = names - set(TABLES)
    if unknown:
        parser.error(f"no table {', '.join(sorted(unknown))}; the tables are {', '.join(TABLES)}")
    print(f"CPU: {machine()}; kernel {kernel()}; medians of {args.repeat} runs")
    x = np.random.default_rng(1).uniform(-1, 1, 10**6).astype(np.float32)
    started = time.perf_counter()
    if "scaling" in names:
        scaling_table(x, args.repeat, 2.0 if args.quick else 3.0)
    if "idle" in names:
        idle_table(3.0 if args.quick else 6.0)
    if "every_degree" in names:
        every_degree_table(x, 3 if args.quick else 5)
    if "small" in names:
        small_table(x, 501 if args.quick else 2001)
    if "dask" in names:
        dask_table(2 * 10**7, 250_000, 1 if args.quick else 3)
    print(f"\n({time.perf_counter() - started:.0f} s)")


if __name__ == "__main__":
    main()
