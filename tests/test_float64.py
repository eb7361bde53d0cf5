"""float64 where it is asked for: a float64 x read as it is by the families in double steps, and
dtype=float64 results: the normalised value before its rounding to float32, and the unnormalised
value from the unnormalised recurrence in double with a separate exponent. Against a 50-digit
mpmath recurrence next to the poles, bit for bit across kernel variants and workers, and rounded to
float32 the bits of the normalised float32 results."""

from __future__ import annotations

import mpmath
import numpy as np
import pytest

import legendre32
from conftest import special_points
from reference import assert_same_bits, bits64, ortho_rows_50_digits

NORMED = ["ortho", "sph", "4pi", "schmidt"]
ENTRIES = {
    "legendre": lambda x, **kw: legendre32.legendre(40, 3, x, **kw),
    "legendre_all": lambda x, **kw: legendre32.legendre_all(40, -3, x, **kw),
    "legendre_lm": lambda x, **kw: legendre32.legendre_lm(12, x, **kw),
}


def doubles() -> np.ndarray:
    """float64 points that no float32 holds, the ends, zeros, the smallest doubles and NaN."""
    rng = np.random.default_rng(20261219)
    near_poles = np.cos(np.array([1.2e-3, 3e-5, 1e-9, np.pi - 1.2e-3, np.pi - 1e-7]))
    special = [0.0, -0.0, 1.0, -1.0, np.nextafter(1.0, 0.0), -np.nextafter(1.0, 0.0), 5e-324, -2.2250738585072014e-308,
               0.3, 1 / 3, np.nan]
    return np.concatenate([special, near_poles, rng.uniform(-1, 1, 300)])


def test_the_50_digit_rows_are_mpmaths_legenp():
    x = float(np.cos(1.2e-3))
    with mpmath.workdps(50):
        for m, l in [(0, 2000), (3, 1500), (7, 800)]:
            ours = ortho_rows_50_digits(l, m, x)[-1]
            exact = mpmath.legenp(l, m, x, type=2) * mpmath.sqrt(mpmath.mpf(2 * l + 1) / 2 * mpmath.fac(l - m) / mpmath.fac(l + m))
            assert abs(abs(ours) - abs(exact)) <= 1e-13 * max(abs(exact), 1)


@pytest.mark.parametrize("theta,m", [(1.2e-3, 0), (1.2e-3, 1), (np.pi - 1.2e-3, 4), (2e-2, 3), (3e-2, 25)])
def test_next_to_the_poles_a_float64_x_is_accurate(theta, m):
    x = float(np.cos(theta))
    exact = np.array([float(v) for v in ortho_rows_50_digits(2000, m, x)])
    largest = np.max(np.abs(exact))
    got64 = legendre32.legendre_all(2000, m, np.array([x]), norm="ortho", dtype=np.float64)[:, 0]
    got32 = legendre32.legendre_all(2000, m, np.array([x]), norm="ortho")[:, 0]
    from32 = legendre32.legendre_all(2000, m, np.array([x], np.float32), norm="ortho")[:, 0]
    # Within 0.01 of a pole, at orders up to 20, the compensated steps are about correctly
    # rounded; the plain ones, just outside, within a few 10^-13 of the row's largest value
    # (their errors grow like n u / theta).
    bound = 1e-14 if (1 - x) * (1 + x) < 1e-4 and m <= 20 else 1e-12
    assert np.max(np.abs(got64 - exact)) <= bound * largest
    assert np.max(np.abs(got32 - exact)) <= 1e-6 * largest
    if theta < 0.01 or theta > 3.13:
        # x rounded to float32 moves theta by up to 4 % here: the values move by about 1 % of the row.
        assert np.max(np.abs(from32 - exact)) >= 1e-3 * largest


def test_float32_results_next_to_one_are_within_an_ulp_and_1e_10_of_the_row():
    # float32 points next to 1 (and 1 itself, where the row is largest) to degree 10^4.
    x = np.array([1.0, 1 - 2.0**-24, 1 - 5 * 2.0**-24, 1 - 2.0**-20, 1 - 2.0**-16], np.float32)
    exact = np.array([[float(v) for v in ortho_rows_50_digits(10_000, 0, float(p))] for p in x]).T
    got = legendre32.legendre_all(10_000, 0, x, norm="ortho").astype(np.float64)
    largest = np.max(np.abs(exact), axis=1, keepdims=True)
    ulp = np.spacing(np.abs(exact).astype(np.float32)).astype(np.float64)
    assert np.all(np.abs(got - exact) <= ulp + 1e-10 * largest)


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("norm", NORMED)
def test_float64_results_rounded_are_the_float32_results(entry, norm):
    call = ENTRIES[entry]
    for x in (special_points(), doubles()):
        wide, narrow = call(x, norm=norm, dtype=np.float64), call(x, norm=norm)
        assert wide.dtype == np.float64 and narrow.dtype == np.float32
        assert_same_bits(wide.astype(np.float32), narrow, np.broadcast_to(x, wide.shape).astype(np.float32), f"{entry} {norm}")


