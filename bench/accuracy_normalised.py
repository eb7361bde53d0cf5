"""Accuracy of the normalised values against 50-digit mpmath, for every degree up to 10,000:

    python bench/accuracy_normalised.py [--n-max 10000]

For each order in a sample and each point in a sample (0, ±1, next to ±1, 0.999, 10^-3, 1/sqrt 2
and random points), one 50-digit upward recurrence gives the exact value at every degree, against
every row of legendre_all(n_max, m, x, norm=...). The error bound the package promises is

    |error| <= 1 float32 ulp of the exact value + 1e-10 * max over the sampled x of |Pbar_n^m|;

the table gives, per norm, the largest |error| as a fraction of that bound, the largest error in
ulps among values above 1e-10 of their (n, m)'s largest, and where the worst case lies.
"""

from __future__ import annotations

import argparse

import mpmath as mp
import numpy as np

import legendre32

NORMS = ["ortho", "sph", "4pi", "schmidt"]


def exact_rows(n_max: int, m: int, x: float) -> list:
    """Pbar_n^m(x) in the ortho norm, with the phase, for n = m .. n_max, in 50-digit arithmetic;
    the sectoral term from factorials."""
    with mp.workdps(50):
        x = mp.mpf(x)
        s = mp.sqrt((1 - x) * (1 + x))
        p_prev = (-1) ** m * mp.sqrt((2 * m + 1) * mp.factorial(2 * m) / 2) / (2 ** m * mp.factorial(m)) * s ** m
        rows = [p_prev]
        if n_max > m:
            p = mp.sqrt(2 * m + 3) * x * p_prev
            rows.append(p)
            for k in range(m + 2, n_max + 1):
                a = mp.sqrt(mp.mpf(4 * k * k - 1) / (k * k - m * m))
                b = mp.sqrt(mp.mpf((2 * k + 1) * ((k - 1) ** 2 - m * m)) / ((2 * k - 3) * (k * k - m * m)))
                p, p_prev = a * x * p - b * p_prev, p
                rows.append(p)
        return rows


def factor(norm: str, n: np.ndarray, m: int) -> np.ndarray:
    delta = 1 if m == 0 else 0
    return {"ortho": np.ones_like(n, dtype=object), "sph": np.full(n.shape, 1 / mp.sqrt(2 * mp.pi), dtype=object),
            "4pi": np.full(n.shape, mp.sqrt(2 * (2 - delta)), dtype=object),
            "schmidt": np.array([mp.sqrt(mp.mpf(2 * (2 - delta)) / (2 * int(k) + 1)) for k in n], dtype=object)}[norm]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n-max", type=int, default=10_000)
    args = parser.parse_args()
    n_max = args.n_max
    rng = np.random.default_rng(20261218)
    points = np.concatenate([np.array([0.0, 1.0, -1.0, 1 - 2 ** -24, -(1 - 2 ** -24), 0.999, 1e-3, 0.70710677]),
                             rng.uniform(-1, 1, 4)]).astype(np.float32)
    orders = sorted({0, 1, 2, 10, 100, 1000, n_max // 2, n_max - 1, n_max})
    worst = {norm: (0.0, 0.0, None) for norm in NORMS}  # (fraction of the bound, ulps, where)
    values = 0
    for m in orders:
        with mp.workdps(50):
            exact = np.array([exact_rows(n_max, m, float(x)) for x in points], dtype=object).T  # (degree, point)
        degrees = np.arange(m, n_max + 1)
        for norm in NORMS:
            scaled = exact * factor(norm, degrees, m)[:, None]
            truth = scaled.astype(np.float64)  # far closer than a float32 ulp, and it underflows to 0 only below 1e-308
            got = legendre32.legendre_all(n_max, m, points, norm=norm, workers=-1).astype(np.float64)
            assert np.isfinite(got).all(), (norm, m)
            largest = np.abs(truth).max(axis=1, keepdims=True)
            ulp = np.spacing(np.abs(truth).astype(np.float32)).astype(np.float64)
            ulp[ulp == 0] = float(np.finfo(np.float32).smallest_subnormal)
            error = np.abs(got - truth)
            fraction = error / (ulp + 1e-10 * largest)
            significant = np.abs(truth) > 1e-10 * largest
            ulps = np.where(significant, error / ulp, 0.0)
            values += got.size
            i, j = np.unravel_index(np.argmax(fraction), fraction.shape)
            f, u, where = worst[norm]
            if fraction[i, j] > f:
                where = (int(degrees[i]), m, float(points[j]))
            worst[norm] = (max(f, float(fraction.max())), max(u, float(ulps.max())), where)
    print(f"{values} values per norm: degrees up to {n_max}, orders {orders}, {points.size} points")
    print("| norm | largest error / bound | largest error in float32 ulps (values above 1e-10 of the largest) | worst case (n, m, x) |")
    print("|---|---|---|---|")
    for norm, (f, u, where) in worst.items():
        print(f"| {norm} | {f:.3f} | {u:.3f} | {where} |")


if __name__ == "__main__":
    main()
