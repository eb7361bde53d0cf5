"""Unnormalised values as float64 results: the defining recurrence in double with its integer
coefficients, so that P_0 = 1, P_1 = x and the low degrees' derivatives are exact; bit for bit the
NumPy reference on every kernel, every entry and negative orders; against a 50-digit mpmath
recurrence near the poles and inside; and NaN in, NaN out but for P_0^0 (1 at every x)."""

from __future__ import annotations

import mpmath
import numpy as np
import pytest

import legendre32
from reference import (assert_same_bits64, bits64, unnormalised_double_derivative_reference, unnormalised_double_reference,
                       unnormalised_double_reference_rows)

F64 = np.float64
NORMS = [None, "ortho", "sph", "4pi", "schmidt"]


def doubles() -> np.ndarray:
    rng = np.random.default_rng(20261220)
    special = [0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1 / 3, np.nextafter(1.0, 0.0), -np.nextafter(1.0, 0.0), 5e-324, 1e-300, np.nan]
    near_poles = np.concatenate([1 - np.logspace(-15, -1, 40), -1 + np.logspace(-15, -1, 40)])
    return np.concatenate([special, near_poles, rng.uniform(-1, 1, 400)])


ENTRY_ROWS = {  # degree 0, 1 and 2 of order 0, and degree 1 of order 1, from each entry
    "legendre": lambda x, **kw: np.stack([legendre32.legendre(n, m, x, dtype=F64, **kw) for n, m in ((0, 0), (1, 0), (2, 0), (1, 1))],
                                         axis=-2 if kw.get("diff_n") else 0),
    "legendre_all": lambda x, **kw: np.concatenate([legendre32.legendre_all(2, 0, x, dtype=F64, **kw),
                                                    legendre32.legendre_all(1, 1, x, dtype=F64, **kw)], axis=-2),
    "legendre_lm": lambda x, **kw: legendre32.legendre_lm(2, x, dtype=F64, **kw)[..., [0, 1, 3, 2], :],
}


@pytest.mark.parametrize("entry", ENTRY_ROWS)
def test_the_low_degrees_are_exact(entry):
    x = doubles()
    x = x[~np.isnan(x)]  # NaN apart, below
    x = np.concatenate([x, np.random.default_rng(5).uniform(-1, 1, 20000)])
    rows = ENTRY_ROWS[entry](x)
    assert np.all(bits64(rows[0]) == bits64(1.0))
    assert_same_bits64(rows[1], x, "P_1 = x")
    assert_same_bits64(rows[2], ((3.0 * x) * x - 1.0) / 2.0, "P_2")
    assert_same_bits64(rows[3], -np.sqrt((1.0 - x) * (1.0 + x)), "P_1^1")
    d = ENTRY_ROWS[entry](x, diff_n=2)
    assert np.all(d[1, 0] == 0) and np.all(d[2, 0] == 0)  # P_0' and P_0''
    assert np.all(d[1, 1] == 1) and np.all(d[2, 1] == 0)  # P_1' = 1, P_1'' = 0
    assert_same_bits64(d[1, 2], 3.0 * x, "P_2' = 3x")
    assert np.all(d[2, 2] == 3)
    t = ENTRY_ROWS[entry](x, diff_n=2, wrt="theta")
    assert np.array_equal(t[2, 1], -x)  # d2 P_1 / dtheta2 = x D - 2 P = -x (+0 at x = 0)


CASES = [(0, 0), (1, 0), (7, 3), (40, -30), (200, 5), (300, 300), (171, 169), (60, -60), (1500, 2), (31, -7), (2500, 1)]


@pytest.mark.parametrize("nu,mu", CASES)
def test_bits_match_the_numpy_reference(variant, nu, mu):
    x = doubles()
    for csphase in (True, False):
        for xs in (x, x.astype(np.float32)):
            context = f"({nu}, {mu}, csphase={csphase}, {xs.dtype})"
            assert_same_bits64(legendre32.legendre(nu, mu, xs, dtype=F64, csphase=csphase), unnormalised_double_reference(nu, mu, xs, csphase),
                               "legendre" + context)
            assert_same_bits64(legendre32.legendre_all(nu, mu, xs, dtype=F64, csphase=csphase),
                               unnormalised_double_reference_rows(nu, mu, xs, csphase), "legendre_all" + context)
            for wrt in ("x", "theta"):
                expected = unnormalised_double_derivative_reference(nu, mu, xs, csphase, 2, wrt == "theta")
                got = legendre32.legendre(nu, mu, xs, dtype=F64, csphase=csphase, diff_n=2, wrt=wrt)
                assert_same_bits64(got, expected, f"legendre d2 {wrt}" + context)
                assert_same_bits64(legendre32.legendre(nu, mu, xs, dtype=F64, csphase=csphase, diff_n=1, wrt=wrt), expected[:2],
                                   f"legendre d1 {wrt}" + context)
    rows = legendre32.legendre_all(nu, mu, x, dtype=F64, diff_n=2)
    assert_same_bits64(rows, unnormalised_double_derivative_reference(nu, mu, x, True, 2, False, every_degree=True), "legendre_all d2")


