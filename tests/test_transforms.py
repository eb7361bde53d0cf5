"""synthesis and analysis, the sums over the degrees of each order and their adjoint: against sums
of legendre_lm's rows, the adjoint identity, mirrored points, the same bits for every kernel,
worker count, layout and out=, single precision as the double sums rounded once, refused inputs."""

from __future__ import annotations

import numpy as np
import pytest

import legendre32
from conftest import SEED

NORMS = ["ortho", "sph", "4pi", "schmidt"]


def n_lm(l_max: int) -> int:
    return (l_max + 1) * (l_max + 2) // 2


def random_points(rng, n: int) -> np.ndarray:
    """Uniform points, a few next to the poles (compensated steps there), 0, -0 and the poles."""
    x = rng.uniform(-1, 1, n)
    x[:6] = [1.0, -1.0, 0.0, -0.0, 1 - 1e-9, -(1 - 1e-6)]
    return x


def random_coefficients(rng, shape, complex_: bool) -> np.ndarray:
    a = rng.standard_normal(shape)
    return a + 1j * rng.standard_normal(shape) if complex_ else a


def rows_by_order(l_max: int, m: int, layout: str) -> np.ndarray:
    return np.array([legendre32.lm_index(l, m, l_max, layout) for l in range(m, l_max + 1)])


def assert_same_bytes(got: np.ndarray, expected: np.ndarray, context: str = "") -> None:
    assert got.dtype == expected.dtype and got.shape == expected.shape, context
    differ = np.ascontiguousarray(got).view(np.uint8) != np.ascontiguousarray(expected).view(np.uint8)
    assert not differ.any(), f"{context}: {np.count_nonzero(differ)} bytes differ"


@pytest.mark.parametrize("layout", ["l", "m"])
@pytest.mark.parametrize("norm", NORMS)
@pytest.mark.parametrize("complex_", [False, True], ids=["real", "complex"])
def test_sums_are_those_of_legendre_lm_rows(norm, layout, complex_):
    # NumPy's products sum in BLAS's order, ours in a fixed one: a bound of a few roundings per
    # term of the row's magnitude.
    rng = np.random.default_rng(SEED)
    l_max, m_max = 24, 17
    x = random_points(rng, 41)
    alm = random_coefficients(rng, (2, n_lm(l_max)), complex_)
    leg = random_coefficients(rng, (2, x.size, m_max + 1), complex_)
    w = rng.uniform(0.5, 1.5, x.size)
    p = legendre32.legendre_lm(l_max, x, norm=norm, csphase=False, layout=layout, dtype=np.float64)
    got = legendre32.synthesis(alm, l_max, x, norm=norm, csphase=False, layout=layout, m_max=m_max)
    back = legendre32.analysis(leg, l_max, x, w, norm=norm, csphase=False, layout=layout, m_max=m_max)
    assert got.shape == (2, x.size, m_max + 1) and got.dtype == alm.dtype
    assert back.shape == (2, n_lm(l_max)) and back.dtype == leg.dtype
    eps = np.finfo(np.float64).eps
    for m in range(l_max + 1):
        rows = rows_by_order(l_max, m, layout)
        if m > m_max:
            assert np.all(back[:, rows] == 0)
            continue
        expected = alm[:, rows] @ p[rows]
        scale = np.abs(alm[:, rows]) @ np.abs(p[rows])
        assert np.all(np.abs(got[:, :, m] - expected) <= 4 * (l_max + 2) * eps * scale), m
        expected = (leg[:, :, m] * w) @ p[rows].T
        scale = np.abs(leg[:, :, m] * w) @ np.abs(p[rows].T)
        assert np.all(np.abs(back[:, rows] - expected) <= 4 * (x.size + 2) * eps * scale), m


@pytest.mark.parametrize("norm", NORMS)
def test_analysis_without_weights_is_the_adjoint_of_synthesis(norm):
    rng = np.random.default_rng(SEED + 1)
    l_max = 40
    x = random_points(rng, 53)
    a = random_coefficients(rng, (n_lm(l_max),), True)
    b = random_coefficients(rng, (x.size, l_max + 1), True)
    left = np.sum(legendre32.synthesis(a, l_max, x, norm=norm) * b)
    right = np.sum(a * legendre32.analysis(b, l_max, x, norm=norm))
    assert abs(left - right) <= 1e-12 * max(abs(left), 1.0)


