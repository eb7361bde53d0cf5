"""Derivatives (diff_n=, wrt=): accuracy against a 256-bit reference, and speed against the
diff_n=0 call, SciPy and pyshtools, one core, in the same run.

    pip install scipy mpmath pyshtools   # the peers of this benchmark only, never dependencies
    taskset -c 2 python bench/derivatives.py [--accuracy] [--speed] [--n-max 10000]

Accuracy: degrees 1, 2, 5, 10, 17, 40, 200, 1000, 3000, 10^4; orders 0, 1, 2, 3, 4, 5, a few in
every band (10, 20 | 21, 22, 30, 40 | 64, 100 | 300 | 1000), n/2, n-1, n (those up to n); points
next to ±1 (1 - 2^-k, k = 8, 12, 16, 20, 24, 30, 40, 52, 0.99999, and cos of 10^-3, 4 10^-3,
10^-2, 0.0101, 0.02 and 0.05), exactly ±1, next to 0 (0, ±10^-8, ±10^-3) and between (cos of 13
colatitudes).
Each x is taken as a float64, and rounded to float32 for the float32 x rows. The reference runs
the ortho recurrence in 256-bit mpmath from the exact point, takes the derivatives from the last
two degrees (their cancellation next to the poles costs at most 60 of the 256 bits) and the exact
limits at ±1. A derivative's score is |got - exact| / (4 ulp of |exact| in the result dtype +
tol * the largest |exact| of that derivative over the sampled points), tol = 10^-8 for float32
results and 10^-11 for float64; at most 1 passes. Unbounded limits must be the same infinity.
Unnormalised results whose exact value lies past the result dtype's range are left out (they
overflow where the values do), and so are the float64 x rows of unnormalised float32 results: without a norm, float32 results
take x rounded to float32, as the values do.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import legendre32
from common import machine, median_seconds, optional

DEGREES = [1, 2, 5, 10, 17, 40, 200, 1000, 3000, 10_000]
NORMS = [None, "ortho", "sph", "4pi", "schmidt"]


def points() -> np.ndarray:
    near = np.array([1 - 2.0**-k for k in (8, 12, 16, 20, 24, 30, 40, 52)] + [0.99999] +
                    [np.cos(t) for t in (1e-3, 4e-3, 1e-2, 0.0101, 0.02, 0.05)])
    between = np.cos(np.linspace(0.05, np.pi - 0.05, 13))
    return np.concatenate([near, -near, [1.0, -1.0, 0.0, 1e-8, -1e-8, 1e-3, -1e-3], between])


def orders(n: int) -> list:
    bands = (10, 20, 21, 22, 30, 40, 64, 100, 300, 1000)
    return sorted({m for m in (0, 1, 2, 3, 4, 5, *bands, n // 2, n - 1, n) if 0 <= m <= n})


def exact(n: int, m: int, xs: np.ndarray, mp) -> np.ndarray:
    """(value, d/dx, d2/dx2, d/dtheta, d2/dtheta2) of the ortho family without the phase at each
    x, as mpmath numbers (±inf where the limit is unbounded)."""
    result = []
    for x in xs:
        t = mp.mpf(float(x))
        if abs(t) == 1:
            result.append(pole(n, m, int(t), mp))
            continue
        s2 = (1 - t) * (1 + t)
        c = mp.mpf(2 * m + 1) / 2
        for k in range(1, m + 1):
            c *= mp.mpf(2 * k - 1) / (2 * k)
        below, p = mp.mpf(0), mp.sqrt(c) * mp.sqrt(s2) ** m
        for k in range(m + 1, n + 1):
            a = mp.sqrt(mp.mpf(4 * k * k - 1) / (k * k - m * m))
            b = 0 if k == m + 1 else mp.sqrt(mp.mpf((2 * k + 1) * ((k - 1) ** 2 - m * m)) / ((2 * k - 3) * (k * k - m * m)))
            below, p = p, a * t * p - b * below
        closed = mp.sqrt(mp.mpf((2 * n + 1) * (n - m) * (n + m)) / (2 * n - 1))
        d1 = (closed * below - n * t * p) / s2
        d2 = (2 * t * d1 - (n * (n + 1) - m * m / s2) * p) / s2 if (n, m) != (1, 0) else mp.mpf(0)
        result.append((p, d1, d2, -mp.sqrt(s2) * d1, s2 * d2 - t * d1))
    return result


def pole(n: int, m: int, sigma: int, mp):
    """The exact limits at x = sigma of the ortho family without the phase."""
    k = mp.mpf(2 * n + 1) / 2
    r = [mp.factorial(n + j) / mp.factorial(n - j) if j <= n else 0 for j in range(5)]
    sn, sn1 = mp.mpf(sigma) ** n, mp.mpf(sigma) ** (n + 1)
    value = sn * mp.sqrt(k) if m == 0 else mp.mpf(0)
    table = {
        0: (sn1 * mp.sqrt(k) * n * (n + 1) / 2, sn * mp.sqrt(k) * r[2] / 8, 0, -sn * mp.sqrt(k) * n * (n + 1) / 2),
        1: (-sn * mp.inf, -sn1 * mp.inf, sn * mp.sqrt(k * n * (n + 1)) / 2, 0),
        2: (-sn1 * mp.sqrt(k * r[2]) / 4, -sn * (n * n + n - 3) * mp.sqrt(k * r[2]) / 12, 0, sn * mp.sqrt(k * r[2]) / 4),
        3: (0, sn1 * mp.inf, 0, 0),
        4: (0, sn * mp.sqrt(k * r[4]) / 48, 0, 0),
    }
    return (value,) + tuple(mp.mpf(v) for v in table.get(m, (0, 0, 0, 0)))


def factor(norm, n: int, m: int, mp):
    """The constant that turns ortho values (phase included) into the norm's."""
    if norm is None:
        return mp.sqrt(mp.mpf(2) / (2 * n + 1) * mp.factorial(n + m) / mp.factorial(n - m))
    return {"ortho": mp.mpf(1), "sph": 1 / mp.sqrt(2 * mp.pi), "4pi": mp.sqrt(2 if m == 0 else 4),
            "schmidt": mp.sqrt(mp.mpf(2 if m == 0 else 4) / (2 * n + 1))}[norm]


