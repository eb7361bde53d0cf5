"""Normalised values against today's unnormalised ones and against their peers, on one core,
all measured in the same run:

    pip install pyshtools ducc0      # peers for this benchmark only, never dependencies
    python bench/normalised.py

- legendre(200, 5, x, norm="4pi") against legendre(200, 5, x), N = 10^6;
- legendre_lm(1000, x, norm="4pi") for 100 points against pyshtools.legendre.PlmBar(1000, z)
  called once per point, in ns per value, beside ducc0.sht.alm2leg's ns per (l, m, ring) term
  (which gives sums over l, never the values themselves);
- legendre_all(200, 5, x, norm="ortho"), N = 10^4, against
  scipy.special.assoc_legendre_p_all(200, 5, x, norm=True);
- float64 results: legendre_lm(1000, x, norm="4pi", dtype=numpy.float64) for 100 points into a
  reused out against out.fill() of the same array, and fresh against a fresh numpy.empty of the
  same shape filled, and against PlmBar point by point;
- the compensated steps next to the poles: legendre(200, 5, x, norm="4pi"), N = 10^6, and
  legendre(10000, 0, x, norm="4pi"), N = 10^4, with every x where they apply from the first step
  (within 0.01 of a pole in angle) against every x just outside, and uniform x.
"""

from __future__ import annotations

import argparse

import numpy as np

