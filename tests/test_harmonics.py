"""The fixed trigonometry against 50-digit mpmath, its bits whatever the array's shape; the
spherical harmonics against SciPy and their definitions (orthonormality by quadrature), their
bits for every worker count, kernel and shape, out= and every refused input."""

from __future__ import annotations

import numpy as np
import pytest

from conftest import SEED
import legendre32
from legendre32 import _harmonics, _trig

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
    with pytest.raises(ValueError, match="sincos takes angles up to"):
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
    # The recurrence is angle addition as written, step by step.
    c, s = cos_m[1], sin_m[1]
    for m in range(1, 30):
        c, s = c * cos - s * sin, s * cos + c * sin
        np.testing.assert_array_equal(cos_m[m + 1], c)
        np.testing.assert_array_equal(sin_m[m + 1], s)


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


# --- spherical harmonics ---------------------------------------------------------------------

L_MAX = 16
DTYPES = [(np.float32, 4e-7), (np.float64, 1e-14)]


def directions(size=3000, pole_gap=0.0):
    """Colatitudes (both poles first) and longitudes over several turns."""
    rng = np.random.default_rng(SEED)
    theta = np.concatenate([[pole_gap, np.pi - pole_gap], rng.uniform(pole_gap, np.pi - pole_gap, size)])
    return theta, rng.uniform(-3 * np.pi, 3 * np.pi, theta.size)


def complex_rows():
    return [(l, m) for l in range(L_MAX + 1) for m in range(l + 1)]


@pytest.mark.parametrize("dtype, tolerance", DTYPES)
def test_complex_against_scipy(dtype, tolerance):
    special = pytest.importorskip("scipy.special")
    if not hasattr(special, "sph_harm_y"):
        pytest.skip("this SciPy has no scipy.special.sph_harm_y (it came with SciPy 1.15)")
    # cos theta in double carries its rounding into sin theta = sqrt(1 - x^2): ~1e-16/theta^2
    # relative next to the poles, as for any function of x; float32 results never show it here.
    theta, phi = directions(pole_gap=0.0 if dtype is np.float32 else 0.1)
    y, dy = legendre32.sph_harm(L_MAX, theta, phi, dtype=dtype), legendre32.sph_harm(L_MAX, theta, phi, dtype=dtype,
                                                                                      diff_n=1)
    assert y.dtype == (np.complex64 if dtype is np.float32 else np.complex128)
    assert y.shape == (len(complex_rows()), theta.size) and dy.shape == (3,) + y.shape
    np.testing.assert_array_equal(dy[0], y)
    for l, m in complex_rows():
        row = legendre32.lm_index(l, m)
        value, jacobian = special.sph_harm_y(l, m, theta, phi, diff_n=1)
        np.testing.assert_allclose(y[row], value, rtol=0, atol=tolerance)
        # The derivatives scale with l (d/dphi with m).
        np.testing.assert_allclose(dy[1:, row], np.moveaxis(jacobian, -1, 0), rtol=0, atol=tolerance * (l + 1))


def gram(l_max, kind, norm, dtype):
    """sum of Y Y^* over a product rule exact for degree 2 l_max: Gauss-Legendre in cos theta,
    equal steps in phi."""
    x, w = legendre32.gauss_legendre(l_max + 1)
    n_phi = 2 * l_max + 2
    theta, phi = np.arccos(x)[:, None], np.arange(n_phi) * (2 * np.pi / n_phi)
    y = legendre32.sph_harm(l_max, theta, phi, kind=kind, norm=norm, dtype=dtype).astype(np.complex128)
    y = y.reshape(y.shape[0], -1) * np.sqrt(np.repeat(w, n_phi) * (2 * np.pi / n_phi))
    return y @ y.conj().T


@pytest.mark.parametrize("dtype, tolerance", [(np.float32, 3e-6), (np.float64, 1e-13)])
@pytest.mark.parametrize("norm, integral", [("sph", lambda l: 1.0), ("ortho", lambda l: 2 * np.pi),
                                            ("4pi", lambda l: 4 * np.pi), ("schmidt", lambda l: 4 * np.pi / (2 * l + 1))])
