"""Ctrl-C latency: the time from SIGINT to KeyboardInterrupt for each kind of long call, each in a
fresh child process (medians of a few runs), under the kernel the CPU picks and under the scalar
reference (LEGENDRE32_KERNEL=scalar). Prints a Markdown table.

    python bench/interrupt.py [--runs 5] [--kernels default,scalar]
"""

from __future__ import annotations

import argparse
import os
import platform
import signal
import statistics
import subprocess
import sys
import textwrap
import time

CALLS = [
    ("legendre(10**11, 0, 8 points), workers=1", "legendre32.legendre(10**11, 0, x, workers=1)"),
    ("legendre(10**9, 1, 20,000 points), workers=-1", "legendre32.legendre(10**9, 1, np.zeros(20_000, np.float32), workers=-1)"),
    ("legendre(10**11, 0, 8 points, norm='ortho')", "legendre32.legendre(10**11, 0, x, norm='ortho')"),
    ("legendre(10**12, 10**12, 8 points, norm='ortho') (the plan)", "legendre32.legendre(10**12, 10**12, x, norm='ortho')"),
    ("legendre_all(10**8, 5, 2 points), workers=-1", "legendre32.legendre_all(10**8, 5, x[:2], workers=-1)"),
    ("legendre_lm(60,000, 1 point)", "legendre32.legendre_lm(60_000, x[:1])"),
    ("legendre_lm(60,000, 1 point, norm='4pi'), workers=-1", "legendre32.legendre_lm(60_000, x[:1], norm='4pi', workers=-1)"),
    ("legendre_lm(3000, 64 points) (fresh result pages)", "legendre32.legendre_lm(3000, x64)"),
    ("legendre_lm(2000, 64 points, norm='ortho', diff_n=2)", "legendre32.legendre_lm(2000, x64, norm='ortho', diff_n=2)"),
    ("legendre(10**9, 0, 8 points, dtype=float64)", "legendre32.legendre(10**9, 0, x, dtype=np.float64)"),
    ("_legendre(10**11, 0, 8 points) (lock held)", "_legendre(10**11, 0, x)"),
    ("_legendre(10**8, 0, 64 points) (lock held)", "_legendre(10**8, 0, x64)"),
    ("_legendre_all(10**8, 5, 2 points) (lock held)", "_legendre_all(10**8, 5, x[:2])"),
]


def latency(call: str, kernel: str) -> float:
    script = textwrap.dedent(f"""
        import numpy as np, legendre32
        from legendre32.core.legendre_ext import _legendre
        from legendre32.core.legendre_all_ext import _legendre_all
        x = np.full(8, .5, np.float32)
        x64 = np.linspace(-.9, .9, 64).astype(np.float32)
        print("ready", flush=True)
        try:
            {call}
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    env = dict(os.environ)
    if kernel != "default":
        env["LEGENDRE32_KERNEL"] = kernel
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        waited = time.monotonic() - sent
        child.wait(timeout=30)
    finally:
        child.kill()
    if line != "interrupted\n":
        raise RuntimeError(f"{call}: not interrupted")
    return waited


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--kernels", default="default,scalar", help="comma-separated: default, or a LEGENDRE32_KERNEL value")
    args = parser.parse_args()
    kernels = args.kernels.split(",")
    import legendre32
    info = legendre32.show_config("dicts")
    print(f"{info['cpu']['name']}, {os.cpu_count()} CPUs, default kernel {info['kernel']}, Python {platform.python_version()}")
    print()
    print("| call | " + " | ".join(f"{k}: median ms | {k}: max ms" for k in kernels) + " |")
    print("|---|" + "---|---|" * len(kernels))
    for name, call in CALLS:
        cells = []
        for kernel in kernels:
            times = [latency(call, kernel) * 1e3 for _ in range(args.runs)]
            cells += [f"{statistics.median(times):.0f}", f"{max(times):.0f}"]
        print(f"| {name} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
