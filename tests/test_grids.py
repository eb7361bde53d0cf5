"""Fields on the Gauss-Legendre grid: the round trip, the coefficient convention against a direct
sum and against pyshtools, the gradient against the derivatives' own values, refused inputs."""

from __future__ import annotations

import numpy as np
import pytest

import legendre32

NORMS = ["ortho", "sph", "4pi", "schmidt"]


def real_field_alm(l_max, layout="l", seed=5, dtype=np.complex128):
    """Random coefficients of a real field: a_l0 real."""
    rng = np.random.default_rng(seed)
    size = (l_max + 1) * (l_max + 2) // 2
    alm = rng.standard_normal(size) + 1j * rng.standard_normal(size)
    l = np.arange(l_max + 1)
    zonal = legendre32.lm_index(l, 0 * l, l_max, layout)
    alm[zonal] = alm[zonal].real
    return alm.astype(dtype)


def direct_field(alm, l_max, theta, phi, norm, csphase, layout, wrt_theta=False):
    """sum_l a_l0 P_l^0 + 2 Re(sum_(m>0) a_lm P_l^m e^{i m phi}) from legendre_lm, point by point."""
    table = legendre32.legendre_lm(l_max, np.cos(theta), norm=norm, csphase=csphase, dtype=np.float64, layout=layout,
                                   diff_n=int(wrt_theta), wrt="theta")
    table = table[1] if wrt_theta else table
    l, m = np.tril_indices(l_max + 1)
    rows = legendre32.lm_index(l, m, l_max, layout)
    factor = np.where(m == 0, 1.0, 2.0)[:, None, None]
    terms = factor * alm[rows][:, None, None] * table[rows][:, :, None] * np.exp(1j * m[:, None, None] * phi[None, None, :])
    return terms.sum(axis=0).real


@pytest.mark.parametrize("norm", NORMS)
@pytest.mark.parametrize("layout, csphase", [("l", True), ("m", False)])
def test_round_trip_and_direct_sum(norm, layout, csphase):
    l_max = 24
    alm = real_field_alm(l_max, layout)
    grid = legendre32.grid_synthesis(alm, l_max, norm=norm, csphase=csphase, layout=layout)
    n_lon = 2 * l_max + 1
    assert grid.shape == (l_max + 1, n_lon) and grid.dtype == np.float64
    x, _ = legendre32.gauss_legendre(l_max + 1)
    theta, phi = np.arccos(x[::-1]), 2 * np.pi * np.arange(n_lon) / n_lon
    expected = direct_field(alm, l_max, theta, phi, norm, csphase, layout)
    assert np.max(np.abs(grid - expected)) <= 1e-13 * np.max(np.abs(expected))
    back = legendre32.grid_analysis(grid, l_max, norm=norm, csphase=csphase, layout=layout)
    assert back.dtype == np.complex128 and np.max(np.abs(back - alm)) <= 1e-13 * np.max(np.abs(alm))


def test_round_trip_at_high_degree_and_more_longitudes():
    l_max = 600
    alm = real_field_alm(l_max)
    grid = legendre32.grid_synthesis(alm, l_max, norm="4pi", n_lon=2 * l_max + 8)
    back = legendre32.grid_analysis(grid, l_max, norm="4pi")
    assert np.max(np.abs(back - alm)) <= 1e-12 * np.max(np.abs(alm))


def test_single_precision_and_several_sets():
    l_max = 16
    alm = np.stack([real_field_alm(l_max, seed=s) for s in (1, 2)])
    grid = legendre32.grid_synthesis(alm.astype(np.complex64), l_max, norm="ortho")
    assert grid.dtype == np.float32 and grid.shape == (2, l_max + 1, 2 * l_max + 1)
    double = legendre32.grid_synthesis(alm, l_max, norm="ortho")
    assert np.max(np.abs(grid - double)) <= 1e-5 * np.max(np.abs(double))
    assert np.array_equal(double[1], legendre32.grid_synthesis(alm[1], l_max, norm="ortho"))
    back = legendre32.grid_analysis(grid, l_max, norm="ortho")
    assert back.dtype == np.complex64 and np.max(np.abs(back - alm)) <= 1e-5 * np.max(np.abs(alm))


