"""Negative orders: P_n^-m = (-1)^m (n-m)!/(n+m)! P_n^m, the ratio's rounding rule bit for bit,
the normalised values' exact sign flip, every degree against one degree at a time, SciPy's
values, the refused orders, and workers and out= on the way."""

from __future__ import annotations

import math
from fractions import Fraction

import numpy as np
import pytest

import legendre32
from legendre32.core.legendre_all_ext import _legendre_all
from legendre32.core.legendre_ext import _legendre
from reference import assert_same_bits, bits

NORMS = list(legendre32.NORMS[1:])
SIGN = np.uint32(0x80000000)


def flipped(values: np.ndarray) -> np.ndarray:
    return (np.asarray(values, np.float32).view(np.uint32) ^ SIGN).view(np.float32)


def row_ratios(nu_max: int, m: int) -> np.ndarray:
    """(n-m)!/(n+m)! of every degree n = m ... nu_max as docs/rounding.md's rule forms it: k!
    walked factor by factor in double, rescaled by 2^-896 whenever it reaches 2^896; the
    mantissas' quotient times 2^(difference of exponents), or the smallest normal double when that
    is below double's normal range."""
    s, e, states = 1.0, 0, [(1.0, 0)]
    for k in range(1, nu_max + m + 1):
        s *= float(k)
        if s >= 2.0**896:
            s, e = s * 2.0**-896, e + 896
        states.append((s, e))
    ratios = []
    for k in range(nu_max - m + 1):
        (low, low_e), (high, high_e) = states[k], states[2 * m + k]
        q, shift = low / high, low_e - high_e
        ratios.append(2.0**-1022 if shift + math.frexp(q)[1] - 1 < -1022 else math.ldexp(q, shift))
    return np.array(ratios)


def ratio(n: int, m: int) -> float:
    return float(row_ratios(n, m)[-1])


def related(positive: np.ndarray, ratios, m: int) -> np.ndarray:
    """(-1)^m ratio * P_n^m: the product in double rounded to float32, NaN kept, the sign bit
    flipped for odd m; ratios broadcast against positive."""
    positive = np.asarray(positive, np.float32)
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        scaled = np.where(np.isnan(positive), positive, (positive.astype(np.float64) * ratios).astype(np.float32))
    return flipped(scaled) if m % 2 else scaled


def by_the_rule(positive: np.ndarray, n: int, m: int) -> np.ndarray:
    return related(positive, ratio(n, m), m)


# Small orders; an order whose ratio needs rescaled factorials (n + m > 170); an order whose
# P_n^m is NaN or inf in float32 (it stays so); ratios below double's range.
UNNORMALISED_CASES = [(1, 1), (3, 1), (3, 2), (10, 7), (28, 28), (40, 30), (200, 5), (1200, 3), (160, 150), (5000, 600)]


@pytest.mark.parametrize("csphase", [True, False])
@pytest.mark.parametrize("n,m", UNNORMALISED_CASES)
def test_unnormalised_is_the_ratio_rule_bit_for_bit(points, n, m, csphase):
    got = legendre32.legendre(n, -m, points, csphase=csphase)
    expected = by_the_rule(legendre32.legendre(n, m, points, csphase=csphase), n, m)
    assert_same_bits(got, expected, points, f"P_{n}^-{m} csphase={csphase}")


@pytest.mark.parametrize("norm", [None] + NORMS)
@pytest.mark.parametrize("n,m", [(3, 1), (28, 28), (40, 30), (300, 201)])
def test_without_the_phase_is_a_sign_flip_of_odd_orders(points, norm, n, m):
    # (-1)^m of the relation and the left-out phase (-1)^m cancel: csphase=False changes the sign
    # of the csphase=True value for odd m, as for positive orders: unnormalised, exactly the sign
    # bit, NaN included; normalised, the values (a zero may keep its sign, as for m > 0).
    with_phase = legendre32.legendre(n, -m, points, norm=norm)
    without = legendre32.legendre(n, -m, points, norm=norm, csphase=False)
    if norm is None:
        assert_same_bits(without, flipped(with_phase) if m % 2 else with_phase, points, f"P_{n}^-{m}")
    else:
        assert np.array_equal(without, -with_phase if m % 2 else with_phase)


def test_the_ratio_is_within_2m_plus_2_double_roundings_of_the_exact_one():
    # The rounding errors of the factorials' common part, (n-m)!, cancel in the quotient.
    for n, m in [(3, 2), (200, 5), (1200, 3), (5000, 40), (400, 150)]:
        exact = Fraction(math.factorial(n - m), math.factorial(n + m))
        got = ratio(n, m)
        if exact < Fraction(2) ** -1022:
            assert got == 2.0**-1022
        else:
            assert abs(Fraction(got) / exact - 1) <= (2 * m + 2) * Fraction(2) ** -53


