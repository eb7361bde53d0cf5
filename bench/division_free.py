"""The division-free recurrence step against the divider, per kernel variant, in one run:

    python bench/division_free.py

Each variant the CPU runs is timed with the step as built (LEGENDRE32_DIVISION_FREE unset) and
with division everywhere (LEGENDRE32_DIVISION_FREE=0, the earlier kernel's step; same bits), in
ns per element-step on one core, next to the machine's packed float32 division floor
(bench/division_floor.cpp, 256-bit vdivps).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

from common import HERE, division_floor, machine, supported_kernels

MEASURE = r"""
import json, sys, numpy as np, legendre32
sys.path.insert(0, sys.argv[1])
from common import median_seconds
x = np.random.default_rng(1).uniform(-1, 1, 10**6).astype(np.float32)
out = np.empty_like(x)
small = x[:10**4].copy()
rows = np.empty((196, small.size), np.float32)
result = {}
for nu, mu in ((200, 5), (1000, 0)):
    t = median_seconds(lambda: legendre32.legendre(nu, mu, x, out=out, workers=1), 9 if nu == 200 else 5)
    result[f"({nu}, {mu})"] = t * 1e9 / x.size / (nu - mu + 1)
t = median_seconds(lambda: legendre32.legendre_all(200, 5, small, out=rows, workers=1), 51)
result["legendre_all(200, 5), N = 10^4"] = t * 1e9 / small.size / 196
print(json.dumps(result))
"""


def measure(kernel: str, division_free: bool) -> dict:
    env = dict(os.environ, LEGENDRE32_KERNEL=kernel)
    env.pop("LEGENDRE32_DIVISION_FREE", None)
    if not division_free:
        env["LEGENDRE32_DIVISION_FREE"] = "0"
    run = subprocess.run([sys.executable, "-c", MEASURE, str(HERE)], env=env, capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


def main() -> None:
    floor = division_floor()
    supported = [k for k in supported_kernels() if k in ("avx2", "avx512f")]
    print(f"CPU: {machine()}; packed float32 division floor (vdivps ymm): "
          + (f"{floor:.3f} ns per element" if floor else "not measured"))
    print("| kernel | case | divider ns/el-step | division-free ns/el-step | gain | division-free × floor |")
    print("|---|---|---|---|---|---|")
    for kernel in supported:
        before, after = measure(kernel, False), measure(kernel, True)
        for case in before:
            print(f"| {kernel} | {case} | {before[case]:.4f} | {after[case]:.4f} | {before[case] / after[case]:.2f}× | "
                  + (f"{after[case] / floor:.2f} |" if floor else " |"))


if __name__ == "__main__":
    main()
