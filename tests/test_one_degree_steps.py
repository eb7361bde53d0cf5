"""The recurrence's step choices give the same bits: every kernel variant, with the division-free
step allowed and with division everywhere, each in its own process (the choice is read once), for
one degree and for every degree, where the every-degree rows go out by streaming stores (a result
of several MiB) into out= at any float alignment, fresh, and split between workers, and where they
do not (a small result)."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from conftest import SEED, VARIANTS, special_points

_SCRIPT = """
import hashlib, numpy as np, legendre32
rng = np.random.default_rng({seed})
near_one = (1 - np.arange(1, 65) * 2.0**-24).astype(np.float32)
x = rng.permutation(np.concatenate([rng.uniform(-1, 1, 6000).astype(np.float32), np.array({special}, np.float32),
                                    near_one, -near_one]))
digest = hashlib.sha256()
for nu, mu in [(200, 5), (1000, 0), (40, 17), (100, 40)]:
    digest.update(legendre32.legendre(nu, mu, x).tobytes())
rows = 196
guard = np.float32(1234.5)
for offset in (0, 1, 4, 13):  # elements past a 64-byte boundary
    buffer = np.full(rows * x.size + 64, guard, np.float32)
    start = (-buffer.ctypes.data // 4) % 16 + offset
    out = buffer[start:start + rows * x.size].reshape(rows, x.size)
    legendre32.legendre_all(200, 5, x, out=out)
    untouched = np.concatenate([buffer[:start], buffer[start + out.size:]])
    assert (untouched == guard).all(), offset
    digest.update(out.tobytes())
digest.update(legendre32.legendre_all(200, 5, x, workers=3).tobytes())
digest.update(legendre32.legendre_all(300, 40, x[:1000]).tobytes())
print(legendre32.show_config("dicts")["kernel"], digest.hexdigest())
"""

STEPS = [(kernel, division_free) for kernel in VARIANTS for division_free in ("1", "0")]


def _digest(kernel: str, division_free: str) -> str:
    script = _SCRIPT.format(seed=SEED, special=special_points().tolist())
    env = dict(os.environ, LEGENDRE32_KERNEL=kernel, LEGENDRE32_DIVISION_FREE=division_free)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    used, digest = run.stdout.split()
    assert used == kernel
    return digest


@pytest.fixture(scope="module")
def scalar_digest() -> str:
    return _digest("scalar", "0")


@pytest.mark.parametrize("kernel, division_free", [s for s in STEPS if s != ("scalar", "0")],
                         ids=[f"{k}-division_free={d}" for k, d in STEPS if (k, d) != ("scalar", "0")])
def test_every_step_choice_gives_the_scalar_bits(scalar_digest, kernel, division_free):
    assert _digest(kernel, division_free) == scalar_digest
