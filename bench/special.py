"""legendre32.special against its scipy.special namesakes, in the same run:

    python bench/special.py [--repeat 5] [--points 1000000]

- lpmv, legendre_p, assoc_legendre_p (norm False and True), sph_legendre_p and sph_harm_y at
  (n, m) = (200, 5) on 10^6 points (legendre_p at n = 200), values only and with diff_n = 1;
- assoc_legendre_p_all, sph_legendre_p_all and sph_harm_y_all at (n, m) = (200, 20) on 10^4 points;

each on one core (workers=1) and on every core this process may use (workers=-1, set through
legendre32.set_workers, since SciPy's signatures take no workers=); SciPy runs on one core. Medians
of --repeat runs and the ratio SciPy / legendre32; the target is 20x.
"""

from __future__ import annotations

import argparse
import os

import numpy as np
import scipy
import scipy.special as sc
from common import kernel, machine, median_seconds

import legendre32
from legendre32 import special

TARGET = 20.0


def cases(points: int, all_points: int, rng: np.random.Generator):
    x = rng.uniform(-1, 1, points)
    theta = rng.uniform(0, np.pi, points)
    phi = rng.uniform(0, 2 * np.pi, points)
    x_all = rng.uniform(-1, 1, all_points)
    theta_all = rng.uniform(0, np.pi, all_points)
    phi_all = rng.uniform(0, 2 * np.pi, all_points)
    for diff_n in (0, 1):
        yield ("lpmv(5, 200, x)", "lpmv", (5, 200, x), {}) if diff_n == 0 else None
        yield (f"legendre_p(200, x, diff_n={diff_n})", "legendre_p", (200, x), {"diff_n": diff_n})
        for norm in (False, True):
            yield (f"assoc_legendre_p(200, 5, x, norm={norm}, diff_n={diff_n})", "assoc_legendre_p", (200, 5, x),
                   {"norm": norm, "diff_n": diff_n})
        yield (f"sph_legendre_p(200, 5, theta, diff_n={diff_n})", "sph_legendre_p", (200, 5, theta), {"diff_n": diff_n})
        yield (f"sph_harm_y(200, 5, theta, phi, diff_n={diff_n})", "sph_harm_y", (200, 5, theta, phi), {"diff_n": diff_n})
    for norm in (False, True):
        yield (f"assoc_legendre_p_all(200, 20, x, norm={norm}) [10^4 points]", "assoc_legendre_p_all", (200, 20, x_all),
               {"norm": norm})
    yield ("sph_legendre_p_all(200, 20, theta) [10^4 points]", "sph_legendre_p_all", (200, 20, theta_all), {})
    yield ("sph_harm_y_all(200, 20, theta, phi) [10^4 points]", "sph_harm_y_all", (200, 20, theta_all, phi_all), {})


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--points", type=int, default=10**6)
    parser.add_argument("--all-points", type=int, default=10**4)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{machine()}; kernel {kernel()}; workers=-1 is {cores} threads; SciPy {scipy.__version__} on one core; "
          f"medians of {args.repeat}")
    print()
    print("| call | SciPy ms | legendre32 1 core ms | × SciPy | legendre32 all cores ms | × SciPy | target |")
    print("|---|---|---|---|---|---|---|")
    rng = np.random.default_rng(20261219)
    for case in cases(args.points, args.all_points, rng):
        if case is None:
            continue
        label, name, call_args, kwargs = case
        scipys, mine = getattr(sc, name), getattr(special, name)
        theirs = median_seconds(lambda: scipys(*call_args, **kwargs), max(1, args.repeat // 2))  # noqa: B023
        ours = []
        for workers in (1, -1):
            with legendre32.set_workers(workers):
                ours.append(median_seconds(lambda: mine(*call_args, **kwargs), args.repeat))  # noqa: B023
        print(f"| `{label}` | {theirs * 1e3:.4g} | {ours[0] * 1e3:.4g} | {theirs / ours[0]:.1f} | "
              f"{ours[1] * 1e3:.4g} | {theirs / ours[1]:.1f} | ≥ {TARGET:g}× |", flush=True)


if __name__ == "__main__":
    main()
