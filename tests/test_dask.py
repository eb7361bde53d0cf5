"""Chunked evaluation with Dask gives exactly the bits of one direct call."""

from __future__ import annotations

import numpy as np
import pytest

import legendre32

da = pytest.importorskip("dask.array", reason="dask is not installed (pip install 'legendre32[dask]')")


def test_map_blocks_matches_a_direct_call():
    x = np.random.default_rng(5).uniform(-1, 1, (300, 70)).astype(np.float32)
    chunked = da.from_array(x, chunks=(64, 25))
    lazy = chunked.map_blocks(lambda block: legendre32.legendre(40, 3, block), dtype=np.float32)
    got = lazy.compute(scheduler="threads")
    assert np.array_equal(got.view(np.uint32), legendre32.legendre(40, 3, x).view(np.uint32))
