"""Memory layouts: every view of the same logical values gives the same row-major result."""

from __future__ import annotations

import numpy as np
import pytest

import legendre32
from legendre32.core.legendre_ext import _legendre
from reference import assert_same_bits, reference

BASE = np.random.default_rng(7).uniform(-1, 1, (6, 40)).astype(np.float32)


class Tagged(np.ndarray):
    pass


def unaligned(a):
    raw = np.zeros(a.nbytes + 1, np.uint8)
    view = raw[1:].view(np.float32).reshape(a.shape)
    view[...] = a
    return view


LAYOUTS = {
    "contiguous": lambda a: a,
    "stride-2": lambda a: a[:, ::2],
    "reversed": lambda a: a[::-1, ::-1],
    "fortran": np.asfortranarray,
    "transposed": lambda a: a.T,
    "unaligned": unaligned,
    "broadcast": lambda a: np.broadcast_to(a[0], (3,) + a[0].shape),
    "subclass": lambda a: a.view(Tagged),
    "big-endian": lambda a: a.astype(">f4"),
    "3-d slice": lambda a: a.reshape(2, 3, 40)[:, 1:, 3:30:3],
}


# The public function and the low-level call each walk the layout their own way.
ENTRIES = {"legendre": lambda nu, mu, x: legendre32.legendre(nu, mu, x), "_legendre": _legendre}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_layout_gives_row_major_result_of_logical_values(variant, layout):
    x = layout(BASE)
    logical = np.ascontiguousarray(x, dtype=np.float32)
    expected = reference(50, 2, logical)
    for entry, call in ENTRIES.items():
        got = call(50, 2, x)
        assert type(got) is np.ndarray and got.dtype == np.float32 and got.shape == x.shape, entry
        assert got.flags.c_contiguous, entry
        assert_same_bits(got, expected, logical, f"{variant} {entry}")


@pytest.mark.parametrize("shape", [(), (0,), (3, 0), (0, 5, 2)])
def test_zero_dimensional_and_empty(shape):
    x = np.full(shape, 0.5, np.float32)
    got = _legendre(2, 0, x)
    assert got.shape == shape and got.dtype == np.float32 and type(got) is np.ndarray
    if shape == ():
        assert got[()] == np.float32(-0.125)


def test_caller_array_is_untouched():
    x = BASE[:, ::3].astype(np.float64)
    before = x.copy()
    _legendre(20, 4, x)
    assert np.array_equal(x, before) and x.dtype == np.float64
