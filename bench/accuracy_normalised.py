"""Accuracy of the normalised values against 50-digit mpmath, for every degree up to 10,000:

    python bench/accuracy_normalised.py [--n-max 10000]

For each order in a sample (a few in every band: 0-20, 21-40, 41-100, 101-1000 and past) and
each point in a sample (0, ±1, next to ±1, 0.99999, -0.9998, 0.999, 10^-3, 1/sqrt 2 and random
points), one 50-digit upward recurrence gives the exact value at every degree, against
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
from common import mpmath_norm_factors, mpmath_ortho_rows

NORMS = ["ortho", "sph", "4pi", "schmidt"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n-max", type=int, default=10_000)
    args = parser.parse_args()
    n_max = args.n_max
    rng = np.random.default_rng(20261218)
    points = np.concatenate([np.array([0.0, 1.0, -1.0, 1 - 2 ** -24, -(1 - 2 ** -24), 0.99999, -0.9998, 0.999, 1e-3,
                                       0.70710677]), rng.uniform(-1, 1, 4)]).astype(np.float32)
    bands = {0, 1, 2, 10, 20, 21, 30, 40, 64, 100, 300, 1000}
    orders = sorted(m for m in bands | {n_max // 2, n_max - 1, n_max} if 0 <= m <= n_max)
    worst = {norm: (0.0, 0.0, None) for norm in NORMS}  # (fraction of the bound, ulps, where)
    values = 0
    for m in orders:
        with mp.workdps(50):
            exact = np.array([mpmath_ortho_rows(n_max, m, float(x)) for x in points], dtype=object).T  # (degree, point)
        degrees = np.arange(m, n_max + 1)
        values += degrees.size * points.size  # the same values in every norm
        for norm in NORMS:
            scaled = exact * mpmath_norm_factors(norm, degrees, m)[:, None]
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
