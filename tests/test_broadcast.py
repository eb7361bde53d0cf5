"""Arrays of degrees and orders in legendre(): NumPy's broadcasting against x, every element the
bits of the scalar call at its (nu, mu), one evaluation per distinct pair, and what is refused."""

from __future__ import annotations

import re

import numpy as np
import pytest

import legendre32

RNG = np.random.default_rng(27)


def points(shape, dtype=np.float32):
    return RNG.uniform(-1, 1, shape).astype(dtype)


def scalar_calls(nu, mu, x, **options):
    """The result element by element, each from legendre(int, int, one point)."""
    nu_b, mu_b, x_b = np.broadcast_arrays(np.asarray(nu), np.asarray(mu), np.asarray(x))
    diff_n = options.get("diff_n", 0)
    dtype = options.get("dtype", np.float32)
    expected = np.empty(((diff_n + 1,) if diff_n else ()) + x_b.shape, dtype)
    planes = (slice(None),) * (expected.ndim - x_b.ndim)
    for index in np.ndindex(x_b.shape):
        expected[planes + index] = legendre32.legendre(int(nu_b[index]), int(mu_b[index]), x_b[index], **options)
    return expected


def same_bits(a, b):
    assert a.shape == b.shape and a.dtype == b.dtype
    np.testing.assert_array_equal(np.ascontiguousarray(a).view(np.uint8), np.ascontiguousarray(b).view(np.uint8))