def test_gauss_legendre_weights_invert_the_sums():
    l_max = 30
    x, w = np.polynomial.legendre.leggauss(l_max + 1)
    a = random_coefficients(np.random.default_rng(SEED + 2), (3, n_lm(l_max)), True)
    back = legendre32.analysis(legendre32.synthesis(a, l_max, x, norm="ortho"), l_max, x, w, norm="ortho")
    assert np.max(np.abs(back - a)) < 1e-13 * l_max * np.max(np.abs(a))


def test_a_point_and_its_mirror_are_even_plus_and_minus_odd_and_independent():
    # E + O at x, E - O at -x, from one recurrence; a point's bits never depend on the others, -0
    # is 0, and each degree's parity is (-1)^(l-m).
    rng = np.random.default_rng(SEED + 3)
    l_max = 60
    x = rng.uniform(0, 1, 21)
    alm = random_coefficients(rng, (n_lm(l_max),), True)
    both = legendre32.synthesis(alm, l_max, np.concatenate([x, -x, [0.0, -0.0]]), norm="sph")
    for i, v in enumerate(x):
        for j, point in ((i, v), (i + x.size, -v)):
            assert_same_bytes(both[j], legendre32.synthesis(alm, l_max, [point], norm="sph")[0], f"x={point}")
    assert_same_bytes(both[-1], both[-2])
    even = alm.copy()
    for m in range(l_max + 1):
        even[rows_by_order(l_max, m, "l")[1::2]] = 0
    e = legendre32.synthesis(even, l_max, x, norm="sph")
    o = legendre32.synthesis(alm - even, l_max, x, norm="sph")
    assert_same_bytes(both[:x.size], e + o)
    assert_same_bytes(both[x.size:2 * x.size], e - o)


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
def test_single_precision_is_the_double_sums_rounded_once(dtype):
    rng = np.random.default_rng(SEED + 4)
    l_max = 50
    x = random_points(rng, 30).astype(np.float32)
    alm = random_coefficients(rng, (n_lm(l_max),), dtype is np.complex64).astype(dtype)
    wide = np.complex128 if dtype is np.complex64 else np.float64
    got = legendre32.synthesis(alm, l_max, x, norm="4pi")
    assert got.dtype == dtype
    assert_same_bytes(got, legendre32.synthesis(alm.astype(wide), l_max, x, norm="4pi").astype(dtype))
    leg = got
    assert_same_bytes(legendre32.analysis(leg, l_max, x, norm="4pi"),
                      legendre32.analysis(leg.astype(wide), l_max, x, norm="4pi").astype(dtype))


def test_same_bits_for_every_kernel_worker_count_layout_and_out(variant):
    rng = np.random.default_rng(SEED + 5)
    l_max = 300
    x = np.concatenate([random_points(rng, 203), [0.3, -0.3]])
    alm = random_coefficients(rng, (2, n_lm(l_max)), True)
    leg = random_coefficients(rng, (2, x.size, l_max + 1), True)
    w = rng.uniform(0.5, 1.5, x.size)
    with legendre32.set_workers(1):
        legendre32.core.legendre_parallel_ext._use_variant("scalar")
        try:
            expected = legendre32.synthesis(alm, l_max, x, norm="sph")
            expected_slopes = legendre32.synthesis(alm, l_max, x, norm="sph", diff_n=2, wrt="theta")
            expected_back = legendre32.analysis(leg, l_max, x, w, norm="sph")
        finally:
            legendre32.core.legendre_parallel_ext._use_variant(variant)
    by_m = np.empty_like(alm)
    for m in range(l_max + 1):
        by_m[:, rows_by_order(l_max, m, "m")] = alm[:, rows_by_order(l_max, m, "l")]
    for workers in (1, 3, 15):
        assert_same_bytes(legendre32.synthesis(alm, l_max, x, norm="sph", workers=workers), expected, f"{variant} {workers}")
        assert_same_bytes(legendre32.synthesis(by_m, l_max, x, norm="sph", layout="m", workers=workers), expected)
        assert_same_bytes(legendre32.synthesis(alm, l_max, x, norm="sph", diff_n=2, wrt="theta", workers=workers), expected_slopes)
        back = legendre32.analysis(leg, l_max, x, w, norm="sph", layout="m", workers=workers)
        for m in range(l_max + 1):
            assert_same_bytes(back[:, rows_by_order(l_max, m, "m")], expected_back[:, rows_by_order(l_max, m, "l")])
        assert_same_bytes(legendre32.analysis(leg, l_max, x, w, norm="sph", workers=workers), expected_back)
    out = np.zeros((2, x.size, 2 * (l_max + 1)), np.complex128)[:, :, ::2]  # strided: a staging copy
    assert legendre32.synthesis(alm, l_max, x, norm="sph", out=out) is out
    assert_same_bytes(out, expected)
    out = np.zeros((n_lm(l_max), 2), np.complex128).T
    assert legendre32.analysis(leg, l_max, x, w, norm="sph", out=out) is out
    assert_same_bytes(out, expected_back)


