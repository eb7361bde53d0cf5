"""Normalised values: bit for bit the stepwise double reference, closed forms, the normalisation
integrals, the relations between the norms, the phase, agreement with SciPy and with a 50-digit
mpmath evaluation at high degree, no NaN or inf at any degree up to 10^5, and every (l, m) at once
bit for bit the single calls."""

from __future__ import annotations

import functools
import math

import mpmath as mp
import numpy as np
import pytest

import legendre32
from legendre32.core.legendre_parallel_ext import _config
from reference import assert_same_bits, normalised_reference_rows, reference_rows

NORMS = ["ortho", "sph", "4pi", "schmidt"]
X = np.array([-1.0, -0.75, -0.3, 0.0, 1e-3, 0.25, 0.5, 0.7071068, 0.9, 1.0], np.float32)


def norm_factor(norm: str, n: int, m: int) -> float:
    """The float64 factor that turns the unnormalised P_n^m into the given norm's."""
    ratio = math.exp(math.lgamma(n - m + 1) - math.lgamma(n + m + 1))
    delta = 1 if m == 0 else 0
    return math.sqrt({"ortho": (2 * n + 1) / 2, "sph": (2 * n + 1) / (4 * math.pi),
                      "4pi": (2 - delta) * (2 * n + 1), "schmidt": 2 - delta}[norm] * ratio)


# (nu_max, mu, csphase): first terms far below double's range (scaled lanes beside unscaled ones
# from order 500 on), the first two degrees alone, long recurrences.
STEPWISE = [(0, 0, True), (1, 0, True), (1, 1, True), (1, 1, False), (2, 2, True), (200, 5, True), (200, 5, False),
            (300, 0, True), (60, 40, True), (500, 500, True), (800, 500, False), (2300, 2000, True), (5200, 5001, True)]
EXTRA_POINTS = np.concatenate([[np.nan, -np.nan], 1 - np.arange(1, 41) * 2.0**-20, 1 - np.arange(1, 9) * 2.0**-24]).astype(np.float32)


@pytest.fixture(scope="module")
def stepwise_rows(points):
    """The reference's rows for every case, worked out once for every variant."""
    x = np.concatenate([points, EXTRA_POINTS, points[:29]])  # ends in a tail in every kernel
    return x, functools.lru_cache(maxsize=None)(lambda nu_max, mu, norm, csphase: normalised_reference_rows(nu_max, mu, x, norm, csphase))


@pytest.mark.parametrize("norm", NORMS)
@pytest.mark.parametrize("nu_max,mu,csphase", STEPWISE, ids=str)
def test_matches_stepwise_reference(variant, stepwise_rows, norm, nu_max, mu, csphase):
    x, rows_of = stepwise_rows
    expected = rows_of(nu_max, mu, norm, csphase)
    context = f"{variant} norm={norm} csphase={csphase}"
    got = legendre32.legendre_all(nu_max, mu, x, norm=norm, csphase=csphase)
    assert_same_bits(got, expected, np.broadcast_to(x, expected.shape), f"{context}: every degree {mu}..{nu_max}")
    for nu in sorted({mu, nu_max}):
        assert_same_bits(legendre32.legendre(nu, mu, x, norm=norm, csphase=csphase), expected[nu - mu], x,
                         f"{context}: P_{nu}^{mu}")


CLOSED = {  # unnormalised P_n^m(x) with the phase, float64
    (0, 0): lambda x: np.ones_like(x),
    (1, 0): lambda x: x,
    (1, 1): lambda x: -np.sqrt(1 - x * x),
    (2, 2): lambda x: 3 * (1 - x * x),
}


@pytest.mark.parametrize("norm", NORMS)
@pytest.mark.parametrize("nm", CLOSED, ids=str)
def test_closed_forms(norm, nm):
    n, m = nm
    x = X.astype(np.float64)
    expected = norm_factor(norm, n, m) * CLOSED[nm](x)
    got = legendre32.legendre(n, m, X, norm=norm)
    np.testing.assert_allclose(got, expected, rtol=2e-7, atol=1e-7)


