"""Arguments past 64-bit integer arithmetic: orders whose double factorial overflows, huge
degrees, and odd_factorial itself (called through ctypes)."""

from __future__ import annotations

import ctypes
import shutil
import subprocess

import mpmath
import numpy as np
import pytest

import legendre32.core.legendre_all_ext as all_ext
import legendre32.core.legendre_parallel_ext as parallel_ext
import legendre32.core.legendre_ext as ext
from legendre32.core.legendre_ext import _legendre
from reference import double_factorial


def exact_order_term(mu: int, x: np.float32) -> mpmath.mpf:
    q = mpmath.mpf(float(np.float32(x) * np.float32(x)))
    return (-1) ** mu * mpmath.mpf(double_factorial(2 * mu - 1)) * (1 - q) ** (mpmath.mpf(mu) / 2)


def assert_within_one_ulp(got: np.float32, exact: mpmath.mpf, context: str):
    big = mpmath.mpf(float(np.finfo(np.float32).max))
    if abs(exact) > big * (1 + mpmath.mpf(2) ** -25):  # rounds to infinity
        assert np.isinf(got) and np.sign(got) == mpmath.sign(exact), context
        return
    assert np.isfinite(got), context
    error = abs(mpmath.mpf(float(got)) - exact)
    assert error <= float(np.spacing(abs(got))), f"{context}: got {got!r}, exact {mpmath.nstr(exact, 12)}"


@pytest.mark.parametrize("mu", [18, 19, 25, 34, 100, 1001, 4000, 8192])
def test_order_term_past_the_exact_factorials(mu):
    mpmath.mp.prec = 200
    rng = np.random.default_rng(mu)
    # Points spread over the range where the term is finite for this order, and beyond it.
    s = np.concatenate([np.geomspace(2.0**-24, 1, 40), rng.uniform(0, 1, 20)])
    x = np.sqrt(1 - s).astype(np.float32)
    x = np.concatenate([x, -x[:5], np.float32([0, 1, -1])])
    got = _legendre(mu, mu, x)
    assert not np.isnan(got).any()
    for xv, gv in zip(x, got):
        if abs(xv) == 1:
            assert gv == 0 and np.signbit(gv) == bool(mu & 1)
        else:
            assert_within_one_ulp(gv, exact_order_term(mu, xv), f"mu={mu} x={xv!r}")


def test_huge_orders_give_infinity_with_the_phase():
    x = np.array([0.0, 0.9, np.nextafter(np.float32(1), np.float32(0)), 1.0], np.float32)
    for mu in [8193, 100_000, 2**31, 2**62]:
        got = _legendre(mu, mu, x)
        sign = -1 if mu & 1 else 1
        assert got[:3].tolist() == [sign * np.inf] * 3 and got[3] == 0, mu


def test_orders_past_the_factorials_continue_the_recurrence():
    x = np.linspace(-0.9, 0.9, 50, dtype=np.float32)
    got = _legendre(25, 20, x)
    mpmath.mp.prec = 100
    expected = np.array([float(mpmath.legenp(25, 20, float(v))) for v in x])
    np.testing.assert_allclose(got, expected, rtol=1e-4)


def test_degree_past_two_to_the_31_finishes():
    got = _legendre(2**31 + 3, 2**31, np.array([0.5, 1.0, -1.0], np.float32))
    assert got.dtype == np.float32 and got.shape == (3,)
    # The order term is +inf inside (-1, 1), so the first difference is inf - inf; at the ends it
    # is +0, and every later step of zeros gives +0 (x - x rounds to +0).
    assert np.isnan(got[0])
    assert got[1:].view(np.uint32).tolist() == [0, 0]


@pytest.fixture(scope="module")
def odd_factorial():
    fn = ctypes.CDLL(ext.__file__).odd_factorial
    fn.argtypes = [ctypes.c_int32]
    fn.restype = ctypes.c_int64
    return fn