@pytest.mark.parametrize("norm", NORMS)
@pytest.mark.parametrize("csphase", [True, False])
@pytest.mark.parametrize("n,m", [(1, 1), (7, 2), (7, 3), (150, 149), (1000, 517), (3000, 3000)])
def test_normalised_is_an_exact_sign_flip_of_odd_orders(points, norm, csphase, n, m):
    x = np.concatenate([points, np.array([np.nan], np.float32)])
    positive = legendre32.legendre(n, m, x, norm=norm, csphase=csphase)
    got = legendre32.legendre(n, -m, x, norm=norm, csphase=csphase)
    assert_same_bits(got, flipped(positive) if m % 2 else positive, x, f"{norm} P_{n}^-{m} csphase={csphase}")


@pytest.mark.parametrize("norm", [None] + NORMS)
@pytest.mark.parametrize("nu_max,mu", [(1, -1), (9, -2), (60, -13), (300, -5), (40, -40), (1500, -600)])
def test_every_degree_is_one_degree_at_a_time(variant, norm, nu_max, mu):
    x = np.random.default_rng(nu_max - mu).uniform(-1, 1, (3, 70)).astype(np.float32)
    x[0, :4] = [1, -1, 0, np.nan]
    rows = legendre32.legendre_all(nu_max, mu, x, norm=norm, csphase=mu % 4 == 1)
    assert rows.shape == (nu_max + mu + 1,) + x.shape
    for k in sorted({0, 1, 2, nu_max + mu // 2 + mu, nu_max + mu} & set(range(nu_max + mu + 1))):
        one = legendre32.legendre(-mu + k, mu, x, norm=norm, csphase=mu % 4 == 1)
        assert_same_bits(rows[k], one, x, f"{variant} norm={norm} row {k} of order {mu}")


# Past 65536 rows the kernels walk the factorials on from the last tabled row.
EVERY_DEGREE = [(1, 1), (45, 7), (200, 5), (300, 33), (1200, 3), (5000, 600), (70_000, 2)]


@pytest.mark.parametrize("csphase", [True, False])
@pytest.mark.parametrize("nu_max,m", EVERY_DEGREE)
def test_every_degree_is_the_ratio_rule_bit_for_bit(variant, points, nu_max, m, csphase):
    x = points if nu_max <= 5000 else points[::50]
    positive = legendre32.legendre_all(nu_max, m, x, csphase=csphase)
    got = legendre32.legendre_all(nu_max, -m, x, csphase=csphase)
    expected = related(positive, row_ratios(nu_max, m)[:, None], m)
    assert_same_bits(got, expected, np.broadcast_to(x, got.shape), f"{variant} rows of order -{m} csphase={csphase}")
    # The values beside float32 derivatives are the same bits.
    with_derivative = legendre32.legendre_all(min(nu_max, 5000), -m, x, csphase=csphase, diff_n=1)[0]
    assert_same_bits(with_derivative, got[: with_derivative.shape[0]], np.broadcast_to(x, with_derivative.shape))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("diff_n", [0, 1, 2])
@pytest.mark.parametrize("norm", NORMS)
@pytest.mark.parametrize("nu_max,m", [(9, 1), (60, 13), (301, 4), (1500, 601)])
def test_normalised_rows_and_derivatives_are_an_exact_sign_flip(variant, norm, diff_n, dtype, nu_max, m):
    x = np.concatenate([np.linspace(-1, 1, 97), [np.nan, 0.3]]).astype(np.float32)
    kw = dict(norm=norm, dtype=dtype, diff_n=diff_n)
    uint = np.uint32 if dtype is np.float32 else np.uint64
    sign = uint(1) << uint(8 * np.dtype(dtype).itemsize - 1)
    for call, n in ((legendre32.legendre_all, nu_max), (legendre32.legendre, nu_max)):
        positive, got = call(n, m, x, **kw), call(n, -m, x, **kw)
        expected = positive.view(uint) ^ sign if m % 2 else positive.view(uint)
        assert np.array_equal(got.view(uint), expected), f"{variant} {call.__name__}({n}, -{m}, {norm}, {dtype}, diff_n={diff_n})"


def test_every_row_is_its_degree():
    x = np.linspace(-1, 1, 301, dtype=np.float32)
    rows = legendre32.legendre_all(45, -7, x)
    for k in range(rows.shape[0]):
        assert_same_bits(rows[k], legendre32.legendre(7 + k, -7, x), x, f"row {k}")


SCIPY_UNNORMALISED = [(1, 1), (2, 1), (3, 2), (5, 3), (10, 7), (25, 20), (28, 28), (30, 1), (60, 6), (100, 2)]
SCIPY_ORTHO = [(1, 1), (3, 2), (10, 7), (30, 1), (150, 3), (150, 150), (120, 100)]


@pytest.mark.parametrize("norm,n,m", [(None, n, m) for n, m in SCIPY_UNNORMALISED] + [("ortho", n, m) for n, m in SCIPY_ORTHO])
def test_against_scipy_assoc_legendre_p(norm, n, m):
    sp = pytest.importorskip("scipy.special")
    if not hasattr(sp, "assoc_legendre_p"):
        pytest.skip("needs SciPy 1.15 or newer (assoc_legendre_p)")
    x = np.random.default_rng(n + 7 * m).uniform(-0.999, 0.999, 400).astype(np.float32)
    expected = sp.assoc_legendre_p(n, -m, x.astype(np.float64), norm=norm == "ortho")[0]  # [0]: diff_n's axis
    got = legendre32.legendre(n, -m, x, norm=norm).astype(np.float64)
    scale = np.abs(expected).max()
    if norm is None:  # the float32 recurrence of order m: errors of up to ~2e-5 of the largest value by degree 100
        assert np.all(np.abs(got - expected) <= 2 ** -22 * np.abs(expected) + 5e-5 * scale)
    else:
        assert np.all(np.abs(got - expected) <= 2 ** -23 * np.abs(expected) + 1e-10 * scale)


ORDER_ERRORS = [(3, -4), (0, -1), (1, 3), (-1, 0), (5, -(2**63)), (-4, -(2**63)), (2**63 - 1, -(2**63))]


@pytest.mark.parametrize("nu,mu", ORDER_ERRORS)
def test_orders_beyond_the_degree_are_refused(capfd, nu, mu):
    x = np.zeros(3, np.float32)
    out = np.full(3, 7.0, np.float32)
    message = f"^require -nu <= mu <= nu, but mu={mu} and nu={nu}$"
    with pytest.raises(ValueError, match=message):
        legendre32.legendre(nu, mu, x, out=out)
    with pytest.raises(ValueError, match=message):
        legendre32.legendre_all(nu, mu, x)
    assert capfd.readouterr().out == "" and np.all(out == 7)


@pytest.mark.parametrize("call", [_legendre, _legendre_all])
def test_the_low_level_calls_still_refuse_negative_orders(capfd, call):
    with pytest.raises(ValueError, match=r"^require 0 <= mu <= nu, but mu=-1 and nu=3$"):
        call(3, -1, np.zeros(2, np.float32))
    assert capfd.readouterr().out == "Error!: require legendre computation to have 0 <= mu <=nu,\nbut mu=-1 and nu=3\n"


def test_lm_index_stays_non_negative():
    with pytest.raises(ValueError, match="require 0 <= m <= l"):
        legendre32.lm_index(3, -1)


@pytest.mark.parametrize("norm", [None, "4pi"])
def test_workers_and_out(norm):
    x = np.random.default_rng(17).uniform(-1, 1, 200_000).astype(np.float32)
    one = legendre32.legendre(200, -5, x, norm=norm, workers=1)
    out = np.empty((2, x.size), np.float32)[1]
    assert legendre32.legendre(200, -5, x, norm=norm, workers=4, out=out) is out
    assert_same_bits(out, one, x, "workers=4, out=")
    small = x[:20_000].reshape(200, 100)
    rows = legendre32.legendre_all(60, -3, small, norm=norm, workers=1)
    fortran = np.empty(rows.shape, np.float32, order="F")
    legendre32.legendre_all(60, -3, small, norm=norm, workers=4, out=fortran)
    assert np.array_equal(bits(fortran), bits(rows))
    assert np.array_equal(bits(legendre32.legendre_all(60, -3, small, norm=norm, workers=4)), bits(rows))
    # One-dimensional x into rows whose points lie apart (Fortran order, a step): written in place.
    line = x[:300]
    expected = legendre32.legendre_all(40, -3, line, norm=norm)
    for into in (np.empty(expected.shape, np.float32, order="F"), np.empty((38, 600), np.float32)[:, ::2]):
        legendre32.legendre_all(40, -3, line, norm=norm, out=into)
        assert np.array_equal(bits(into), bits(expected))


def test_scalar_and_in_place():
    assert legendre32.legendre(1, -1, 0.5) == np.float32(np.sqrt(0.75) / 2)
    assert isinstance(legendre32.legendre(3, -2, 0.25), np.float32)
    x = np.linspace(-1, 1, 1001, dtype=np.float32)
    expected = legendre32.legendre(9, -4, x, norm="sph")
    assert legendre32.legendre(9, -4, x, norm="sph", out=x) is x
    assert_same_bits(x, expected, expected)