@pytest.mark.parametrize("n,m", [(0, 0), (3, 1), (10, 10), (40, 7), (200, 150)])
def test_ortho_integral_of_the_square_is_one(n, m):
    nodes, weights = np.polynomial.legendre.leggauss(n + 10)
    values = legendre32.legendre(n, m, nodes.astype(np.float32), norm="ortho").astype(np.float64)
    assert abs(np.dot(weights, values * values) - 1) < 1e-6
    # and orthogonal to the next degree but one
    other = legendre32.legendre(n + 2, m, nodes.astype(np.float32), norm="ortho").astype(np.float64)
    assert abs(np.dot(weights, values * other)) < 1e-6


@pytest.mark.parametrize("n,m", [(0, 0), (5, 0), (5, 3), (300, 17), (1000, 999)])
def test_relations_between_the_norms(n, m):
    x = np.linspace(-0.95, 0.95, 101, dtype=np.float32)
    ortho = legendre32.legendre(n, m, x, norm="ortho").astype(np.float64)
    delta = 1 if m == 0 else 0
    expected = {"sph": ortho / math.sqrt(2 * math.pi), "4pi": ortho * math.sqrt(2 * (2 - delta)),
                "schmidt": ortho * math.sqrt(2 * (2 - delta) / (2 * n + 1))}
    scale = np.abs(ortho).max()
    for norm, values in expected.items():
        got = legendre32.legendre(n, m, x, norm=norm).astype(np.float64)
        assert np.all(np.abs(got - values) <= 3e-7 * np.abs(values) + 1e-30 * scale), norm


@pytest.mark.parametrize("norm", [None] + NORMS)
@pytest.mark.parametrize("m", [0, 1, 2, 5, 40])
def test_csphase_false_is_a_sign_flip_for_odd_orders(variant, norm, m):
    x = np.random.default_rng(m).uniform(-1, 1, 300).astype(np.float32)
    with_phase = legendre32.legendre(m + 13, m, x, norm=norm)
    without = legendre32.legendre(m + 13, m, x, norm=norm, csphase=False)
    assert_same_bits(without, -with_phase if m % 2 else with_phase, x, f"{variant} norm={norm}")
    rows = legendre32.legendre_all(m + 13, m, x, norm=norm, csphase=False)
    assert_same_bits(rows[-1], without, x, f"{variant} norm={norm}")


# Every entry, with and without derivatives: each reads csphase on its own path.
CSPHASE_CALLS = {
    "legendre": lambda **k: legendre32.legendre(3, 1, 0.5, **k),
    "legendre diff_n=1": lambda **k: legendre32.legendre(3, 1, 0.5, diff_n=1, **k),
    "legendre_all": lambda **k: legendre32.legendre_all(3, 1, 0.5, **k),
    "legendre_all diff_n=2": lambda **k: legendre32.legendre_all(3, 1, 0.5, diff_n=2, **k),
    "legendre_lm": lambda **k: legendre32.legendre_lm(3, 0.5, **k),
    "legendre_lm diff_n=1": lambda **k: legendre32.legendre_lm(3, 0.5, diff_n=1, **k),
}


CSPHASE_MESSAGE = "csphase must be True or False (pyshtools' csphase=1 is csphase=False here, -1 is True), not {}"


@pytest.mark.parametrize("call", CSPHASE_CALLS.values(), ids=CSPHASE_CALLS.keys())
@pytest.mark.parametrize("csphase", [1, -1])
def test_csphase_is_a_bool_never_pyshtools_integer(call, csphase):
    # pyshtools' csphase=1 leaves the phase out, and bool(1) would put it in.
    with pytest.raises(TypeError) as caught:
        call(norm="4pi", csphase=csphase)
    assert str(caught.value) == CSPHASE_MESSAGE.format(csphase)


@pytest.mark.parametrize("csphase", [0, np.int64(1), 1.0, "False", None])
def test_csphase_refuses_every_other_type(csphase):
    with pytest.raises(TypeError) as caught:
        legendre32.legendre(3, 1, 0.5, csphase=csphase)
    assert str(caught.value) == CSPHASE_MESSAGE.format(repr(csphase))


