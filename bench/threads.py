"""Thread scaling of legendre32 on this machine, peers timed in the same run:

    python bench/threads.py            # needs dask[array] and scipy in the environment

- legendre(200, 5, x), N = 10^6, reused out=: workers=-1 against workers=1, back to back and
  with 50 ms of idle before each call (also with the workers told to sleep at once,
  LEGENDRE32_WORKER_SPIN_MS=0, in a child process), against as many one-worker processes running
  back to back at the same time (the sum of their speeds, each against one such process alone);
- the Dask threaded scheduler over 2*10^7 points in chunks of 250,000: legendre32 and
  scipy.special.lpmv at 1 thread and at every core;
- legendre_all(200, 5, x), N = 10^6: workers=-1 against workers=1, and with a reused out=;
- a 100-element call: workers=-1 against workers=1 (small calls stay on the calling thread).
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


# One process's calls of legendre(200, 5, x, workers=1) back to back for a given time, started when
# the parent says so (after every process has imported and warmed up): its median call time.
PROCESS = r"""
import json, statistics, sys, time
import numpy as np
import legendre32
x = np.random.default_rng(1).uniform(-1, 1, 10**6).astype(np.float32)
out = np.empty_like(x)
legendre32.legendre(200, 5, x, workers=1, out=out)
print("ready", flush=True)
sys.stdin.readline()
times, end = [], time.perf_counter() + float(sys.argv[1])
while time.perf_counter() < end:
    start = time.perf_counter()
    legendre32.legendre(200, 5, x, workers=1, out=out)
    times.append(time.perf_counter() - start)
print(json.dumps(statistics.median(times)), flush=True)
"""


def processes(count: int, seconds: float = 3.0) -> list:
    """The median call time of each of count processes running at once."""
    children = [subprocess.Popen([sys.executable, "-c", PROCESS, str(seconds)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True) for _ in range(count)]
    for child in children:
        if child.stdout.readline().strip() != "ready":
            raise RuntimeError("a benchmark process did not start")
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    return [json.loads(child.communicate()[0]) for child in children]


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


def scaling_table(x, repeat: int) -> None:
    cores = legendre32.show_config("dicts")["cpu"]["cores"]
    out = np.empty_like(x)
    one = median_seconds(lambda: legendre32.legendre(200, 5, x, out=out, workers=1), repeat)
    back_to_back = median_seconds(lambda: legendre32.legendre(200, 5, x, out=out, workers=-1), repeat)
    idle = after_idle(x, out, repeat)
    env = dict(os.environ, LEGENDRE32_WORKER_SPIN_MS="0")
    asleep = json.loads(subprocess.run([sys.executable, "-c", IDLE, os.path.dirname(os.path.abspath(__file__)), str(repeat)],
                                       env=env, capture_output=True, text=True, check=True).stdout)
    alone = processes(1)[0]
    together = processes(cores)
    summed = sum(alone / t for t in together)
    # Calls a second, which needs no single-worker baseline (this machine's speed drifts by tens
    # of per cent between the parts of a run).
    processes_rate = sum(1.0 / t for t in together)
    print(f"\nlegendre(200, 5, x, out=out), N = 10^6, {cores} CPUs for this process:")
    row("run", "ms a call", "speed-up over one worker")
    print("|---|---|---|")
    row("workers=1", f"{one * 1e3:.3g}", "1")
    row("workers=-1, back to back", f"{back_to_back * 1e3:.3g}", f"{one / back_to_back:.1f}×")
    row("workers=-1, 50 ms idle before each call", f"{idle * 1e3:.3g}", f"{one / idle:.1f}×")
    row("the same, LEGENDRE32_WORKER_SPIN_MS=0", f"{asleep * 1e3:.3g}", f"{one / asleep:.1f}×")
    row(f"{cores} one-worker processes at once", f"{statistics.median(together) * 1e3:.3g} (median)",
        f"{summed:.1f}× (their summed speed)")
    print(f"calls a second: workers=-1 after idle {1 / idle:.1f}, back to back {1 / back_to_back:.1f}; "
          f"{cores} processes together {processes_rate:.1f}")
    print(f"workers=-1 after idle delivers {1 / idle / processes_rate:.2f} of the {cores} processes' rate (target ≥ 0.8); "
          f"back to back {1 / back_to_back / processes_rate:.2f}")


def dask_table(points: int, chunk: int) -> None:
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
    row("call", "1 thread s", f"{cores} threads s", "speed-up")
    print("|---|---|---|---|")
    at_cores = {}
    for name, fn in calls.items():
        times = []
        for threads in (1, cores):
            with dask.config.set(scheduler="threads", num_workers=threads):
                lazy = x.map_blocks(fn, dtype=np.float32).sum()
                times.append(median_seconds(lazy.compute, 3))
        at_cores[name] = times[1]
        row(name, f"{times[0]:.3g}", f"{times[1]:.3g}", f"{times[0] / times[1]:.1f}×")
    ours, lpmv = at_cores.values()
    print(f"legendre32 against lpmv, both at {cores} threads: {lpmv / ours:.1f}×")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--no-dask", action="store_true", help="leave out the Dask table (slow: lpmv at one thread)")
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    print(f"CPU: {machine()}; kernel {kernel()}; medians of {args.repeat} runs")
    x = np.random.default_rng(1).uniform(-1, 1, 10**6).astype(np.float32)

    scaling_table(x, args.repeat)

    print()
    row("call, N = 10^6", "workers=1 ms", "workers=-1 ms", "speed-up")
    print("|---|---|---|---|")
    all_one = median_seconds(lambda: legendre32.legendre_all(200, 5, x, workers=1), 5)
    all_every = median_seconds(lambda: legendre32.legendre_all(200, 5, x, workers=-1), 5)
    row("legendre_all(200, 5, x)", f"{all_one * 1e3:.3g}", f"{all_every * 1e3:.3g}", f"{all_one / all_every:.1f}×")
    out = np.empty((196,) + x.shape, np.float32)
    reuse_one = median_seconds(lambda: legendre32.legendre_all(200, 5, x, out=out, workers=1), 5)
    reuse_every = median_seconds(lambda: legendre32.legendre_all(200, 5, x, out=out, workers=-1), 5)
    row("legendre_all(200, 5, x, out=out) reused", f"{reuse_one * 1e3:.3g}", f"{reuse_every * 1e3:.3g}",
        f"{reuse_one / reuse_every:.1f}×")
    print(f"reused out= against a fresh result at workers=-1: {all_every / reuse_every:.1f}× faster")

    small = x[:100].copy()
    t1 = median_seconds(lambda: legendre32.legendre(3, 1, small, workers=1), 2001)
    tall = median_seconds(lambda: legendre32.legendre(3, 1, small, workers=-1), 2001)
    print(f"\n100 elements, legendre(3, 1): workers=1 {t1 * 1e6:.2f} µs, workers=-1 {tall * 1e6:.2f} µs "
          f"({(tall / t1 - 1) * 100:+.1f} %)")

    if not args.no_dask:
        dask_table(2 * 10**7, 250_000)


if __name__ == "__main__":
    main()
