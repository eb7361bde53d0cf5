"""Gauss-Legendre nodes and weights against 50-digit mpmath, our own recurrence and the rule's
defining property; the mirror's bits; refused counts."""

from __future__ import annotations

import numpy as np
import pytest

import legendre32

mpmath = pytest.importorskip("mpmath")


def exact_node_and_weight(n, node):
    """The zero of P_n next to node and its weight, at 50 digits: one Newton step from a node
    within a few ulp, P_n' carried along the step by P_n'' from Legendre's equation."""
    with mpmath.workdps(50):
        x = mpmath.mpf(float(node))
        p, q = mpmath.legendre(n, x), mpmath.legendre(n - 1, x)
        slope = n * (q - x * p) / (1 - x * x)
        step = p / slope
        slope -= (2 * x * slope - n * (n + 1) * p) / (1 - x * x) * step
        x -= step
        return x, 2 / ((1 - x * x) * slope**2)


def sampled(n, count):
    """Every node for a small n, else the ends and the middle, or beyond n = 2001 a node at
    x = 0.95 instead of the middle: mpmath's P_n takes seconds there, milliseconds at the ends."""
    if n <= 101:
        return range(n)
    ends = list(range(count)) + [n - 1 - i for i in range(count)]
    inside = [n // 2 - 1, n // 2, n // 4] if n <= 2001 else [int(0.9 * n)]
    return sorted(set(ends + inside))


@pytest.mark.parametrize("n, ends", [(1, 0), (2, 0), (3, 0), (10, 0), (100, 0), (101, 0), (1000, 6), (2001, 3),
                                     (10_000, 3)])
def test_against_mpmath(n, ends):
    x, w = legendre32.gauss_legendre(n)
    for i in sampled(n, ends):
        node, weight = exact_node_and_weight(n, x[i])
        scale = float(np.spacing(abs(float(node)))) if node != 0 else np.finfo(np.float64).tiny
        assert abs(mpmath.mpf(float(x[i])) - node) <= 2 * scale, (n, i)
        assert abs(mpmath.mpf(float(w[i])) / weight - 1) <= 1e-15, (n, i)


@pytest.mark.parametrize("n", [5, 64, 99, 100, 150, 1000, 10_000])
def test_zeros_of_our_recurrence(n):
    # P_n(x) / P_n'(x), the distance to the recurrence's own zero, within about 2 ulp of x
    # (of 1/n next to the middle, where the recurrence's error is absolute).
    x, _ = legendre32.gauss_legendre(n)
    value, slope = legendre32.legendre(n, 0, x, dtype=np.float64, diff_n=1)
    assert np.all(np.abs(value / slope) <= 4 * np.spacing(np.maximum(np.abs(x), 1.0 / n)))


@pytest.mark.parametrize("n", [1, 2, 7, 64, 101, 1000, 20_001])
def test_ascending_mirrored_and_summing_to_two(n):
    x, w = legendre32.gauss_legendre(n)
    assert x.dtype == w.dtype == np.float64 and x.shape == w.shape == (n,)
    assert np.all(np.diff(x) > 0) and -1 < x[0] and x[-1] < 1 and np.all(w > 0)
    assert np.array_equal(x, -x[::-1]) and np.array_equal(w, w[::-1])
    assert np.array_equal(x[: n // 2].view(np.uint64), (-x[::-1][: n // 2]).view(np.uint64))
    assert abs(w.sum() - 2) <= 8e-16 * (1 + np.sqrt(n) / 16)


@pytest.mark.parametrize("n", [3, 12, 40, 101])
def test_integrates_degree_2n_minus_1_exactly(n):
    x, w = legendre32.gauss_legendre(n)
    powers = np.arange(2 * n)
    exact = np.where(powers % 2 == 0, 2.0 / (powers + 1), 0.0)
    got = (x[None, :] ** powers[:, None]) @ w
    assert np.allclose(got, exact, rtol=4e-15, atol=4e-16)
    # The next degree is not integrated exactly: a rule of n nodes and no more.
    assert abs((x ** (2 * n)) @ w - 2 / (2 * n + 1)) > 1e-10 / 4**n


@pytest.mark.parametrize("n, error, message", [
    (0, ValueError, "require n >= 1, but n=0"),
    (-3, ValueError, "require n >= 1, but n=-3"),
    (2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("4", TypeError, "'str' object cannot be interpreted as an integer"),
    (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
])
def test_refused_counts(n, error, message):
    with pytest.raises(error, match=message):
        legendre32.gauss_legendre(n)


def test_numpy_integer_counts():
    assert np.array_equal(legendre32.gauss_legendre(np.int64(5))[0], legendre32.gauss_legendre(5)[0])
