"""Accuracy and memory of the transforms, against 50-digit mpmath sums and ducc0 in the same run:

    python bench/transforms_accuracy.py [--quick] [--processes N] [--sections sums,round_trip,memory]

ducc0 (for its own round trip) is never a dependency: install it in a venv as bench/transforms.py
says, or put that venv's site-packages on PYTHONPATH; without it its row is left out.

- sums: float64 legendre32.synthesis (norm="sph", layout="m", complex128 coefficients of a fixed
  seed, and the same divided by (l + 1)^2) at l_max = 500, 1000 and 2000; float32 (complex64
  coefficients) the same; diff_n=1 in x and in theta at l_max = 1000. Points: cos(theta) for
  theta = 1e-6, 1e-4, 1e-3, 1e-2, 0.1, 0.5, pi/2, their mirrors -cos(theta) (theta' = pi - theta),
  the two Gauss-Legendre rings (l_max + 1 nodes) nearest each pole and the two nearest the equator
  but off it; every order m. The error of each (point, m) is |ours - exact| / (sum_l |a_lm| *
  max_l |Pbar_l^m(x)|) (the derivative's own maximum for diff_n=1), exact the 50-digit sum over
  the degrees of mpmath's own upward recurrence (bench/common.py; the mirror from the exact
  parity (-1)^(l-m)), spread over processes. Pairs whose scale is below tiny / eps of the
  result's type (the result's precision is lost to underflow there: the sectoral terms of high
  orders next to the poles) are counted apart, with their largest absolute error.
- round_trip: grid_analysis(grid_synthesis(alm)) at l_max = 2000, norm "4pi" and "ortho", against
  max |a|, beside ducc0's synthesis_2d / analysis_2d on its own Gauss-Legendre grid.
- memory: the peak of NumPy's allocations (tracemalloc, inputs included) of synthesis, analysis,
  grid_synthesis(gradient=True) and grid_analysis at l_max = 2000 against input + result, and
  the resident set's rise over the call (peak RSS, which also holds the C++ scratch that
  tracemalloc never sees), each in a fresh process, workers = 1 and all cores.

--quick: l_max 500 and 1000 for the sums (derivatives at 500), 1000 elsewhere.
"""

from __future__ import annotations

import argparse
import datetime
import json
import multiprocessing
import os
import platform
import subprocess
import sys
import time

import mpmath as mp
import numpy as np
from common import kernel, machine, mpmath_norm_factors, mpmath_ortho_table, optional

import legendre32

SEED = 20261219
THETAS = (1e-6, 1e-4, 1e-3, 1e-2, 0.1, 0.5, np.pi / 2)
NORM = "sph"
# Targets: synthesis against sum |a| max |P| by precision, the round trip against max |a|, and
# the peak of NumPy's allocations against input + result.
TARGET = {np.dtype(np.complex128): 1e-13, np.dtype(np.complex64): 1e-5}
ROUND_TRIP_TARGET = 1e-12
MEMORY_TARGET = 1.2


def row(*cells) -> None:
    print("| " + " | ".join(str(c) for c in cells) + " |")


def head(*cells) -> None:
    row(*cells)
    row(*["---"] * len(cells))


# The sums against mpmath.

def m_major(l_max: int):
    """(l, m) of each row of the m-major triangle, and where order m's rows start."""
    m = np.repeat(np.arange(l_max + 1), np.arange(l_max + 1, 0, -1))
    start = np.concatenate([[0], np.cumsum(np.arange(l_max + 1, 0, -1))])
    l = m + np.arange(m.size) - start[m]
    return l, m, start


def coefficient_sets(l_max: int) -> dict:
    """The coefficients in the m-major layout: random complex128 of a fixed seed, the same over
    (l + 1)^2, and random complex64."""
    rng = np.random.default_rng(SEED + l_max)
    size = (l_max + 1) * (l_max + 2) // 2
    random = rng.standard_normal(size) + 1j * rng.standard_normal(size)
    l, _, _ = m_major(l_max)
    single = (rng.standard_normal(size) + 1j * rng.standard_normal(size)).astype(np.complex64)
    return {"random": random, "(l+1)^-2": random / (l + 1.0) ** 2, "random c64": single}


