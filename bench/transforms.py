"""The transforms against their peers, timed in the same run:

    python -m venv /work/venvs/peers --system-site-packages
    . /work/venvs/peers/bin/activate
    pip install ducc0 pyshtools
    pip install --no-build-isolation .       # legendre32 itself, from the repository's root
    python bench/transforms.py [--quick]

(the peers are never dependencies of legendre32: without one, its rows are left out.)

- Gauss-Legendre nodes: gauss_legendre(n) against numpy.polynomial.legendre.leggauss(n);
- the ring sums at l_max = 1000 on 1001 Gauss-Legendre rings, complex coefficients in the m-major
  layout, norm="sph" (ducc0's own convention): ducc0.sht.alm2leg and leg2alm in complex128 and
  complex64 against legendre32.synthesis and analysis (when this legendre32 has them), on one
  core and on all; beside them the floors: a fill of the result array, and the arithmetic of one
  (l, m, ring) term (bench/ring_sum_floor.cpp, one core);
- grids at l_max = 2190 (2191 x 4381 Gauss-Legendre points): pyshtools' MakeGridGLQ and
  SHExpandGLQ (one core), ducc0.sht.synthesis_2d and analysis_2d, and synthesis_deriv1 on the
  same rings, against legendre32.grid_synthesis (values, and with gradient=True) and
  grid_analysis when this legendre32 has them.

Medians of repeats (--quick: fewer, and l_max = 1000 for the grids); ratios are ours / the peer's.
"""

from __future__ import annotations

import argparse
import os

import numpy as np
from common import machine, median_seconds, optional, ring_sum_floor

import legendre32


def row(*cells) -> None:
    print("| " + " | ".join(str(c) for c in cells) + " |")


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.1f}"


def random_alm(l_max: int, dtype, seed: int = 7) -> np.ndarray:
    """Complex coefficients of a real field in the m-major layout, a_l0 real."""
    rng = np.random.default_rng(seed)
    size = (l_max + 1) * (l_max + 2) // 2
    alm = (rng.standard_normal(size) + 1j * rng.standard_normal(size)).astype(dtype)
    alm[: l_max + 1] = alm[: l_max + 1].real
    return alm


def mstart(l_max: int) -> np.ndarray:
    """ducc0's index of (l = 0, m) in the m-major layout: lm_index(m, m) - m."""
    m = np.arange(l_max + 1)
    return (legendre32.lm_index(m, m, l_max, layout="m") - m).astype(np.uintp)


def nodes_section(repeat: int) -> None:
    print("\n## Gauss-Legendre nodes\n")
    row("n", "gauss_legendre ms", "leggauss ms", "ratio")
    row(*["---"] * 4)
    for n in (1001, 2191, 10**5):
        ours = median_seconds(lambda n=n: legendre32.gauss_legendre(n), repeat)
        theirs = median_seconds(lambda n=n: np.polynomial.legendre.leggauss(n), 1 if n > 3000 else repeat) if n <= 20000 else None
        row(n, ms(ours), "-" if theirs is None else ms(theirs), "-" if theirs is None else f"{ours / theirs:.3f}")


def ring_sums_section(repeat: int, threads: int) -> None:
    l_max = 1000
    x, _ = legendre32.gauss_legendre(l_max + 1)
    x = x[::-1].copy()  # decreasing x: increasing colatitude, as ducc0's rings
    theta = np.arccos(x)
    terms = (l_max + 1) * (l_max + 2) // 2 * x.size
    ducc0 = optional("ducc0")
    has_ours = hasattr(legendre32, "synthesis")
    if not has_ours:
        print("(this legendre32 has no synthesis/analysis: their rows are left out)")
    floor = ring_sum_floor()
    print(f"\n## Ring sums, l_max = {l_max}, {x.size} Gauss-Legendre rings, m-major, norm 'sph' "
          f"({terms / 1e6:.0f} M (l, m, ring) terms)\n")
    print(f"Arithmetic floor per term (one core): {'-' if floor is None else f'{floor:.3f} ns'}\n")
    row("transform", "dtype", "threads", "peer ms", "peer ns/term", "ours ms", "ours ns/term", "ours / peer",
        "fill ms")
    row(*["---"] * 9)
    for dtype in (np.complex128, np.complex64):
        alm = random_alm(l_max, dtype)
        leg = np.empty((x.size, l_max + 1), dtype)
        fill = median_seconds(lambda leg=leg: leg.fill(0), repeat)
        for workers in (1, threads):
            common = dict(lmax=l_max, theta=theta, spin=0, mval=np.arange(l_max + 1, dtype=np.uintp),
                          mstart=mstart(l_max), nthreads=workers)
            # The adjoint's input: the peer's sums, or ours without the peer.
            if ducc0 is not None:
                sums = ducc0.sht.alm2leg(alm=alm[None], **common)[0]
            elif has_ours:
                sums = legendre32.synthesis(alm, l_max, x, norm="sph", layout="m")
            else:
                continue
            cases = [
                ("synthesis / alm2leg", lambda alm=alm, common=common: ducc0.sht.alm2leg(alm=alm[None], **common),
                 lambda alm=alm, workers=workers: legendre32.synthesis(alm, l_max, x, norm="sph", layout="m", workers=workers)),
                ("analysis / leg2alm", lambda sums=sums, common=common: ducc0.sht.leg2alm(leg=sums[None], **common),
                 lambda sums=sums, workers=workers: legendre32.analysis(sums, l_max, x, norm="sph", layout="m",
                                                                        workers=workers)),
            ]
            for name, peer, ours in cases:
                peer_s = median_seconds(peer, repeat) if ducc0 is not None else None
                ours_s = median_seconds(ours, repeat) if has_ours else None
                row(name, np.dtype(dtype).name, workers, *per_term(peer_s, terms), *per_term(ours_s, terms),
                    "-" if ours_s is None or peer_s is None else f"{ours_s / peer_s:.2f}", ms(fill))