def test_real_orthogonal_with_the_stated_integrals(norm, integral, dtype, tolerance):
    g = gram(L_MAX, "real", norm, dtype)
    degrees = np.repeat(np.arange(L_MAX + 1), 2 * np.arange(L_MAX + 1) + 1)
    expected = np.diag([integral(l) for l in degrees])
    np.testing.assert_allclose(g, expected, rtol=0, atol=tolerance * expected.max())


def test_complex_orthonormal():
    g = gram(L_MAX, "complex", "sph", np.float64)
    np.testing.assert_allclose(g, np.eye(g.shape[0]), rtol=0, atol=1e-13)


@pytest.mark.parametrize("norm", ["4pi", "schmidt", "sph"])
def test_real_from_complex(norm):
    # Real rows are the complex ones' parts, times sqrt(2) where the norm does not carry it.
    theta, phi = directions(200)
    y = legendre32.sph_harm(L_MAX, theta, phi, norm=norm, csphase=False, dtype=np.float64)
    r = legendre32.sph_harm(L_MAX, theta, phi, norm=norm, csphase=False, dtype=np.float64, kind="real")
    for l, m in complex_rows():
        c = np.sqrt(2) if norm == "sph" and m else 1.0
        complex_row = y[legendre32.lm_index(l, m)]
        for order, expected in [(m, c * complex_row.real)] + ([(-m, c * complex_row.imag)] if m else []):
            if c == 1.0:
                np.testing.assert_array_equal(r[l * l + l + order], expected)
            else:
                np.testing.assert_allclose(r[l * l + l + order], expected, rtol=0, atol=2e-15)


def test_real_derivatives_against_central_differences():
    theta, phi = directions(300, pole_gap=0.1)
    d = legendre32.sph_harm(L_MAX, theta, phi, kind="real", diff_n=1, dtype=np.float64)
    step = 1e-5
    for k, (dtheta, dphi) in enumerate([(step, 0), (0, step)], start=1):
        ahead = legendre32.sph_harm(L_MAX, theta + dtheta, phi + dphi, kind="real", dtype=np.float64)
        behind = legendre32.sph_harm(L_MAX, theta - dtheta, phi - dphi, kind="real", dtype=np.float64)
        np.testing.assert_allclose(d[k], (ahead - behind) / (2 * step), rtol=0, atol=1e-6)


def test_layout_m_is_the_same_bits_reordered():
    theta, phi = directions(300)
    y = legendre32.sph_harm(L_MAX, theta, phi, diff_n=1)
    by_order = legendre32.sph_harm(L_MAX, theta, phi, diff_n=1, layout="m")
    rows = [legendre32.lm_index(l, m) for m in range(L_MAX + 1) for l in range(m, L_MAX + 1)]
    np.testing.assert_array_equal(by_order, y[:, rows])


REFERENCE_CALLS = [dict(kind="complex"), dict(kind="real", diff_n=1), dict(kind="real", norm="4pi", dtype=np.float64),
                   dict(kind="complex", norm="schmidt", csphase=False, layout="m", diff_n=1, dtype=np.float64)]


@pytest.fixture(scope="module")
def references():
    """Each call's result in the process's own kernel, one worker, one piece."""
    theta, phi = directions(3000)
    return theta, phi, [legendre32.sph_harm(12, theta, phi, workers=1, **call) for call in REFERENCE_CALLS]


@pytest.mark.parametrize("workers", [2, 5, -1])
@pytest.mark.parametrize("call", range(len(REFERENCE_CALLS)))
def test_bits_for_every_workers_kernel_and_shape(references, call, workers, variant, monkeypatch):
    theta, phi, results = references
    monkeypatch.setattr(_harmonics, "_PIECE_VALUES", 91 * 500)     # pieces of 500 points
    expected = results[call]
    np.testing.assert_array_equal(legendre32.sph_harm(12, theta, phi, workers=workers, **REFERENCE_CALLS[call]), expected)
    # A 2-d broadcast: theta down the rows, phi along them.
    grid = legendre32.sph_harm(12, theta[:40, None], phi[None, :50], workers=workers, **REFERENCE_CALLS[call])
    flat = legendre32.sph_harm(12, np.repeat(theta[:40], 50), np.tile(phi[:50], 40), workers=1, **REFERENCE_CALLS[call])
    np.testing.assert_array_equal(grid, flat.reshape(flat.shape[:-1] + (40, 50)))


