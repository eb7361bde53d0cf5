"""Benchmark legendre32 against its peers: median times, ns per element-step and ratios, all
measured in the same run, plus the machine's packed-division floor and the peak memory of a call.

    python bench/run.py [--n 1000000] [--repeat 7] [--plot bench/ratios.png]
"""

from __future__ import annotations

import argparse
import tracemalloc
from pathlib import Path

import numpy as np

import legendre32
from common import cpu_name, division_floor, machine, median_seconds, numpy_float32_recurrence, optional

CASES = [(3, 1), (10, 0), (50, 2), (200, 5), (1000, 0)]
EVERY_DEGREE_SIZES = (10**4, 10**6)


def peers(sp):
    """Name and call of each peer; sp is scipy.special, or None when SciPy is not installed."""
    yield "legendre32", lambda nu, mu, x: legendre32.legendre(nu, mu, x)
    if sp:
        yield "scipy lpmv", lambda nu, mu, x: sp.lpmv(mu, nu, x)
        if hasattr(sp, "assoc_legendre_p"):
            yield "scipy assoc_legendre_p", lambda nu, mu, x: sp.assoc_legendre_p(nu, mu, x)
    yield "numpy float32 recurrence", numpy_float32_recurrence


def peak_bytes(fn) -> int:
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def every_degree(repeat: int, sp, nu_max: int = 200, mu: int = 5) -> None:
    """legendre_all against one legendre call per degree, and against SciPy's all-degree function."""
    print()
    print(f"every degree {mu}..{nu_max} at order {mu}:")
    header = "| N | legendre_all ms | one legendre call per degree ms | × | single legendre(200, 5) ms | legendre_all / single |"
    has_all = hasattr(sp, "assoc_legendre_p_all")
    if has_all:
        header += " scipy assoc_legendre_p_all ms | × |"
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    for n in EVERY_DEGREE_SIZES:
        x = np.random.default_rng(2).uniform(-1, 1, n).astype(np.float32)
        t_all = median_seconds(lambda: legendre32.legendre_all(nu_max, mu, x), repeat)
        t_loop = median_seconds(lambda: [legendre32.legendre(d, mu, x) for d in range(mu, nu_max + 1)], 3 if n > 10**4 else repeat)
        t_one = median_seconds(lambda: legendre32.legendre(nu_max, mu, x), repeat)
        cells = [f"{n:.0e}", f"{t_all * 1e3:.4g}", f"{t_loop * 1e3:.4g}", f"{t_loop / t_all:.0f}", f"{t_one * 1e3:.4g}", f"{t_all / t_one:.2f}"]
        if has_all:
            # SciPy returns every order |m| <= mu too, in float64: (nu_max+1, 2mu+1) + x.shape values,
            # 17.7 GB at N = 10^6, so it runs at the smaller N only.
            if n <= 10**4:
                t_sp = median_seconds(lambda: sp.assoc_legendre_p_all(nu_max, mu, x.astype(np.float64)), 3)
                cells += [f"{t_sp * 1e3:.4g}", f"{t_sp / t_all:.0f}"]
            else:
                cells += ["(17.7 GB result, not run)", ""]
        print("| " + " | ".join(cells) + " |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10**6)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--plot", type=Path, help="write a PNG of the speed-ups")
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    x = rng.uniform(-1, 1, args.n).astype(np.float32)
    strided = rng.uniform(-1, 1, 2 * args.n).astype(np.float32)[::2]
    one = x[:1].copy()
    rows = [(f"({nu}, {mu})", nu, mu, x) for nu, mu in CASES]
    rows += [("(200, 5) stride 2", 200, 5, strided), ("(3, 1) one element", 3, 1, one)]
    scipy = optional("scipy")
    sp = optional("scipy.special") if scipy else None
    names = [name for name, _ in peers(sp)]

    floor = division_floor()
    print(f"CPU: {machine()}; NumPy {np.__version__}, SciPy {scipy.__version__ if scipy else '(not installed)'}; N = {args.n}; "
          f"median of {args.repeat} runs (peers slower than 1 s: 3; calls under 20 ms: up to 101)")
    if floor:
        print(f"packed float32 division floor: {floor:.3f} ns per element")
    header = "| case | " + " | ".join(f"{n} ms" for n in names) + " | legendre32 ns/el-step | "
    header += " | ".join(f"× vs {n}" for n in names[1:]) + (" | × floor |" if floor else "")
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    speedups = {}
    for label, nu, mu, data in rows:
        times = {}
        for name, fn in peers(sp):
            once = median_seconds(lambda: fn(nu, mu, data), 1)
            times[name] = once if once > 1 else median_seconds(lambda: fn(nu, mu, data), args.repeat)
        ours = times["legendre32"]
        per_step = ours * 1e9 / data.size / (nu - mu + 1)
        ratios = [times[n] / ours for n in names[1:]]
        speedups[label] = ratios
        cells = [f"{times[n] * 1e3:.4g}" for n in names] + [f"{per_step:.3f}"] + [f"{r:.1f}" for r in ratios]
        if floor:
            cells.append(f"{per_step / floor:.2f}" if data.size > 1 else "")
        print("| " + label + " | " + " | ".join(cells) + " |")

    every_degree(args.repeat, sp)

    result_mb = x.nbytes / 1e6
    print(f"peak traced memory of legendre(200, 5, x): {peak_bytes(lambda: legendre32.legendre(200, 5, x)) / 1e6:.2f} MB "
          f"(result {result_mb:.2f} MB); with float64 x: "
          f"{peak_bytes(lambda: legendre32.legendre(200, 5, x.astype(np.float64))) / 1e6:.2f} MB including the float64 input")

    if args.plot:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        labels = list(speedups)
        fig, ax = plt.subplots(figsize=(8, 3.6), dpi=100)
        width = 0.8 / len(names[1:])
        for i, name in enumerate(names[1:]):
            ax.bar([j + i * width for j in range(len(labels))], [speedups[l][i] for l in labels], width, label=name)
        ax.set_xticks([j + 0.4 - width / 2 for j in range(len(labels))], labels, rotation=20, fontsize=8)
        ax.set_yscale("log")
        ax.axhline(1, color="black", linewidth=0.8)
        ax.set_ylabel("legendre32 speed-up (×)")
        ax.set_title(f"legendre32 vs peers, N = {args.n}, {cpu_name()}", fontsize=9)
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(args.plot)
        print(f"plot written to {args.plot}")


if __name__ == "__main__":
    main()