def accuracy(n_max: int) -> None:
    mp = optional("mpmath")
    if mp is None:
        return
    mp.mp.prec = 256
    xs64 = points()
    xs32 = xs64.astype(np.float32)
    worst: dict = {}
    started = time.perf_counter()
    for n in [d for d in DEGREES if d <= n_max]:
        for m in orders(n):
            for x_type, xs in (("float64", xs64), ("float32", xs32.astype(np.float64))):
                ref = exact(n, m, xs, mp)
                for norm in NORMS:
                    f = factor(norm, n, m, mp) * (-1) ** m  # the phase, as the default csphase=True
                    for dtype in (np.float32, np.float64):
                        if norm is None and dtype == np.float32 and x_type == "float64":
                            continue  # x is rounded to float32 there, as for the values: the float32 x rows
                        tol = 1e-8 if dtype == np.float32 else 1e-11
                        given = xs if x_type == "float64" else xs32
                        for wrt, cols in (("x", (1, 2)), ("theta", (3, 4))):
                            got = legendre32.legendre(n, m, given, norm=norm, diff_n=2, wrt=wrt, dtype=dtype)
                            for d, col in zip((1, 2), cols):
                                want = [f * r[col] for r in ref]
                                finite = [abs(float(w)) for w in want if mp.isfinite(w)]
                                largest = max(finite) if finite else 0.0
                                score = 0.0
                                for g, w in zip(got[d], want):
                                    if not mp.isfinite(w):
                                        score = max(score, 0.0 if float(g) == float(w) else np.inf)
                                        continue
                                    wf = float(w)
                                    if abs(wf) > float(np.finfo(dtype).max):
                                        continue  # past the result's range: overflows where the values do
                                    ulp = float(np.spacing(dtype(abs(wf))))
                                    bound = 4 * ulp + tol * largest
                                    error = abs(float(g) - wf)
                                    score = max(score, error / bound if bound > 0 else (0.0 if error == 0 else np.inf))
                                key = (str(norm), np.dtype(dtype).name, x_type, wrt, d)
                                if key not in worst or score > worst[key][0]:
                                    worst[key] = (score, (n, m))
        print(f"  degree {n} done, {time.perf_counter() - started:.0f} s", flush=True)
    print("\n| norm | result | x | wrt | worst score, 1st derivative (at n, m) | 2nd derivative |")
    print("|---|---|---|---|---|---|")
    for norm in NORMS:
        for dtype in ("float32", "float64"):
            for x_type in ("float32", "float64"):
                for wrt in ("x", "theta"):
                    if (str(norm), dtype, x_type, wrt, 1) not in worst:
                        continue
                    a, b = worst[(str(norm), dtype, x_type, wrt, 1)], worst[(str(norm), dtype, x_type, wrt, 2)]
                    print(f"| {norm} | {dtype} | {x_type} | {wrt} | {a[0]:.3g} {a[1]} | {b[0]:.3g} {b[1]} |")


