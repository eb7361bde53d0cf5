"""Arrays of degrees and orders that broadcast against x, against the scalar calls they stand for,
in the same run, and the one-element call's cost against another installed legendre32:

    python bench/broadcast.py [--repeat 15] [--baseline OTHER_PYTHON] [--rounds 5]

- legendre(nu, mu, x) with nu, mu of shape (10, 1) (ten distinct pairs, degrees 20 ... 200 and
  orders 0 ... 9) against x of 10^6 float32 points, result (10, 10^6), and with nu, mu of shape
  (10,) against x of shape (10^6, 1), result (10^6, 10), against the ten calls
  legendre(nu_k, mu_k, x) on the same points; one core and every core;
- nu, mu and x of 10^6 elements each, each point with one of the same ten pairs at random,
  against the ten calls over each pair's own points (gathered beforehand, outside the timing);
- each pair of timings taken in turn, round by round, and the median of each;
- legendre(3, 1, 0.5) one element at a time: with --baseline, this package against the one that
  OTHER_PYTHON imports, each in its own process, taken in turns (old, new, old, new, ...), the
  median over the rounds of each process's median.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time

import numpy as np

import legendre32
from common import machine

PAIRS = [(20 * (k + 1), k) for k in range(10)]
POINTS = 10**6

ONE_ELEMENT = r"""
import json, statistics, time, legendre32
f = legendre32.legendre
for _ in range(2000):
    f(3, 1, 0.5)
batches = []
for _ in range(41):
    start = time.perf_counter()
    for _ in range(2000):
        f(3, 1, 0.5)
    batches.append((time.perf_counter() - start) / 2000)
print(json.dumps(statistics.median(batches)))
"""


def medians_in_turn(calls, repeat: int) -> list:
    """The median seconds of each call, the calls taken in turn in every round (after one round
    to warm up), so that a load that comes and goes on a shared machine weighs on them alike."""
    times: list = [[] for _ in calls]
    for round_ in range(repeat + 1):
        for spent, call in zip(times, calls):
            start = time.perf_counter()
            call()
            if round_:
                spent.append(time.perf_counter() - start)
    return [statistics.median(spent) for spent in times]


def row(*cells) -> None:
    print("| " + " | ".join(str(c) for c in cells) + " |")


def broadcast_table(rng, repeat: int) -> None:
    x = rng.uniform(-1, 1, POINTS).astype(np.float32)
    nu = np.array([n for n, _ in PAIRS]).reshape(-1, 1)
    mu = np.array([m for _, m in PAIRS]).reshape(-1, 1)
    print(f"\nlegendre(nu, mu, x) with ten pairs against {POINTS} float32 points, against the ten scalar calls:")
    row("shapes", "workers", "ten scalar calls ms", "broadcast ms", "ratio", "target")
    print("|---|---|---|---|---|---|")
    layouts = {"nu, mu (10, 1), x (10^6,)": (nu, mu, x), "nu, mu (10,), x (10^6, 1)": (nu.ravel(), mu.ravel(), x[:, None])}
    for name, (degrees, orders, at) in layouts.items():
        for workers in (1, -1):
            scalar, broadcast = medians_in_turn([
                lambda w=workers: [legendre32.legendre(n, m, x, workers=w) for n, m in PAIRS],
                lambda d=degrees, o=orders, p=at, w=workers: legendre32.legendre(d, o, p, workers=w)], repeat)
            row(name, workers, f"{scalar * 1e3:.4g}", f"{broadcast * 1e3:.4g}", f"{broadcast / scalar:.3f}", "≤ 1.2")

    which = rng.integers(0, len(PAIRS), POINTS)
    nus, mus = nu.ravel()[which], mu.ravel()[which]
    own = [x[which == k] for k in range(len(PAIRS))]
    print(f"\nlegendre(nu, mu, x), nu, mu and x of {POINTS} elements (each point one of the ten pairs), against the "
          "ten scalar calls over each pair's own points:")
    row("workers", "ten scalar calls ms", "broadcast ms", "ratio")
    print("|---|---|---|---|")
    for workers in (1, -1):
        scalar, broadcast = medians_in_turn([
            lambda w=workers: [legendre32.legendre(n, m, p, workers=w) for (n, m), p in zip(PAIRS, own)],
            lambda w=workers: legendre32.legendre(nus, mus, x, workers=w)], repeat)
        row(workers, f"{scalar * 1e3:.4g}", f"{broadcast * 1e3:.4g}", f"{broadcast / scalar:.3f}")


def one_element(python: str) -> float:
    run = subprocess.run([python, "-c", ONE_ELEMENT], capture_output=True, text=True, check=True, cwd="/")
    return float(json.loads(run.stdout))


def one_element_table(baseline: str, rounds: int) -> None:
    print(f"\nlegendre(3, 1, 0.5), one call at a time, median of 41 batches of 2000 calls per process, {rounds} rounds "
          f"taken in turns:")
    times: dict = {"baseline": [], "this": []}
    for _ in range(rounds):
        times["baseline"].append(one_element(baseline))
        times["this"].append(one_element(sys.executable))
    old, new = (statistics.median(times[k]) for k in ("baseline", "this"))
    row("legendre32", "µs per call (median of rounds)", "rounds, µs")
    print("|---|---|---|")
    for name, value in (("baseline", old), ("this", new)):
        row(name, f"{value * 1e6:.3f}", ", ".join(f"{t * 1e6:.3f}" for t in times[name]))
    print(f"\nthis / baseline: {new / old:.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--baseline", help="a Python whose legendre32 the one-element call is timed against")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    print(f"CPU: {machine()}; kernel {legendre32.show_config('dicts')['kernel']}")
    broadcast_table(np.random.default_rng(0), args.repeat)
    if args.baseline:
        one_element_table(args.baseline, args.rounds)
    else:
        print(f"\nlegendre(3, 1, 0.5): {one_element(sys.executable) * 1e6:.3f} µs per call (--baseline to compare)")


if __name__ == "__main__":
    main()