@pytest.mark.parametrize("call", CSPHASE_CALLS.values(), ids=CSPHASE_CALLS.keys())
@pytest.mark.parametrize("csphase", [False, True])
def test_csphase_takes_a_numpy_bool(call, csphase):
    assert_same_bits(call(norm="4pi", csphase=np.bool_(csphase)), call(norm="4pi", csphase=csphase), 0.5)


@pytest.mark.parametrize("n,m", [(2, 1), (30, 0), (64, 31), (150, 3), (150, 150), (120, 100)])
def test_against_scipy_below_degree_150(n, m):
    sp = pytest.importorskip("scipy.special")
    if not hasattr(sp, "assoc_legendre_p"):
        pytest.skip("needs SciPy 1.15 or newer (assoc_legendre_p, sph_legendre_p)")
    x = np.random.default_rng(n + m).uniform(-0.999, 0.999, 400).astype(np.float32)
    xd = x.astype(np.float64)
    references = {"ortho": sp.assoc_legendre_p(n, m, xd, norm=True), "sph": sp.sph_legendre_p(n, m, np.arccos(xd))}
    for norm, expected in references.items():
        got = legendre32.legendre(n, m, x, norm=norm).astype(np.float64)
        scale = np.abs(expected).max()
        assert np.all(np.abs(got - expected) <= 2 ** -23 * np.abs(expected) + 1e-10 * scale), norm


def mp_normalised(n: int, m: int, x: float, norm: str) -> mp.mpf:
    """The normalised P_n^m(x) with the phase, in 50-digit mpmath: the sectoral term from
    factorials, then the upward recurrence."""
    with mp.workdps(50):
        x = mp.mpf(float(x))
        s = mp.sqrt((1 - x) * (1 + x))
        p_prev = (-1) ** m * mp.sqrt((2 * m + 1) * mp.factorial(2 * m) / 2) / (2 ** m * mp.factorial(m)) * s ** m
        p = mp.sqrt(2 * m + 3) * x * p_prev
        if n == m:
            p = p_prev
        for k in range(m + 2, n + 1):
            a = mp.sqrt(mp.mpf(4 * k * k - 1) / (k * k - m * m))
            b = mp.sqrt(mp.mpf((2 * k + 1) * ((k - 1) ** 2 - m * m)) / ((2 * k - 3) * (k * k - m * m)))
            p, p_prev = a * x * p - b * p_prev, p
        delta = 1 if m == 0 else 0
        factor = {"ortho": 1, "sph": 1 / mp.sqrt(2 * mp.pi), "4pi": mp.sqrt(2 * (2 - delta)),
                  "schmidt": mp.sqrt(mp.mpf(2 * (2 - delta)) / (2 * n + 1))}[norm]
        return p * factor


def float32_ulp(v: float) -> float:
    v = abs(np.float32(v))
    return float(np.spacing(v)) if v > 0 else float(np.finfo(np.float32).smallest_subnormal)


HIGH = [(500, 500), (800, 500), (10000, 5000), (10000, 10000)]
HIGH_X = [0.70710677, 0.999, 1e-3]


@pytest.mark.parametrize("n,m", HIGH, ids=str)
def test_high_degree_against_50_digit_mpmath(n, m):
    x = np.array(HIGH_X, np.float32)
    exact = {norm: [mp_normalised(n, m, v, norm) for v in x] for norm in ("ortho", "schmidt")}
    for norm, values in exact.items():
        got = legendre32.legendre(n, m, x, norm=norm)
        assert np.all(np.isfinite(got))
        largest = max(abs(float(v)) for v in values)
        for g, e, xv in zip(got, values, x):
            error = abs(float(g) - float(e))
            assert error <= float32_ulp(float(e)) + 1e-10 * largest, (norm, xv, float(g), float(e))


def test_a_value_below_float32s_range_is_the_rounded_subnormal_or_zero():
    # P_500^500(x) is about 1e-40 near x = 0.557 and far below 2^-149 at x = 0.7.
    x = np.array([0.55, 0.557, 0.56, 0.7], np.float32)
    got = legendre32.legendre(500, 500, x, norm="ortho")
    for g, xv in zip(got, x):
        exact = mp_normalised(500, 500, float(xv), "ortho")
        nearest = np.float32(float(exact))  # the double is far closer than a subnormal step
        assert abs(float(g) - float(nearest)) <= float(np.finfo(np.float32).smallest_subnormal), (xv, g, exact)
    assert got[-1] == 0 and np.signbit(got[-1]) == np.signbit(float(mp_normalised(500, 500, 0.7, "ortho")))


