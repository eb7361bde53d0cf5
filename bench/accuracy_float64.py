"""Accuracy of the double steps against 50-digit mpmath, as a fraction of each row's largest
magnitude, for float64 x kept as given:

    pip install pyshtools          # the peer of this benchmark only, never a dependency
    python bench/accuracy_float64.py [--n-max 10000]

Points: 13 colatitudes from 10^-3 to pi - 10^-3, and next to the poles x = ±cos(1.2e-3),
±(1 - 2^-24), ±(1 - 2^-40) and ±(1 - 2^-52), ±cos(0.004), ±0.99999, ±cos(0.0101), ±cos(0.02) and
±cos(0.05) (where the lanes switch to the compensated steps at some degree below 10^4 for orders
up to a few hundred), 0. Orders: a few in every band, 0-20, 21-40, 41-100, 101-300, 301-1000 and
past 1000 (BANDS); each table row is the worst over its band's orders. For every
degree n the row is Pbar_n^m over those points; the error of a value is |got - exact| / max over
the row of |exact|, taken over a dense scan of 20,001 colatitudes in [0, pi] (from this package's
own float64 values, which are far more accurate than a maximum needs): over the sampled points
alone the maximum can miss the row's peak by orders of magnitude and make tiny errors look large.
The tables give the worst such error for degrees up to 2800 and up to n_max:
of the float64 results, of the float32 results from the same float64 x (against the bound
1 float32 ulp + 10^-10 of the row's largest, as a fraction of it), and of pyshtools' PlmBar (its
"4pi" values, at l_max = 2800) on the same points.
"""

from __future__ import annotations

import argparse

import mpmath as mp
import numpy as np

import legendre32
from common import machine, optional

# Order bands and the orders sampled in each.
BANDS = [("0-20", [0, 1, 2, 5, 10, 20]), ("21-40", [21, 22, 25, 30, 40]), ("41-100", [41, 64, 100]),
         ("101-300", [101, 200, 300]), ("301-1000", [301, 600, 1000]), ("1001-", [1001, 3000, 8000])]
ORDERS = [m for _, band in BANDS for m in band]


def points() -> np.ndarray:
    theta = np.linspace(1e-3, np.pi - 1e-3, 13)
    near = np.array([np.cos(1.2e-3), 1 - 2.0**-24, 1 - 2.0**-40, 1 - 2.0**-52, np.cos(0.004), 0.99999, np.cos(0.0101),
                     np.cos(0.02), np.cos(0.05)])
    return np.concatenate([np.cos(theta), near, -near, [0.0]])


def exact_rows(n_max: int, m: int, xs: np.ndarray) -> np.ndarray:
    """Pbar_n^m(x), n = m .. n_max, phase included, at 50 digits from the exact doubles x; the
    coefficients are computed once for every point."""
    with mp.workdps(50):
        a = [mp.mpf(0)] * 2 + [mp.sqrt(mp.mpf(4 * k * k - 1) / (k * k - m * m)) for k in range(m + 2, n_max + 1)]
        b = [mp.mpf(0)] * 2 + [mp.sqrt(mp.mpf((2 * k + 1) * ((k - 1) ** 2 - m * m)) / ((2 * k - 3) * (k * k - m * m)))
                               for k in range(m + 2, n_max + 1)]
        start = (-1) ** m * mp.sqrt((2 * m + 1) * mp.factorial(2 * m) / 2) / (2**m * mp.factorial(m))
        second = mp.sqrt(2 * m + 3)
        rows = np.empty((n_max - m + 1, xs.size))
        for j, xv in enumerate(xs):
            x = mp.mpf(float(xv))
            p_prev = start * mp.sqrt((1 - x) * (1 + x)) ** m
            column = [p_prev]
            if n_max > m:
                p = second * x * p_prev
                column.append(p)
                for k in range(2, n_max - m + 1):
                    p, p_prev = a[k] * x * p - b[k] * p_prev, p
                    column.append(p)
            rows[:, j] = [float(v) for v in column]
        return rows


