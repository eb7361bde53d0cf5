"""legendre32.special against scipy.special inside SciPy's correct domain, the points where SciPy is
wrong against 50-digit mpmath, broadcasting (shapes, and bits against scalar calls) and every
refused input."""

from __future__ import annotations

import numpy as np
import pytest

from legendre32 import special

sc = pytest.importorskip("scipy.special")
mp = pytest.importorskip("mpmath")
SCIPY_VERSION = pytest.importorskip("scipy").__version__
# The SciPy whose NaN at high degrees the test below records (docs/migration_scipy.md); another
# may have mended them, or lack these functions (they came with SciPy 1.15). The values at the
# poles are held to mpmath alone: SciPy 1.17.1's own results there differ with the NumPy beside it.
TABLED_SCIPY = SCIPY_VERSION.startswith("1.17.")


def scipy_function(name: str):
    """SciPy's function of that name, or a skip where this SciPy has none."""
    if not hasattr(sc, name):
        pytest.skip(f"SciPy {SCIPY_VERSION} has no scipy.special.{name}")
    return getattr(sc, name)

RNG = np.random.default_rng(20261219)
X = np.concatenate([RNG.uniform(-1, 1, 40), [0.0, 0.5, -0.999999, 0.999999]])
THETA = np.concatenate([RNG.uniform(0, np.pi, 40), [1e-3, np.pi / 2, np.pi - 1e-3, -0.5, 4.0]])
PHI = RNG.uniform(0, 2 * np.pi, THETA.size)
OUTSIDE = np.array([1.5, -2.0, 1.0000001])


def close(ours, theirs, rtol=1e-10):
    """Elementwise within rtol of SciPy (whose own second derivatives next to the poles are 2e-11
    off), relative to the largest magnitude of the call's values (the absolute scale of an
    oscillating function), NaN where SciPy has NaN."""
    ours, theirs = np.asarray(ours), np.asarray(theirs)
    assert ours.shape == theirs.shape
    assert ours.dtype == (np.complex128 if np.iscomplexobj(theirs) else np.float64)
    np.testing.assert_array_equal(np.isnan(ours), np.isnan(theirs))
    finite = np.isfinite(theirs)
    scale = np.max(np.abs(theirs[finite]), initial=1.0)
    np.testing.assert_allclose(ours[finite], theirs[finite], rtol=rtol, atol=rtol * scale)


# Each call's arguments as SciPy takes them; degrees and orders as arrays broadcast against the points.
CALLS = [
    ("lpmv", (np.array([[0], [1], [-2], [5], [-5]]), 3, X), {}),
    ("lpmv", (2, np.array([[2], [7], [-8]]), np.concatenate([X, OUTSIDE])), {}),
    ("lpmv", (1.5, 3, 0.5), {}),
    ("legendre_p", (np.arange(6)[:, None], np.concatenate([X, OUTSIDE])), {"diff_n": 2}),
    ("legendre_p", (40, X), {"diff_n": 1}),
    ("legendre_p_all", (7, np.concatenate([X, OUTSIDE])), {"diff_n": 2}),
    ("assoc_legendre_p", (np.arange(5)[:, None, None], np.arange(-5, 6)[:, None], X), {"diff_n": 2}),
    ("assoc_legendre_p", (np.arange(5)[:, None, None], np.arange(-5, 6)[:, None], X), {"norm": True, "diff_n": 2}),
    ("assoc_legendre_p", (30, np.array([[0], [3], [-3]]), np.concatenate([X, OUTSIDE])), {"diff_n": 1}),
    ("assoc_legendre_p", (30, np.array([[0], [3]]), OUTSIDE), {"norm": True}),
    ("assoc_legendre_p", (3, 1, X[:3]), {"branch_cut": np.array([[2], [4]])}),
    ("assoc_legendre_p_all", (6, 3, np.concatenate([X, OUTSIDE])), {"diff_n": 2}),
    ("assoc_legendre_p_all", (6, 8, X), {"norm": True, "diff_n": 1}),
    ("sph_legendre_p", (np.arange(6)[:, None, None], np.arange(-6, 7)[:, None], THETA), {"diff_n": 2}),
    ("sph_legendre_p", (500, 17, THETA), {"diff_n": 1}),
    ("sph_legendre_p_all", (6, 3, THETA), {"diff_n": 2}),
    ("sph_legendre_p_all", (4, -6, THETA), {}),
    ("sph_harm_y", (np.arange(5)[:, None, None], np.arange(-5, 6)[:, None], THETA, PHI), {}),
    ("sph_harm_y", (np.arange(5)[:, None, None], np.arange(-5, 6)[:, None], THETA, PHI), {"diff_n": 2}),
    ("sph_harm_y", (2, 1, 0.5, 0.3), {"diff_n": 1}),
    ("sph_harm_y_all", (5, 3, THETA, PHI), {"diff_n": 2}),
    ("sph_harm_y_all", (3, -5, THETA[:, None], PHI), {}),
]


