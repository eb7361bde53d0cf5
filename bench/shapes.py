"""Speed at every shape, with the floor or the peer for each measured in the same run:

    pip install pyshtools            # peer for this benchmark only, never a dependency
    python bench/shapes.py [--repeat 9]

- legendre_lm(l_max, x, norm="4pi", csphase=False) into a reused out= against out.fill() of the
  same array and against the arithmetic's compute floor (bench/triangle_floor.cpp, ns per value
  times the values), at (100, 100), (1000, 100), (2800, 16) and (100, 10^4), in both layouts;
- legendre_lm(1000, one point) against pyshtools.legendre.PlmBar(1000, z) (warm cache);
- a fresh legendre_lm(1000, 100 points) against PlmBar point by point on one core, and with
  workers=-1 against the page-fault floor: a fresh numpy.empty of the same shape whose rows are
  first touched by as many threads of a persistent pool (numpy.multiply with out= on row slices);
- legendre(28, 18), legendre(70, 60) against legendre(27, 17) over the same 10^6 points (orders
  past 17 take the wide-exponent order term);
- legendre_all(200, 5), N = 10^4, reused out=, with the division-free step (the default) against
  LEGENDRE32_DIVISION_FREE=0 (each in its own process, the variable is read once). The
  every-degree kernel divides whatever the setting (it measured no faster with the step), so the
  two run the same instructions and the ratio shows how far this machine's noise reaches.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import legendre32
from common import compute_floor, kernel, machine, median_seconds, optional

TRIANGLES = [(100, 100), (1000, 100), (2800, 16), (100, 10**4)]


def row(*cells) -> None:
    print("| " + " | ".join(str(c) for c in cells) + " |")


def triangle_table(rng, repeat: int) -> None:
    floor = compute_floor()
    print("\nlegendre_lm(l_max, x, norm=\"4pi\", csphase=False, out=out) against out.fill(1.0), one core"
          + (f"; compute floor {floor:.3f} ns per value:" if floor else ":"))
    row("l_max, points", "result MB", "fill ms", "compute floor ms", 'layout="l" ms', "× fill", "× floor",
        'layout="m" ms', "× fill", "target")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for lmax, points in TRIANGLES:
        x = rng.uniform(-1, 1, points).astype(np.float32)
        out = np.empty(((lmax + 1) * (lmax + 2) // 2, points), np.float32)
        fill = median_seconds(lambda: out.fill(1.0), repeat)
        times = [median_seconds(lambda: legendre32.legendre_lm(lmax, x, norm="4pi", csphase=False, out=out,
                                                               layout=layout, workers=1), repeat)
                 for layout in ("l", "m")]
        target = "≤ 2× fill" if out.nbytes <= 4 << 20 else "≤ 1.5× fill"
        computing = floor * 1e-9 * out.size if floor else float("nan")
        row(f"{lmax}, {points}", f"{out.nbytes / 1e6:.3g}", f"{fill * 1e3:.3g}", f"{computing * 1e3:.3g}",
            f"{times[0] * 1e3:.3g}", f"{times[0] / fill:.2f}", f"{times[0] / computing:.2f}",
            f"{times[1] * 1e3:.3g}", f"{times[1] / fill:.2f}", target)


class FirstTouch:
    """A persistent pool that first-touches a fresh result row slice by row slice, as a threaded
    call into a fresh array must: the page-fault floor for a fresh result at workers=-1."""

    def __init__(self, threads: int):
        self.threads = threads
        self.pool = ThreadPoolExecutor(threads)

    def __call__(self, shape, values):
        a = np.empty(shape, np.float32)
        bounds = np.linspace(0, shape[0], self.threads + 1).astype(int)
        list(self.pool.map(lambda i: np.multiply(values, 1.0, out=a[bounds[i]:bounds[i + 1]]), range(self.threads)))
        return a


def fresh_table(rng, shtools, repeat: int) -> None:
    lmax, points = 1000, 100
    z = rng.uniform(-1, 1, points)
    rows = (lmax + 1) * (lmax + 2) // 2
    cores = legendre32.show_config("dicts")["cpu"]["cores"]
    one = median_seconds(lambda: legendre32.legendre_lm(lmax, z, norm="4pi", workers=1), repeat)
    every = median_seconds(lambda: legendre32.legendre_lm(lmax, z, norm="4pi", workers=-1), repeat)
    touch = FirstTouch(cores)
    row_of_ones = np.ones(points, np.float32)
    floor = median_seconds(lambda: touch((rows, points), row_of_ones), repeat)
    print(f"\nfresh legendre_lm({lmax}, {points} points, norm=\"4pi\"), {rows * points * 4 / 1e6:.0f} MB result:")
    row("call", "ms", "ratio", "target")
    print("|---|---|---|---|")
    if shtools:
        plmbar = median_seconds(lambda: [shtools.legendre.PlmBar(lmax, float(v)) for v in z], 3)
        row("pyshtools PlmBar point by point", f"{plmbar * 1e3:.4g}", "", "")
        row("legendre_lm, workers=1", f"{one * 1e3:.4g}", f"{plmbar / one:.1f}× faster than PlmBar", "≥ 12×")
        row("legendre_lm, workers=-1", f"{every * 1e3:.4g}", f"{plmbar / every:.1f}× faster than PlmBar", "")
    else:
        row("legendre_lm, workers=1", f"{one * 1e3:.4g}", "", "")
    row(f"np.empty first-touched by {cores} pool threads", f"{floor * 1e3:.4g}", "1", "")
    row("legendre_lm, workers=-1", f"{every * 1e3:.4g}", f"{every / floor:.2f}× the page-fault floor", "≤ 1.15×")

    x1 = np.array([0.3], np.float32)
    out1 = np.empty((rows, 1), np.float32)
    ours = median_seconds(lambda: legendre32.legendre_lm(lmax, x1, norm="4pi", csphase=False, workers=1), repeat)
    ours_out = median_seconds(lambda: legendre32.legendre_lm(lmax, x1, norm="4pi", csphase=False, out=out1,
                                                             workers=1), repeat)
    print(f"\nlegendre_lm({lmax}) at one point (coefficients cached by the first call):")
    row("call", "µs", "ratio", "target")
    print("|---|---|---|---|")
    row("legendre_lm, fresh result", f"{ours * 1e6:.4g}", "", "")
    row("legendre_lm, out=", f"{ours_out * 1e6:.4g}", "", "")
    if shtools:
        shtools.legendre.PlmBar(lmax, 0.3)
        theirs = median_seconds(lambda: shtools.legendre.PlmBar(lmax, 0.3), repeat)
        row("pyshtools PlmBar", f"{theirs * 1e6:.4g}", f"{theirs / ours:.1f}× legendre_lm's time", "≥ 5×")


def order_table(rng, repeat: int) -> None:
    x = rng.uniform(-1, 1, 10**6).astype(np.float32)
    out = np.empty_like(x)
    base = median_seconds(lambda: legendre32.legendre(27, 17, x, out=out, workers=1), repeat)
    print("\nten steps each over 10^6 points, one core:")
    row("call", "ms", "× (27, 17)", "target")
    print("|---|---|---|---|")
    row("legendre(27, 17)", f"{base * 1e3:.3g}", "1", "")
    for (nu, mu), target in (((28, 18), "≤ 1.5×"), ((70, 60), "≤ 2×")):
        t = median_seconds(lambda: legendre32.legendre(nu, mu, x, out=out, workers=1), repeat)
        row(f"legendre({nu}, {mu})", f"{t * 1e3:.3g}", f"{t / base:.2f}", target)


DIVISION_CHILD = """
import json, sys
import numpy as np
import legendre32
sys.path.insert(0, {here!r})
from common import median_seconds
x = np.random.default_rng(3).uniform(-1, 1, 10**4).astype(np.float32)
out = np.empty((196, x.size), np.float32)
print(json.dumps(median_seconds(lambda: legendre32.legendre_all(200, 5, x, out=out, workers=1), {repeat})))
"""


def division_table(repeat: int) -> None:
    def child(division_free: str) -> float:
        env = dict(os.environ, LEGENDRE32_DIVISION_FREE=division_free)
        code = DIVISION_CHILD.format(here=os.path.dirname(os.path.abspath(__file__)), repeat=repeat)
        return json.loads(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                         text=True, check=True).stdout)

    # Compare each pair run back to back, so that a slow stretch of the machine falls on both
    # sides of a ratio; which of the two runs first alternates.
    pairs = []
    for k in range(8):
        if k % 2:
            divides = child("0")
            pairs.append((child("1"), divides))
        else:
            pairs.append((child("1"), child("0")))
    ratio = float(np.median([default / divides for default, divides in pairs]))
    default = float(np.median([p[0] for p in pairs]))
    divides = float(np.median([p[1] for p in pairs]))
    print("\nlegendre_all(200, 5, x, out=out), N = 10^4, one core, each in its own process (8 pairs):")
    row("step", "ms", "ratio", "target")
    print("|---|---|---|---|")
    row("default", f"{default * 1e3:.3g}", f"{ratio:.3f}× LEGENDRE32_DIVISION_FREE=0 (median of the pairs' ratios)", "≤ 1.03×")
    row("LEGENDRE32_DIVISION_FREE=0", f"{divides * 1e3:.3g}", "1", "")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    print(f"CPU: {machine()}; kernel {kernel()}; medians of {args.repeat} runs")
    rng = np.random.default_rng(1)
    shtools = optional("pyshtools")
    triangle_table(rng, args.repeat)
    fresh_table(rng, shtools, args.repeat)
    order_table(rng, args.repeat)
    division_table(args.repeat)


if __name__ == "__main__":
    main()
