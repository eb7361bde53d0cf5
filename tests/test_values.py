"""Values: bit-for-bit agreement with the stepwise reference, closed forms and worked values."""

from __future__ import annotations

import importlib.metadata
import math

import numpy as np
import pytest

import legendre32
from legendre32.core.legendre_ext import _legendre
from reference import assert_same_bits, bits, reference

DEGREES_AND_ORDERS = [
    (0, 0), (1, 0), (2, 0), (5, 0), (1, 1), (2, 1), (3, 1), (3, 2), (4, 4), (10, 3),
    (17, 17), (18, 17), (40, 7), (60, 16), (200, 5), (333, 0), (500, 17), (1000, 2),
]


# The public function and the low-level call walk an array each their own way to the same kernels.
ENTRIES = {"legendre": lambda nu, mu, x: legendre32.legendre(nu, mu, x), "_legendre": _legendre}


@pytest.mark.parametrize("nu,mu", DEGREES_AND_ORDERS, ids=lambda v: str(v))
def test_matches_stepwise_reference(variant, points, nu, mu):
    expected = reference(nu, mu, points)
    for entry, call in ENTRIES.items():
        assert_same_bits(call(nu, mu, points), expected, points, f"{variant} {entry}: P_{nu}^{mu}")


@pytest.mark.parametrize("n", [0, 1, 2, 31, 32, 33, 63, 64, 65, 127, 128, 129, 257, 511, 513])
def test_every_length_matches(variant, points, n):
    # Lengths around the vector and block widths exercise the padded tails of every kernel.
    x = points[:n]
    expected = reference(37, 3, x)
    for entry, call in ENTRIES.items():
        assert_same_bits(call(37, 3, x), expected, x, f"{variant} {entry}: n={n}")


def closed_form(nu, mu, x):
    s = math.sqrt(1 - x * x)
    return {
        (1, 0): x, (2, 0): (3 * x * x - 1) / 2, (3, 0): (5 * x**3 - 3 * x) / 2,
        (1, 1): -s, (2, 1): -3 * x * s, (2, 2): 3 * (1 - x * x), (3, 1): -1.5 * (5 * x * x - 1) * s,
        (3, 3): -15 * s**3, (4, 2): 7.5 * (7 * x * x - 1) * (1 - x * x),
    }[(nu, mu)]


@pytest.mark.parametrize("nu,mu", [(1, 0), (2, 0), (3, 0), (1, 1), (2, 1), (2, 2), (3, 1), (3, 3), (4, 2)])
def test_closed_forms(nu, mu):
    x = np.linspace(-1, 1, 257, dtype=np.float32)
    expected = np.array([closed_form(nu, mu, float(v)) for v in x])
    np.testing.assert_allclose(_legendre(nu, mu, x), expected, rtol=2e-6, atol=4e-6)


@pytest.mark.parametrize(
    "nu,mu,x,expected",
    [
        (0, 0, 0.3, 1.0),
        (1, 0, 0.3, np.float32(0.3)),
        (2, 0, 0.5, -0.125),
        (1, 1, 0.0, -1.0),
        (3, 1, 0.5, -0.32475948),
    ],
)
def test_worked_values(nu, mu, x, expected):
    got = legendre32.legendre(nu, mu, np.float32(x))
    assert type(got) is np.float32
    assert bits(got) == bits(np.float32(expected))


@pytest.mark.parametrize("mu", [1, 3, 5, 17])
@pytest.mark.parametrize("x", [1.0, -1.0])
def test_odd_order_term_at_the_ends_is_negative_zero(variant, mu, x):
    for entry, call in ENTRIES.items():
        got = call(mu, mu, np.array([x], np.float32))
        assert bits(got)[0] == bits(np.float32(-0.0)), (variant, entry)


def test_nan_gives_nan_except_the_constant(variant):
    x = np.array([np.nan, 0.5], np.float32)
    for entry, call in ENTRIES.items():
        assert call(0, 0, x).tolist() == [1.0, 1.0], (variant, entry)
        for nu, mu in [(1, 0), (5, 2), (3, 3), (40, 20)]:
            got = call(nu, mu, x)
            assert np.isnan(got[0]), (variant, entry, nu, mu)
            assert_same_bits(got[1:], _legendre(nu, mu, x[1:]), x[1:], f"{variant} {entry}: the lane beside the NaN")


def test_public_function_accepts_array_likes():
    nested = legendre32.legendre(3, 1, [[0.5, 0.0]])
    assert type(nested) is np.ndarray and nested.shape == (1, 2)
    assert_same_bits(nested, [[-0.32475948, 1.5]], [[0.5, 0.0]])
    zero_d = legendre32.legendre(3, 1, np.array(0.5, np.float32))
    assert type(zero_d) is np.ndarray and zero_d.shape == () and zero_d[()] == np.float32(-0.32475948)
    scalar = legendre32.legendre(3, 1, 0.5)
    assert type(scalar) is np.float32 and bits(scalar) == bits(np.float32(-0.32475948))
    assert legendre32.legendre(np.int64(3), np.int8(1), 0.5) == np.float32(-0.32475948)


def test_version_is_the_installed_distributions():
    assert legendre32.__version__ == importlib.metadata.version("legendre32")