@pytest.mark.parametrize("name, args, kwargs", CALLS, ids=[f"{c[0]}-{i}" for i, c in enumerate(CALLS)])
def test_against_scipy(name, args, kwargs):
    ours = getattr(special, name)(*args, **kwargs)
    theirs = scipy_function(name)(*args, **kwargs)
    assert type(ours) is type(theirs)
    if isinstance(theirs, tuple):
        assert len(ours) == len(theirs)
        for mine, scipys in zip(ours, theirs):
            close(mine, scipys)
    else:
        close(ours, theirs)


def test_float32_points_give_float64():
    x = X.astype(np.float32)
    assert special.lpmv(1, 3, x).dtype == np.float64
    assert special.assoc_legendre_p(3, 1, x).dtype == np.float64
    assert special.sph_harm_y(3, 1, x, x).dtype == np.complex128


# Broadcasting: each element has the bits of the scalar call of its own pair.
@pytest.mark.parametrize("name, kwargs", [
    ("lpmv", {}),
    ("assoc_legendre_p", {"norm": True, "diff_n": 2}),
    ("assoc_legendre_p", {"diff_n": 1}),
    ("sph_legendre_p", {"diff_n": 1}),
    ("sph_harm_y", {}),
])
def test_broadcast_bits_of_scalar_calls(name, kwargs):
    n = RNG.integers(0, 12, (3, 1, 1))
    m = RNG.integers(-12, 13, (1, 4, 1))
    fn = getattr(special, name)
    if name == "lpmv":
        whole, each = fn(m, n, X[:10]), lambda i, j, k: fn(m[0, j, 0], n[i, 0, 0], X[k])
    elif name == "sph_harm_y":
        whole = fn(n, m, THETA[:10], PHI[:10])
        each = lambda i, j, k: fn(n[i, 0, 0], m[0, j, 0], THETA[k], PHI[k])  # noqa: E731
    else:
        points = X if name == "assoc_legendre_p" else THETA
        whole = np.moveaxis(fn(n, m, points[:10], **kwargs), 0, -1)
        each = lambda i, j, k: fn(n[i, 0, 0], m[0, j, 0], points[k], **kwargs)  # noqa: E731
    assert whole.shape[:3] == (3, 4, 10)
    for i in range(3):
        for j in range(4):
            for k in range(10):
                np.testing.assert_array_equal(whole[i, j, k], each(i, j, k))


def test_all_rows_are_single_calls():
    """The _all functions' rows are the single-pair functions' bits, negative orders included."""
    x, theta, phi = X[:8], THETA[:8], PHI[:8]
    table = special.assoc_legendre_p_all(6, 3, x, norm=True, diff_n=2)
    harmonics = special.sph_harm_y_all(6, 3, theta, phi)
    for degree in range(7):
        for order in range(-3, 4):
            np.testing.assert_array_equal(table[:, degree, order], special.assoc_legendre_p(degree, order, x, norm=True,
                                                                                            diff_n=2))
            np.testing.assert_array_equal(harmonics[degree, order], special.sph_harm_y(degree, order, theta, phi))


def test_empty_and_scalar_shapes():
    assert special.assoc_legendre_p(np.arange(3), 1, np.empty((0, 1))).shape == (1, 0, 3)
    assert isinstance(special.lpmv(0, 2, 0.5), np.float64)
    assert special.sph_harm_y(2, 1, 0.5, 0.3).shape == ()