PAIRED = np.array([3, 5, 3, 0, 7, 5, 2]), np.array([1, -2, 1, 0, 7, 0, -2])
SHAPES = [
    (*PAIRED, points(7)),                                                     # a pair per point, repeated pairs
    (np.array([[2], [4], [9]]), 1, points((1, 5))),                            # (n, 1) against (1, m)
    (np.array([[2], [4], [9]]), np.array([[0, -1, 2, 1]]), np.float32(0.3)),  # pairs alone, a 0-d x
    ([1, 2, 3], 0, 0.25),                                                      # a list, a Python float
    (np.array([[6], [8], [6]]), np.arange(-3, 1), points((2, 3, 4))),         # x's own leading axis
    (np.array([4, 6, 6]), np.array([0, 1, 2]), points((5, 1))),               # x's axis before the pairs'
    ([4], -3, points(6)),                                                      # one pair, of shape (1,)
    (np.array(5), [0, 1, 5], points(3, np.float64)),                           # 0-d nu, float64 x
    (np.arange(40) % 37 + 3, np.arange(40) % 3 - 1, points(40)),              # 40 pairs
    (np.arange(12).reshape(3, 4) // 2 + 3, np.int8(2), points(12).reshape(3, 4)),
    (np.zeros(0, int), 1, 0.5),                                               # empty
    (np.array([[3], [4]]), 1, points(0)),
    (np.array([3, 4], np.uint8), np.array([2, -1], np.int16), [0.5, -0.5]),    # mixed integer types
]
OPTIONS = [
    {},
    {"norm": "4pi", "csphase": False},
    {"dtype": np.float64},
    {"diff_n": 2, "norm": "sph", "wrt": "theta"},
    {"diff_n": 1, "dtype": np.float64, "workers": -1},
]


def named(options):
    return ",".join(f"{k}={getattr(v, '__name__', v)}" for k, v in options.items()) or "plain"


@pytest.mark.parametrize("options", OPTIONS, ids=named)
@pytest.mark.parametrize("nu,mu,x", SHAPES)
def test_each_element_is_the_scalar_call(nu, mu, x, options):
    result = legendre32.legendre(nu, mu, x, **options)
    assert type(result) is np.ndarray
    same_bits(result, scalar_calls(nu, mu, x, **options))


@pytest.mark.parametrize("options", OPTIONS[:4], ids=named)
def test_points_of_each_position_in_place_and_out(options):
    # Enough points per (nu, mu) that each position is evaluated over views; out of other strides.
    nu, mu, x = np.array([[30], [2], [30]]), np.array([[0], [1], [-5]]), points(5000)
    diff_n = options.get("diff_n", 0)
    shape = ((diff_n + 1,) if diff_n else ()) + (3, 5000)
    out = np.empty(shape[::-1], options.get("dtype", np.float32)).T
    assert legendre32.legendre(nu, mu, x, out=out, **options) is out
    for row in range(3):
        same_bits(out[..., row, :], legendre32.legendre(int(nu[row, 0]), int(mu[row, 0]), x, **options))


def test_out_may_be_x():
    x = points(100)
    nu, mu = np.arange(100) % 5 + 2, np.arange(100) % 3
    expected = legendre32.legendre(nu, mu, x)
    assert legendre32.legendre(nu, mu, x, out=x) is x
    same_bits(x, expected)


@pytest.mark.parametrize("nu,mu,x,calls", [
    (np.arange(10**4) % 3 + 4, np.arange(10**4) % 3, points(10**4), 3),
    (np.array([[4], [5], [4], [5]]), 2, points(10), 2),
    (np.array([[4], [5], [4]]), 2, points(5000), 3),       # in place: one call per position
])
def test_one_evaluation_per_pair(monkeypatch, nu, mu, x, calls):
    seen = []

    def counted(*args):
        seen.append(args[:2])
        return evaluate(*args)

    evaluate = legendre32._evaluate
    monkeypatch.setattr(legendre32, "_evaluate", counted)
    legendre32.legendre(nu, mu, x)
    assert len(seen) == calls


@pytest.mark.parametrize("nus,mus", [
    (np.array([3, 5, 3, 0, 7, 5]), np.array([1, -2, 1, 0, 7, -2])),
    (np.arange(500) % 41, np.arange(500) % 7 - 3),
    (np.arange(10**5) % 300 * 3, np.arange(10**5) % 256),                        # keys beyond 16 bits
    (np.array([2**62, 5, 2**62, 5]), np.array([-(2**62), 1, -(2**62), 1])),     # too far apart for one key
    (np.array([2**63, 3, 2**63], np.uint64), np.array([0, 0, 0], np.uint64)),   # beyond int64
])
def test_pair_runs(nus, mus):
    order, runs = legendre32._pair_runs(nus, mus)
    groups = [order[start:stop] for start, stop in runs]
    expected = {}
    for position, pair in enumerate(zip(nus.tolist(), mus.tolist())):
        expected.setdefault(pair, []).append(position)
    assert [g.tolist() for g in groups] == list(expected.values())


def test_scalar_degrees_keep_scalar_results():
    assert type(legendre32.legendre(np.array(3), np.int8(1), 0.5)) is np.float32
    assert legendre32.legendre([3], 1, 0.5).shape == (1,)


ACCEPTED = "must be an integer or an array of integers"
ONE = re.escape("must be an integer (legendre() takes arrays of degrees and orders)")


@pytest.mark.parametrize("call,error,message", [
    (lambda: legendre32.legendre(3.0, 1, 0.5), TypeError, f"nu {ACCEPTED}, not float"),
    (lambda: legendre32.legendre(True, 0, 0.5), TypeError, f"nu {ACCEPTED}, not bool"),
    (lambda: legendre32.legendre(3, np.bool_(True), 0.5), TypeError, f"mu {ACCEPTED}, not bool"),
    (lambda: legendre32.legendre(3, np.float64(1), 0.5), TypeError, f"mu {ACCEPTED}, not float64"),
    (lambda: legendre32.legendre(np.array(3.0), 1, 0.5), TypeError, f"nu {ACCEPTED}, not an array of float64"),
    (lambda: legendre32.legendre([3.0, 4.0], 1, 0.5), TypeError, f"nu {ACCEPTED}, not an array of float64"),
    (lambda: legendre32.legendre(3, [True, False], 0.5), TypeError, f"mu {ACCEPTED}, not an array of bool"),
    (lambda: legendre32.legendre(["3"], 1, 0.5), TypeError, f"nu {ACCEPTED}, not an array of <U1"),
    (lambda: legendre32.legendre("3", 1, 0.5), TypeError, f"nu {ACCEPTED}, not str"),
    (lambda: legendre32.legendre_all([3, 4], 1, 0.5), TypeError, f"nu_max {ONE}, not list"),
    (lambda: legendre32.legendre_all(np.array([3]), 1, 0.5), TypeError, rf"nu_max {ONE}, not an array of shape \(1,\)"),
    (lambda: legendre32.legendre_all(3, 1.0, 0.5), TypeError, f"mu {ONE}, not float"),
    (lambda: legendre32.legendre_all(True, 0, 0.5), TypeError, f"nu_max {ONE}, not bool"),
    (lambda: legendre32.legendre_lm(range(3), 0.5), TypeError, f"l_max {ONE}, not range"),
    (lambda: legendre32.legendre_lm(np.float32(2), 0.5), TypeError, f"l_max {ONE}, not float32"),
    (lambda: legendre32.legendre([3, 4], [1, 2, 3], 0.5), ValueError, "cannot be broadcast"),
    (lambda: legendre32.legendre(np.array([3, 2**63], np.uint64), 0, 0.5), OverflowError, "too large"),
    # The pairs are checked before x, the first refused in row-major order named.
    (lambda: legendre32.legendre([3, 1, 0], [1, 3, 2], [2.0, 0.5, 0.5]), ValueError, "mu=3 and nu=1$"),
    (lambda: legendre32.legendre([3, 5, 3], 0, [0.5, 2.0, -3.0]), ValueError, "x=2.0$"),
    (lambda: legendre32.legendre([[3], [5]], 0, [0.5, -3.0], norm="ortho"), ValueError, "x=-3.0$"),
    (lambda: legendre32.legendre([3, 4], 1, [0.5, 0.1j]), TypeError, "complex128"),
    (lambda: legendre32.legendre([], 1, np.zeros(0, complex)), TypeError, "complex128"),
    (lambda: legendre32.legendre([3], 1, 0.5, norm="geodesy"), ValueError, "norm must be one of"),
    (lambda: legendre32.legendre([3], 1, 0.5, diff_n=3), ValueError, "diff_n must be 0, 1 or 2"),
    (lambda: legendre32.legendre([3, 4], 1, 0.5, out=np.empty(3, np.float32)), ValueError,
     r"out must have shape \(2,\), not \(3,\)"),
    (lambda: legendre32.legendre([3, 4], 1, 0.5, diff_n=1, out=np.empty(2, np.float32)), ValueError,
     r"out must have shape \(2, 2\), not \(2,\)"),
    (lambda: legendre32.legendre([3, 4], 1, 0.5, out=np.empty(2)), TypeError, "out must have dtype float32"),
    (lambda: legendre32.legendre([3, 4], 1, 0.5, out=[0.0, 0.0]), TypeError, "out must be a numpy.ndarray"),
])
def test_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_out_is_unchanged_after_an_error():
    out = np.full((2, 3), 7.0, np.float32)
    with pytest.raises(ValueError, match="x=1.5$"):
        legendre32.legendre([[2], [3]], 1, [0.5, 0.25, 1.5], out=out)
    with pytest.raises(ValueError, match="mu=4 and nu=3$"):
        legendre32.legendre([[2], [3]], [[1], [4]], [0.5, 0.25, 0.0], out=out)
    assert (out == 7.0).all()