@pytest.mark.parametrize("norm", NORMED)
def test_scaled_values_come_out_as_scaled_doubles(norm):
    # Order 1000 starts near 2^-1195 at x = 0.9, carried scaled: as degrees go up its doubles
    # run from zero through the subnormals into the normal range, and their float32 roundings are
    # the float32 results.
    x = np.array([0.9, -0.9, 0.3])
    wide = legendre32.legendre_all(2400, 1000, x, norm=norm, dtype=np.float64)
    narrow = legendre32.legendre_all(2400, 1000, x, norm=norm)
    assert np.all(np.isfinite(wide))
    assert_same_bits(wide.astype(np.float32), narrow, np.broadcast_to(x, wide.shape).astype(np.float32))
    magnitude = np.abs(wide[:, 0])
    assert magnitude[0] == 0 and 0 < np.min(magnitude[magnitude > 0]) < 2.3e-308 and np.max(magnitude) > 1e-30
    if norm == "ortho":  # where the double is normal, it is the 50-digit value
        exact = np.array([float(v) for v in ortho_rows_50_digits(2400, 1000, 0.9)])
        normal = magnitude > 1e-300
        assert np.all(np.abs(wide[normal, 0] - exact[normal]) <= 1e-12 * np.abs(exact[normal]) + 1e-300)


def test_a_float32_x_gives_the_same_bits_as_its_float64():
    x32 = special_points()
    for norm in NORMED:
        assert_same_bits(legendre32.legendre_all(60, 5, x32.astype(np.float64), norm=norm),
                         legendre32.legendre_all(60, 5, x32, norm=norm), np.broadcast_to(x32, (56, x32.size)))


def test_x_is_as_given_for_the_norms_and_float32_without_one():
    x = np.array([np.cos(1e-4)])
    assert legendre32.legendre(30, 2, x, norm="ortho") != legendre32.legendre(30, 2, x.astype(np.float32), norm="ortho")
    assert_same_bits(legendre32.legendre(30, 2, x), legendre32.legendre(30, 2, x.astype(np.float32)), x)
    # Big-endian doubles are the same doubles.
    assert np.array_equal(bits64(legendre32.legendre(30, 2, x.astype(">f8"), norm="sph", dtype=np.float64)),
                          bits64(legendre32.legendre(30, 2, x, norm="sph", dtype=np.float64)))