def test_leading_axes_and_empty_inputs():
    l_max = 5
    alm = np.ones((2, 3, n_lm(l_max)))
    x = np.linspace(-1, 1, 4)
    flat = legendre32.synthesis(alm.reshape(6, -1), l_max, x, norm="ortho")
    assert_same_bytes(legendre32.synthesis(alm, l_max, x, norm="ortho"), flat.reshape(2, 3, 4, l_max + 1))
    assert legendre32.synthesis(alm, l_max, [], norm="ortho").shape == (2, 3, 0, l_max + 1)
    assert legendre32.synthesis(np.ones((0, n_lm(l_max))), l_max, x, norm="ortho").shape == (0, 4, l_max + 1)
    assert legendre32.synthesis(np.ones(n_lm(l_max)), l_max, x, norm="ortho", m_max=2).shape == (4, 3)
    assert np.all(legendre32.analysis(np.ones((2, 0, l_max + 1)), l_max, [], norm="ortho") == 0)


ALM = np.ones(n_lm(3))
X = np.array([0.0, 0.5])


@pytest.mark.parametrize("call, error, match", [
    (lambda: legendre32.synthesis(ALM, 3, X, norm=None), ValueError, "needs a norm"),
    (lambda: legendre32.synthesis(ALM, 4, X, norm="sph"), ValueError, r"= 15 coefficients .* l_max=4, not 10"),
    (lambda: legendre32.synthesis(ALM[:-1], 3, X, norm="sph"), ValueError, "not 9"),
    (lambda: legendre32.synthesis(ALM, 3, X, norm="sph", m_max=4), ValueError, "m_max <= l_max"),
    (lambda: legendre32.synthesis(ALM, -1, X, norm="sph"), ValueError, "l_max >= 0"),
    (lambda: legendre32.synthesis(ALM, 3, X.reshape(1, 2), norm="sph"), ValueError, "one-dimensional"),
    (lambda: legendre32.synthesis(ALM, 3, [0.5, 1.5], norm="sph"), ValueError, "x=1.5"),
    (lambda: legendre32.synthesis(ALM, 3, X, norm="bad"), ValueError, "norm must be one of"),
    (lambda: legendre32.synthesis(ALM, 3, X, norm="sph", layout="q"), ValueError, "layout"),
    (lambda: legendre32.synthesis(ALM.astype(str), 3, X, norm="sph"), TypeError, "numeric dtype"),
    (lambda: legendre32.synthesis(ALM, 3, X, norm="sph", out=np.zeros((2, 4), np.float32)), TypeError, "dtype float64"),
    (lambda: legendre32.synthesis(ALM, 3, X, norm="sph", out=np.zeros((2, 3))), ValueError, r"shape \(2, 4\)"),
    (lambda: legendre32.synthesis(ALM, 3, X, norm="sph", out=[0.0]), TypeError, "numpy.ndarray"),
    (lambda: legendre32.synthesis(ALM, 3, X, norm="sph", workers=0), ValueError, "workers"),
    (lambda: legendre32.analysis(np.ones((2, 4)), 3, X, norm="sph"), None, None),
    (lambda: legendre32.analysis(np.ones((3, 4)), 3, X, norm="sph"), ValueError, r"\(\.\.\., 2, 4\)"),
    (lambda: legendre32.analysis(np.ones((2, 4)), 2, X, norm="sph"), ValueError, "l_max=2"),
    (lambda: legendre32.analysis(np.ones(4), 3, X, norm="sph"), ValueError, "leg must have shape"),
    (lambda: legendre32.analysis(np.ones((2, 4)), 3, X, [1.0], norm="sph"), ValueError, "one per point"),
    (lambda: legendre32.analysis(np.ones((2, 4)), 3, X, norm=None), ValueError, "needs a norm"),
    (lambda: legendre32.analysis(np.ones((2, 4)), 3, X, norm="sph", diff_n=1), ValueError, "diff_n=0 only"),
    (lambda: legendre32.synthesis(ALM, 3, X, norm="sph", diff_n=3), ValueError, "diff_n must be 0, 1 or 2"),
    (lambda: legendre32.synthesis(ALM, 3, X, norm="sph", diff_n=1, out=np.zeros((2, 4))), ValueError, r"shape \(2, 2, 4\)"),
    (lambda: legendre32.analysis(np.ones((2, 4)), 3, X, norm="sph", out=np.zeros(9)), ValueError, r"shape \(10,\)"),
])
def test_refused_inputs(call, error, match):
    if error is None:
        call()
        return
    with pytest.raises(error, match=match):
        call()