def sample_points(l_max: int):
    """The distinct |x| and the points (each |x| then each -|x|), their names and whether each is
    next to a pole (theta or pi - theta at most 1e-2, or one of the Gauss-Legendre rings nearest
    the poles; the ring nearest the equator but off it is the last)."""
    nodes, _ = legendre32.gauss_legendre(l_max + 1)
    assert np.array_equal(nodes[:2], -nodes[:-3:-1]), "the Gauss-Legendre halves are mirrors"
    magnitudes = np.concatenate([np.cos(THETAS), nodes[:-3:-1], nodes[nodes > 0][:1]])
    names = [f"θ={t:.4g}" for t in THETAS] + ["GL ring 1", "GL ring 2", "GL ring above the equator"]
    mirrors = [f"π-{t:.4g}" for t in THETAS] + ["GL ring n", "GL ring n-1", "GL ring below the equator"]
    near = [t <= 1e-2 for t in THETAS] + [True, True, False]
    return magnitudes, np.concatenate([magnitudes, -magnitudes]), names + mirrors, near + near


def ortho_derivatives(rows: list, m: int, x) -> list:
    """d/dx Pbar_l^m from the values (ortho norm): (1 - x^2) P'_l = c_l P_{l-1} - l x P_l,
    c_l = sqrt((2l + 1)(l^2 - m^2) / (2l - 1))."""
    x = mp.mpf(x)
    inverse = 1 / ((1 - x) * (1 + x))
    out = [-m * x * rows[0] * inverse]
    for k in range(1, len(rows)):
        l = m + k
        c = mp.sqrt(mp.mpf((2 * l + 1) * (l * l - m * m)) / (2 * l - 1))
        out.append((c * rows[k - 1] - l * x * rows[k]) * inverse)
    return out


def order_errors(task):
    """One order's errors at every point for each case: [(case, point, error / scale,
    log10 scale, |error|)]."""
    l_max, m, magnitudes, coefficients, cases = task
    results = []
    with mp.workdps(50):
        # The norm's factor does not depend on the degree for "sph": it scales the sums.
        factor = mpmath_norm_factors(NORM, np.array([m]), m)[0]
        parts = {name: ([mp.mpf(float(v)) for v in c.real], [mp.mpf(float(v)) for v in c.imag])
                 for name, c in coefficients.items()}
        absolute = {name: mp.mpf(float(np.sum(np.abs(c.astype(np.complex128))))) for name, c in coefficients.items()}
        planes_needed = {plane for _, _, plane, _ in cases}
        n = len(magnitudes)
        for u, (x, rows) in enumerate(zip(magnitudes, mpmath_ortho_table(l_max, m, magnitudes))):
            planes = {"values": rows}
            if planes_needed - {"values"}:
                planes["x"] = ortho_derivatives(rows, m, x)
                sine = mp.sqrt((1 - mp.mpf(x)) * (1 + mp.mpf(x)))
                planes["theta"] = [-sine * v for v in planes["x"]]
            sums, largest = {}, {}
            for case, name, plane, leg in cases:
                p = planes[plane]
                if plane not in largest:
                    largest[plane] = max(abs(v) for v in p) * abs(factor)
                if (name, plane) not in sums:
                    re, im = parts[name]
                    sums[name, plane] = [factor * mp.fdot(part[parity::2], p[parity::2])
                                         for parity in (0, 1) for part in (re, im)]
                even_re, even_im, odd_re, odd_im = sums[name, plane]
                scale = absolute[name] * largest[plane]
                # At -x the values' terms take (-1)^(l-m): E - O; the derivatives' (-1)^(l-m+1): O - E.
                for j, sign in ((u, 1), (u + n, -1)):
                    if plane == "values":
                        exact_re, exact_im = even_re + sign * odd_re, even_im + sign * odd_im
                    else:
                        exact_re, exact_im = sign * even_re + odd_re, sign * even_im + odd_im
                    got = complex(leg[j])
                    error = mp.sqrt((mp.mpf(got.real) - exact_re) ** 2 + (mp.mpf(got.imag) - exact_im) ** 2)
                    results.append((case, j, float(error / scale) if scale else float("inf"),
                                    float(mp.log10(scale)) if scale else -float("inf"), float(error)))
    return results