def test_out():
    theta, phi = directions(100)
    expected = legendre32.sph_harm(5, theta, phi, kind="real")
    out = np.full(expected.shape, np.nan, np.float32)
    assert legendre32.sph_harm(5, theta, phi, kind="real", out=out) is out
    np.testing.assert_array_equal(out, expected)
    strided = np.full((expected.shape[1], expected.shape[0]), np.nan, np.float32).T
    assert legendre32.sph_harm(5, theta, phi, kind="real", out=strided) is strided
    np.testing.assert_array_equal(strided, expected)
    # out over the input: the result of the input as it was.
    both = np.zeros((36, theta.size))
    both[0] = theta
    legendre32.sph_harm(5, both[0], phi, kind="real", dtype=np.float64, out=both)
    np.testing.assert_array_equal(both, legendre32.sph_harm(5, theta, phi, kind="real", dtype=np.float64))


REFUSED = [
    (dict(kind="vector"), ValueError, "kind must be"),
    (dict(kind="real", layout="m"), ValueError, 'kind="real" takes layout="l"'),
    (dict(layout="x"), ValueError, "layout must be"),
    (dict(norm=None), ValueError, "norm must be"),
    (dict(norm="unit"), ValueError, "norm must be"),
    (dict(diff_n=2), ValueError, "diff_n 0 or 1"),
    (dict(diff_n=1.0), TypeError, "diff_n must be an integer"),
    (dict(csphase=1), TypeError, "csphase must be True or False"),
    (dict(dtype=np.int32), ValueError, "dtype must be"),
    (dict(workers=0), ValueError, "workers"),
    (dict(l_max=-1), ValueError, "l_max >= 0"),
    (dict(theta=[0.5, 1e6]), ValueError, "sph_harm takes angles up to"),
    (dict(phi=[0.5, -1e7]), ValueError, "sph_harm takes angles up to"),
    (dict(theta=[0.5j, 1.0]), TypeError, "must be real"),
    (dict(out=np.zeros((6, 2), np.complex128)), TypeError, "dtype complex64"),
    (dict(out=np.zeros((6, 3), np.complex64)), ValueError, "shape"),
]


@pytest.mark.parametrize("options, error, message", REFUSED)
def test_refused_before_any_work(options, error, message):
    arguments = dict(l_max=2, theta=[0.5, 1.0], phi=[0.0, 1.0])
    arguments.update(options)
    out = arguments.get("out")
    if out is not None:
        out[...] = 7
    with pytest.raises(error, match=message):
        legendre32.sph_harm(arguments.pop("l_max"), arguments.pop("theta"), arguments.pop("phi"), **arguments)
    if out is not None:
        assert (out == 7).all()


def test_read_only_out_and_scalars():
    out = np.zeros((6,), np.complex64)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        legendre32.sph_harm(2, 0.5, 1.0, out=out)
    assert legendre32.sph_harm(0, 0.5, 1.0).shape == (1,)
    assert legendre32.sph_harm(1, [], 1.0, kind="real").shape == (4, 0)


@pytest.mark.parametrize("workers", [1, 4])
def test_interrupt_stops_the_remaining_pieces(monkeypatch, workers):
    # A Ctrl-C inside one run of points (where legendre_lm raises it) ends the call: of 41 runs,
    # those not begun never run.
    calls = []
    real_entry = legendre32.legendre_lm

    def interrupted(*args, **kwargs):
        calls.append(1)
        if len(calls) == 3:
            raise KeyboardInterrupt
        return real_entry(*args, **kwargs)

    monkeypatch.setattr(legendre32, "legendre_lm", interrupted)
    monkeypatch.setattr(_harmonics, "_PIECE_VALUES", 15 * 100)
    theta, phi = directions(4000)
    with pytest.raises(KeyboardInterrupt):
        legendre32.sph_harm(4, theta, phi, workers=workers)
    assert len(calls) == 3 if workers == 1 else len(calls) < 12