def test_out_is_untouched_after_a_refusal_and_inputs_that_overlap_it_are_read_first():
    out = np.full((2, 4), 7.0)
    with pytest.raises(ValueError):
        legendre32.synthesis(ALM, 3, [0.5, 2.0], norm="sph", out=out)
    assert np.all(out == 7.0)
    leg = np.random.default_rng(SEED).standard_normal((4, 4))
    expected = legendre32.analysis(leg, 3, np.linspace(-1, 1, 4), norm="sph")[:10]
    space = np.zeros(16)
    space[:] = leg.ravel()
    got = legendre32.analysis(space.reshape(4, 4), 3, np.linspace(-1, 1, 4), norm="sph", out=space[:10])
    assert_same_bytes(got, expected)


@pytest.mark.parametrize("wrt", ["x", "theta"])
@pytest.mark.parametrize("diff_n", [1, 2])
@pytest.mark.parametrize("norm", ["sph", "schmidt"])
def test_derivative_sums_are_those_of_legendre_lm_derivatives(norm, diff_n, wrt):
    # Mirrored points too: plane d's terms have the parity (-1)^(l-m+d) under x -> -x.
    rng = np.random.default_rng(SEED + 6)
    l_max = 30
    x = np.concatenate([rng.uniform(-0.99, 0.99, 17), [0.4, -0.4, 0.0]])
    alm = random_coefficients(rng, (2, n_lm(l_max)), True)
    p = legendre32.legendre_lm(l_max, x, norm=norm, dtype=np.float64, diff_n=diff_n, wrt=wrt)
    got = legendre32.synthesis(alm, l_max, x, norm=norm, diff_n=diff_n, wrt=wrt)
    assert got.shape == (diff_n + 1, 2, x.size, l_max + 1)
    assert_same_bytes(got[0], legendre32.synthesis(alm, l_max, x, norm=norm))
    eps = np.finfo(np.float64).eps
    for d in range(1, diff_n + 1):
        for m in range(l_max + 1):
            rows = rows_by_order(l_max, m, "l")
            expected = alm[:, rows] @ p[d][rows]
            scale = np.abs(alm[:, rows]) @ np.abs(p[d][rows])
            assert np.all(np.abs(got[d, :, :, m] - expected) <= 8 * (l_max + 2) * eps * scale), (d, m)


def test_first_derivative_sums_are_the_slope_of_the_values_sums():
    rng = np.random.default_rng(SEED + 7)
    l_max, h = 20, 1e-6
    x = rng.uniform(-0.9, 0.9, 9)
    alm = random_coefficients(rng, (n_lm(l_max),), False)
    slope = (legendre32.synthesis(alm, l_max, x + h, norm="ortho") - legendre32.synthesis(alm, l_max, x - h, norm="ortho")) / (2 * h)
    got = legendre32.synthesis(alm, l_max, x, norm="ortho", diff_n=1)[1]
    assert np.allclose(got, slope, rtol=1e-6, atol=1e-6 * np.max(np.abs(got)))


@pytest.mark.parametrize("x", [np.cos(np.pi / 2), 1e-9, -3e-12])
def test_the_sectoral_root_is_corrected_next_to_the_equator(x):
    # s = sqrt((1 - x)(1 + x)) rounds (next to the equator 1 - x rounds too), and every term of
    # order m carries s^m: the sums take the root's correction, so P_m^m is right to a few ulp
    # there, where the double value legendre gives is about m 2^-53 off.
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 40
    m = 2000
    alm = np.zeros(n_lm(m))
    alm[legendre32.lm_index(m, m, m)] = 1.0
    got = legendre32.synthesis(alm, m, np.array([x]), norm="ortho", csphase=False)[0, m]
    back = legendre32.analysis(np.eye(1, m + 1, m), m, np.array([x]), norm="ortho", csphase=False)[legendre32.lm_index(m, m, m)]
    xm = mpmath.mpf(float(x))
    product = mpmath.fprod(mpmath.mpf(2 * k - 1) / (2 * k) for k in range(1, m + 1))
    exact = float(mpmath.sqrt((2 * m + 1) / mpmath.mpf(2) * product) * (1 - xm * xm) ** (m // 2))
    assert abs(got - exact) <= 8 * np.spacing(exact)
    assert abs(back - exact) <= 8 * np.spacing(exact)