def sum_cases(l_max: int, derivatives: bool):
    """Our sums at the sample points: [(case, set, plane, dtype, leg of shape (points, orders))]."""
    x = sample_points(l_max)[1]
    sets = coefficient_sets(l_max)
    cases = []
    for name, alm in sets.items():
        leg = legendre32.synthesis(alm, l_max, x, norm=NORM, layout="m")
        cases.append((f"{name}", name, "values", alm.dtype, leg))
    if derivatives:
        for wrt in ("x", "theta"):
            leg = legendre32.synthesis(sets["random"], l_max, x, norm=NORM, layout="m", diff_n=1, wrt=wrt)[1]
            cases.append((f"random, d/d{wrt}", "random", wrt, sets["random"].dtype, leg))
    return sets, cases


def sums_section(l_maxes, derivative_l_max: int, processes: int) -> None:
    print(f"\n## synthesis against 50-digit mpmath (norm {NORM!r}, layout 'm', every order)\n")
    tasks, meta = [], {}
    for l_max in l_maxes:
        magnitudes, _, names, near = sample_points(l_max)
        sets, cases = sum_cases(l_max, l_max == derivative_l_max)
        _, _, start = m_major(l_max)
        meta[l_max] = (names, near, cases)
        for m in range(l_max + 1):
            coefficients = {name: alm[start[m]:start[m + 1]] for name, alm in sets.items()}
            tasks.append((l_max, m, magnitudes, coefficients,
                          [(case, name, plane, leg[:, m]) for case, name, plane, _, leg in cases]))
    tasks.sort(key=lambda t: -(t[0] - t[1]))  # the longest orders first
    began = time.perf_counter()
    worst = {}  # (l_max, case) -> per point: (error / scale, m), and the pairs counted apart
    with multiprocessing.get_context("spawn").Pool(processes) as pool:
        for task, results in zip(tasks, pool.imap(order_errors, tasks, chunksize=1)):
            l_max, m = task[0], task[1]
            _, _, cases = meta[l_max]
            dtypes = {case: np.dtype(dtype) for case, _, _, dtype, _ in cases}
            for case, j, ratio, log_scale, error in results:
                kept, apart = worst.setdefault((l_max, case), ({}, [0, 0, 0.0]))
                finfo = np.finfo(dtypes[case])
                if log_scale < np.log10(float(finfo.tiny) / float(finfo.eps)):
                    apart[0] += 1
                    apart[2] = max(apart[2], error)
                    continue
                apart[1] += 1
                if ratio > kept.get(j, (-1.0, 0))[0]:
                    kept[j] = (ratio, m)
    print(f"({len(tasks)} orders, {processes} processes, {time.perf_counter() - began:.0f} s)\n")
    head("l_max", "coefficients, sums", "result", "next to the poles", "other points", "max", "target", "worst at",
         "(point, m) pairs", "apart: pairs, max abs error")
    per_point = []
    for (l_max, case), (kept, apart) in sorted(worst.items(), key=lambda item: (item[0][0], item[0][1])):
        names, pole, cases = meta[l_max]
        dtype = next(np.dtype(d) for c, _, _, d, _ in cases if c == case)
        near = max((v[0] for j, v in kept.items() if pole[j]), default=0.0)
        far = max((v[0] for j, v in kept.items() if not pole[j]), default=0.0)
        j, (ratio, m) = max(kept.items(), key=lambda item: item[1][0])
        target = TARGET[dtype]
        row(l_max, case, dtype.name, f"{near:.2e}", f"{far:.2e}", f"**{ratio:.2e}**",
            f"{target:.0e} {'met' if ratio <= target else 'MISSED'}", f"{names[j]}, m={m}", apart[1],
            f"{apart[0]}, {apart[2]:.1e}")
        per_point.append((l_max, case, names, kept))
    print("\nPer point, the largest error / scale over the orders (and its order):\n")
    for l_max, case, names, kept in per_point:
        if case != "random" and not case.startswith("random, d"):
            continue
        print(f"- l_max {l_max}, {case}: " + "; ".join(f"{names[j]} {kept[j][0]:.1e} (m={kept[j][1]})" for j in sorted(kept)))


