"""Shared fixtures: the points every bit-for-bit comparison runs over, from a printed seed, and
every kernel variant this CPU runs, in turn."""

from __future__ import annotations

import os

import numpy as np
import pytest

import legendre32
from legendre32.core.legendre_parallel_ext import _use_variant

SEED = 20261218
CPU_VARIANTS = legendre32.show_config("dicts")["cpu_features"]
VARIANTS = [name for name, supported in CPU_VARIANTS.items() if supported]
# LEGENDRE32_TEST_VARIANTS=in-use keeps the tables to the variant the process chose: for runs that
# repeat the suite for another Python or NumPy, where the kernels are the same machine code.
if os.environ.get("LEGENDRE32_TEST_VARIANTS") == "in-use":
    VARIANTS = [legendre32.show_config("dicts")["kernel"]]


def special_points() -> np.ndarray:
    one_below = np.nextafter(np.float32(1), np.float32(0))
    tiny = np.finfo(np.float32).smallest_subnormal
    values = [0.0, -0.0, 1.0, -1.0, one_below, -one_below, 0.5, -0.5, tiny, -tiny,
              np.finfo(np.float32).tiny, 1e-20, 0.1, 0.7071068, 0.99999, -0.99999]
    return np.array(values, dtype=np.float32)


def pytest_report_header(config):
    missing = [name for name, supported in CPU_VARIANTS.items() if not supported]
    return [f"legendre32 random seed: {SEED}",
            f"kernel variants tested: {', '.join(VARIANTS)}" + (f"; this CPU cannot run {', '.join(missing)}" if missing else "")]


@pytest.fixture(params=VARIANTS, ids=VARIANTS)
def variant(request) -> str:
    """Every later call uses this kernel variant until the test ends; then the previous one is back,
    so a test without the fixture runs whatever the process chose."""
    previous = _use_variant(request.param)
    try:
        yield request.param
    finally:
        _use_variant(previous)


@pytest.fixture(scope="session")
def points() -> np.ndarray:
    """Special values followed by uniform and near-the-ends random float32 in [-1, 1]."""
    rng = np.random.default_rng(SEED)
    uniform = rng.uniform(-1, 1, 1500).astype(np.float32)
    near_ends = (1 - rng.uniform(0, 1e-3, 200) ** 2).astype(np.float32) * rng.choice([-1, 1], 200).astype(np.float32)
    return np.concatenate([special_points(), uniform, near_ends])


def pytest_collection_modifyitems(config, items):
    """The README's, the docs' and the docstrings' examples show NumPy 2's reprs (np.float32(0.5)
    where NumPy 1 prints 0.5): under NumPy 1 they are skipped, not failed."""
    if np.lib.NumpyVersion(np.__version__) >= "2.0.0":
        return
    skip = pytest.mark.skip(reason="the examples show NumPy 2's reprs")
    for item in items:
        if type(item).__name__ == "DoctestItem":
            item.add_marker(skip)
