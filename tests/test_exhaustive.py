"""Every float32 in [-1, 1] (about 2.1e9 values), bit for bit against the reference: opt-in with
python -m pytest -m exhaustive (a few minutes)."""

from __future__ import annotations

import numpy as np
import pytest

from legendre32.core.legendre_ext import _legendre
from reference import assert_same_bits, reference

CHUNK = 1 << 24


def float32_range(first: float, last: float):
    """All float32 from first to last (same sign, |first| <= |last|), in chunks, as bit ranges."""
    lo, hi = (int(np.float32(v).view(np.uint32)) for v in (first, last))
    for start in range(lo, hi + 1, CHUNK):
        yield np.arange(start, min(start + CHUNK, hi + 1), dtype=np.uint32).view(np.float32)


@pytest.mark.exhaustive
@pytest.mark.parametrize("nu,mu", [(6, 0), (6, 1)])
def test_every_float32(nu, mu):
    # Order 0 and 1 only: there the reference needs no pow call per element, which would take
    # hours in Python; pow(r, 1) is r for any pow accurate to better than one ulp.
    for sign in (1.0, -1.0):
        for x in float32_range(0.0 * sign, 1.0 * sign):
            expected = reference(nu, 0, x) if mu == 0 else _order_one_reference(nu, x)
            assert_same_bits(_legendre(nu, mu, x), expected, x, f"P_{nu}^{mu}")


def _order_one_reference(nu: int, x: np.ndarray) -> np.ndarray:
    r = np.sqrt(1.0 - np.multiply(x, x, dtype=np.float32).astype(np.float64))
    p_prev = (r * -1.0).astype(np.float32)
    p = (np.float32(3) * x) * p_prev
    for n in range(3, nu + 1):
        p, p_prev = ((np.float32(2 * n - 1) * x) * p - np.float32(n) * p_prev) / np.float32(n - 1), p
    return p
