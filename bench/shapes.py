"""Speed at every shape, with the floor or the peer for each measured in the same run:

    pip install pyshtools scipy      # peers for this benchmark only, never dependencies
    python bench/shapes.py [--repeat 9] [--quick] [--only triangle,float64,...]

Each table prints its target beside its ratio; --only runs the named tables (in this order).
The kernel is the one legendre32 picks for this CPU; LEGENDRE32_KERNEL=avx2 (or another that
python -m legendre32 --info lists) runs that one instead.

- triangle: legendre_lm(l_max, x, norm="4pi", csphase=False) into a reused out= against
  out.fill(1.0) of the same array and against the compute floor of that triangle's shape
  (bench/triangle_floor.cpp walking its orders and vectors), at (100, 100), (1000, 100),
  (2800, 16) and (100, 10^4), in both layouts;
- float64: the same with dtype=numpy.float64 at (1000, 100) and the default csphase, reused out=
  against out.fill, and fresh against a numpy.empty of the same shape filled;
- fresh: a fresh legendre_lm(1000, 100 points) against pyshtools.legendre.PlmBar point by point on
  one core, and with workers=-1 against the page-fault floor (a fresh numpy.empty whose rows are
  first touched by as many threads of a persistent pool); legendre_lm(1000, one point) against
  PlmBar(1000, z);
- derivatives: legendre_lm(1000, 100 points, "4pi", csphase=False, diff_n=1) into a reused out=
  against pyshtools.legendre.PlmBar_d1 point by point; legendre_all(2190, m, the 2191
  Gauss-Legendre nodes, norm="4pi", dtype=numpy.float64, diff_n=1) into a reused out= against the
  values alone, and its workers=-1 speed-up against the values' (m = 0, 5, 30, 100);
- negative: legendre_all(200, -5, x) against legendre_all(200, 5, x), N = 10^4, reused out=, and
  legendre(200, -5) against legendre(200, 5) at N = 10^6;
- one_degree: legendre(200, 5) and legendre(1000, 0), N = 10^6, one core, against
  scipy.special.lpmv on the same x and against the packed float32 division floor
  (bench/division_floor.cpp) in ns per element-step;
- every_degree: legendre_all(200, 5, x) against legendre(200, 5, x) on the same x, N = 10^4, and
  196 separate legendre calls (one per degree) against the one legendre_all;
- element: legendre(3, 1, 0.5) against scipy.special.lpmv(1, 3, 0.5), interleaved rounds;
- order: legendre(28, 18), legendre(70, 60) against legendre(27, 17) over the same 10^6 points
  (orders past 17 take the wide-exponent order term);
- division: legendre_all(200, 5), N = 10^4, reused out=, with the division-free step (the default)
  against LEGENDRE32_DIVISION_FREE=0 (each in its own process, the variable is read once). The
  every-degree kernel divides whatever the setting, so the two run the same instructions and the
  ratio shows how far this machine's noise reaches.

The thread table of the same issue (workers=-1 after idle and back to back against as many
one-worker processes) is bench/threads.py's.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import legendre32
from common import compute_floor, division_floor, kernel, machine, median_seconds, optional

TRIANGLES = [(100, 100), (1000, 100), (2800, 16), (100, 10**4)]


def row(*cells) -> None:
    print("| " + " | ".join(str(c) for c in cells) + " |")


def header(*cells) -> None:
    row(*cells)
    print("|" + "---|" * len(cells))


def triangle_rows(lmax: int) -> int:
    return (lmax + 1) * (lmax + 2) // 2


def triangle_table(ctx) -> None:
    floor = compute_floor()
    print("\nlegendre_lm(l_max, x, norm=\"4pi\", csphase=False, out=out) against out.fill(1.0), one core"
          + (f"; compute floor of a long order {floor:.3f} ns per value," if floor else ";")
          + " the shape's floor (its orders and vectors walked) in its column:")
    header("l_max, points", "result MB", "fill ms", "shape's floor ms", 'layout="l" ms', "× fill", "× floor",
           'layout="m" ms', "× fill", "target")
    for lmax, points in TRIANGLES:
        x = ctx.rng.uniform(-1, 1, points).astype(np.float32)
        out = np.empty((triangle_rows(lmax), points), np.float32)
        fill = median_seconds(lambda: out.fill(1.0), ctx.repeat)
        times = [median_seconds(lambda: legendre32.legendre_lm(lmax, x, norm="4pi", csphase=False, out=out,
                                                               layout=layout, workers=1), ctx.repeat)
                 for layout in ("l", "m")]
        target = "≤ 1.3× floor, ≤ 3× fill" if out.nbytes <= 4 << 20 else "≤ 1.5× fill"
        shape_floor = compute_floor(lmax, points)
        computing = shape_floor * 1e-9 * out.size if shape_floor else float("nan")
        row(f"{lmax}, {points}", f"{out.nbytes / 1e6:.3g}", f"{fill * 1e3:.3g}", f"{computing * 1e3:.3g}",
            f"{times[0] * 1e3:.3g}", f"{times[0] / fill:.2f}", f"{times[0] / computing:.2f}",
            f"{times[1] * 1e3:.3g}", f"{times[1] / fill:.2f}", target)


def float64_table(ctx) -> None:
    lmax, points = 1000, 100
    z = ctx.rng.uniform(-1, 1, points)
    shape = (triangle_rows(lmax), points)
    out = np.empty(shape)
    fill = median_seconds(lambda: out.fill(1.0), ctx.repeat)
    reused = median_seconds(lambda: legendre32.legendre_lm(lmax, z, norm="4pi", dtype=np.float64, out=out,
                                                           workers=1), ctx.repeat)
    fresh_fill = median_seconds(lambda: np.empty(shape).fill(1.0), ctx.repeat)
    fresh = median_seconds(lambda: legendre32.legendre_lm(lmax, z, norm="4pi", dtype=np.float64, workers=1),
                           ctx.repeat)
    print(f"\nfloat64 legendre_lm({lmax}, {points} points, norm=\"4pi\", dtype=numpy.float64), "
          f"{out.nbytes / 1e6:.0f} MB result, one core:")
    header("call", "ms", "against", "ms", "ratio", "target")
    row("reused out=", f"{reused * 1e3:.4g}", "out.fill(1.0)", f"{fill * 1e3:.4g}", f"{reused / fill:.2f}×", "≤ 1.5×")
    row("fresh result", f"{fresh * 1e3:.4g}", "numpy.empty(shape).fill(1.0)", f"{fresh_fill * 1e3:.4g}",
        f"{fresh / fresh_fill:.2f}×", "≤ 1.5×")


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


def fresh_table(ctx) -> None:
    shtools = ctx.pyshtools
    lmax, points = 1000, 100
    z = ctx.rng.uniform(-1, 1, points)
    rows = triangle_rows(lmax)
    cores = legendre32.show_config("dicts")["cpu"]["cores"]
    one = median_seconds(lambda: legendre32.legendre_lm(lmax, z, norm="4pi", workers=1), ctx.repeat)
    every = median_seconds(lambda: legendre32.legendre_lm(lmax, z, norm="4pi", workers=-1), ctx.repeat)
    touch = FirstTouch(cores)
    row_of_ones = np.ones(points, np.float32)
    floor = median_seconds(lambda: touch((rows, points), row_of_ones), ctx.repeat)
    print(f"\nfresh legendre_lm({lmax}, {points} points, norm=\"4pi\"), {rows * points * 4 / 1e6:.0f} MB result:")
    header("call", "ms", "ratio", "target")
    if shtools:
        plmbar = median_seconds(lambda: [shtools.legendre.PlmBar(lmax, float(v)) for v in z], ctx.peer_repeat)
        row("pyshtools PlmBar point by point", f"{plmbar * 1e3:.4g}", "", "")
        row("legendre_lm, workers=1", f"{one * 1e3:.4g}", f"{plmbar / one:.1f}× faster than PlmBar", "≥ 12×")
        row("legendre_lm, workers=-1", f"{every * 1e3:.4g}", f"{plmbar / every:.1f}× faster than PlmBar", "")
    else:
        row("legendre_lm, workers=1", f"{one * 1e3:.4g}", "", "")
    row(f"np.empty first-touched by {cores} pool threads", f"{floor * 1e3:.4g}", "1", "")
    row("legendre_lm, workers=-1", f"{every * 1e3:.4g}", f"{every / floor:.2f}× the page-fault floor", "≤ 1.15×")

    x1 = np.array([0.3], np.float32)
    out1 = np.empty((rows, 1), np.float32)
    ours = median_seconds(lambda: legendre32.legendre_lm(lmax, x1, norm="4pi", csphase=False, workers=1), ctx.repeat)
    ours_out = median_seconds(lambda: legendre32.legendre_lm(lmax, x1, norm="4pi", csphase=False, out=out1,
                                                             workers=1), ctx.repeat)
    print(f"\nlegendre_lm({lmax}) at one point (coefficients cached by the first call):")
    header("call", "µs", "ratio", "target")
    row("legendre_lm, fresh result", f"{ours * 1e6:.4g}", "", "")
    row("legendre_lm, out=", f"{ours_out * 1e6:.4g}", "", "")
    if shtools:
        shtools.legendre.PlmBar(lmax, 0.3)
        theirs = median_seconds(lambda: shtools.legendre.PlmBar(lmax, 0.3), ctx.repeat)
        row("pyshtools PlmBar", f"{theirs * 1e6:.4g}", f"{theirs / ours:.1f}× legendre_lm's time", "≥ 5×")


def derivatives_table(ctx) -> None:
    shtools = ctx.pyshtools
    lmax, points = 1000, 100
    z = ctx.rng.uniform(-1, 1, points)
    both = np.empty((2, triangle_rows(lmax), points), np.float32)
    values = np.empty(both.shape[1:], np.float32)
    ours = median_seconds(lambda: legendre32.legendre_lm(lmax, z, norm="4pi", csphase=False, diff_n=1, out=both,
                                                         workers=1), ctx.repeat)
    plain = median_seconds(lambda: legendre32.legendre_lm(lmax, z, norm="4pi", csphase=False, out=values,
                                                          workers=1), ctx.repeat)
    print(f"\nlegendre_lm({lmax}, {points} points, norm=\"4pi\", csphase=False, diff_n=1, out=out), reused, one core:")
    header("call", "ms", "ratio", "target")
    row("legendre_lm, diff_n=0 (the values alone)", f"{plain * 1e3:.4g}", "", "")
    if shtools:
        d1 = median_seconds(lambda: [shtools.legendre.PlmBar_d1(lmax, float(v)) for v in z], ctx.peer_repeat)
        row("pyshtools PlmBar_d1 point by point", f"{d1 * 1e3:.4g}", "", "")
        row("legendre_lm, diff_n=1", f"{ours * 1e3:.4g}",
            f"{d1 / ours:.1f}× faster than PlmBar_d1; {ours / plain:.2f}× the values", "≥ 10×")
    else:
        row("legendre_lm, diff_n=1", f"{ours * 1e3:.4g}", f"{ours / plain:.2f}× the values", "")

    nu_max = 2190
    x, _ = legendre32.gauss_legendre(nu_max + 1)
    print(f"\nlegendre_all({nu_max}, m, the {x.size} Gauss-Legendre nodes, norm=\"4pi\", dtype=numpy.float64, "
          "out=out), reused: diff_n=1 against the values alone (one core), and each one's workers=-1 speed-up:")
    header("m", "values ms", "diff_n=1 ms", "× values", "target", "values speed-up", "diff_n=1 speed-up",
           "target")
    for m in ctx.orders:
        outs = {d: np.empty((d + 1, nu_max - m + 1, x.size)) if d else np.empty((nu_max - m + 1, x.size))
                for d in (0, 1)}
        t = {(d, w): median_seconds(lambda: legendre32.legendre_all(nu_max, m, x, norm="4pi", dtype=np.float64,
                                                                    diff_n=d, out=outs[d], workers=w), ctx.repeat)
             for d in (0, 1) for w in (1, -1)}
        row(m, f"{t[0, 1] * 1e3:.4g}", f"{t[1, 1] * 1e3:.4g}", f"{t[1, 1] / t[0, 1]:.2f}", "≤ 1.6×",
            f"{t[0, 1] / t[0, -1]:.1f}×", f"{t[1, 1] / t[1, -1]:.1f}×", "as the values")


def negative_table(ctx) -> None:
    nu, mu = 200, 5
    small = ctx.rng.uniform(-1, 1, 10**4).astype(np.float32)
    rows = np.empty((nu - mu + 1, small.size), np.float32)
    large = ctx.rng.uniform(-1, 1, 10**6).astype(np.float32)
    one = np.empty_like(large)
    print("\nnegative orders against positive ones, norm=None, reused out=, one core:")
    header("call", "order m ms", "order -m ms", "ratio", "target")
    t = [median_seconds(lambda: legendre32.legendre_all(nu, m, small, out=rows, workers=1), ctx.repeat)
         for m in (mu, -mu)]
    row(f"legendre_all({nu}, ±{mu}, x), N = 10^4", f"{t[0] * 1e3:.4g}", f"{t[1] * 1e3:.4g}", f"{t[1] / t[0]:.2f}×",
        "≤ 1.2×")
    t = [median_seconds(lambda: legendre32.legendre(nu, m, large, out=one, workers=1), ctx.repeat) for m in (mu, -mu)]
    row(f"legendre({nu}, ±{mu}, x), N = 10^6", f"{t[0] * 1e3:.4g}", f"{t[1] * 1e3:.4g}", f"{t[1] / t[0]:.2f}×", "")


def one_degree_table(ctx) -> None:
    sp = ctx.scipy_special
    x = ctx.rng.uniform(-1, 1, 10**6).astype(np.float32)
    out = np.empty_like(x)
    floor = division_floor()
    print("\nlegendre(nu, mu, x, out=out), N = 10^6 float32, one core, against scipy.special.lpmv(mu, nu, x) "
          "on the same x" + (f" and the division floor ({floor:.4f} ns per element)" if floor else "") + ":")
    header("call", "ms", "ns/el-step", "× division floor", "target", "lpmv ms", "× lpmv", "target")
    for nu, mu in ((200, 5), (1000, 0)):
        ours = median_seconds(lambda: legendre32.legendre(nu, mu, x, out=out, workers=1), ctx.repeat)
        per_step = ours * 1e9 / (x.size * (nu - mu + 1))
        theirs = median_seconds(lambda: sp.lpmv(mu, nu, x), ctx.peer_repeat, warm=False) if sp else None
        row(f"legendre({nu}, {mu})", f"{ours * 1e3:.4g}", f"{per_step:.4f}",
            f"{per_step / floor:.2f}" if floor else "", "≤ 0.75×",
            f"{theirs * 1e3:.4g}" if theirs else "", f"{theirs / ours:.1f}×" if theirs else "", "≥ 50×")


def every_degree_table(ctx) -> None:
    nu, mu = 200, 5
    x = ctx.rng.uniform(-1, 1, 10**4).astype(np.float32)
    every = median_seconds(lambda: legendre32.legendre_all(nu, mu, x, workers=1), ctx.repeat)
    single = median_seconds(lambda: legendre32.legendre(nu, mu, x, workers=1), ctx.repeat)
    separate = median_seconds(lambda: [legendre32.legendre(n, mu, x, workers=1) for n in range(mu, nu + 1)],
                              ctx.repeat)
    print(f"\nlegendre_all({nu}, {mu}, x), N = 10^4, fresh results, one core:")
    header("call", "ms", "ratio", "target")
    row(f"legendre_all({nu}, {mu}, x)", f"{every * 1e3:.4g}", "1", "")
    row(f"legendre({nu}, {mu}, x) on the same x", f"{single * 1e3:.4g}", f"legendre_all {every / single:.2f}× its time",
        "≤ 3×")
    row(f"{nu - mu + 1} separate legendre(n, {mu}, x) calls", f"{separate * 1e3:.4g}",
        f"{separate / every:.1f}× legendre_all's time", "≥ 50×")


def element_table(ctx) -> None:
    sp = ctx.scipy_special
    calls = [("legendre32.legendre(3, 1, 0.5)", lambda: legendre32.legendre(3, 1, 0.5))]
    if sp:
        calls.append(("scipy.special.lpmv(1, 3, 0.5)", lambda: sp.lpmv(1, 3, 0.5)))
    # Rounds of calls of each in turn, so that a slow stretch of the machine falls on both.
    batch, per_call = 1000, {name: [] for name, _ in calls}
    for _ in range(ctx.element_rounds):
        for name, fn in calls:
            start = time.perf_counter()
            for _ in range(batch):
                fn()
            per_call[name].append((time.perf_counter() - start) / batch)
    print(f"\none element, {ctx.element_rounds} interleaved rounds of {batch} calls each (medians):")
    header("call", "µs", "ratio", "target")
    ours = statistics.median(per_call[calls[0][0]])
    row(calls[0][0], f"{ours * 1e6:.3g}", "", "")
    if sp:
        theirs = statistics.median(per_call[calls[1][0]])
        row(calls[1][0], f"{theirs * 1e6:.3g}", f"legendre {ours / theirs:.2f}× its time", "≤ 1.5×")


def order_table(ctx) -> None:
    x = ctx.rng.uniform(-1, 1, 10**6).astype(np.float32)
    out = np.empty_like(x)
    base = median_seconds(lambda: legendre32.legendre(27, 17, x, out=out, workers=1), ctx.repeat)
    print("\nten steps each over 10^6 points, one core:")
    header("call", "ms", "× (27, 17)", "target")
    row("legendre(27, 17)", f"{base * 1e3:.3g}", "1", "")
    for (nu, mu), target in (((28, 18), "≤ 1.5×"), ((70, 60), "≤ 2×")):
        t = median_seconds(lambda: legendre32.legendre(nu, mu, x, out=out, workers=1), ctx.repeat)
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


def division_table(ctx) -> None:
    def child(division_free: str) -> float:
        env = dict(os.environ, LEGENDRE32_DIVISION_FREE=division_free)
        code = DIVISION_CHILD.format(here=os.path.dirname(os.path.abspath(__file__)), repeat=ctx.repeat)
        return json.loads(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                         text=True, check=True).stdout)

    # Compare each pair run back to back, so that a slow stretch of the machine falls on both
    # sides of a ratio; which of the two runs first alternates.
    pairs = []
    for k in range(ctx.pairs):
        if k % 2:
            divides = child("0")
            pairs.append((child("1"), divides))
        else:
            pairs.append((child("1"), child("0")))
    ratio = float(np.median([default / divides for default, divides in pairs]))
    default = float(np.median([p[0] for p in pairs]))
    divides = float(np.median([p[1] for p in pairs]))
    print(f"\nlegendre_all(200, 5, x, out=out), N = 10^4, one core, each in its own process ({ctx.pairs} pairs):")
    header("step", "ms", "ratio", "target")
    row("default", f"{default * 1e3:.3g}", f"{ratio:.3f}× LEGENDRE32_DIVISION_FREE=0 (median of the pairs' ratios)", "≤ 1.03×")
    row("LEGENDRE32_DIVISION_FREE=0", f"{divides * 1e3:.3g}", "1", "")


TABLES = {
    "triangle": triangle_table,
    "float64": float64_table,
    "fresh": fresh_table,
    "derivatives": derivatives_table,
    "negative": negative_table,
    "one_degree": one_degree_table,
    "every_degree": every_degree_table,
    "element": element_table,
    "order": order_table,
    "division": division_table,
}


class Context:
    """What the tables share: the run's settings and the peers, imported once."""

    def __init__(self, args, names):
        self.rng = np.random.default_rng(1)
        self.repeat = args.repeat
        self.peer_repeat = 1 if args.quick else 3
        self.orders = (0, 100) if args.quick else (0, 5, 30, 100)
        self.element_rounds = 30 if args.quick else 200
        self.pairs = 4 if args.quick else 8
        wanted = set(names)
        self.pyshtools = optional("pyshtools") if wanted & {"fresh", "derivatives"} else None
        self.scipy_special = optional("scipy.special", "scipy") if wanted & {"one_degree", "element"} else None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=None, help="timed runs per median (9; 3 with --quick)")
    parser.add_argument("--quick", action="store_true", help="fewer runs, orders and rounds: a rough look")
    parser.add_argument("--only", default=",".join(TABLES), help="tables to run, comma-separated: " + ", ".join(TABLES))
    args = parser.parse_args()
    if args.repeat is None:
        args.repeat = 3 if args.quick else 9
    names = [name.strip() for name in args.only.split(",") if name.strip()]
    unknown = [name for name in names if name not in TABLES]
    if unknown:
        parser.error(f"no table {', '.join(unknown)}; the tables are {', '.join(TABLES)}")
    print(f"CPU: {machine()}; kernel {kernel()}; legendre32 {legendre32.__version__}; medians of {args.repeat} runs")
    ctx = Context(args, names)
    started = time.perf_counter()
    for name in TABLES:
        if name in names:
            TABLES[name](ctx)
    print(f"\n({time.perf_counter() - started:.0f} s)")


if __name__ == "__main__":
    main()
