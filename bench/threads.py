"""Thread scaling of legendre32 on this machine, peers timed in the same run:

    python bench/threads.py            # needs dask[array] and scipy in the environment

- legendre(200, 5, x), N = 10^6: workers=-1 against workers=1;
- the Dask threaded scheduler over 2*10^7 points in chunks of 250,000: legendre32 and
  scipy.special.lpmv at 1 thread and at every core;
- legendre_all(200, 5, x), N = 10^6: workers=-1 against workers=1, and with a reused out=;
- a 100-element call: workers=-1 against workers=1 (small calls stay on the calling thread).
"""

from __future__ import annotations

import argparse
import os

import numpy as np

import legendre32
from common import kernel, machine, median_seconds, optional


def row(*cells) -> None:
    print("| " + " | ".join(str(c) for c in cells) + " |")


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

    print()
    row("call, N = 10^6", "workers=1 ms", "workers=-1 ms", "speed-up")
    print("|---|---|---|---|")
    one = median_seconds(lambda: legendre32.legendre(200, 5, x, workers=1), args.repeat)
    every = median_seconds(lambda: legendre32.legendre(200, 5, x, workers=-1), args.repeat)
    row("legendre(200, 5, x)", f"{one * 1e3:.3g}", f"{every * 1e3:.3g}", f"{one / every:.1f}×")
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