def per_term(seconds, terms: int):
    """ms and ns per term, or dashes for a side that is not there."""
    return ("-", "-") if seconds is None else (ms(seconds), f"{seconds * 1e9 / terms:.3f}")


def grids_section(repeat: int, threads: int, l_max: int) -> None:
    n_lat, n_lon = l_max + 1, 2 * l_max + 1
    print(f"\n## Grids, l_max = {l_max}, {n_lat} x {n_lon} Gauss-Legendre points\n")
    ducc0 = optional("ducc0")
    shtools = optional("pyshtools")
    has_ours = hasattr(legendre32, "grid_synthesis")
    if not has_ours:
        print("(this legendre32 has no grid_synthesis/grid_analysis: their rows are left out)\n")
    row("what", "threads", "ms")
    row(*["---"] * 3)
    alm = random_alm(l_max, np.complex128)
    x, _ = legendre32.gauss_legendre(n_lat)
    theta = np.arccos(x[::-1])
    if shtools is not None:
        zero, w = shtools.expand.SHGLQ(l_max)
        cilm = np.random.default_rng(3).standard_normal((2, l_max + 1, l_max + 1))
        grid = shtools.expand.MakeGridGLQ(cilm, zero, lmax=l_max, norm=1, csphase=1)
        row("pyshtools MakeGridGLQ", 1, ms(median_seconds(
            lambda: shtools.expand.MakeGridGLQ(cilm, zero, lmax=l_max, norm=1, csphase=1), repeat)))
        row("pyshtools SHExpandGLQ", 1, ms(median_seconds(
            lambda: shtools.expand.SHExpandGLQ(grid, w, zero, norm=1, csphase=1), repeat)))
    for workers in (1, threads):
        if ducc0 is not None:
            grid_timings(ducc0, alm, l_max, theta, workers, repeat)
        if has_ours:
            ours_timings(alm, l_max, workers, repeat)
    print("\nRound trip, max |a - analysis(synthesis(a))| / max |a|:")
    scale = np.max(np.abs(alm))
    if ducc0 is not None:
        two_d = dict(spin=0, lmax=l_max, geometry="GL", nthreads=threads)
        field = ducc0.sht.synthesis_2d(alm=alm[None], ntheta=n_lat, nphi=n_lon, **two_d)
        print(f"  ducc0: {np.max(np.abs(ducc0.sht.analysis_2d(map=field, **two_d)[0] - alm)) / scale:.2e}")
    if has_ours:
        ours = alm[legendre32.lm_index(*np.tril_indices(l_max + 1), l_max, layout="m")]
        back = legendre32.grid_analysis(legendre32.grid_synthesis(ours, l_max, norm="4pi", csphase=False, workers=-1),
                                        l_max, norm="4pi", csphase=False, workers=-1)
        print(f"  legendre32: {np.max(np.abs(back - ours)) / scale:.2e}")


def grid_timings(ducc0, alm: np.ndarray, l_max: int, theta: np.ndarray, workers: int, repeat: int) -> None:
    """ducc0's values both ways and its derivatives, on the same rings."""
    n_lat, n_lon = l_max + 1, 2 * l_max + 1
    two_d = dict(spin=0, lmax=l_max, geometry="GL", nthreads=workers)
    field = ducc0.sht.synthesis_2d(alm=alm[None], ntheta=n_lat, nphi=n_lon, **two_d)
    row("ducc0 synthesis_2d", workers, ms(median_seconds(
        lambda: ducc0.sht.synthesis_2d(alm=alm[None], ntheta=n_lat, nphi=n_lon, **two_d), repeat)))
    row("ducc0 analysis_2d", workers, ms(median_seconds(lambda: ducc0.sht.analysis_2d(map=field, **two_d), repeat)))
    rings = dict(theta=theta, lmax=l_max, nphi=np.full(n_lat, n_lon, np.uintp), phi0=np.zeros(n_lat),
                 ringstart=(np.arange(n_lat) * n_lon).astype(np.uintp), nthreads=workers)
    row("ducc0 synthesis_deriv1", workers, ms(median_seconds(
        lambda: ducc0.sht.synthesis_deriv1(alm=alm[None], **rings), repeat)))


def ours_timings(alm: np.ndarray, l_max: int, workers: int, repeat: int) -> None:
    """Ours on the same coefficients (from the m-major layout to the default one)."""
    ours = alm[legendre32.lm_index(*np.tril_indices(l_max + 1), l_max, layout="m")]
    options = dict(norm="4pi", csphase=False, workers=workers)
    made = legendre32.grid_synthesis(ours, l_max, **options)
    row("legendre32 grid_synthesis", workers, ms(median_seconds(lambda: legendre32.grid_synthesis(ours, l_max, **options),
                                                                repeat)))
    row("legendre32 grid_synthesis, gradient", workers, ms(median_seconds(
        lambda: legendre32.grid_synthesis(ours, l_max, gradient=True, **options), repeat)))
    row("legendre32 grid_analysis", workers, ms(median_seconds(lambda: legendre32.grid_analysis(made, l_max, **options),
                                                               repeat)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, and l_max = 1000 for the grids")
    args = parser.parse_args()
    repeat = 3 if args.quick else 7
    threads = os.cpu_count() or 1
    print(f"Machine: {machine()}; legendre32 {legendre32.__version__}; NumPy {np.__version__}")
    nodes_section(repeat)
    ring_sums_section(repeat, threads)
    grids_section(1 if args.quick else 3, threads, 1000 if args.quick else 2190)


if __name__ == "__main__":
    main()