@pytest.mark.parametrize("call,error,match", [
    (lambda: legendre32.legendre(3, 1, np.array([0.5, 1 + 1e-12]), norm="4pi"), ValueError, r"x=1\.000000000001$"),
    (lambda: legendre32.legendre_lm(3, np.array([-1 - 2.220446049250313e-16]), norm="sph"), ValueError,
     r"x=-1\.0000000000000002$"),
    (lambda: legendre32.legendre_all(3, 1, np.array([1 + 1e-12]), dtype=np.float64), ValueError, r"x=1\.000000000001$"),
    (lambda: legendre32.legendre_all(3, 1, 0.5, dtype=np.int32), ValueError, "dtype must be numpy.float32 or numpy.float64"),
    (lambda: legendre32.legendre(3, 1, [0.5], norm="ortho", dtype=np.float64, out=np.empty(1, np.float32)), TypeError,
     "out must have dtype float64, not float32"),
    (lambda: legendre32.legendre_all(3, 1, [0.5], norm="ortho", out=np.empty((3, 1))), TypeError,
     "out must have dtype float32, not float64"),
    (lambda: legendre32.legendre_lm(2, [0.5], norm="ortho", dtype="f8", out=np.empty((6, 1), ">f8")), TypeError,
     "out must have dtype float64"),
])
def test_errors(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_a_float64_x_just_past_one_is_float32_one_without_a_norm():
    assert legendre32.legendre(3, 1, np.array([1 + 1e-12])) == 0


def unnormalised_rows_50_digits(l_max: int, m: int, x: float) -> list:
    """P_l^m(x), l = |m| ... l_max, phase included, negative m by P_l^-m = (-1)^m (l-m)!/(l+m)!
    P_l^m, from the 50-digit orthonormal rows."""
    order = abs(m)
    with mpmath.workdps(50):
        rows = []
        for k, value in enumerate(ortho_rows_50_digits(l_max, order, x)):
            l = order + k
            ratio = mpmath.fac(l + order) / mpmath.fac(l - order)
            factor = mpmath.sqrt(2 * ratio / (2 * l + 1))
            rows.append(value * factor if m >= 0 else (-1) ** order * value * factor / ratio)
        return rows


@pytest.mark.parametrize("l_max,m,x", [
    (300, 300, 0.99999),    # the sectoral term far below double's range, its factor far above
    (60, 60, 1 - 2 ** -40),
    (100, -50, 0.7),        # a reciprocal factor far below double's range
    (400, -300, 0.999),     # ... values down through the subnormals to zero
    (170, 169, 0.2),        # values past double's range: inf, never NaN
    (1000, 3, 0.9999999),
    (500, 0, -0.3),
])
def test_unnormalised_float64_results_are_the_50_digit_values(l_max, m, x):
    exact = np.array([float(v) for v in unnormalised_rows_50_digits(l_max, m, x)])  # inf and 0 past double's range
    got = legendre32.legendre_all(l_max, m, np.array([x]), dtype=np.float64)[:, 0]
    assert not np.isnan(got).any()
    assert np.array_equal(np.isinf(got), np.isinf(exact)) and np.array_equal(np.sign(got), np.sign(exact))
    finite = np.isfinite(exact) & (np.abs(exact) >= 2.3e-308)
    # Relative to the largest magnitude among the five nearest degrees: values that oscillate
    # pass near zero, values that do not change by many orders of magnitude from row to row.
    padded = np.pad(np.where(np.isfinite(exact), np.abs(exact), 0.0), 2)
    local = np.max(np.lib.stride_tricks.sliding_window_view(padded, 5), axis=1)
    assert np.all(np.abs(got[finite] - exact[finite]) <= 1e-12 * local[finite])
    tiny = np.isfinite(exact) & ~finite  # subnormal or zero: within a few of the smallest steps
    assert np.all(np.abs(got[tiny] - exact[tiny]) <= 1e-320)
    assert np.array_equal(bits64(legendre32.legendre(l_max, m, np.array([x]), dtype=np.float64)), bits64(got[-1:]))


def test_unnormalised_float64_results_read_x_as_given_and_match_scipy():
    scipy_special = pytest.importorskip("scipy.special")
    if not hasattr(scipy_special, "assoc_legendre_p"):
        pytest.skip("SciPy without assoc_legendre_p")
    # Inside (-1, 1): SciPy 1.15 gives P_n(-1) of odd n the wrong sign (SciPy 1.17 has it right).
    x = np.concatenate([doubles(), np.linspace(-1, 1, 201)])
    x = x[np.abs(x) < 1]
    for n, m in [(3, 1), (10, 7), (30, 30), (40, -30), (7, -3), (25, 0)]:
        ours = legendre32.legendre(n, m, x, dtype=np.float64)
        theirs = scipy_special.assoc_legendre_p(n, m, x)[0]
        assert np.all(np.abs(ours - theirs) <= 1e-13 * np.max(np.abs(theirs)) + 1e-300), (n, m)
    # The float32 recipe without dtype=float64 rounds x first.
    near_pole = np.array([np.cos(1e-4)])
    assert legendre32.legendre(30, 2, near_pole, dtype=np.float64) != legendre32.legendre(30, 2, near_pole.astype(np.float32),
                                                                                         dtype=np.float64)


@pytest.mark.parametrize("entry", ENTRIES)
def test_dtype_and_out_on_every_entry(entry):
    call = ENTRIES[entry]
    x = doubles()[:40].reshape(5, 8)
    expected = call(x, norm="schmidt", dtype=np.float64)
    out = np.full(expected.shape[:-1] + (16,), 7.0)[..., ::2]  # strided
    assert call(x, norm="schmidt", dtype="float64", out=out) is out
    assert np.array_equal(bits64(out), bits64(expected))
    bad = np.full(expected.shape, 7.0, np.float32)
    with pytest.raises(TypeError, match="float64"):
        call(x, norm="schmidt", dtype=np.float64, out=bad)
    assert np.all(bad == 7.0)
    assert call(0.5, norm="schmidt", dtype=np.float64).dtype == np.float64


def test_a_scalar_gives_a_float64_scalar_and_none_is_the_default():
    value = legendre32.legendre(3, 1, 0.5, norm="ortho", dtype=np.float64)
    assert type(value) is np.float64
    assert type(legendre32.legendre(3, 1, 0.5, norm="ortho", dtype=None)) is np.float32
    assert legendre32.legendre_lm(3, [0.5], dtype=None).dtype == np.float32


CALLS = [  # float64 x to float64, float32 x to float64, float64 x to float32
    lambda x, norm, **kw: legendre32.legendre(250, 7, x, norm=norm, dtype=np.float64, **kw),
    lambda x, norm, **kw: legendre32.legendre_all(120, -7, x, norm=norm, dtype=np.float64, **kw),
    lambda x, norm, **kw: legendre32.legendre_lm(40, x[:700], norm=norm, dtype=np.float64, **kw),
    lambda x, norm, **kw: legendre32.legendre_all(120, 7, x.astype(np.float32), norm=norm, dtype=np.float64, **kw),
    lambda x, norm, **kw: legendre32.legendre_lm(40, x[:700].astype(np.float32), norm=norm, dtype=np.float64, **kw),
    lambda x, norm, **kw: legendre32.legendre_all(120, 7, x, norm=norm, **kw),
]


@pytest.mark.parametrize("norm", NORMED + [None])
def test_float64_bits_are_the_same_on_every_variant_and_worker_count(variant, norm):
    x = np.concatenate([doubles(), np.linspace(-1, 1, 5000)])
    got = {workers: [call(x, norm, workers=workers) for call in CALLS] for workers in (1, 4)}
    from legendre32.core.legendre_parallel_ext import _use_variant
    previous = _use_variant("scalar")
    try:
        scalar = [call(x, norm) for call in CALLS]
    finally:
        _use_variant(previous)
    for workers, results in got.items():
        for k, (g, e) in enumerate(zip(results, scalar)):
            assert g.dtype == e.dtype
            view = np.uint64 if g.dtype == np.float64 else np.uint32
            assert np.array_equal(g.view(view), e.view(view)), f"{variant} workers={workers} call {k}"


def test_out_overlapping_a_float64_x_reads_x_as_before_the_call():
    base = np.linspace(-1, 1, 301)
    expected = legendre32.legendre(9, 2, base.copy(), norm="4pi", dtype=np.float64)
    in_place = base.copy()
    assert legendre32.legendre(9, 2, in_place, norm="4pi", dtype=np.float64, out=in_place) is in_place
    assert np.array_equal(bits64(in_place), bits64(expected))
    shifted = base.copy()
    legendre32.legendre(9, 2, shifted[1:], norm="4pi", dtype=np.float64, out=shifted[:-1])
    assert np.array_equal(bits64(shifted[:-1]), bits64(legendre32.legendre(9, 2, base[1:], norm="4pi", dtype=np.float64)))
    # float32 results over the bytes of a float64 x.
    raw = base.copy()
    legendre32.legendre(9, 2, raw, norm="4pi", out=raw.view(np.float32)[:301])
    assert_same_bits(raw.view(np.float32)[:301], legendre32.legendre(9, 2, base, norm="4pi"), base)
    # Every degree into a result that holds x.
    rows = np.zeros((8, 301))
    rows[0] = base
    legendre32.legendre_all(9, 2, rows[0], norm="4pi", dtype=np.float64, out=rows)
    assert np.array_equal(bits64(rows), bits64(legendre32.legendre_all(9, 2, base, norm="4pi", dtype=np.float64)))


def test_unnormalised_float64_rows_past_2_20_degrees_are_the_one_degree_ones():
    # Far past the order every degree of a row must be the one a call for that degree alone gives.
    x = np.array([0.3, -0.71, 0.999])
    top = 2 ** 20 + 6
    rows = legendre32.legendre_all(top, 2, x, dtype=np.float64)
    for degree in (2 ** 20, 2 ** 20 + 1, 2 ** 20 + 3, top):
        assert np.array_equal(bits64(rows[degree - 2]), bits64(legendre32.legendre(degree, 2, x, dtype=np.float64))), degree
    # ... and they are the orthonormal values times their factor, to both recurrences' accuracy at
    # degree 10^6 (the double steps' errors grow like n 2^-53 / theta next to the poles).
    n = np.arange(2, top + 1, dtype=np.float64)[:, None]
    factor = np.sqrt(2 / (2 * n + 1) * (n + 2) * (n + 1) * n * (n - 1))
    ortho = legendre32.legendre_all(top, 2, x, norm="ortho", dtype=np.float64)
    assert np.all(np.abs(rows - ortho * factor) <= np.array([1e-10, 1e-10, 1e-8]) * factor)
