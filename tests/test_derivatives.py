"""Derivatives (diff_n=, wrt=): bit for bit the NumPy reference's double steps on every kernel,
the value slice equal to the diff_n=0 call, the limits at the poles, and against mpmath, SciPy and
an identity between neighbouring orders that shares nothing with the implementation's formulas."""

from __future__ import annotations

import math

import numpy as np
import pytest

import legendre32
from conftest import SEED, special_points
from reference import assert_same_bits, mpmath_derivatives, normalised_derivative_reference, normalised_derivative_reference_rows

NORMS = ["ortho", "sph", "4pi", "schmidt"]


def derivative_points() -> np.ndarray:
    """Float32 points where the forms change: the poles and their neighbours (the carried forms),
    the compensated band, zeros, NaN, and uniform ones."""
    rng = np.random.default_rng(SEED)
    steps = np.float32(2.0**-24) * np.arange(0, 40, dtype=np.float32)
    near = np.float32(1) - steps
    near = near[near <= 1]
    return np.concatenate([special_points(), near, -near, np.float32([np.nan, 0.99995, -0.99995, 0.995, -0.995]),
                           rng.uniform(-1, 1, 120).astype(np.float32)])


# (degree, order): low degrees where each carried form is picked, the compensated orders, past
# order 17, a scaled first term next to the poles (400, 300).
CASES = [(0, 0), (1, 0), (1, 1), (2, 1), (3, 3), (4, 2), (5, 0), (10, 3), (30, 4), (17, 17), (200, 5), (600, 20), (700, 25),
         (400, 300)]


@pytest.mark.parametrize("wrt", ["x", "theta"])
@pytest.mark.parametrize("norm", NORMS)
@pytest.mark.parametrize("nu, mu", CASES)
def test_bits_of_every_kernel_match_the_numpy_reference(variant, nu, mu, norm, wrt):
    x = derivative_points()
    theta = wrt == "theta"
    for csphase in (True, False):
        got = legendre32.legendre(nu, mu, x, norm=norm, csphase=csphase, diff_n=2, wrt=wrt)
        expected = normalised_derivative_reference(nu, mu, x, norm, csphase, 2, theta)
        assert_same_bits(got, expected, np.broadcast_to(x, got.shape), f"legendre({nu}, {mu}, {norm}, {wrt}, csphase={csphase})")
    rows = legendre32.legendre_all(nu, mu, x, norm=norm, diff_n=2, wrt=wrt)
    assert_same_bits(rows, normalised_derivative_reference_rows(nu, mu, x, norm, True, 2, theta),
                     np.broadcast_to(x, rows.shape), f"legendre_all({nu}, {mu}, {norm}, {wrt})")


def value_calls():
    """(name, call(**options)) for each entry and layout."""
    x64 = np.linspace(-1, 1, 37)
    x64[5] = 0.999999999999
    return [
        ("legendre", lambda **o: legendre32.legendre(40, 3, x64, **o)),
        ("legendre negative order", lambda **o: legendre32.legendre(40, -3, x64, **o)),
        ("legendre_all", lambda **o: legendre32.legendre_all(40, 2, x64, **o)),
        ("legendre_all negative order", lambda **o: legendre32.legendre_all(40, -5, x64, **o)),
        ("legendre_lm", lambda **o: legendre32.legendre_lm(30, x64, **o)),
        ("legendre_lm m-major", lambda **o: legendre32.legendre_lm(30, x64, layout="m", **o)),
    ]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("norm", [None] + NORMS)
def test_value_slice_is_the_plain_call_and_the_first_derivative_the_same_with_the_second(norm, dtype):
    for name, call in value_calls():
        plain = call(norm=norm, dtype=dtype)
        for wrt in ("x", "theta"):
            first = call(norm=norm, dtype=dtype, diff_n=1, wrt=wrt)
            both = call(norm=norm, dtype=dtype, diff_n=2, wrt=wrt)
            assert first.shape == (2,) + plain.shape and both.shape == (3,) + plain.shape and both.dtype == dtype
            assert np.array_equal(first[0].view(np.uint8), plain.view(np.uint8)), (name, wrt)
            assert np.array_equal(both[:2].view(np.uint8), first.view(np.uint8)), (name, wrt)