@pytest.mark.parametrize("norm, csphase", [("4pi", False), ("sph", True)])
def test_gradient(norm, csphase):
    l_max = 20
    alm = real_field_alm(l_max)
    n_lon = 2 * l_max + 3
    field, slope, turn = legendre32.grid_synthesis(alm, l_max, norm=norm, csphase=csphase, gradient=True, n_lon=n_lon)
    assert np.array_equal(field, legendre32.grid_synthesis(alm, l_max, norm=norm, csphase=csphase, n_lon=n_lon))
    x, _ = legendre32.gauss_legendre(l_max + 1)
    theta, phi = np.arccos(x[::-1]), 2 * np.pi * np.arange(n_lon) / n_lon
    expected = direct_field(alm, l_max, theta, phi, norm, csphase, "l", wrt_theta=True)
    assert np.max(np.abs(slope - expected)) <= 1e-13 * np.max(np.abs(expected))
    # (1 / sin theta) df/dphi against central differences of the direct sum in phi.
    h = 1e-5
    ahead, behind = (direct_field(alm, l_max, theta, phi + s, norm, csphase, "l") for s in (h, -h))
    finite = (ahead - behind) / (2 * h) / np.sin(theta)[:, None]
    assert np.max(np.abs(turn - finite)) <= 1e-8 * np.max(np.abs(finite))


def test_same_bits_for_every_worker_count_and_layout():
    l_max = 70  # 71 rings: two blocks of rows for the FFTs
    alm = real_field_alm(l_max)
    m_major = np.empty_like(alm)
    m_major[legendre32.lm_index(*np.tril_indices(l_max + 1), l_max, "m")] = alm
    one = legendre32.grid_synthesis(alm, l_max, norm="4pi", gradient=True, workers=1)
    back = legendre32.grid_analysis(one[0], l_max, norm="4pi", workers=1)
    for workers in (2, 5):
        assert np.array_equal(legendre32.grid_synthesis(alm, l_max, norm="4pi", gradient=True, workers=workers), one)
        assert np.array_equal(legendre32.grid_analysis(one[0], l_max, norm="4pi", workers=workers), back)
    assert np.array_equal(legendre32.grid_synthesis(m_major, l_max, norm="4pi", gradient=True, layout="m"), one)


def test_the_pyshtools_convention():
    pyshtools = pytest.importorskip("pyshtools")
    l_max = 30
    rng = np.random.default_rng(11)
    cilm = rng.standard_normal((2, l_max + 1, l_max + 1))
    cilm[:, np.triu_indices(l_max + 1, 1)[0], np.triu_indices(l_max + 1, 1)[1]] = 0
    cilm[1, :, 0] = 0
    l, m = np.tril_indices(l_max + 1)
    alm = np.where(m == 0, cilm[0, l, m], (cilm[0, l, m] - 1j * cilm[1, l, m]) / 2)
    zero, w = pyshtools.expand.SHGLQ(l_max)
    theirs = pyshtools.expand.MakeGridGLQ(cilm, zero, lmax=l_max, norm=1, csphase=1)
    ours = legendre32.grid_synthesis(alm, l_max, norm="4pi", csphase=False)
    assert np.max(np.abs(ours - theirs)) <= 1e-11 * np.max(np.abs(theirs))
    back = pyshtools.expand.SHExpandGLQ(ours, w, zero, norm=1, csphase=1)
    assert np.max(np.abs(back - cilm)) <= 1e-12 * np.max(np.abs(cilm))
    coefficients = legendre32.grid_analysis(theirs, l_max, norm="4pi", csphase=False)
    assert np.max(np.abs(coefficients - alm)) <= 1e-11 * np.max(np.abs(alm))


@pytest.mark.parametrize("call, error, match", [
    (lambda: legendre32.grid_synthesis(np.zeros(6, complex), 2, norm=None), ValueError, "norm"),
    (lambda: legendre32.grid_synthesis(np.zeros(5, complex), 2, norm="4pi"), ValueError, "alm"),
    (lambda: legendre32.grid_synthesis(np.zeros(6, complex), 2, norm="4pi", n_lon=4), ValueError,
     r"n_lon must be at least 2 l_max \+ 1 = 5 for l_max=2, not 4"),
    (lambda: legendre32.grid_analysis(np.zeros((3, 5)), 3, norm="4pi"), ValueError,
     r"grid must have shape \(\.\.\., l_max\+1, n_lon\) = \(\.\.\., 4, n_lon\) for l_max=3, not \(3, 5\)"),
    (lambda: legendre32.grid_analysis(np.zeros((3, 4)), 2, norm="4pi"), ValueError, "n_lon must be at least"),
    (lambda: legendre32.grid_analysis(np.zeros((3, 5)), 2, norm=None), ValueError, "norm"),
    (lambda: legendre32.grid_analysis(np.zeros((3, 5)), 2, norm="4pi", layout="x"), ValueError, "layout"),
])
def test_refused(call, error, match):
    with pytest.raises(error, match=match):
        call()
