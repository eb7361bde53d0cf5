"""The triangle's kept coefficients: what a call of every (l, m) at one point costs cold, warm,
with l_max alternating, and past the degree one table holds:

    python bench/coefficients.py

- legendre_lm(l_max, one point, norm="ortho"), l_max = 2894 (the largest table) and 2000: the
  first call of a fresh process (it makes the table), the next ones, and 2894 and 2000 in turn;
- l_max = 2895 and 4000, past the table: the kernel makes each further degree's coefficients.

The peak memory of threads that miss together is held to its bound by tests/test_reliability.py.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import textwrap

import numpy as np

import legendre32
from common import kernel, machine, median_seconds

# The first call of a fresh process.
COLD = """
    import time, numpy as np, legendre32
    x = np.array([0.3], np.float32)
    legendre32.legendre_lm(1, x, norm="ortho")
    start = time.perf_counter()
    legendre32.legendre_lm(2894, x, norm="ortho")
    print(time.perf_counter() - start)
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    print(f"CPU: {machine()}; kernel {kernel()}; medians of {args.repeat} runs")
    x = np.array([0.3], np.float32)

    def call(l_max: int):
        return lambda: legendre32.legendre_lm(l_max, x, norm="ortho")

    cold = subprocess.run([sys.executable, "-c", textwrap.dedent(COLD)], capture_output=True, text=True, check=True)
    rows = [("legendre_lm(2894, x), the first call of a process", float(cold.stdout))]
    for l_max in (2894, 2000, 2895, 4000):
        call(l_max)()
        rows.append((f"legendre_lm({l_max}, x), warm", median_seconds(call(l_max), args.repeat)))
    rows.append(("legendre_lm(2894, x) and legendre_lm(2000, x) in turn, the pair",
                 median_seconds(lambda: (call(2894)(), call(2000)()), args.repeat)))
    print('\none point, norm="ortho"\n| call | ms |\n|---|---|')
    for label, t in rows:
        print(f"| {label} | {t * 1e3:.3g} |")


if __name__ == "__main__":
    main()