def test_every_entry_gives_the_one_degree_bits():
    x = derivative_points()
    lm = legendre32.legendre_lm(25, x, norm="4pi", diff_n=2, wrt="theta", dtype=np.float64)
    lm_m = legendre32.legendre_lm(25, x, norm="4pi", diff_n=2, wrt="theta", dtype=np.float64, layout="m")
    for l, m in [(0, 0), (1, 1), (7, 2), (25, 0), (25, 18), (25, 25)]:
        one = legendre32.legendre(l, m, x, norm="4pi", diff_n=2, wrt="theta", dtype=np.float64)
        assert np.array_equal(lm[:, legendre32.lm_index(l, m)], one, equal_nan=True)
        assert np.array_equal(lm_m[:, legendre32.lm_index(l, m, 25, "m")], one, equal_nan=True)
        rows = legendre32.legendre_all(25, m, x, norm="4pi", diff_n=2, wrt="theta", dtype=np.float64)
        assert np.array_equal(rows[:, l - m], one, equal_nan=True)


def test_workers_and_out_layouts_keep_the_bits():
    x = np.random.default_rng(SEED).uniform(-1, 1, 200_003).astype(np.float32)
    x[:50] = derivative_points()[:50]
    one = legendre32.legendre(120, 7, x, norm="ortho", diff_n=2, workers=1)
    assert np.array_equal(legendre32.legendre(120, 7, x, norm="ortho", diff_n=2, workers=4), one)
    fortran = np.empty((3, x.size), np.float32, order="F")
    assert legendre32.legendre(120, 7, x, norm="ortho", diff_n=2, out=fortran) is fortran
    assert np.array_equal(fortran, one)
    wide = np.zeros((3, 2 * x.size), np.float32)
    legendre32.legendre(120, 7, x, norm="ortho", diff_n=2, out=wide[:, ::2])
    assert np.array_equal(wide[:, ::2], one) and not wide[:, 1::2].any()
    # Unnormalised: the values from the float32 steps, the derivatives from the double ones.
    small = x[:5000]
    plain = legendre32.legendre(12, 2, small, diff_n=1, workers=1)
    split = np.empty((2, small.size), np.float32, order="F")
    legendre32.legendre(12, 2, small, diff_n=1, workers=3, out=split)
    assert np.array_equal(split, plain)
    assert np.array_equal(plain[0], legendre32.legendre(12, 2, small))
    rows = legendre32.legendre_lm(40, x[:3000], norm="sph", diff_n=1, workers=1)
    assert np.array_equal(legendre32.legendre_lm(40, x[:3000], norm="sph", diff_n=1, workers=4), rows)


def test_out_may_be_x_itself_and_is_read_as_a_copy():
    x = np.linspace(-1, 1, 11, dtype=np.float32)
    expected = legendre32.legendre(5, 1, x, norm="ortho", diff_n=1)
    buffer = np.zeros((2, 11), np.float32)
    buffer[0] = x
    legendre32.legendre(5, 1, buffer[0], norm="ortho", diff_n=1, out=buffer)
    assert np.array_equal(buffer, expected)


# The limits at the poles, unnormalised with the phase (SciPy's convention) in float64: finite
# ones exact, unbounded ones signed as the true limit (SciPy gets several of these wrong).
POLE_CASES = [
    # (n, m, x, wrt, first, second)
    (3, 0, 1.0, "x", 6.0, 15.0),
    (3, 0, -1.0, "x", 6.0, -15.0),
    (4, 0, -1.0, "x", -10.0, 45.0),
    (10, 0, 1.0, "x", 55.0, 1485.0),
    (3, 1, 1.0, "x", math.inf, math.inf),
    (4, 1, -1.0, "x", math.inf, -math.inf),
    (3, 2, 1.0, "x", -30.0, -90.0),
    (3, 2, -1.0, "x", -30.0, 90.0),
    (3, 3, 1.0, "x", 0.0, -math.inf),
    (3, 3, -1.0, "x", 0.0, -math.inf),
    (4, 3, 1.0, "x", 0.0, -math.inf),
    (4, 4, 1.0, "x", 0.0, 840.0),  # R_4 / 48 = 8!/48
    (7, 5, -1.0, "x", 0.0, 0.0),
    (3, 0, 1.0, "theta", 0.0, -6.0),
    (3, 1, 1.0, "theta", -6.0, 0.0),
    (3, 1, -1.0, "theta", 6.0, 0.0),
    (4, 2, -1.0, "theta", 0.0, 90.0),
    (6, 3, 1.0, "theta", 0.0, 0.0),
]


