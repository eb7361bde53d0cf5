"""The fixed trigonometry against 50-digit mpmath and NumPy, its bits whatever the array's shape."""

from __future__ import annotations

import numpy as np
import pytest

from conftest import SEED
from legendre32 import _trig

mpmath = pytest.importorskip("mpmath")


def exact_ulps(values, reference):
    """|values - reference| in ulps of the correctly rounded reference, element by element."""
    rounded = np.array([float(r) for r in reference])
    error = np.array([float(abs(mpmath.mpf(float(v)) - r)) for v, r in zip(values, reference)])
    return error / np.spacing(np.abs(rounded))


def angles(size, scale):
    rng = np.random.default_rng(SEED)
    return rng.uniform(-scale, scale, size)


def near_quadrants():
    """Doubles next to k pi/2, where the reduction cancels most: the remainder is tiny."""
    with mpmath.workdps(50):
        nearest = np.array([float(k * mpmath.pi / 2) for k in range(1, 2**19, 4099)])
    return np.concatenate([nearest, np.nextafter(nearest, 0), np.nextafter(nearest, np.inf)])


@pytest.mark.parametrize("theta", [angles(2000, 4.0), angles(2000, 1e3), angles(2000, _trig.SINCOS_LIMIT),
                                   near_quadrants()], ids=["4", "1e3", "limit", "near k pi/2"])
def test_sincos_within_one_ulp(theta):
    cos, sin = _trig.sincos(theta)
    with mpmath.workdps(50):
        exact = [mpmath.mpf(float(t)) for t in theta]
        assert exact_ulps(cos, [mpmath.cos(t) for t in exact]).max() < 1.0
        assert exact_ulps(sin, [mpmath.sin(t) for t in exact]).max() < 1.0


def test_sincos_special_values():
    theta = np.array([0.0, -0.0, 1e-300, -5e-324, np.nan, np.inf, -np.inf, np.pi])
    cos, sin = _trig.sincos(theta)
    np.testing.assert_array_equal(cos[:4], 1.0)
    np.testing.assert_array_equal(sin[:4], theta[:4])
    assert np.signbit(sin[:4]).tolist() == [False, True, False, True]
    assert np.isnan(cos[4:7]).all() and np.isnan(sin[4:7]).all()
    assert cos[7] == -1.0 and sin[7] == np.sin(np.pi)


@pytest.mark.parametrize("theta", [np.nextafter(_trig.SINCOS_LIMIT, np.inf), -1e300])
def test_sincos_refuses_beyond_its_range(theta):
    with pytest.raises(ValueError, match="sincos takes"):
        _trig.sincos(np.array([0.5, theta]))


def test_bits_independent_of_shape_and_pieces():
    theta = angles(3 * 1000, 10.0)
    cos, sin = _trig.sincos(theta)
    cos_m, sin_m = _trig.multiples(cos, sin, 30)
    pieces = [_trig.sincos(piece) for piece in np.split(theta, [1, 7, 999])]
    np.testing.assert_array_equal(np.concatenate([p[0] for p in pieces]), cos)
    np.testing.assert_array_equal(np.concatenate([p[1] for p in pieces]), sin)
    cos2, sin2 = _trig.sincos(theta.reshape(3, 20, 50)[:, ::-1, :])
    np.testing.assert_array_equal(cos2, cos.reshape(3, 20, 50)[:, ::-1, :])
    strided = _trig.multiples(cos.reshape(3, 1000).T, sin.reshape(3, 1000).T, 30)
    np.testing.assert_array_equal(strided[0], cos_m.reshape(31, 3, 1000).transpose(0, 2, 1))
    np.testing.assert_array_equal(strided[1], sin_m.reshape(31, 3, 1000).transpose(0, 2, 1))
    np.testing.assert_array_equal(_trig.sincos(theta[5])[1], sin[5])


def test_multiples_error_grows_linearly_to_ten_thousand():
    phi = np.concatenate([angles(30, np.pi), [1e-5, -1e-3, np.pi - 1e-4, np.pi / 2 + 1e-6]])
    cos_m, sin_m = _trig.multiples(*_trig.sincos(phi), 10_000)
    assert cos_m.shape == sin_m.shape == (10_001, phi.size)
    np.testing.assert_array_equal(cos_m[0], 1.0)
    np.testing.assert_array_equal(sin_m[0], 0.0)
    with mpmath.workdps(40):
        for m, bound in [(1, 2.3e-16), (10, 2e-15), (1000, 1e-13), (10_000, 1e-12)]:
            exact = [m * mpmath.mpf(float(p)) for p in phi]
            assert max(float(abs(c - mpmath.cos(t))) for c, t in zip(cos_m[m], exact)) < bound
            assert max(float(abs(s - mpmath.sin(t))) for s, t in zip(sin_m[m], exact)) < bound


def test_multiples_refuses():
    with pytest.raises(ValueError, match="m_max must be >= 0"):
        _trig.multiples(1.0, 0.0, -1)
    with pytest.raises(TypeError, match="m_max must be an integer"):
        _trig.multiples(1.0, 0.0, 2.0)
    assert _trig.multiples(np.ones((2, 3)), 0.0, 0)[0].shape == (1, 2, 3)