@pytest.mark.parametrize("norm", NORMS)
@pytest.mark.parametrize("m", [0, 1, 999, 50_000, 100_000])
def test_no_nan_or_inf_up_to_degree_1e5(norm, m):
    x = np.concatenate([X, np.float32(1) - np.float32(2 ** -24) * np.arange(1, 6, dtype=np.float32),
                        np.random.default_rng(4).uniform(-1, 1, 8).astype(np.float32)])
    rows = legendre32.legendre_all(100_000, m, x, norm=norm, workers=-1)
    assert np.isfinite(rows).all()
    assert_same_bits(rows[-1], legendre32.legendre(100_000, m, x, norm=norm), x, "the last row against one degree")


LM_X = np.random.default_rng(11).uniform(-1, 1, (3, 97)).astype(np.float32)[:, ::2]


@functools.lru_cache(maxsize=None)
def lm_order_reference(l_max: int, m: int, norm, csphase: bool) -> np.ndarray:
    """Order m's rows of every (l, m) at LM_X by the stepwise references, once for every variant."""
    if norm:
        return normalised_reference_rows(l_max, m, LM_X, norm, csphase)
    rows = reference_rows(l_max, m, LM_X)
    return -rows if m % 2 and not csphase else rows  # the sign bit alone


@pytest.mark.parametrize("norm", [None] + NORMS)
@pytest.mark.parametrize("csphase", [True, False])
def test_every_l_m_row_is_the_single_call(variant, norm, csphase):
    l_max = 45
    x = LM_X
    packed = legendre32.legendre_lm(l_max, x, norm=norm, csphase=csphase, workers=3)
    assert packed.shape == ((l_max + 1) * (l_max + 2) // 2,) + x.shape and packed.dtype == np.float32
    for l in range(l_max + 1):
        for m in range(l + 1):
            assert_same_bits(packed[legendre32.lm_index(l, m)], legendre32.legendre(l, m, x, norm=norm, csphase=csphase),
                             x, f"{variant} (l, m) = ({l}, {m})")
    # Each order's rows against the stepwise references (unnormalised: the orders they reach).
    for m in range(l_max + 1 if norm else 18):
        expected = lm_order_reference(l_max, m, norm, csphase)
        rows = packed[[legendre32.lm_index(l, m) for l in range(m, l_max + 1)]]
        assert_same_bits(rows, expected, np.broadcast_to(x, rows.shape), f"{variant} order {m} against the reference")


def test_legendre_lm_scalar_out_and_workers():
    expected = legendre32.legendre_lm(30, np.float32(0.3), norm="4pi")  # a Python 0.3 is a float64 x, read as it is
    assert expected.shape == (496,)
    out = np.empty((496, 3), np.float32)[:, ::-1]
    x = np.array([0.3, -0.2, 0.9], np.float32)
    assert legendre32.legendre_lm(30, x, norm="4pi", out=out, workers=-1) is out
    assert_same_bits(out[:, 0], expected, np.full(496, 0.3, np.float32))
    assert_same_bits(out, legendre32.legendre_lm(30, x, norm="4pi", workers=1), np.broadcast_to(x, out.shape))
    for m in range(31):
        rows = out[[legendre32.lm_index(l, m) for l in range(m, 31)]]
        assert_same_bits(rows, normalised_reference_rows(30, m, x, "4pi"), np.broadcast_to(x, rows.shape), f"order {m}")


@pytest.mark.parametrize("x,norm,dtype", [
    (np.array([0.99999], np.float32), "ortho", np.float32),  # one point: orders across the lanes
    (np.array([0.3, -1.0, 0.99999]), "schmidt", np.float64),
    (np.linspace(-0.999, 0.999, 6), "4pi", np.float32),  # the lanes across points
])
def test_rows_past_the_kept_coefficients_are_the_single_calls(variant, x, norm, dtype):
    # Past the highest degree a kept table holds, the kernels make each degree's coefficients as
    # they reach it: the rows either side of that degree keep the single call's bits.
    table_l_max = _config()["coefficient_cache"]["table_l_max"]
    l_max = table_l_max + 6
    packed = legendre32.legendre_lm(l_max, x, norm=norm, dtype=dtype)
    for l in (table_l_max - 1, table_l_max, table_l_max + 1, l_max):
        for m in (0, 1, 20, 21, 40, 1000, l - 2, l - 1, l):
            expected = legendre32.legendre(l, m, x, norm=norm, dtype=dtype)
            assert packed[legendre32.lm_index(l, m)].tobytes() == expected.tobytes(), f"{variant} (l, m) = ({l}, {m})"


@pytest.mark.parametrize("call,error,match", [
    (lambda: legendre32.legendre(3, 1, 0.5, norm="full"), ValueError, "norm must be one of None, 'ortho'"),
    (lambda: legendre32.legendre_all(3, 1, 0.5, norm=4), ValueError, "norm must be one of"),
    (lambda: legendre32.legendre_lm(-1, 0.5), ValueError, "l_max >= 0"),
    (lambda: legendre32.legendre_lm(3, [0.5, 1.5], norm="sph"), ValueError, "x=1.5"),
    (lambda: legendre32.legendre_lm(3, 0.5, out=np.empty(9, np.float32)), ValueError, r"shape \(10,\), not \(9,\)"),
    (lambda: legendre32.lm_index(2, 3), ValueError, "0 <= m <= l"),
    (lambda: legendre32.lm_index(2, 1, layout="m"), ValueError, 'layout="m" needs l_max'),
    (lambda: legendre32.lm_index(4, 1, 3, layout="m"), ValueError, "l <= l_max=3"),
    (lambda: legendre32.lm_index(2, 1, 3, layout="lm"), ValueError, 'layout must be "l" or "m"'),
    (lambda: legendre32.legendre_lm(3, 0.5, layout="M"), ValueError, 'layout must be "l" or "m", not \'M\''),
])
def test_errors(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_lm_index_is_the_packed_triangle():
    assert [legendre32.lm_index(l, m) for l in range(3) for m in range(l + 1)] == list(range(6))
    for l_max in range(6):
        rows = [legendre32.lm_index(l, m, l_max, layout="m") for m in range(l_max + 1) for l in range(m, l_max + 1)]
        assert rows == list(range((l_max + 1) * (l_max + 2) // 2))
        assert [legendre32.lm_index(l, m, l_max) for l in range(l_max + 1) for m in range(l + 1)] == rows


@pytest.mark.parametrize("layout, l_max", [("l", None), ("l", 7), ("m", 7)])
def test_lm_index_over_arrays_is_the_scalars_broadcast(layout, l_max):
    l, m = np.meshgrid(np.arange(8), np.arange(8), indexing="ij")
    inside = m <= l
    rows = legendre32.lm_index(l[inside], m[inside], l_max, layout)
    assert rows.dtype.kind == "i" and rows.shape == (36,)
    assert rows.tolist() == [legendre32.lm_index(int(a), int(b), l_max, layout) for a, b in zip(l[inside], m[inside])]
    column = legendre32.lm_index(np.arange(3, 8)[:, None], [0, 1, 3], l_max, layout)
    assert column.shape == (5, 3) and column[2, 1] == legendre32.lm_index(5, 1, l_max, layout)
    assert type(legendre32.lm_index(np.int64(5), np.array(1), l_max, layout)) is int


@pytest.mark.parametrize("l, m, l_max, layout, error, match", [
    ([2, 3, 2], [1, 1, 3], None, "l", ValueError, "^require 0 <= m <= l, but m=3 and l=2$"),
    ([4, 1], 1, 3, "m", ValueError, "^require 0 <= m <= l <= l_max=3, but m=1 and l=4$"),
    (3, [0, -1], None, "l", ValueError, "^require 0 <= m <= l, but m=-1 and l=3$"),
    ([2], [1], None, "m", ValueError, 'layout="m" needs l_max'),
    ([2], [1], 3, "lm", ValueError, 'layout must be "l" or "m"'),
    ([2.0], [1], None, "l", TypeError, "l must be integers, not an array of float64"),
    ([2], [True], None, "l", TypeError, "m must be integers, not an array of bool"),
    ([2, 3], [1, 1, 1], None, "l", ValueError, "broadcast"),
])
def test_lm_index_refuses_arrays_as_scalars(l, m, l_max, layout, error, match):
    with pytest.raises(error, match=match):
        legendre32.lm_index(l, m, l_max, layout)


@functools.lru_cache(maxsize=None)
def single_calls(l_max: int, points: int, norm, csphase: bool, dtype) -> tuple:
    """Every (l, m) by legendre() at the first `points` of LAYOUT_X, keyed by (l, m)."""
    x = LAYOUT_X[:points]
    return x, {(l, m): legendre32.legendre(l, m, x, norm=norm, csphase=csphase, dtype=dtype)
               for l in range(l_max + 1) for m in range(l + 1)}


LAYOUT_X = np.concatenate([np.random.default_rng(12).uniform(-1, 1, 126), [1.0, -1.0, 0.99999999],
                           np.random.default_rng(13).uniform(-1, 1, 129)])


# Point counts around a vector, a 64-lane pass, a 128-point pass of the narrower targets and a
# 256-point block; orders past 17.
@pytest.mark.parametrize("l_max,points", [(0, 1), (3, 0), (22, 1), (22, 63), (22, 65), (19, 127), (19, 129), (7, 255),
                                          (7, 258)])
@pytest.mark.parametrize("norm", [None] + NORMS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_both_layouts_hold_the_single_calls_bits(l_max, points, norm, dtype):
    for csphase in (True, False):
        x, expected = single_calls(l_max, points, norm, csphase, dtype)
        for layout in ("l", "m"):
            packed = legendre32.legendre_lm(l_max, x, norm=norm, csphase=csphase, dtype=dtype, layout=layout, workers=2)
            assert packed.dtype == dtype and packed.shape == ((l_max + 1) * (l_max + 2) // 2, points)
            for (l, m), values in expected.items():
                got = packed[legendre32.lm_index(l, m, l_max, layout)]
                assert np.array_equal(got.view(np.uint8), values.view(np.uint8)), (layout, csphase, l, m)


def test_the_m_major_layout_on_every_variant_and_into_out(variant):
    x = LAYOUT_X[:70]
    l_max = 30
    wide = legendre32.legendre_lm(l_max, x, norm="4pi", dtype=np.float64)
    out = np.full(wide.shape[::-1], 7.0).T  # Fortran-ordered
    assert legendre32.legendre_lm(l_max, x, norm="4pi", dtype=np.float64, layout="m", out=out, workers=3) is out
    order = [legendre32.lm_index(l, m, l_max, "m") for l in range(l_max + 1) for m in range(l + 1)]
    assert np.array_equal(out[order].view(np.uint64), wide.view(np.uint64)), variant


@pytest.mark.parametrize("x0", [0.3, 0.9995, 1.0, -0.0, -0.99999999, np.nan])
def test_a_few_points_take_the_orders_across_the_lanes_with_the_same_bits(variant, x0):
    # Up to four points run order-wise, each on its own; more run point-wise. Orders past 17,
    # first terms far below double's range (scaled lanes, at 0.9995 from order ~600), the
    # compensated orders next to the poles, every norm, both layouts and result types.
    x = np.array([x0, -0.4, 0.71, 0.2, 0.05])
    for norm, dtype, layout in [("4pi", np.float64, "l"), ("schmidt", np.float32, "m"), ("sph", np.float64, "m"),
                                (None, np.float64, "l"), (None, np.float32, "m")]:
        many = legendre32.legendre_lm(700, x, norm=norm, dtype=dtype, layout=layout)
        for count in (1, 3):
            few = legendre32.legendre_lm(700, x[:count], norm=norm, dtype=dtype, layout=layout, workers=2)
            assert np.array_equal(few.view(np.uint8), np.ascontiguousarray(many[:, :count]).view(np.uint8)), \
                (variant, norm, dtype, layout, count)
