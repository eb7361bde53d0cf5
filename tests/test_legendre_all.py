"""Every degree in one pass: each row is bit for bit the single-degree call, with the same
argument rules, reports and exceptions."""

from __future__ import annotations

import re
import sys

import numpy as np
import pytest

import legendre32
from legendre32.core.legendre_all_ext import _legendre_all
from legendre32.core.legendre_ext import _legendre
from reference import assert_same_bits, bits, reference_rows

TABLE = [(0, 0), (1, 0), (2, 1), (5, 5), (6, 5), (300, 2), (120, 0), (40, 17), (30, 20), (25, 18)]
BASE = np.random.default_rng(9).uniform(-1, 1, (5, 41)).astype(np.float32)
LAYOUTS = {
    "contiguous": lambda a: a,
    "stride-3 reversed": lambda a: a[::-1, ::-3],
    "fortran": np.asfortranarray,
    "big-endian float64": lambda a: a.astype(">f8"),
    "0-d": lambda a: a[2, 7],
    "empty": lambda a: a[:, :0],
}


@pytest.mark.parametrize("nu_max,mu", TABLE, ids=str)
def test_rows_match_single_degree_calls(variant, points, nu_max, mu):
    x = np.concatenate([points, points[:37]])  # a length that leaves a tail in every kernel
    rows = _legendre_all(nu_max, mu, x)
    assert rows.shape == (nu_max - mu + 1,) + x.shape and rows.dtype == np.float32
    every_x = np.broadcast_to(x, rows.shape)
    assert_same_bits(legendre32.legendre_all(nu_max, mu, x), rows, every_x, f"{variant}: legendre_all against _legendre_all")
    for k in range(nu_max - mu + 1):
        assert_same_bits(rows[k], _legendre(mu + k, mu, x), x, f"{variant} row {k}: P_{mu + k}^{mu}")
    if mu <= 17:  # the orders the stepwise reference reaches
        assert_same_bits(rows, reference_rows(nu_max, mu, x), every_x, f"{variant}: every degree against the reference")


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_layouts(variant, layout):
    x = np.asarray(layout(BASE))
    rows = _legendre_all(12, 3, x)
    assert rows.shape == (10,) + x.shape and rows.flags.c_contiguous and type(rows) is np.ndarray
    logical = x.astype(np.float32)
    for k in range(10):
        assert_same_bits(rows[k], _legendre(3 + k, 3, logical), logical, f"{variant} row {k}")
    public = legendre32.legendre_all(12, 3, x)
    assert public.shape == rows.shape and public.flags.c_contiguous and type(public) is np.ndarray
    assert_same_bits(public, reference_rows(12, 3, logical), np.broadcast_to(logical, rows.shape), f"{variant}: legendre_all")


def test_public_function():
    scalar_point = legendre32.legendre_all(3, 1, 0.5)
    assert type(scalar_point) is np.ndarray and scalar_point.shape == (3,)
    assert_same_bits(scalar_point, [-0.8660254, -1.299038, -0.32475948], np.full(3, 0.5, np.float32))
    got = legendre32.legendre_all(4, 0, [[0.25, -1.0]])
    assert got.shape == (5, 1, 2) and got[0].tolist() == [[1.0, 1.0]] and got[4, 0, 1] == 1.0
    # P_n(-1) = (-1)^n exactly; P_1..P_4 at 0.25 as the stepwise reference rounds them.
    assert got[:, 0, 1].tolist() == [1.0, -1.0, 1.0, -1.0, 1.0]
    assert_same_bits(got[:, 0, 0], reference_rows(4, 0, np.float32(0.25)), np.full(5, 0.25, np.float32))
    assert bits(got[1, 0, 0]) == bits(np.float32(0.25))


def test_order_report(capfd):
    with pytest.raises(ValueError, match="mu=4 and nu=3$"):
        _legendre_all(3, 4, BASE)
    assert capfd.readouterr().out == "Error!: require legendre computation to have 0 <= mu <=nu,\nbut mu=4 and nu=3\n"


