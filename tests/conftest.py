"""Shared fixtures: the points every bit-for-bit comparison runs over, from a printed seed."""

from __future__ import annotations

import numpy as np
import pytest

SEED = 20261218


def special_points() -> np.ndarray:
    one_below = np.nextafter(np.float32(1), np.float32(0))
    tiny = np.finfo(np.float32).smallest_subnormal
    values = [0.0, -0.0, 1.0, -1.0, one_below, -one_below, 0.5, -0.5, tiny, -tiny,
              np.finfo(np.float32).tiny, 1e-20, 0.1, 0.7071068, 0.99999, -0.99999]
    return np.array(values, dtype=np.float32)


def pytest_report_header(config):
    return f"legendre32 random seed: {SEED}"


@pytest.fixture(scope="session")
def points() -> np.ndarray:
    """Special values followed by uniform and near-the-ends random float32 in [-1, 1]."""
    rng = np.random.default_rng(SEED)
    uniform = rng.uniform(-1, 1, 1500).astype(np.float32)
    near_ends = (1 - rng.uniform(0, 1e-3, 200) ** 2).astype(np.float32) * rng.choice([-1, 1], 200).astype(np.float32)
    return np.concatenate([special_points(), uniform, near_ends])
