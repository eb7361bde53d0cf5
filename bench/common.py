"""What the benchmarks share: the timing helper, the machine line each prints first, the packed
float32 division floor, the references they measure against (the same recurrence as whole-array
NumPy float32 or float64 operations, 50-digit mpmath for the normalised functions) and the peers
that are imported only when installed."""

from __future__ import annotations

import atexit
import functools
import importlib
import math
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Optional, Sequence

import numpy as np

import legendre32

HERE = Path(__file__).resolve().parent


# Timing.

def median_seconds(fn, repeat: int, warm: bool = True) -> float:
    """The median of repeat timed calls of fn after one that warms up; warm=False counts that
    first call among the repeat (for a call of seconds with nothing to warm)."""
    start = time.perf_counter()
    fn()
    once = time.perf_counter() - start
    times = [] if warm else [once]
    # Fast calls get more runs (up to about half a second) so that one noisy run moves the median less.
    if once < 0.02:
        repeat = max(repeat, min(101, int(0.5 / max(once, 1e-6))))
    while len(times) < repeat:
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# The machine, as legendre32 itself reports it (python -m legendre32 --info).

def cpu_name() -> str:
    return legendre32.show_config("dicts")["cpu"]["name"]


def machine() -> str:
    """The CPU and its core count, and how many of them this process may use (what workers=-1
    takes) when that is fewer, for the first line of every table."""
    cpu = legendre32.show_config("dicts")["cpu"]
    total = os.cpu_count() or cpu["cores"]
    allowed = "" if cpu["cores"] == total else f" ({cpu['cores']} of them this process's)"
    return f"{cpu['name']}, {total} cores{allowed}"


def kernel() -> str:
    """The kernel variant the calls run."""
    return legendre32.show_config("dicts")["kernel"]


def supported_kernels() -> list:
    return [name for name, supported in legendre32.show_config("dicts")["cpu_features"].items() if supported]


def compute_floor(l_max: Optional[int] = None, points: Optional[int] = None) -> Optional[float]:
    """ns per float32 value of the normalised recurrence's arithmetic alone (bench/triangle_floor.cpp:
    the step, the norm's factor and the rounding, terms in registers): the bound on a triangle whose
    memory traffic cost nothing. Given l_max and points, the floor of walking that triangle's shape
    (its short orders and its last, partial group of vectors included). None, with the reason
    printed, when it cannot be built or run here."""
    shape = [] if l_max is None else [str(l_max), str(points)]
    return _floor_program("triangle_floor", ["-ffp-contract=off"], shape)


def ring_sum_floor() -> Optional[float]:
    """ns per (l, m, ring) term of a ring sum's arithmetic alone on one core (bench/ring_sum_floor.cpp:
    the step and the term fused into the parity's sums with the complex coefficient, a ring and its
    mirror on one step, terms and sums in registers), at AVX-512 width where this CPU has it. None, with
    the reason printed, when it cannot be built or run here."""
    wide = ["-mavx512f"] if legendre32.show_config("dicts")["cpu_features"].get("avx512f") else []
    return _floor_program("ring_sum_floor", ["-ffp-contract=off", "-mfma", *wide])


def division_floor() -> Optional[float]:
    """ns per element of back-to-back packed float32 divisions (256-bit vdivps, bench/division_floor.cpp):
    the bound on a recurrence that must divide once per element per step. None, with the reason
    printed, when it cannot be built or run here."""
    return _floor_program("division_floor", [])


def _floor_program(name: str, flags: list, args: Sequence[str] = ()) -> Optional[float]:
    try:
        exe = _built(name, tuple(flags))
        return float(subprocess.run([exe, *args], capture_output=True, text=True, check=True).stdout.split()[0])
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"(no {name.replace('_', ' ')}: {error})")
        return None


@functools.lru_cache(maxsize=None)
def _built(name: str, flags: tuple) -> str:
    """The floor program compiled once per process, into a folder removed when the process ends."""
    folder = tempfile.mkdtemp(prefix="legendre32-bench-")
    atexit.register(shutil.rmtree, folder, True)
    exe = os.path.join(folder, name)
    subprocess.run([os.environ.get("CXX", "g++"), "-O2", "-mavx2", *flags, str(HERE / f"{name}.cpp"), "-o", exe],
                   check=True)
    return exe


# Peers: imported when installed, never dependencies.

