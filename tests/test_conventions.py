"""Each row of the README's conventions table against its library: the library's float64 values
against these float32 ones, as values within a relative tolerance. A row whose library is not
installed is skipped."""

from __future__ import annotations

import numpy as np
import pytest

import legendre32

X = np.array([-0.93, -0.61, -0.2, 0.0, 0.13, 0.45, 0.77, 0.98], np.float32)
XD = X.astype(np.float64)
THETA = np.arccos(XD)
LMAX = 12  # unnormalised values stay well inside float32 and the recurrence's error small


def close(ours, theirs, rtol: float = 4e-7, atol: float = 1e-7) -> None:
    """Within rtol of each value, plus atol of the largest: float32 against float64, not bits."""
    ours, theirs = np.asarray(ours, np.float64), np.asarray(theirs, np.float64)
    assert ours.shape == theirs.shape
    scale = max(np.abs(theirs).max(), 1e-300)
    assert np.all(np.abs(ours - theirs) <= rtol * np.abs(theirs) + atol * scale), np.abs(ours - theirs).max() / scale


ORDERS = [(n, m) for n in (0, 1, 2, 5, LMAX) for m in range(-n, n + 1)]


def scipy_special():
    sp = pytest.importorskip("scipy.special")
    if not hasattr(sp, "assoc_legendre_p"):
        pytest.skip("needs SciPy 1.15 or newer (assoc_legendre_p, sph_legendre_p, sph_harm_y)")
    return sp


def test_scipy_lpmv_is_the_unnormalised_function():
    sp = scipy_special()
    for n, m in ORDERS:
        close(legendre32.legendre(n, m, X), sp.lpmv(m, n, XD), rtol=4e-6, atol=2e-6)  # order first in SciPy


@pytest.mark.parametrize("norm,scipy_norm", [(None, False), ("ortho", True)])
def test_scipy_assoc_legendre_p(norm, scipy_norm):
    sp = scipy_special()
    for n, m in ORDERS:
        theirs = sp.assoc_legendre_p(n, m, XD, norm=scipy_norm)
        assert theirs.shape == (1,) + X.shape  # the leading diff_n axis
        close(legendre32.legendre(n, m, X, norm=norm), theirs[0], rtol=4e-6, atol=2e-6)


@pytest.mark.parametrize("norm,scipy_norm", [(None, False), ("ortho", True)])
@pytest.mark.parametrize("mu", [0, 3, -3])
def test_scipy_assoc_legendre_p_all_slice(norm, scipy_norm, mu):
    sp = scipy_special()
    theirs = sp.assoc_legendre_p_all(LMAX, abs(mu), XD, norm=scipy_norm)  # orders 0 ... m, then -m ... -1
    assert theirs.shape == (1, LMAX + 1, 2 * abs(mu) + 1) + X.shape
    close(legendre32.legendre_all(LMAX, mu, X, norm=norm), theirs[0, abs(mu):, mu], rtol=4e-6, atol=2e-6)


def test_scipy_sph_legendre_p_takes_the_angle():
    sp = scipy_special()
    for n, m in ORDERS:
        close(legendre32.legendre(n, m, X, norm="sph"), sp.sph_legendre_p(n, m, THETA)[0])


def test_scipy_sph_harm_y_is_sph_times_the_azimuthal_factor():
    # The check of the SHTns and healpy row where neither is installed: their orthonormal
    # harmonics are SciPy's Y_n^m.
    sp = scipy_special()
    phi = 0.7
    for n, m in ORDERS:
        theirs = sp.sph_harm_y(n, m, THETA, phi)
        ours = legendre32.legendre(n, m, X, norm="sph").astype(np.float64) * np.exp(1j * m * phi)
        close(ours.real, theirs.real)
        close(ours.imag, theirs.imag)


PYSHTOOLS_ROWS = [
    # (pyshtools function, its keywords, norm, csphase here, factor of m > 0)
    ("PlmBar", {}, "4pi", False, 1.0),
    ("PlmBar", {"csphase": -1}, "4pi", True, 1.0),
    ("PlmON", {}, "sph", False, np.sqrt(2.0)),
    ("PlmON", {"cnorm": 1}, "sph", False, 1.0),
    ("PlmON", {"csphase": -1, "cnorm": 1}, "sph", True, 1.0),
    ("PlmSchmidt", {}, "schmidt", False, 1.0),
    ("PlmSchmidt", {"csphase": -1}, "schmidt", True, 1.0),
    ("PLegendreA", {}, None, False, 1.0),
    ("PLegendreA", {"csphase": -1}, None, True, 1.0),
]


