"""Long-running and concurrent use: memory held steady over many calls, threads giving the bits
of sequential calls."""

from __future__ import annotations

import contextlib
import os
import sys
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from legendre32.core.legendre_ext import _legendre


@contextlib.contextmanager
def stdout_to_devnull():
    """The C-level reports go to descriptor 1; send 10^5 of them nowhere."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
def test_memory_steady_over_many_calls():
    good = np.linspace(-1, 1, 64, dtype=np.float32)
    strided = np.linspace(-1, 1, 128)[::-2]
    bad = np.array([0.0, 3.0], np.float32)
    refused = np.zeros(3, np.complex64)
    inputs = (good, strided, bad, refused)
    counts = [sys.getrefcount(a) for a in inputs]

    def calls(n):
        for i in range(n):
            kind = i % 5
            try:
                if kind == 0:
                    _legendre(6, 2, good)
                elif kind == 1:
                    _legendre(6, 2, strided)
                elif kind == 2:
                    _legendre(6, 2, bad)
                elif kind == 3:
                    _legendre(2, 6, good)
                else:
                    _legendre(6, 2, refused)
            except (ValueError, TypeError):
                pass

    with stdout_to_devnull():
        calls(10_000)  # warm up allocator pools and caches
        rss_before = resident_bytes()
        tracemalloc.start()
        traced_before = tracemalloc.get_traced_memory()[0]
        calls(100_000)
        traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
        tracemalloc.stop()
        rss_growth = resident_bytes() - rss_before
    print(f"over 10^5 calls: resident memory {rss_growth / 1024:+.0f} KiB, traced {traced_growth / 1024:+.1f} KiB")
    if "ASAN_OPTIONS" not in os.environ:  # the address sanitizer's quarantine holds freed memory
        assert rss_growth < 4 * 2**20
    assert traced_growth < 64 * 2**10
    assert [sys.getrefcount(a) for a in inputs] == counts


def test_threads_give_the_bits_of_sequential_calls():
    rng = np.random.default_rng(3)
    shared = rng.uniform(-1, 1, 20_000).astype(np.float32)
    separate = [rng.uniform(-1, 1, 5_000).astype(np.float64)[::2] for _ in range(8)]
    jobs = [(nu, mu, shared) for nu, mu in [(40, 3), (7, 0), (100, 17)]] * 4
    jobs += [(60, 2, a) for a in separate]
    expected = [_legendre(*job) for job in jobs]
    with ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            got = list(pool.map(lambda job: _legendre(*job), jobs))
            assert all(np.array_equal(g.view(np.uint32), e.view(np.uint32)) for g, e in zip(got, expected))
