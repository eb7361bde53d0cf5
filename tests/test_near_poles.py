"""Next to the poles, where the plain steps' errors are amplified, each lane takes the compensated
steps from a degree that depends on its point and order alone: accurate past the low orders, and
the same bits in every entry, kernel and row."""

from __future__ import annotations

import numpy as np
import pytest

import legendre32
from reference import (NEVER, assert_same_bits, compensated_first_step, mpmath_derivatives, normalised_derivative_reference,
                       normalised_reference_rows, ortho_rows_50_digits)

# Float64 points next to either pole and float32 ones, where the orders past 20 switch within a
# few thousand degrees.
NEAR64 = np.array([0.99999, np.cos(1.2e-3), np.cos(6e-3), -np.cos(0.02), np.cos(0.05), 1 - 2.0**-40])
NEAR32 = np.concatenate([np.float32(1) - np.float32(2.0**-24) * np.float32([1, 3, 40, 900]),
                         np.float32([-0.99995, 0.9995, -0.998, 0.3])])


@pytest.mark.parametrize("n, m, x", [(9502, 21, 0.99999), (9897, 40, 0.99999), (9000, 30, float(np.cos(4e-3))),
                                     (4000, 64, float(np.cos(0.02)))])
def test_every_degree_next_to_a_pole_is_within_1e_13_of_the_row(n, m, x):
    # |Pbar_n^m| <= sqrt(n + 1/2) bounds each row's largest value.
    exact = np.array([float(v) for v in ortho_rows_50_digits(n, m, x)])
    got = legendre32.legendre_all(n, m, np.array([x]), norm="ortho", dtype=np.float64)[:, 0]
    degrees = np.arange(m, n + 1)
    assert np.all(np.abs(got - exact) <= 1e-13 * np.sqrt(degrees + 0.5)), np.max(np.abs(got - exact) / np.sqrt(degrees + 0.5))


@pytest.mark.parametrize("wrt", ["x", "theta"])
@pytest.mark.parametrize("n, m", [(9600, 21), (9820, 22), (9000, 33)])
def test_derivatives_past_order_20_next_to_a_pole_are_within_their_bound(n, m, wrt):
    theta = wrt == "theta"
    xs = np.array([0.99999, 1 - 3e-6, np.cos(4e-3), 0.3])
    exact = np.array([mpmath_derivatives(n, m, float(x), theta) for x in xs]).T
    scale = np.max(np.abs(exact), axis=1, keepdims=True)
    got = legendre32.legendre(n, m, xs, norm="ortho", csphase=False, diff_n=2, wrt=wrt, dtype=np.float64)
    assert np.all(np.abs(got - exact) <= 4 * np.spacing(np.abs(exact)) + 1e-11 * scale), (got - exact) / scale


def test_the_first_compensated_degree_follows_the_point_and_the_order():
    # Orders up to 20 within 0.01 of a pole from their first step; order 0 to 0.063 and the
    # orders past 20 next to a pole after some hundreds to a few thousand degrees; far from the
    # poles only past degree 10^4.
    assert compensated_first_step(20, float(np.cos(9e-3))) == compensated_first_step(0, 1.0) == 1
    assert 100 < compensated_first_step(0, float(np.cos(0.03))) < 1000
    assert 100 < compensated_first_step(21, 0.99999) < 3000 and 100 < compensated_first_step(21, 1 - 2.0**-52) < 3000
    assert compensated_first_step(21, 1.0) == compensated_first_step(3, np.nan) == NEVER
    assert all(compensated_first_step(m, 0.3) > 10_000 for m in (0, 1, 30, 500))


@pytest.mark.parametrize("nu, mu", [(1500, 21), (2000, 30), (2400, 64), (1200, 5)])
def test_switching_lanes_keep_the_numpy_reference_bits(variant, nu, mu):
    for norm in ("ortho", "schmidt"):
        rows = legendre32.legendre_all(nu, mu, NEAR32, norm=norm)
        assert_same_bits(rows, normalised_reference_rows(nu, mu, NEAR32, norm), np.broadcast_to(NEAR32, rows.shape), f"{norm}")
    got = legendre32.legendre(nu, mu, NEAR32, norm="4pi", diff_n=2)
    expected = normalised_derivative_reference(nu, mu, NEAR32, "4pi", True, 2, False)
    assert_same_bits(got, expected, np.broadcast_to(NEAR32, got.shape), "derivatives")


@pytest.mark.parametrize("count", [1, 3, len(NEAR64)])
def test_rows_and_triangles_keep_the_one_degree_bits_across_the_switch(variant, count):
    # One to four points take the orders across the lanes, more the points; either way every
    # row (l, m) is legendre(l, m)'s, on both sides of each lane's first compensated degree.
    x = NEAR64[:count]
    l_max = 2600
    triangle = legendre32.legendre_lm(l_max, x, norm="4pi", dtype=np.float64)
    for m in (0, 3, 21, 40, 64, 100, 700):
        switches = {compensated_first_step(m, float(v)) + m for v in x}
        degrees = sorted({l for s in switches if s <= l_max for l in (s - 1, s, s + 1) if m <= l <= l_max} | {l_max})
        every = legendre32.legendre_all(l_max, m, x, norm="4pi", dtype=np.float64, diff_n=1)
        for l in degrees:
            one = legendre32.legendre(l, m, x, norm="4pi", dtype=np.float64, diff_n=1)
            assert np.array_equal(every[:, l - m].view(np.uint64), one.view(np.uint64)), (variant, m, l)
            assert np.array_equal(triangle[legendre32.lm_index(l, m)].view(np.uint64), one[0].view(np.uint64)), (variant, m, l)