@pytest.mark.parametrize("name,keywords,norm,csphase,factor", PYSHTOOLS_ROWS)
def test_pyshtools(name, keywords, norm, csphase, factor):
    legendre = pytest.importorskip("pyshtools.legendre")
    # pyshtools' csphase=1 (its default) leaves the Condon-Shortley phase out, -1 puts it in.
    ours = legendre32.legendre_lm(LMAX, X, norm=norm, csphase=csphase).astype(np.float64)
    m = np.concatenate([np.arange(l + 1) for l in range(LMAX + 1)])
    ours[m > 0] *= factor
    theirs = np.stack([getattr(legendre, name)(LMAX, float(z), **keywords) for z in XD], axis=-1)
    close(ours, theirs, rtol=4e-6 if norm is None else 4e-7, atol=2e-6 if norm is None else 1e-7)


def test_shtns_orthonormal_with_the_phase_m_major():
    shtns = pytest.importorskip("shtns")
    sh = shtns.sht(LMAX, LMAX)  # orthonormal, Condon-Shortley phase: SHTns' defaults
    assert [sh.idx(l, m) for m in range(LMAX + 1) for l in range(m, LMAX + 1)] == list(range(sh.nlm))  # m-major
    assert all(sh.idx(l, m) == legendre32.lm_index(l, m, LMAX, layout="m") for m in range(LMAX + 1) for l in range(m, LMAX + 1))
    phi = 0.4
    for n, m in [(n, m) for n, m in ORDERS if m >= 0]:
        coefficients = sh.spec_array()
        coefficients[sh.idx(n, m)] = 1.0
        # A real field: the coefficient of m > 0 stands for m and -m, 2 Re(Y_n^m) at (theta, phi).
        theirs = np.array([sh.SH_to_point(coefficients, float(c), phi) for c in XD])
        ours = legendre32.legendre(n, m, X, norm="sph").astype(np.float64) * (1.0 if m == 0 else 2.0 * np.cos(m * phi))
        close(ours, theirs)


def test_healpy_alm_order_is_m_major():
    healpy = pytest.importorskip("healpy")
    assert [healpy.Alm.getidx(LMAX, l, m) for m in range(LMAX + 1) for l in range(m, LMAX + 1)] == \
        list(range(healpy.Alm.getsize(LMAX)))
    assert all(healpy.Alm.getidx(LMAX, l, m) == legendre32.lm_index(l, m, LMAX, layout="m")
               for m in range(LMAX + 1) for l in range(m, LMAX + 1))


def test_scipy_gives_zero_or_nan_beyond_the_degree_where_this_raises():
    sp = scipy_special()
    assert np.all(sp.assoc_legendre_p(2, -3, XD)[0] == 0) and np.all(sp.sph_legendre_p(2, 3, THETA)[0] == 0)
    assert np.all(np.isnan(sp.lpmv(-3, 2, XD)))
    with pytest.raises(ValueError, match="require -nu <= mu <= nu"):
        legendre32.legendre(2, -3, X)


def test_scipy_derivatives_have_the_derivative_axis_first():
    sp = scipy_special()
    for n, m in ORDERS:
        theirs = sp.assoc_legendre_p(n, m, XD, norm=True, diff_n=2)
        ours = legendre32.legendre(n, m, X, norm="ortho", diff_n=2)
        for k in range(3):
            close(ours[k], theirs[k], rtol=2e-6, atol=1e-6)
        if m >= 0:  # sph_legendre_p differentiates in the angle it takes
            theirs = sp.sph_legendre_p(n, m, THETA, diff_n=2)
            ours = legendre32.legendre(n, m, X, norm="sph", diff_n=2, wrt="theta")
            for k in range(3):
                close(ours[k], theirs[k], rtol=2e-6, atol=1e-6)


def test_pyshtools_plmbar_d1_is_the_4pi_triangle_and_its_x_derivative():
    legendre = pytest.importorskip("pyshtools.legendre")
    ours = legendre32.legendre_lm(LMAX, X, norm="4pi", csphase=False, diff_n=1)
    for i, z in enumerate(XD):
        p, dp = legendre.PlmBar_d1(LMAX, z)
        close(ours[0, :, i], p)
        close(ours[1, :, i], dp, rtol=2e-6, atol=1e-6)
