"""Spherical harmonics of every (l, m) at once, with the peers measured in the same run:

    python -m venv /tmp/sphericart-venv && /tmp/sphericart-venv/bin/pip install sphericart
    python bench/harmonics.py --sphericart-python /tmp/sphericart-venv/bin/python [--repeat 5]

sphericart is a peer for this benchmark only, never a dependency: it runs in a child process of
the Python given (its own venv, with its own NumPy), or of this one if it has sphericart. Rows:

- sph_harm(l_max, theta, phi, kind="real") on 10^6 directions (l_max = 20), float32 and float64,
  on one core and with workers=-1, against sphericart's SphericalHarmonics(l_max).compute(xyz)
  on the same directions as Cartesian unit vectors (its real harmonics, normalised: ours with
  csphase=False), with OMP_NUM_THREADS=1 and with every core;
- sph_harm(l_max, theta, phi) (complex, float64) against scipy.special.sph_harm_y_all(l_max,
  l_max, theta, phi) on 10^5 directions (SciPy's result, with the negative orders too, would
  take 14 GB at 10^6).

Each figure is a median of --repeat calls after one warm-up; every result is written into a
fresh array, as a caller gets it.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

import legendre32
from common import machine, median_seconds, optional

SPHERICART_CHILD = textwrap.dedent("""
    import json, statistics, sys, time
    import numpy as np, sphericart
    xyz64 = np.load(sys.argv[1])
    l_max, repeat = int(sys.argv[2]), int(sys.argv[3])
    calculator = sphericart.SphericalHarmonics(l_max)
    times = {}
    for name in ("float32", "float64"):
        xyz = xyz64.astype(name)
        calculator.compute(xyz)
        runs = []
        for _ in range(repeat):
            start = time.perf_counter()
            calculator.compute(xyz)
            runs.append(time.perf_counter() - start)
        times[name] = statistics.median(runs)
    print(json.dumps(times))
""")


def directions(count: int, rng) -> tuple:
    theta = np.arccos(rng.uniform(-1, 1, count))
    return theta, rng.uniform(-np.pi, np.pi, count)


def sphericart_times(python: str, xyz: np.ndarray, l_max: int, repeat: int, threads: str) -> dict:
    """{dtype: median seconds} from the child, or {} after saying why not."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "xyz.npy")
        np.save(path, xyz)
        env = dict(os.environ)
        if threads:
            env["OMP_NUM_THREADS"] = threads
        else:
            env.pop("OMP_NUM_THREADS", None)
        run = subprocess.run([python, "-c", SPHERICART_CHILD, path, str(l_max), str(repeat)], capture_output=True,
                             text=True, env=env)
    if run.returncode != 0:
        print(f"(sphericart did not run with {python}: {run.stderr.strip().splitlines()[-1:]}; install it in a venv "
              "of its own: pip install sphericart)")
        return {}
    return json.loads(run.stdout)


def row(*cells) -> None:
    print("| " + " | ".join(str(c) for c in cells) + " |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--l-max", type=int, default=20)
    parser.add_argument("--points", type=int, default=10**6)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--sphericart-python", default=os.environ.get("SPHERICART_PYTHON", sys.executable))
    args = parser.parse_args()
    rng = np.random.default_rng(2027)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{machine()}; sph_harm(l_max={args.l_max}), median of {args.repeat}")

    theta, phi = directions(args.points, rng)
    xyz = np.stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)], axis=-1)
    peer = {"1 core": sphericart_times(args.sphericart_python, xyz, args.l_max, args.repeat, "1"),
            f"{cores} cores": sphericart_times(args.sphericart_python, xyz, args.l_max, args.repeat, "")}
    print()
    row("real harmonics, 10^%d points" % round(np.log10(args.points)), "dtype", "legendre32 s", "sphericart s",
        "legendre32 / sphericart")
    row(*["---"] * 5)
    for cores_name, workers in (("1 core", 1), (f"{cores} cores", -1)):
        for dtype in (np.float32, np.float64):
            ours = median_seconds(lambda: legendre32.sph_harm(args.l_max, theta, phi, kind="real", csphase=False,
                                                             dtype=dtype, workers=workers), args.repeat)
            theirs = peer[cores_name].get(dtype.__name__)
            row(cores_name, dtype.__name__, f"{ours:.3f}", "-" if theirs is None else f"{theirs:.3f}",
                "-" if theirs is None else f"{ours / theirs:.2f}")

    special = optional("scipy.special", "scipy")
    if special is None or not hasattr(special, "sph_harm_y_all"):
        return
    few = max(1, args.points // 10)
    theta, phi = theta[:few], phi[:few]
    print()
    row("complex harmonics, %d points" % few, "dtype", "legendre32 s", "scipy.special.sph_harm_y_all s",
        "scipy / legendre32")
    row(*["---"] * 5)
    theirs = median_seconds(lambda: special.sph_harm_y_all(args.l_max, args.l_max, theta, phi), max(1, args.repeat // 2))
    for cores_name, workers in (("1 core", 1), (f"{cores} cores", -1)):
        ours = median_seconds(lambda: legendre32.sph_harm(args.l_max, theta, phi, dtype=np.float64, workers=workers),
                              args.repeat)
        row(cores_name, "float64", f"{ours:.3f}", f"{theirs:.3f}", f"{theirs / ours:.1f}")


if __name__ == "__main__":
    main()
