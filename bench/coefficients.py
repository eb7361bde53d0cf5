"""The triangle's kept coefficients: what a call of every (l, m) at one point costs cold, warm,
with l_max alternating, and past the degree one table holds; and the peak memory 32 threads
add when they all miss at once:

    python bench/coefficients.py

- legendre_lm(l_max, one point, norm="ortho"), l_max = 2894 (the largest table) and 2000: the
  first call of a fresh process (it makes the table), the next ones, and 2894 and 2000 in turn;
- l_max = 2895 and 4000, past the table: the kernel makes each further degree's coefficients;
- 32 threads calling legendre_lm(2894, one point) at once into results allocated before, in a
  child process: the growth of its peak resident memory (ru_maxrss).
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import textwrap

import numpy as np

import legendre32
from common import kernel, machine, median_seconds

# The first call of a fresh process, then in another 32 threads missing at once.
COLD = """
    import time, numpy as np, legendre32
    x = np.array([0.3], np.float32)
    legendre32.legendre_lm(1, x, norm="ortho")
    start = time.perf_counter()
    legendre32.legendre_lm(2894, x, norm="ortho")
    print(time.perf_counter() - start)
"""
THREADS = """
    import resource, threading, numpy as np, legendre32
    x = np.array([0.3], np.float32)
    outs = [np.ones((legendre32.lm_index(2895, 0), 1), np.float32) for _ in range(32)]
    legendre32.legendre_lm(1, x, norm="ortho")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    go = threading.Barrier(32)
    def call(out):
        go.wait()
        legendre32.legendre_lm(2894, x, norm="ortho", out=out)
    threads = [threading.Thread(target=call, args=(out,)) for out in outs]
    for t in threads: t.start()
    for t in threads: t.join()
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
"""


def child(body: str) -> float:
    return float(subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True,
                                check=True).stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    print(f"CPU: {machine()}; kernel {kernel()}; medians of {args.repeat} runs")
    x = np.array([0.3], np.float32)

    def call(l_max: int):
        return lambda: legendre32.legendre_lm(l_max, x, norm="ortho")

    rows = [("legendre_lm(2894, x), the first call of a process", child(COLD))]
    for l_max in (2894, 2000, 2895, 4000):
        call(l_max)()
        rows.append((f"legendre_lm({l_max}, x), warm", median_seconds(call(l_max), args.repeat)))
    rows.append(("legendre_lm(2894, x) and legendre_lm(2000, x) in turn, the pair",
                 median_seconds(lambda: (call(2894)(), call(2000)()), args.repeat)))
    print('\none point, norm="ortho"\n| call | ms |\n|---|---|')
    for label, t in rows:
        print(f"| {label} | {t * 1e3:.3g} |")
    print(f"\n32 threads missing legendre_lm(2894, x) at once add {child(THREADS):.0f} MB to the peak resident memory")


if __name__ == "__main__":
    main()