# The round trip.

def round_trip_section(l_max: int, threads: int) -> None:
    print(f"\n## Round trip on the Gauss-Legendre grid, l_max = {l_max} ({l_max + 1} x {2 * l_max + 1})\n")
    ducc0 = optional("ducc0")
    rng = np.random.default_rng(SEED)
    size = (l_max + 1) * (l_max + 2) // 2
    l, m = np.tril_indices(l_max + 1)
    alm = np.empty(size, np.complex128)
    order = legendre32.lm_index(l, m, l_max)
    alm[order] = rng.standard_normal(size) + 1j * rng.standard_normal(size) * (m > 0)  # a_l0 real: a real field
    largest = np.max(np.abs(alm))
    head("transform", "norm", "max abs(a - back) / max abs(a)", "target", "ours / ducc0")
    errors = {}
    for norm in ("4pi", "ortho"):
        back = legendre32.grid_analysis(legendre32.grid_synthesis(alm, l_max, norm=norm, workers=threads), l_max,
                                        norm=norm, workers=threads)
        errors[norm] = np.max(np.abs(back - alm)) / largest
    peer = None
    if ducc0 is not None:
        ducc_alm = np.empty_like(alm)
        ducc_alm[legendre32.lm_index(l, m, l_max, layout="m")] = alm[order]
        two_d = dict(spin=0, lmax=l_max, geometry="GL", nthreads=threads)
        field = ducc0.sht.synthesis_2d(alm=ducc_alm[None], ntheta=l_max + 1, nphi=2 * l_max + 1, **two_d)
        peer = np.max(np.abs(ducc0.sht.analysis_2d(map=field, **two_d)[0] - ducc_alm)) / largest
    for norm, error in errors.items():
        row("legendre32 grid_analysis(grid_synthesis)", norm, f"**{error:.2e}**",
            f"{ROUND_TRIP_TARGET:.0e} {'met' if error <= ROUND_TRIP_TARGET else 'MISSED'}",
            "-" if peer is None else f"{error / peer:.2f} (≤ 2 {'met' if error <= 2 * peer else 'MISSED'})")
    if peer is not None:
        row("ducc0 analysis_2d(synthesis_2d), GL", "its own", f"{peer:.2e}", "-", "-")


# Memory, each measurement in a fresh process.

def memory_inputs(entry: str, l_max: int) -> tuple:
    """The call's inputs (their bytes counted as its input) and the call."""
    rng = np.random.default_rng(SEED)
    size = (l_max + 1) * (l_max + 2) // 2
    x, w = legendre32.gauss_legendre(l_max + 1)
    if entry in ("synthesis", "grid_synthesis"):
        alm = rng.standard_normal(size) + 1j * rng.standard_normal(size)
        if entry == "synthesis":
            return (alm, x), lambda workers: legendre32.synthesis(alm, l_max, x, norm=NORM, layout="m", workers=workers)
        return (alm,), lambda workers: legendre32.grid_synthesis(alm, l_max, norm="4pi", gradient=True, workers=workers)
    if entry == "analysis":
        leg = rng.standard_normal((x.size, l_max + 1)) + 1j * rng.standard_normal((x.size, l_max + 1))
        return (leg, x, w), lambda workers: legendre32.analysis(leg, l_max, x, w, norm=NORM, layout="m", workers=workers)
    grid = rng.standard_normal((l_max + 1, 2 * l_max + 1))
    return (grid,), lambda workers: legendre32.grid_analysis(grid, l_max, norm="4pi", workers=workers)