def test_element_report_names_first_bad_element_in_logical_order(capfd):
    x = np.asfortranarray(np.array([[0.0, 1.25], [-3.0, 0.0]], np.float32))
    with pytest.raises(ValueError, match="x=1.250000$"):
        _legendre_all(9, 1, x)
    assert capfd.readouterr().out == "Error! require -1 <= x <= 1 in the legendre computation.\nbut got x=1.250000\n"


@pytest.mark.parametrize(
    "args,error",
    [((3, 1, np.zeros(2, np.complex64)), TypeError), ((3, 1, [0.5]), TypeError), ((3.0, 1, BASE), TypeError),
     ((2**62, 0, BASE), ValueError)],
    ids=["complex", "list", "float degree", "result too big"],
)
def test_argument_errors_write_nothing(capfd, args, error):
    with pytest.raises((error, MemoryError)):
        _legendre_all(*args)
    assert capfd.readouterr().out == ""


def test_no_reference_leaks(capfd):
    x = BASE[:, ::2]
    bad = np.array([2.0], np.float32)
    before = sys.getrefcount(x), sys.getrefcount(bad)
    for _ in range(1000):
        _legendre_all(8, 2, x)
        for args in [(8, 2, bad), (1, 2, x)]:
            with pytest.raises(ValueError):
                _legendre_all(*args)
    del args
    capfd.readouterr()
    assert (sys.getrefcount(x), sys.getrefcount(bad)) == before


# The slice of SciPy's array that legendre_all's docstring says equals its result.
SCIPY_SLICE = re.compile(r"assoc_legendre_p_all\(nu_max, mu, x, norm=False or True\)\[([^\]]+)\]")


@pytest.mark.parametrize("nu_max,mu", [(0, 0), (1, 1), (12, 0), (12, 5), (9, 9), (40, 3)])
@pytest.mark.parametrize("norm", [None, "ortho"])
def test_the_slice_of_scipys_every_degree_array_named_in_the_docstring(nu_max, mu, norm):
    special = pytest.importorskip("scipy.special")
    if not hasattr(special, "assoc_legendre_p_all"):
        pytest.skip("needs scipy >= 1.15 (assoc_legendre_p_all)")
    named = SCIPY_SLICE.search(" ".join(legendre32.legendre_all.__doc__.split()))
    assert named, "legendre_all's docstring names no slice of scipy.special.assoc_legendre_p_all"
    x = np.concatenate([[-1, 0, 1], np.random.default_rng(nu_max).uniform(-1, 1, 17)]).astype(np.float32).reshape(4, 5)
    full = special.assoc_legendre_p_all(nu_max, mu, x.astype(np.float64), norm=norm is not None)
    expected = eval(f"full[{named.group(1)}]", {"full": full, "mu": mu})
    got = legendre32.legendre_all(nu_max, mu, x, norm=norm)
    assert got.shape == expected.shape == (nu_max - mu + 1, 4, 5)
    # float32 against SciPy's float64: relative to each value, plus a little of its degree's
    # largest value for points next to a zero (the float32 recurrence of the unnormalised values
    # loses more there than the normalised values' double one).
    rtol, atol = (3e-6, 3e-6) if norm is None else (3e-7, 1e-9)
    row_largest = np.abs(expected).max(axis=(1, 2), keepdims=True)
    excess = np.abs(got - expected) - (rtol * np.abs(expected) + atol * row_largest)
    if mu == 0:
        # SciPy's order 0 at x = ±1 is its own edge case: up to 1.17.1 at least (its issue 24099)
        # it is left unnormalised with norm=True, and 1.15 gives P_n(-1) = 1 for odd n too.
        excess[:, np.abs(x) == 1] = 0
    assert excess.max() <= 0, np.unravel_index(np.argmax(excess), excess.shape)
