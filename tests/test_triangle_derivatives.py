"""legendre_lm's derivatives: each order's rows of every plane are, bit for bit, legendre_all's
rows of that order with the same derivatives (the every-degree walk of one order), in every norm,
layout, variable, result type and point count, and for any number of workers."""

from __future__ import annotations

import numpy as np
import pytest

import legendre32

NORMS = ["ortho", "sph", "4pi", "schmidt", None]


def triangle_points(count: int) -> np.ndarray:
    """count points: the poles and their neighbours first, then points spread over [-1, 1]."""
    near = [1.0, -1.0, 0.0, np.nextafter(1.0, 0.0), -np.nextafter(1.0, 0.0), 1 - 1e-7, -(1 - 1e-7),
            np.cos(1e-3), -np.cos(0.02), np.cos(0.05), np.nan]
    spread = np.cos(np.linspace(0.01, np.pi - 0.01, max(count, 1)))
    return np.concatenate([near, spread])[:count]


def order_by_order(l_max, x, layout, **options) -> np.ndarray:
    """The triangle's planes assembled from legendre_all, one order at a time."""
    planes = options["diff_n"] + 1
    rows = (l_max + 1) * (l_max + 2) // 2
    dtype = options.get("dtype", np.float32)
    result = np.empty((planes, rows) + np.shape(x), dtype)
    for m in range(l_max + 1):
        order = legendre32.legendre_all(l_max, m, x, **options)
        for l in range(m, l_max + 1):
            result[:, legendre32.lm_index(l, m, l_max, layout)] = order[:, l - m]
    return result


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


# 1 and 3 points (fewer than a vector), 16 (a group of the walk), 300 (past a call's chunk of
# points, so two passes).
@pytest.mark.parametrize("count", [1, 3, 16, 300])
@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["float32", "float64"])
@pytest.mark.parametrize("diff_n", [1, 2])
@pytest.mark.parametrize("wrt", ["x", "theta"])
@pytest.mark.parametrize("layout", ["l", "m"])
@pytest.mark.parametrize("norm", NORMS, ids=str)
def test_every_order_is_its_every_degree_walk(norm, layout, wrt, diff_n, dtype, count):
    l_max = 23
    x = triangle_points(count)
    options = dict(norm=norm, csphase=norm != "4pi", wrt=wrt, diff_n=diff_n, dtype=dtype)
    got = legendre32.legendre_lm(l_max, x, layout=layout, **options)
    assert same_bits(got, order_by_order(l_max, x, layout, **options))


@pytest.mark.parametrize("norm", NORMS, ids=str)
def test_every_kernel_variant_gives_the_orders_bits(variant, norm):
    l_max = 60
    x = triangle_points(37)
    options = dict(norm=norm, diff_n=2, dtype=np.float64)
    assert same_bits(legendre32.legendre_lm(l_max, x, **options), order_by_order(l_max, x, "l", **options))


def test_orders_past_the_coefficient_table():
    # Degrees past what the kept coefficient table holds (16 bytes per (l, m) up to degree 2894)
    # take coefficients computed a degree at a time: the same bits.
    l_max = 2900
    x = np.array([0.3, -0.999, np.cos(0.004)])
    got = legendre32.legendre_lm(l_max, x, norm="4pi", diff_n=1, wrt="theta", workers=1)
    for m in (0, 1, 57, 2000, 2899, 2900):
        order = legendre32.legendre_all(l_max, m, x, norm="4pi", diff_n=1, wrt="theta")
        rows = [legendre32.lm_index(l, m, l_max) for l in range(m, l_max + 1)]
        assert same_bits(np.ascontiguousarray(got[:, rows]), order)


@pytest.mark.parametrize("layout", ["l", "m"])
@pytest.mark.parametrize("norm", ["4pi", "schmidt", None], ids=str)
def test_workers_do_not_change_a_bit(norm, layout):
    x = triangle_points(700)
    one = legendre32.legendre_lm(150, x, norm=norm, layout=layout, diff_n=2, workers=1)
    assert same_bits(legendre32.legendre_lm(150, x, norm=norm, layout=layout, diff_n=2, workers=-1), one)
    out = np.full_like(one, np.nan)
    legendre32.legendre_lm(150, x, norm=norm, layout=layout, diff_n=2, workers=4, out=out)
    assert same_bits(out, one)


def test_out_with_points_apart():
    # A result whose points lie apart in memory (a strided out=) takes the same bits.
    x = triangle_points(40)
    dense = legendre32.legendre_lm(30, x, norm="ortho", diff_n=1, dtype=np.float64)
    wide = np.zeros(dense.shape[:2] + (2 * len(x),))
    legendre32.legendre_lm(30, x, norm="ortho", diff_n=1, dtype=np.float64, out=wide[:, :, ::2])
    assert same_bits(np.ascontiguousarray(wide[:, :, ::2]), dense)