def resident() -> tuple:
    """This process's resident set and its peak, in bytes."""
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return tuple(int(fields[key].split()[0]) * 1024 for key in ("VmRSS", "VmHWM"))


def memory_child(entry: str, l_max: int, workers: int, mode: str) -> None:
    import gc
    import tracemalloc

    memory_inputs(entry, 300)[1](workers)  # the pool's threads started, the modules loaded
    if mode == "traced":
        tracemalloc.start()
    inputs, call = memory_inputs(entry, l_max)
    gc.collect()
    if mode == "traced":
        tracemalloc.reset_peak()
    else:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # the peak RSS from here
    before = resident()[0]
    result = call(workers)
    peak = tracemalloc.get_traced_memory()[1] if mode == "traced" else resident()[1] - before
    print(json.dumps({"input": sum(a.nbytes for a in inputs), "result": result.nbytes, "peak": peak}))


def memory_section(l_max: int, threads: int) -> None:
    print(f"\n## Memory at l_max = {l_max} (one complex128 set, {l_max + 1} Gauss-Legendre rings, grids "
          f"{l_max + 1} x {2 * l_max + 1})\n")
    print("traced: NumPy's allocations (inputs included) at their peak; RSS rise: the resident set's peak over "
          "its size before the call (the result's pages, NumPy's temporaries, the C++ scratch and the threads' "
          "stacks and heaps as touched); untraced: RSS rise less the traced peak's part beyond the inputs.\n")
    head("call", "workers", "input MB", "result MB", "traced peak MB", "traced / (input + result)", "target",
         "RSS rise MB", "untraced MB", "untraced KB per worker")
    here = os.path.abspath(__file__)
    calls = [("synthesis", "synthesis"), ("analysis", "analysis"), ("grid_synthesis", "grid_synthesis(gradient=True)"),
             ("grid_analysis", "grid_analysis")]
    for entry, label in calls:
        for workers in (1, threads):
            runs = {}
            for mode in ("traced", "rss"):
                done = subprocess.run([sys.executable, here, "--memory-child", entry, str(l_max), str(workers), mode],
                                      capture_output=True, text=True, check=True)
                runs[mode] = json.loads(done.stdout.strip().splitlines()[-1])
            traced, rss = runs["traced"], runs["rss"]
            both = traced["input"] + traced["result"]
            ratio = traced["peak"] / both
            untraced = rss["peak"] - (traced["peak"] - traced["input"])
            row(label, workers, f"{traced['input'] / 1e6:.1f}", f"{traced['result'] / 1e6:.1f}",
                f"{traced['peak'] / 1e6:.1f}", f"**{ratio:.2f}**",
                f"≤ {MEMORY_TARGET} {'met' if ratio <= MEMORY_TARGET else 'MISSED'}", f"{rss['peak'] / 1e6:.1f}",
                f"{untraced / 1e6:.1f}", f"{untraced / workers / 1e3:.0f}")


def versions() -> str:
    ducc0 = optional("ducc0")
    peer = "" if ducc0 is None else f", ducc0 {ducc0.__version__}"
    return (f"legendre32 {legendre32.__version__} (kernel {kernel()}), NumPy {np.__version__}, mpmath {mp.__version__}"
            f"{peer}, Python {platform.python_version()}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller degrees (see the module's docstring)")
    parser.add_argument("--processes", type=int, default=os.cpu_count() or 1, help="processes for the mpmath sums")
    parser.add_argument("--sections", default="sums,round_trip,memory")
    parser.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        entry, l_max, workers, mode = args.memory_child
        memory_child(entry, int(l_max), int(workers), mode)
        return
    threads = os.cpu_count() or 1
    sections = args.sections.split(",")
    print(f"Machine: {machine()}; {versions()}; "
          f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC")
    top = 1000 if args.quick else 2000
    if "sums" in sections:
        sums_section((500, 1000) if args.quick else (500, 1000, 2000), 500 if args.quick else 1000, args.processes)
    if "round_trip" in sections:
        round_trip_section(top, threads)
    if "memory" in sections:
        memory_section(top, threads)


if __name__ == "__main__":
    main()