@pytest.mark.parametrize("n, m, x, wrt, first, second", POLE_CASES)
def test_pole_limits(n, m, x, wrt, first, second):
    got = legendre32.legendre(n, m, x, diff_n=2, wrt=wrt, dtype=np.float64)
    # Within a few ulp: the unnormalised limits are the ortho ones times the factor F.
    np.testing.assert_allclose(got[1:], [first, second], rtol=4 * 2.0**-52, atol=0)
    assert np.all(np.sign(got[1:]) == np.sign([first, second]))
    # The same limits in a normalised family: the family's constant times them.
    ortho = legendre32.legendre(n, m, x, norm="ortho", diff_n=2, wrt=wrt, dtype=np.float64)
    factor = math.sqrt((2 * n + 1) / 2 * math.factorial(n - m) / math.factorial(n + m))
    np.testing.assert_allclose(ortho[1:], np.array([first, second]) * factor, rtol=1e-14)


@pytest.mark.parametrize("wrt", ["x", "theta"])
@pytest.mark.parametrize("n, m", [(1, 0), (2, 1), (5, 2), (10, 0), (17, 3), (40, 1), (200, 7), (1000, 2)])
def test_against_mpmath_next_to_the_poles_and_between(n, m, wrt):
    theta = wrt == "theta"
    xs = np.array([0.3, -0.71, 1 - 1e-9, -1 + 1e-7, 1 - 3e-13, 0.999, -0.9999])
    exact = np.array([mpmath_derivatives(n, m, float(x), theta) for x in xs]).T
    scale = np.max(np.abs(exact), axis=1, keepdims=True)
    got64 = legendre32.legendre(n, m, xs, norm="ortho", csphase=False, diff_n=2, wrt=wrt, dtype=np.float64)
    assert np.all(np.abs(got64 - exact) <= 4 * np.spacing(np.abs(exact)) + 1e-11 * scale), (got64 - exact) / scale
    # float32 results of the same float64 x.
    got32 = legendre32.legendre(n, m, xs, norm="ortho", csphase=False, diff_n=2, wrt=wrt)
    assert np.all(np.abs(got32 - exact) <= 4 * np.spacing(np.abs(exact).astype(np.float32)) + 1e-8 * scale)


def test_against_scipy_inside_the_interval():
    special = pytest.importorskip("scipy.special")
    if not hasattr(special, "assoc_legendre_p"):
        pytest.skip("SciPy before 1.15 has no assoc_legendre_p")
    x = np.random.default_rng(SEED).uniform(-0.999, 0.999, 200)
    theta = np.arccos(x)
    for n, m in [(3, 0), (6, 2), (30, 5), (30, -4), (200, 5), (200, 150)]:
        for norm, scipy_norm in ((None, False), ("ortho", True)):
            got = legendre32.legendre(n, m, x, norm=norm, diff_n=2, dtype=np.float64)
            expected = special.assoc_legendre_p(n, m, x, norm=scipy_norm, diff_n=2)
            scale = np.max(np.abs(expected), axis=1, keepdims=True)
            np.testing.assert_allclose(got / scale, expected / scale, atol=1e-11, rtol=0, err_msg=f"{n} {m} {norm}")
        if m >= 0:
            got = legendre32.legendre(n, m, x, norm="sph", diff_n=2, wrt="theta", dtype=np.float64)
            expected = special.sph_legendre_p(n, m, theta, diff_n=2)
            scale = np.max(np.abs(expected), axis=1, keepdims=True)
            np.testing.assert_allclose(got / scale, expected / scale, atol=1e-11, rtol=0, err_msg=f"sph {n} {m}")


@pytest.mark.parametrize("l_max", [6, 60, 500])
def test_theta_derivative_from_the_neighbouring_orders(l_max):
    # d/dtheta Pbar_l^m = (sqrt((l+m)(l-m+1)) Pbar_l^(m-1) - sqrt((l-m)(l+m+1)) Pbar_l^(m+1)) / 2,
    # ortho without the phase, for m >= 1: poles included.
    x = np.concatenate([[1.0, -1.0, 1 - 1e-12, -1 + 1e-10], np.random.default_rng(SEED).uniform(-1, 1, 12)])
    values = legendre32.legendre_lm(l_max, x, norm="ortho", csphase=False, dtype=np.float64)
    theta = legendre32.legendre_lm(l_max, x, norm="ortho", csphase=False, diff_n=1, wrt="theta", dtype=np.float64)[1]
    worst = 0.0
    for l in range(1, l_max + 1):
        m = np.arange(1, l + 1)
        up = np.zeros((l, x.size))
        first = legendre32.lm_index(l, 0)  # the orders of degree l are rows first .. first + l
        up[:-1] = values[first + 2:first + l + 1]
        down = values[first:first + l]
        identity = 0.5 * (np.sqrt((l + m) * (l - m + 1.0))[:, None] * down - np.sqrt((l - m) * (l + m + 1.0))[:, None] * up)
        got = theta[first + 1:first + l + 1]
        worst = max(worst, float(np.max(np.abs(got - identity) / np.maximum(1.0, np.abs(identity).max(axis=1, keepdims=True)))))
    assert worst < 1e-11 * l_max


