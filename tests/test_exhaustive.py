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
    # Orders 0 and 1 only: there the reference needs no pow call per element (hours in Python);
    # pow(r, 1) is r for any pow accurate to better than one ulp, and order 0 has no power.
    for sign in (1.0, -1.0):
        for x in float32_range(0.0 * sign, 1.0 * sign):
            expected = reference(nu, mu, x, power=lambda r, _: r)
            assert_same_bits(_legendre(nu, mu, x), expected, x, f"P_{nu}^{mu}")