def speed() -> None:
    rng = np.random.default_rng(2026)
    x = rng.uniform(-1, 1, 10**6).astype(np.float32)
    values, both = np.empty(x.size, np.float32), np.empty((2, x.size), np.float32)
    t0 = median_seconds(lambda: legendre32.legendre(200, 5, x, norm="4pi", out=values), 7)
    t1 = median_seconds(lambda: legendre32.legendre(200, 5, x, norm="4pi", diff_n=1, out=both), 7)
    print(f"legendre(200, 5, 10^6 float32 points, norm='4pi'): diff_n=0 {t0 * 1e3:.1f} ms, diff_n=1 {t1 * 1e3:.1f} ms: "
          f"{t1 / t0:.2f}x (target <= 1.6)")
    special = optional("scipy.special", "scipy")
    if special is not None and hasattr(special, "assoc_legendre_p"):
        x64 = x.astype(np.float64)
        both64 = np.empty((2, x.size))
        t64 = median_seconds(lambda: legendre32.legendre(200, 5, x64, norm="ortho", diff_n=1, dtype=np.float64, out=both64), 5)
        ts = median_seconds(lambda: special.assoc_legendre_p(200, 5, x64, norm=True, diff_n=1), 3)
        print(f"  scipy.special.assoc_legendre_p(200, 5, x, norm=True, diff_n=1), float64: {ts * 1e3:.0f} ms: "
              f"{ts / t1:.1f}x the float32 call above, {ts / t64:.1f}x this package's float64 call "
              f"({t64 * 1e3:.1f} ms) (target >= 40)")
    pysh = optional("pyshtools")
    z = rng.uniform(-1, 1, 100)
    out = np.empty((2, (1001 * 1002) // 2, z.size), np.float32)
    tl = median_seconds(lambda: legendre32.legendre_lm(1000, z, norm="4pi", csphase=False, diff_n=1, out=out), 5)
    plain = np.empty(((1001 * 1002) // 2, z.size), np.float32)
    tv = median_seconds(lambda: legendre32.legendre_lm(1000, z, norm="4pi", csphase=False, out=plain), 5)
    line = (f"legendre_lm(1000, 100 points, norm='4pi', csphase=False, diff_n=1) into a reused out: {tl * 1e3:.1f} ms "
            f"(diff_n=0: {tv * 1e3:.1f} ms)")
    if pysh is not None:
        tp = median_seconds(lambda: [pysh.legendre.PlmBar_d1(1000, v) for v in z], 3)
        line += f"; pyshtools PlmBar_d1 point by point {tp * 1e3:.0f} ms: {tp / tl:.1f}x (target >= 10)"
    print(line)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--accuracy", action="store_true")
    parser.add_argument("--speed", action="store_true")
    parser.add_argument("--n-max", type=int, default=10_000)
    args = parser.parse_args()
    print(machine())
    if args.speed or not args.accuracy:
        speed()
    if args.accuracy or not args.speed:
        accuracy(args.n_max)


if __name__ == "__main__":
    main()