@pytest.mark.parametrize("norm", NORMS)
def test_theta_derivatives_stay_finite_at_high_degree(norm):
    x = np.array([1.0, -1.0, np.nextafter(1.0, 0.0), -np.nextafter(1.0, 0.0), 1 - 1e-7, 0.0, 0.3, -0.9999999])
    for m in [0, 1, 2, 3, 700, 99_999, 100_000]:
        got = legendre32.legendre(100_000, m, x, norm=norm, diff_n=2, wrt="theta", dtype=np.float64)
        assert np.all(np.isfinite(got)), (m, got)
        got32 = legendre32.legendre(100_000, m, x.astype(np.float32), norm=norm, diff_n=2, wrt="theta")
        assert np.all(np.isfinite(got32)), (m, got32)


@pytest.mark.parametrize("options, error, message", [
    ({"diff_n": 3}, ValueError, "diff_n must be 0, 1 or 2, not 3"),
    ({"diff_n": -1}, ValueError, "diff_n must be 0, 1 or 2, not -1"),
    ({"diff_n": 1.0}, TypeError, "diff_n must be an integer 0, 1 or 2, not float"),
    ({"diff_n": True}, TypeError, "diff_n must be an integer 0, 1 or 2, not bool"),
    ({"diff_n": "1"}, TypeError, "diff_n must be an integer 0, 1 or 2, not str"),
    ({"wrt": "phi"}, ValueError, "wrt must be \"x\" or \"theta\", not 'phi'"),
    ({"wrt": None, "diff_n": 1}, ValueError, "wrt must be \"x\" or \"theta\", not None"),
    ({"diff_n": 1, "out": np.zeros(5, np.float32)}, ValueError, r"out must have shape \(2, 5\), not \(5,\)"),
    ({"diff_n": 1, "out": np.zeros((2, 5), np.float64)}, TypeError, "out must have dtype float32, not float64"),
    ({"diff_n": 2, "x": [0.5, 1.5, 0.0, 0.0, 0.0]}, ValueError, "require -1 <= x <= 1, but got x=1.5"),
])
@pytest.mark.parametrize("entry", ["legendre", "legendre_all", "legendre_lm"])
def test_refused_before_any_work(entry, options, error, message):
    options = dict(options)
    x = options.pop("x", np.linspace(-1, 1, 5))
    out = options.get("out")
    if out is not None:  # the shape each entry wants has its own row axis
        shape = {"legendre": (2, 5), "legendre_all": (2, 4, 5), "legendre_lm": (2, 10, 5)}[entry]
        message = message.replace(r"\(2, 5\)", r"\(" + ", ".join(map(str, shape)) + r"\)")
        if out.ndim == 2:
            out = np.zeros(shape, out.dtype)
        options["out"] = out
    before = None if out is None else out.copy()
    call = {"legendre": lambda **o: legendre32.legendre(3, 1, x, **o),
            "legendre_all": lambda **o: legendre32.legendre_all(3, 0, x, **o),
            "legendre_lm": lambda **o: legendre32.legendre_lm(3, x, **o)}[entry]
    with pytest.raises(error, match=f"^{message}$"):
        call(norm="ortho", **options)
    if before is not None:
        assert np.array_equal(out, before)


def test_a_scalar_x_gives_one_axis_and_float32_unnormalised_derivatives_overflow_with_the_values():
    got = legendre32.legendre(3, 1, 0.5, diff_n=2)
    assert got.shape == (3,) and got.dtype == np.float32
    # The values from the float32 steps; the derivatives the float64 ones, rounded once.
    assert got[0] == legendre32.legendre(3, 1, 0.5)
    assert np.array_equal(got[1:], legendre32.legendre(3, 1, np.float32(0.5), diff_n=2, dtype=np.float64)[1:].astype(np.float32))
    big = legendre32.legendre(60, 50, np.float32(0.5), diff_n=1)
    assert np.isinf(big[1]) and np.isfinite(legendre32.legendre(60, 50, 0.5, diff_n=1, dtype=np.float64)).all()