# The points where SciPy 1.17 is wrong, against 50-digit mpmath: the limits at x = +-1 (of x
# for assoc_legendre_p; the second derivatives' signs, the negative orders', norm=True left
# unnormalised there) and NaN from degree 646 with a norm.
def _mp_p(n, m, t):
    """P_n^m(t) at an mpmath point, from the m-th derivative of P_n's power series."""
    am = abs(m)
    series = mp.mpf(0)
    for k in range(n // 2 + 1):
        j = n - 2 * k
        if j >= am:
            series += ((-1) ** k * mp.binomial(n, k) * mp.binomial(2 * n - 2 * k, n) / mp.mpf(2) ** n
                       * mp.ff(j, am) * t ** (j - am))
    value = (-1) ** am * (1 - t * t) ** (mp.mpf(am) / 2) * series
    return value * (-1) ** am * mp.factorial(n - am) / mp.factorial(n + am) if m < 0 else value


def _mp_limit(n, m, x, k, norm):
    """d^k/dx^k P_n^m (times the norm=True factor) at x = +-1, the limit from inside: +-inf where
    it is unbounded."""
    with mp.workdps(50):
        t = mp.mpf(x) - mp.sign(x) * mp.mpf(10) ** -24
        value = mp.diff(lambda u: _mp_p(n, m, u), t, k)
        if norm:
            value *= mp.sqrt(mp.mpf(2 * n + 1) / 2 * mp.factorial(n - m) / mp.factorial(n + m))
        return float(mp.sign(value)) * np.inf if abs(value) > 1e10 else float(value)


# (n, m, x, derivative, norm) -> SciPy 1.17.1's value; the table of docs/migration_scipy.md.
WRONG_AT_POLES = [
    (3, 0, -1.0, 2, False), (5, 2, -1.0, 2, False), (5, 4, -1.0, 2, False), (3, -2, 1.0, 2, False),
    (4, -4, 1.0, 2, False), (2, 1, -1.0, 2, False), (3, 3, 1.0, 2, False), (4, -1, -1.0, 2, False),
    (0, 0, 1.0, 0, True), (3, 0, -1.0, 0, True), (4, 0, 1.0, 1, True), (3, 0, -1.0, 2, True),
    (2, 2, 1.0, 1, True), (4, -2, -1.0, 2, True), (4, 4, 1.0, 2, True), (3, 3, -1.0, 2, True),
]


@pytest.mark.parametrize("n, m, x, k, norm", WRONG_AT_POLES)
def test_true_value_where_scipy_is_wrong_at_the_poles(n, m, x, k, norm):
    truth = _mp_limit(n, m, x, k, norm)
    ours = special.assoc_legendre_p(n, m, x, norm=norm, diff_n=2)[k]
    if np.isinf(truth):
        assert ours == truth
    else:
        assert ours == pytest.approx(truth, rel=1e-14, abs=1e-14)


@pytest.mark.parametrize("n, m, x", [(646, 0, 0.3), (1000, 3, -0.5), (700, 600, 0.2), (1500, 17, 0.01)])
def test_true_value_where_scipy_gives_nan(n, m, x):
    with mp.workdps(50):
        truth = float(mp.sqrt(mp.mpf(2 * n + 1) / 2 * mp.factorial(n - m) / mp.factorial(n + m)) * mp.legenp(n, m, x))
    if TABLED_SCIPY:
        assert np.isnan(scipy_function("assoc_legendre_p")(n, m, x, norm=True)[0])
    assert special.assoc_legendre_p(n, m, x, norm=True)[0] == pytest.approx(truth, rel=1e-12, abs=1e-14)
    sphere = special.sph_legendre_p(n, m, np.arccos(x))[0] * np.sqrt(2 * np.pi)
    assert sphere == pytest.approx(truth, rel=1e-9, abs=1e-12)


# Refused inputs.
@pytest.mark.parametrize("call, error, words", [
    (lambda: special.assoc_legendre_p(3, 1, 0.5 + 0j), NotImplementedError, "complex"),
    (lambda: special.assoc_legendre_p_all(3, 1, [0.5j]), NotImplementedError, "complex"),
    (lambda: special.legendre_p_all(3, 0.5j), NotImplementedError, "complex"),
    (lambda: special.assoc_legendre_p(3, 1, 0.5, branch_cut=3), NotImplementedError, "branch_cut=3"),
    (lambda: special.assoc_legendre_p_all(3, 1, 0.5, branch_cut=[2, 3]), NotImplementedError, "branch_cut=3"),
    (lambda: special.assoc_legendre_p(-3, 1, 0.5), NotImplementedError, "negative degree"),
    (lambda: special.legendre_p([2, -1], 0.5), NotImplementedError, "negative degree"),
    (lambda: special.sph_legendre_p(-1, 0, 0.5), NotImplementedError, "negative degree"),
    (lambda: special.sph_harm_y(-1, 0, 0.5, 0.1), NotImplementedError, "negative degree"),
    (lambda: special.lpmv(1, 3.5, 0.5), NotImplementedError, "non-integer degree"),
    (lambda: special.legendre_p(2.0, 0.5), TypeError, "float"),
    (lambda: special.assoc_legendre_p(3, 1.0, 0.5), TypeError, "float"),
    (lambda: special.sph_legendre_p(np.array([3.0]), 1, 0.5), TypeError, "float"),
    (lambda: special.sph_harm_y(2, 1.0, 0.5, 0.3), TypeError, "float"),
    (lambda: special.assoc_legendre_p_all(3.0, 1, 0.5), TypeError, "integer"),
    (lambda: special.sph_harm_y_all(3, 1.0, 0.5, 0.1), TypeError, "integer"),
    (lambda: special.legendre_p(2, 0.5j), TypeError, "real"),
    (lambda: special.sph_legendre_p(2, 1, "a"), TypeError, "real"),
    (lambda: special.assoc_legendre_p_all(-1, 1, 0.5), ValueError, "non-negative"),
    (lambda: special.assoc_legendre_p_all(3, -1, 0.5), ValueError, "non-negative"),
    (lambda: special.legendre_p(2, 0.5, diff_n=3), NotImplementedError, "0, 1, and 2"),
    (lambda: special.sph_legendre_p(2, 1, 0.5, diff_n=3), ValueError, "0, 1, and 2"),
    (lambda: special.assoc_legendre_p(2, 1, 0.5, diff_n=-1), ValueError, "non-negative"),
    (lambda: special.sph_harm_y(2, 1, 0.5, 0.3, diff_n=0.5), ValueError, "non-negative"),
])
def test_refused(call, error, words):
    with pytest.raises(error, match=words):
        call()


# theta next to a pole: cos theta rounds to a double that stands for an angle up to 1e-16/theta
# away, which degree n turns into n times that; the functions of theta are evaluated at theta itself.
POLE_THETA = np.array([1e-7, 1e-5, 3e-4, 2e-3, 0.05, np.pi - 2e-3, np.pi - 1e-5, 2 * np.pi - 3e-4])


@pytest.mark.parametrize("n, m", [(1000, 0), (400, 1)])
def test_theta_next_to_the_poles_against_mpmath(n, m):
    """Values and theta-derivatives within 1e-13 of each one's largest magnitude, against 50-digit
    mpmath (dP/dtheta = (n x P_n^m - (n+m) P_(n-1)^m) / sin theta)."""
    with mp.workdps(50):
        factor = mp.sqrt((2 * n + 1) / (4 * mp.pi) * mp.factorial(n - m) / mp.factorial(n + m))
        truth = []
        for t in POLE_THETA:
            x, s = mp.cos(mp.mpf(t)), mp.sin(mp.mpf(t))
            value, below = mp.legenp(n, m, x), mp.legenp(n - 1, m, x)
            truth.append([float(factor * value), float(factor * (n * x * value - (n + m) * below) / s)])
    truth = np.array(truth).T
    scale = np.sqrt((2 * n + 1) / (4 * np.pi)) * np.array([[1.0], [n]])
    y, jac = special.sph_harm_y(n, m, POLE_THETA, 0.0, diff_n=1)
    for ours in (special.sph_legendre_p(n, m, POLE_THETA, diff_n=1),
                 special.sph_legendre_p_all(n, m, POLE_THETA, diff_n=1)[:, n, m],
                 np.stack([y.real, jac[:, 0].real])):
        np.testing.assert_array_less(np.abs(ours - truth), np.broadcast_to(1e-13 * scale, truth.shape))
