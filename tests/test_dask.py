"""Chunked evaluation with Dask gives exactly the bits of one direct call: on the threaded
scheduler, and on a cluster of worker processes (the functions and their results pickle)."""

from __future__ import annotations

import os
from importlib import metadata

import numpy as np
import pytest

import legendre32
from reference import assert_same_bits

da = pytest.importorskip("dask.array", reason="dask is not installed (pip install 'legendre32[dask]')")


def test_map_blocks_matches_a_direct_call():
    x = np.random.default_rng(5).uniform(-1, 1, (300, 70)).astype(np.float32)
    chunked = da.from_array(x, chunks=(64, 25))
    lazy = chunked.map_blocks(lambda block: legendre32.legendre(40, 3, block), dtype=np.float32)
    got = lazy.compute(scheduler="threads")
    assert np.array_equal(got.view(np.uint32), legendre32.legendre(40, 3, x).view(np.uint32))


def test_the_dask_extra_brings_the_distributed_scheduler():
    # What the README's LocalCluster example needs comes with pip install 'legendre32[dask]'.
    requirements = [r for r in metadata.requires("legendre32") or [] if "extra == \"dask\"" in r.replace("'", '"')]
    assert any(r.replace(" ", "").startswith("dask[array,distributed]") for r in requirements), requirements


def test_map_blocks_on_a_cluster_of_worker_processes_matches_a_direct_call():
    distributed = pytest.importorskip("dask.distributed", reason="needs dask.distributed (pip install 'legendre32[dask]')")
    x = np.random.default_rng(6).uniform(-1, 1, 60_000).astype(np.float32)
    chunked = da.from_array(x, chunks=15_000)
    lazy = chunked.map_blocks(lambda block: legendre32.legendre(200, 5, block), dtype=np.float32)
    where = chunked.map_blocks(lambda block: np.full(block.shape, os.getpid()), dtype=np.int64)
    # No dashboard, no fixed port; both closed on the way out, whatever happens.
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        got, pids = lazy.compute(), where.compute()
    assert os.getpid() not in set(pids.tolist())  # every block ran in a worker process
    assert_same_bits(got, legendre32.legendre(200, 5, x), x, "P_200^5 on a LocalCluster")