def optional(module: str, package: Optional[str] = None):
    """The module, or None after saying how to install it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        print(f"({module} is not installed: pip install {package or module.split('.')[0]})")
        return None


# References: the recurrence legendre32 evaluates, written as whole-array operations.

def numpy_float32_recurrence(nu: int, mu: int, x: np.ndarray) -> np.ndarray:
    """The same steps as whole-array float32 operations: the fastest pure-NumPy peer."""
    x = x.astype(np.float32, copy=False)
    if mu == 0:
        p = np.ones_like(x)
    else:
        c = (-1) ** mu * float(np.prod(np.arange(2 * mu - 1, 0, -2, dtype=np.float64)))
        p = (np.power(np.sqrt(1.0 - (x * x).astype(np.float64)), mu) * c).astype(np.float32)
    if nu == mu:
        return p
    p_prev, p = p, (np.float32(2 * mu + 1) * x) * p
    for n in range(mu + 2, nu + 1):
        p, p_prev = ((np.float32(2 * n - 1) * x) * p - np.float32(n + mu - 1) * p_prev) / np.float32(n - mu), p
    return p


def float64_recurrence(nu: int, mu: int, x: np.ndarray) -> np.ndarray:
    """The unnormalised recurrence in float64: the order term from the exact double factorial,
    double steps. The accuracy reference of the float32 values (far more accurate than they are)."""
    x = x.astype(np.float64)
    with np.errstate(all="ignore"):
        p = (-1) ** mu * float(math.prod(range(2 * mu - 1, 0, -2))) * (1 - x * x) ** (mu / 2)
        if nu == mu:
            return p
        p_prev, p = p, (2 * mu + 1) * x * p
        for n in range(mu + 2, nu + 1):
            p, p_prev = ((2 * n - 1) * x * p - (n + mu - 1) * p_prev) / (n - mu), p
    return p


def mpmath_ortho_rows(n_max: int, m: int, x: float) -> list:
    """Pbar_n^m(x) in the ortho norm, with the phase, for n = m .. n_max, in 50-digit mpmath: the
    sectoral term from factorials, then the upward recurrence."""
    return mpmath_ortho_table(n_max, m, [x])[0]


def mpmath_ortho_table(n_max: int, m: int, points) -> list:
    """mpmath_ortho_rows at each of points (one list of rows per point), the recurrence's factors
    of the order formed once for all of them."""
    import mpmath as mp
    from mpmath.libmp import mpf_mul, mpf_sub, round_nearest

    with mp.workdps(50):
        start = (-1) ** m * mp.sqrt((2 * m + 1) * mp.factorial(2 * m) / 2) / (2 ** m * mp.factorial(m))
        first = mp.sqrt(2 * m + 3)
        steps = [(mp.sqrt(mp.mpf(4 * k * k - 1) / (k * k - m * m)),
                  mp.sqrt(mp.mpf((2 * k + 1) * ((k - 1) ** 2 - m * m)) / ((2 * k - 3) * (k * k - m * m))))
                 for k in range(m + 2, n_max + 1)]
        # The steps on mpmath's raw values (the operations of its numbers, at their precision and
        # rounding, without making a number object per operation).
        prec, rounding = mp.mp.prec, round_nearest
        raw_steps = [(a._mpf_, b._mpf_) for a, b in steps]
        table = []
        for x in points:
            x = mp.mpf(x)
            s = mp.sqrt((1 - x) * (1 + x))
            p_prev = start * s ** m
            rows = [p_prev]
            if n_max > m:
                p = first * x * p_prev
                raw = [p._mpf_]
                u, u_prev, rx = p._mpf_, p_prev._mpf_, x._mpf_
                for a, b in raw_steps:
                    u, u_prev = mpf_sub(mpf_mul(mpf_mul(a, rx, prec, rounding), u, prec, rounding),
                                        mpf_mul(b, u_prev, prec, rounding), prec, rounding), u
                    raw.append(u)
                rows.extend(mp.make_mpf(v) for v in raw)
            table.append(rows)
        return table


def mpmath_norm_factors(norm: str, n: np.ndarray, m: int) -> np.ndarray:
    """The mpmath factors that turn ortho values of degrees n at order m into the given norm's."""
    import mpmath as mp

    delta = 1 if m == 0 else 0
    if norm == "ortho":
        return np.ones_like(n, dtype=object)
    if norm == "sph":
        return np.full(n.shape, 1 / mp.sqrt(2 * mp.pi), dtype=object)
    if norm == "4pi":
        return np.full(n.shape, mp.sqrt(2 * (2 - delta)), dtype=object)
    return np.array([mp.sqrt(mp.mpf(2 * (2 - delta)) / (2 * int(k) + 1)) for k in n], dtype=object)