def test_legendre_lm_rows_are_the_reference_rows(variant):
    x = doubles()
    lm = legendre32.legendre_lm(40, x, dtype=F64, workers=3)
    d = legendre32.legendre_lm(40, x, dtype=F64, diff_n=2, wrt="theta")
    for m in range(41):
        rows = [l * (l + 1) // 2 + m for l in range(m, 41)]
        assert_same_bits64(lm[rows], unnormalised_double_reference_rows(40, m, x), f"order {m}")
        assert_same_bits64(d[:, rows], unnormalised_double_derivative_reference(40, m, x, True, 2, True, every_degree=True),
                           f"order {m} derivatives")


def rows_50_digits(l_max: int, m: int, x: float) -> np.ndarray:
    """P_l^m(x), l = m ... l_max, by the same recurrence in 50-digit arithmetic from the exact double x."""
    with mpmath.workdps(50):
        xm = mpmath.mpf(x)
        p = (-1) ** m * mpmath.fac2(2 * m - 1) * mpmath.sqrt((1 - xm) * (1 + xm)) ** m if m > 0 else mpmath.mpf(1)
        rows, older = [p], mpmath.mpf(0)
        for n in range(m + 1, l_max + 1):
            older, p = p, ((2 * n - 1) * xm * p - (n + m - 1) * older) / (n - m)
            rows.append(p)
        return np.array([float(v) for v in rows])


# Errors as fractions of the largest magnitude among the degrees up to each one (values of high
# order grow by orders of magnitude along the row). Away from the poles the recurrence is stable and
# the error stays a few units of double's precision; next to them it grows with the degree, as the
# normalised plain steps' does.
@pytest.mark.parametrize("l_max,m,x,bound", [
    (4000, 0, 0.3, 1e-15),
    (2000, 7, -0.6, 3e-14),
    (400, 100, 0.01, 3e-14),
    (2000, 100, -0.5, 3e-14),
    (300, 150, 0.7, 3e-14),
    (10_000, 3, 0.9, 1e-12),
    (3000, 0, 0.99999, 2e-12),
    (10_000, 0, np.cos(0.002), 5e-12),
    (10_000, 1, np.cos(0.002), 2e-11),
    (10_000, 2, 0.999999, 5e-11),
    (10_000, 20, 0.99999, 3e-11),
    (10_000, 30, np.cos(0.01), 2e-11),
    (10_000, 40, -0.99999, 1e-11),
    (10_000, 0, 1 - 1e-12, 1e-10),
    (20_000, 0, 1 - 1e-8, 1e-10),
])
def test_accuracy_against_50_digits(l_max, m, x, bound):
    exact = rows_50_digits(l_max, m, x)
    got = legendre32.legendre_all(l_max, m, np.array([x]), dtype=F64)[:, 0]
    finite = np.isfinite(exact)
    assert np.array_equal(np.isfinite(got), finite)
    largest = np.maximum.accumulate(np.where(finite, np.abs(exact), 0.0))
    assert np.max(np.abs(got[finite] - exact[finite]) / largest[finite]) <= bound


ENTRIES = {
    "legendre": lambda x, **kw: legendre32.legendre(3, 0, x, **kw),
    "legendre_all": lambda x, **kw: legendre32.legendre_all(3, 0, x, **kw),
    "legendre_lm": lambda x, **kw: legendre32.legendre_lm(3, x, **kw),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("norm", NORMS)
@pytest.mark.parametrize("dtype", [np.float32, F64])
def test_nan_in_nan_out_but_for_unnormalised_p00(entry, norm, dtype):
    x = np.array([np.nan, 0.5, -np.nan])
    call = ENTRIES[entry]
    values = call(x, norm=norm, dtype=dtype)
    d = call(x, norm=norm, dtype=dtype, diff_n=2)
    t = call(x, norm=norm, dtype=dtype, diff_n=2, wrt="theta")
    if entry == "legendre":  # degree 3 only
        values, d, t = values[None], d[:, None], t[:, None]
    nan = np.isnan(x)
    # Degree 0 of order 0 (the first row): 1 without a norm, as lpmv gives it, NaN with one.
    if norm is None:
        if entry != "legendre":
            assert np.all(values[0] == 1) and np.all(d[1:, 0] == 0) and np.all(t[1:, 0] == 0)
        rest = (slice(1, None) if entry != "legendre" else slice(None))
        assert np.all(np.isnan(values[rest][..., nan])) and np.all(np.isnan(d[1:, rest][..., nan]))
        assert np.all(np.isnan(t[1:, rest][..., nan]))
    else:
        assert np.all(np.isnan(values[..., nan])) and np.all(np.isnan(d[..., nan])) and np.all(np.isnan(t[..., nan]))
    assert np.all(np.isfinite(d[..., ~nan]))


@pytest.mark.parametrize("norm", NORMS)
@pytest.mark.parametrize("dtype", [np.float32, F64])
def test_nan_derivatives_of_p1_are_nan(norm, dtype):
    # The carried second derivative of degree 1 is an exact 0 whatever x is; at NaN it is NaN.
    for wrt in ("x", "theta"):
        d = legendre32.legendre(1, 0, np.nan, norm=norm, dtype=dtype, diff_n=2, wrt=wrt)
        assert np.all(np.isnan(d)), (wrt, d)
    assert legendre32.legendre(0, 0, np.nan, dtype=dtype) == 1
    assert np.isnan(legendre32.legendre(4, -2, np.nan, dtype=dtype))