@pytest.mark.parametrize("k,expected", [(1, 1), (2, 2), (0, 0), (-3, -3), (3, 3), (4, 8), (6, 48), (9, 945), (33, double_factorial(33))])
def test_odd_factorial(odd_factorial, k, expected):
    assert odd_factorial(k) == expected


@pytest.mark.parametrize("k", [35, 61, 1001])
def test_odd_factorial_wraps_modulo_two_to_the_64(odd_factorial, k):
    expected = double_factorial(k) % 2**64
    assert odd_factorial(k) == (expected - 2**64 if expected >= 2**63 else expected)


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
@pytest.mark.parametrize("module", [ext, all_ext, parallel_ext], ids=lambda m: m.__name__.rsplit(".", 1)[-1])
def test_exports_only_the_entry_point_and_odd_factorial(module):
    out = subprocess.run(["nm", "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True).stdout
    entry = "PyInit_" + module.__name__.rsplit(".", 1)[-1]
    assert sorted(line.split()[-1] for line in out.splitlines() if line.strip()) == sorted([entry, "odd_factorial"])


from legendre32.core.legendre_all_ext import _legendre_all  # noqa: E402
import legendre32  # noqa: E402

EVERY_ENTRY = {
    "_legendre": lambda x: _legendre(5, 2, x),
    "_legendre_all": lambda x: _legendre_all(5, 2, x),
    "legendre": lambda x: legendre32.legendre(5, 2, x, workers=2),
    "legendre_all": lambda x: legendre32.legendre_all(5, 2, x),
    "legendre_lm": lambda x: legendre32.legendre_lm(5, x, norm="4pi"),
}


@pytest.mark.parametrize("ndim", [32, 33, 63])
@pytest.mark.parametrize("entry", EVERY_ENTRY, ids=str)
def test_every_dimension_count_numpy_allows(capfd, entry, ndim):
    most = 64 if np.lib.NumpyVersion(np.__version__) >= "2.0.0" else 32
    if ndim + (entry not in ("_legendre", "legendre")) > most:
        pytest.skip(f"NumPy {np.__version__} arrays have at most {most} dimensions, and rows take one more")
    call = EVERY_ENTRY[entry]
    shape = (2,) * 6 + (1,) * (ndim - 6)
    x = np.random.default_rng(ndim).uniform(-1, 1, shape).astype(np.float32)
    x = x.transpose(np.random.default_rng(1).permutation(ndim))  # not contiguous in logical order
    got = call(x)
    flat = call(np.ascontiguousarray(x).reshape(-1))
    assert got.shape[-ndim:] == x.shape
    np.testing.assert_array_equal(got.reshape(flat.shape).view(np.uint32), flat.view(np.uint32))
    bad = np.where(np.arange(x.size).reshape(x.shape) == 37, np.float32(1.5), x)  # (.flat stops at 32 dimensions)
    with pytest.raises(ValueError, match=r"x=1\.5(00000)?$"):
        call(bad)
    capfd.readouterr()


TOO_BIG = {
    "legendre_all": lambda: legendre32.legendre_all(2**61, 0, [0.5, 0.5]),
    "_legendre_all": lambda: _legendre_all(2**61, 0, np.array([0.5, 0.5], np.float32)),
    "_legendre broadcast int8": lambda: _legendre(3, 1, np.broadcast_to(np.int8(0), (2**61,))),
    "legendre broadcast int8": lambda: legendre32.legendre(3, 1, np.broadcast_to(np.int8(0), (2**61,))),
    "legendre_lm": lambda: legendre32.legendre_lm(2**31, np.zeros(2)),
}


@pytest.mark.parametrize("call", TOO_BIG.values(), ids=TOO_BIG.keys())
def test_a_request_too_large_to_allocate_raises_memory_error(capfd, call):
    with pytest.raises(MemoryError):
        call()
    assert capfd.readouterr().out == ""
