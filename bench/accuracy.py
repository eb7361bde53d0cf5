"""Accuracy of legendre32 against a float64 evaluation of the same recurrence (double order term
from the exact double factorial, double steps): largest absolute and relative errors by degree
and order, over the whole interval and within 1e-3 of ±1, and where float32 overflows (to NaN,
mostly) while the normalised values stay finite.

    python bench/accuracy.py        # prints a Markdown table
"""

from __future__ import annotations

import math

import numpy as np

import legendre32
from common import float64_recurrence

CASES = [(mu, nu) for mu in (0, 2, 5, 17) for nu in (mu + 1, 10, 100, 1000) if nu > mu]
OVERFLOW_CASES = [(20, 30), (30, 40), (40, 50)]


def points(rng: np.random.Generator) -> dict[str, np.ndarray]:
    near = 1 - rng.uniform(0, 1e-3, 20000)
    return {
        "[-1, 1]": rng.uniform(-1, 1, 20000).astype(np.float32),
        "within 1e-3 of ±1": (near * rng.choice([-1, 1], near.size)).astype(np.float32),
    }


def errors(nu: int, mu: int, x: np.ndarray) -> tuple[float, float, float, float]:
    got = legendre32.legendre(nu, mu, x).astype(np.float64)
    ref = float64_recurrence(nu, mu, x)
    finite = np.isfinite(got)
    overflow = float(np.mean(~finite & np.isfinite(ref)))
    got, ref = got[finite], ref[finite]
    if not got.size:
        return math.nan, math.nan, math.nan, overflow
    absolute = np.abs(got - ref)
    scale = np.max(np.abs(ref))
    # Relative error away from the roots, where it is meaningful: |P| at least 1% of its peak.
    away = np.abs(ref) >= 1e-2 * scale
    relative = np.max(absolute[away] / np.abs(ref[away])) if away.any() else float("nan")
    return float(np.max(absolute)), float(scale), float(relative), overflow


def main() -> None:
    sets = points(np.random.default_rng(11))
    print("| μ | ν | points | max abs error | max abs error / max abs P | max rel error (abs P ≥ 1% of max) | float32 overflow |")
    print("|---|---|---|---|---|---|---|")
    for mu, nu in CASES:
        for name, x in sets.items():
            absolute, scale, relative, overflow = errors(nu, mu, x)
            print(f"| {mu} | {nu} | {name} | {absolute:.2e} | {absolute / scale:.2e} | {relative:.2e} | {overflow:.1%} |")
    print()
    # Once a running term overflows, the next difference is inf - inf: most such points give NaN.
    print("| μ | ν | points where float32 overflows (float64 value finite): NaN | ±inf | largest finite abs P in float64 | "
          "with norm=\"4pi\": not finite |")
    print("|---|---|---|---|---|---|")
    x = sets["[-1, 1]"]
    for mu, nu in OVERFLOW_CASES:
        got = legendre32.legendre(nu, mu, x)
        ref = float64_recurrence(nu, mu, x)
        finite_ref = np.isfinite(ref)
        nan = np.isnan(got) & finite_ref
        inf = np.isinf(got) & finite_ref
        normalised = ~np.isfinite(legendre32.legendre(nu, mu, x, norm="4pi"))
        print(f"| {mu} | {nu} | {nan.mean():.1%} | {inf.mean():.1%} | {np.max(np.abs(ref[finite_ref])):.3g} | "
              f"{normalised.mean():.1%} |")


if __name__ == "__main__":
    main()