def dense_largest(n_max: int, m: int) -> np.ndarray:
    """max |Pbar_n^m| over 20,001 colatitudes in [0, pi], n = m .. n_max, in chunks of points."""
    x = np.cos(np.linspace(0.0, np.pi, 20_001))
    largest = np.zeros(n_max - m + 1)
    for chunk in np.array_split(x, 10):
        rows = legendre32.legendre_all(n_max, m, chunk, norm="ortho", dtype=np.float64, workers=-1)
        largest = np.maximum(largest, np.abs(rows).max(axis=1))
    return largest


def worst(error: np.ndarray, degrees: np.ndarray, top: int) -> float:
    chosen = degrees <= top
    return float(error[chosen].max()) if chosen.any() else 0.0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n-max", type=int, default=10_000)
    args = parser.parse_args()
    n_max = args.n_max
    xs = points()
    shtools = optional("pyshtools")
    peer_lmax = min(2800, n_max)
    peer = None
    if shtools:
        # PlmBar's "4pi" rows (no phase) at every point, l-major as lm_index.
        peer = np.stack([shtools.legendre.PlmBar(peer_lmax, float(z), csphase=1) for z in xs], axis=1)
    print(f"CPU: {machine()}; degrees up to {n_max}, orders {ORDERS}, {xs.size} float64 points")
    print("| μ | float64 results, n ≤ 2800 | float64, n ≤ n_max | float32 results / bound, n ≤ n_max | "
          "pyshtools PlmBar, n ≤ 2800 | worst (n, μ, x), float64 |")
    print("|---|---|---|---|---|---|")
    totals = {"64": 0.0, "64all": 0.0, "32": 0.0, "peer": 0.0}
    for name, band in BANDS:
        band_rows = [order_errors(m, n_max, xs, peer, peer_lmax) for m in band if m <= n_max]
        if not band_rows:
            continue
        row = [max(r[i] for r in band_rows) for i in range(3)]
        peers = [r[3] for r in band_rows if r[3] == r[3]]
        peer_error = max(peers) if peers else float("nan")
        where = max(band_rows, key=lambda r: r[1])[4]
        totals["64"] = max(totals["64"], row[0])
        totals["64all"] = max(totals["64all"], row[1])
        totals["32"] = max(totals["32"], row[2])
        if peer_error == peer_error:
            totals["peer"] = max(totals["peer"], peer_error)
        print(f"| {name} | {row[0]:.2e} | {row[1]:.2e} | {row[2]:.3f} | {peer_error:.2e} | {where} |")
    print(f"| all | {totals['64']:.2e} | {totals['64all']:.2e} | {totals['32']:.3f} | {totals['peer']:.2e} | |")


def order_errors(m: int, n_max: int, xs: np.ndarray, peer, peer_lmax: int) -> tuple:
    """The worst float64 errors to degree 2800 and n_max, the float32 error over its bound, the
    peer's error, and where the float64 error is worst, at order m."""
    exact = exact_rows(n_max, m, xs)
    degrees = np.arange(m, n_max + 1)
    largest = np.maximum(np.abs(exact).max(axis=1), dense_largest(n_max, m))[:, None]
    largest[largest == 0] = np.inf  # rows that underflow double at every point
    wide = legendre32.legendre_all(n_max, m, xs, norm="ortho", dtype=np.float64, workers=-1)
    narrow = legendre32.legendre_all(n_max, m, xs, norm="ortho", workers=-1).astype(np.float64)
    e64_all = np.abs(wide - exact) / largest
    e64 = e64_all.max(axis=1)
    at = np.unravel_index(np.argmax(e64_all), e64_all.shape)
    where = f"({m + at[0]}, {m}, {xs[at[1]]:.17g})"
    ulp = np.spacing(np.abs(exact).astype(np.float32)).astype(np.float64)
    e32 = (np.abs(narrow - exact) / (ulp + 1e-10 * largest)).max(axis=1)
    row = [worst(e64, degrees, 2800), worst(e64, degrees, n_max), worst(e32, degrees, n_max)]
    peer_error = float("nan")
    if peer is not None and m <= peer_lmax:
        l = np.arange(m, peer_lmax + 1)
        theirs = peer[l * (l + 1) // 2 + m] * (-1) ** m / np.sqrt(2.0 if m == 0 else 4.0)
        peer_error = float((np.abs(theirs - exact[: l.size]) / largest[: l.size]).max())
    return row[0], row[1], row[2], peer_error, where


if __name__ == "__main__":
    main()