import legendre32
from common import kernel, machine, median_seconds, optional


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    print(f"CPU: {machine()}; kernel {kernel()}; one core (workers=1); "
          f"medians of {args.repeat} runs")
    rng = np.random.default_rng(1)

    x = rng.uniform(-1, 1, 10**6).astype(np.float32)
    out = np.empty_like(x)
    plain = median_seconds(lambda: legendre32.legendre(200, 5, x, out=out, workers=1), args.repeat)
    normed = median_seconds(lambda: legendre32.legendre(200, 5, x, norm="4pi", out=out, workers=1), args.repeat)
    print("\n| call, N = 10^6 | ms | ns/el-step |\n|---|---|---|")
    for label, t in (("legendre(200, 5, x)", plain), ('legendre(200, 5, x, norm="4pi")', normed)):
        print(f"| {label} | {t * 1e3:.4g} | {t * 1e9 / 1e6 / 196:.3f} |")
    print(f"norm=\"4pi\" costs {normed / plain:.2f}× the unnormalised call")

    lmax, points = 1000, 100
    z = rng.uniform(-1, 1, points)
    values = points * (lmax + 1) * (lmax + 2) // 2
    fresh = median_seconds(lambda: legendre32.legendre_lm(lmax, z, norm="4pi", workers=1), 5)
    packed = np.empty(((lmax + 1) * (lmax + 2) // 2, points), np.float32)
    reused = median_seconds(lambda: legendre32.legendre_lm(lmax, z, norm="4pi", out=packed, workers=1), 5)
    print(f"\nevery (l, m) to l_max = {lmax} at {points} points ({values:.3g} values):")
    print("| call | ms | ns per value | × legendre32 (fresh result) |\n|---|---|---|---|")
    print(f"| legendre_lm({lmax}, z, norm=\"4pi\") | {fresh * 1e3:.4g} | {fresh * 1e9 / values:.3f} | 1 |")
    print(f"| the same into a reused out= | {reused * 1e3:.4g} | {reused * 1e9 / values:.3f} | {fresh / reused:.2f} |")
    shtools = optional("pyshtools")
    if shtools:
        t = median_seconds(lambda: [shtools.legendre.PlmBar(lmax, float(v)) for v in z], 3)
        print(f"| pyshtools.legendre.PlmBar({lmax}, z) per point (float64) | {t * 1e3:.4g} | {t * 1e9 / values:.3f} | "
              f"{t / fresh:.1f} |")
    ducc0 = optional("ducc0")
    if ducc0:
        nalm = (lmax + 1) * (lmax + 2) // 2
        mval = np.arange(lmax + 1, dtype=np.uintp)
        mstart = np.array([m * (2 * lmax + 1 - m) // 2 for m in range(lmax + 1)], dtype=np.uintp)
        alm = (rng.standard_normal((1, nalm)) + 1j * rng.standard_normal((1, nalm))).astype(np.complex64)
        theta = np.arccos(z)
        t = median_seconds(lambda: ducc0.sht.alm2leg(alm=alm, lmax=lmax, theta=theta, mval=mval, mstart=mstart,
                                                     nthreads=1), 5)
        print(f"| ducc0.sht.alm2leg, one thread (sums, not values) | {t * 1e3:.4g} | {t * 1e9 / values:.3f} per term | "
              f"{t / fresh:.2f} |")

    float64_results(lmax, z, values, shtools)
    compensated_cost(rng, args.repeat)

    sp = optional("scipy.special")
    if sp and hasattr(sp, "assoc_legendre_p_all"):
        x4 = rng.uniform(-1, 1, 10**4).astype(np.float32)
        ours = median_seconds(lambda: legendre32.legendre_all(200, 5, x4, norm="ortho", workers=1), args.repeat)
        theirs = median_seconds(lambda: sp.assoc_legendre_p_all(200, 5, x4.astype(np.float64), norm=True), 3)
        print("\n| every degree 5..200 at order 5, N = 10^4 | ms | × |\n|---|---|---|")
        print(f'| legendre_all(200, 5, x, norm="ortho") | {ours * 1e3:.4g} | 1 |')
        print(f"| scipy.special.assoc_legendre_p_all(200, 5, x, norm=True) (float64, every order up to 5) | "
              f"{theirs * 1e3:.4g} | {theirs / ours:.0f} |")


def compensated_cost(rng, repeat: int) -> None:
    print("\ncompensated steps from the first (orders up to 20, (1-x)(1+x) < 1e-4) against plain ones:")
    print("| call | x inside | x just outside | uniform x | inside / outside |\n|---|---|---|---|---|")
    for nu, mu, n in ((200, 5, 10**6), (10_000, 0, 10**4)):
        theta_inside = rng.uniform(0.0, 0.0099, n)   # (1-x)(1+x) = sin^2 theta < 1e-4
        theta_outside = rng.uniform(0.0101, 0.02, n)
        times = []
        for x in (np.cos(theta_inside), np.cos(theta_outside), rng.uniform(-1, 1, n)):
            out = np.empty(n)
            times.append(median_seconds(lambda: legendre32.legendre(nu, mu, x, norm="4pi", dtype=np.float64, out=out,
                                                                    workers=1), repeat))
        print(f'| legendre({nu}, {mu}, x, norm="4pi", dtype=float64), N = {n} | {times[0] * 1e3:.4g} ms | '
              f"{times[1] * 1e3:.4g} ms | {times[2] * 1e3:.4g} ms | {times[0] / times[1]:.2f} |")


def float64_results(lmax: int, z: np.ndarray, values: int, shtools) -> None:
    shape = ((lmax + 1) * (lmax + 2) // 2, z.size)
    out = np.zeros(shape)

    def fresh_floor():
        a = np.empty(shape)
        a.fill(1.0)
        return a

    fill = median_seconds(lambda: out.fill(1.0), 9)
    reused = median_seconds(lambda: legendre32.legendre_lm(lmax, z, norm="4pi", dtype=np.float64, out=out, workers=1), 9)
    floor = median_seconds(fresh_floor, 9)
    fresh = median_seconds(lambda: legendre32.legendre_lm(lmax, z, norm="4pi", dtype=np.float64, workers=1), 9)
    print(f"\nfloat64 results, every (l, m) to l_max = {lmax} at {z.size} points ({out.nbytes / 2**20:.0f} MiB):")
    print("| call | ms | ns per value | ratio |\n|---|---|---|---|")
    print(f"| out.fill(1.0) | {fill * 1e3:.4g} | {fill * 1e9 / values:.3f} | 1 |")
    print(f'| legendre_lm({lmax}, z, norm="4pi", dtype=float64, out=out) | {reused * 1e3:.4g} | {reused * 1e9 / values:.3f} | '
          f"{reused / fill:.2f} × the fill |")
    print(f"| numpy.empty + fill | {floor * 1e3:.4g} | {floor * 1e9 / values:.3f} | 1 |")
    print(f'| legendre_lm({lmax}, z, norm="4pi", dtype=float64), fresh | {fresh * 1e3:.4g} | {fresh * 1e9 / values:.3f} | '
          f"{fresh / floor:.2f} × empty + fill |")
    if shtools:
        t = median_seconds(lambda: [shtools.legendre.PlmBar(lmax, float(v)) for v in z], 3)
        print(f"| pyshtools.legendre.PlmBar({lmax}, z) per point | {t * 1e3:.4g} | {t * 1e9 / values:.3f} | "
              f"{t / fresh:.1f} × slower than the fresh call |")
    # One point, warm: the triangle's coefficients are kept between calls of the same l_max.
    one = np.empty((shape[0], 1))
    point = z[:1]
    ours = median_seconds(lambda: legendre32.legendre_lm(lmax, point, norm="4pi", csphase=False, dtype=np.float64, out=one,
                                                         workers=1), 21)
    line = f'| legendre_lm({lmax}, one point, norm="4pi", csphase=False, dtype=float64, out=) | {ours * 1e3:.4g} | ' \
           f"{ours * 1e9 / shape[0]:.3f} |"
    if shtools:
        theirs = median_seconds(lambda: shtools.legendre.PlmBar(lmax, float(point[0])), 21)
        line += f" PlmBar({lmax}, z): {theirs * 1e3:.4g} ms, {theirs / ours:.1f} × slower |"
    print(line)


if __name__ == "__main__":
    main()
