"""The kernel variants: the private switch between them, and bit for bit the scalar reference's
results where the NumPy references do not reach (orders past 17, degrees past 2^20, guard lanes
of the division-free step, every (l, m) at high degree)."""

from __future__ import annotations

import os
import re
import subprocess
import sys

import numpy as np
import pytest

import legendre32
from conftest import CPU_VARIANTS, SEED, VARIANTS, special_points
from legendre32.core.legendre_parallel_ext import _use_variant
from reference import assert_same_bits


def kernel_in_use() -> str:
    return legendre32.show_config("dicts")["kernel"]


def test_scalar_comes_first_and_the_default_is_the_most_capable():
    assert list(CPU_VARIANTS)[0] == "scalar" and CPU_VARIANTS["scalar"] is True
    assert all(type(supported) is bool for supported in CPU_VARIANTS.values())
    if "LEGENDRE32_KERNEL" not in os.environ:
        assert kernel_in_use() == VARIANTS[-1]


@pytest.mark.parametrize("name", VARIANTS)
def test_switch_makes_the_variant_the_one_in_use_and_returns_the_previous(name):
    before = kernel_in_use()
    previous = _use_variant(name)
    try:
        assert previous == before
        info = legendre32.show_config("dicts")
        assert info["kernel"] == name
        # Only the kernels with FMA form quotients without the divider.
        with_fma = name in ("avx2", "avx512f") and os.environ.get("LEGENDRE32_DIVISION_FREE") != "0"
        assert info["division_free_step"] is with_fma
        assert _use_variant(name) == name
    finally:
        assert _use_variant(previous) == name
    assert kernel_in_use() == before


@pytest.mark.parametrize("name", ["", "avx", "AVX2", "scalar ", "neon"] +
                         [name for name, supported in CPU_VARIANTS.items() if not supported])
def test_a_variant_this_cpu_cannot_run_is_refused_and_nothing_changes(name):
    before = kernel_in_use()
    with pytest.raises(ValueError, match=f"^no supported kernel variant is called {re.escape(name)}$"):
        _use_variant(name)
    assert kernel_in_use() == before


@pytest.mark.parametrize("argument", [None, 2, b"scalar"], ids=repr)
def test_switch_takes_a_name(argument):
    with pytest.raises(TypeError):
        _use_variant(argument)


def points() -> np.ndarray:
    """Random points (a length that leaves a tail), the special values, NaN, and lanes that the
    division-free step must divide: exact zeros at 0 and +-1, and points next to +-1 whose running
    terms at high order fall far below 2^-64."""
    rng = np.random.default_rng(SEED)
    near_one = (1 - np.arange(1, 65) * 2.0**-24).astype(np.float32)
    values = np.concatenate([rng.uniform(-1, 1, 997).astype(np.float32), special_points(),
                             np.float32([np.nan, -np.nan]), near_one, -near_one])
    return rng.permutation(values)  # so guard lanes share blocks with ordinary ones


X = points()
CASES = {
    "legendre(30, 18)": lambda x: legendre32.legendre(30, 18, x),
    "legendre(25, 20)": lambda x: legendre32.legendre(25, 20, x),
    "legendre(40, 30)": lambda x: legendre32.legendre(40, 30, x),  # overflows to NaN and inf
    "legendre(400, 300)": lambda x: legendre32.legendre(400, 300, x),
    "legendre(9004, 9000)": lambda x: legendre32.legendre(9004, 9000, x),
    "legendre(100, 40)": lambda x: legendre32.legendre(100, 40, x),  # subnormal terms next to 1
    "legendre(2^20 + 70, 2)": lambda x: legendre32.legendre((1 << 20) + 70, 2, x[:40]),  # divisors past 2^20
    "legendre_all(60, 18)": lambda x: legendre32.legendre_all(60, 18, x),
    "legendre_all(90, 17)": lambda x: legendre32.legendre_all(90, 17, x),
    "legendre_all(300, 40, norm='schmidt')": lambda x: legendre32.legendre_all(300, 40, x, norm="schmidt"),
    "legendre_lm(60)": lambda x: legendre32.legendre_lm(60, x[:130]),
    "legendre_lm(60, csphase=False)": lambda x: legendre32.legendre_lm(60, x[:130], csphase=False),
    "legendre_lm(620, norm='ortho')": lambda x: legendre32.legendre_lm(620, x[:37], norm="ortho"),
    "legendre_lm(300, norm='sph', csphase=False)": lambda x: legendre32.legendre_lm(300, x[:101], norm="sph", csphase=False),
}


@pytest.fixture(scope="module")
def scalar_results():
    """Each case as the scalar reference computes it, once for every variant."""
    results = {}

    def result(case: str) -> np.ndarray:
        if case not in results:
            previous = _use_variant("scalar")
            try:
                results[case] = CASES[case](X)
            finally:
                _use_variant(previous)
        return results[case]

    return result


@pytest.mark.parametrize("case", CASES)
def test_same_bits_as_the_scalar_reference(variant, scalar_results, case):
    expected = scalar_results(case)
    got = CASES[case](X)
    points_of = X[: expected.shape[-1]]
    assert_same_bits(got, expected, np.broadcast_to(points_of, expected.shape), f"{variant}: {case}")


# Each extension module keeps its own kernel choice, and the switch reaches only the public
# functions' module: the low-level calls are held to the same bits one variant per process.
_LOW_LEVEL_SCRIPT = """
import hashlib, numpy as np, legendre32
from legendre32.core.legendre_ext import _legendre
from legendre32.core.legendre_all_ext import _legendre_all
rng = np.random.default_rng({seed})
x = np.concatenate([np.array({special}, np.float32), rng.uniform(-1, 1, 3000).astype(np.float32),
                    (1 - rng.uniform(0, 1e-3, 500) ** 2).astype(np.float32)])
digest = hashlib.sha256()
for nu, mu in [(0, 0), (1, 1), (3, 1), (40, 17), (200, 5), (60, 30), (1000, 0), (25, 20)]:
    digest.update(_legendre(nu, mu, x).tobytes())
    digest.update(_legendre_all(nu, mu, x[::7]).tobytes())
print(legendre32.show_config("dicts")["kernel"], digest.hexdigest())
"""


def test_low_level_calls_give_the_same_bits_on_every_variant():
    script = _LOW_LEVEL_SCRIPT.format(seed=SEED, special=special_points().tolist())
    digests = {}
    for name in VARIANTS:
        env = dict(os.environ, LEGENDRE32_KERNEL=name)
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
        assert run.returncode == 0, run.stderr
        kernel, digest = run.stdout.split()
        assert kernel == name
        digests[name] = digest
    assert len(set(digests.values())) == 1, digests
