"""Failures: both reports exactly as they reach the process's stdout, the exceptions, argument
errors that write nothing, and the element types that are converted or refused."""

from __future__ import annotations

import numpy as np
import pytest

from legendre32.core.legendre_ext import _legendre
from reference import assert_same_bits, reference

ORDER_LINE = "Error!: require legendre computation to have 0 <= mu <=nu,\n"
ELEMENT_LINE = "Error! require -1 <= x <= 1 in the legendre computation.\n"
X = np.array([0.25, -0.5], np.float32)


@pytest.mark.parametrize(
    "nu,mu,x",
    [(1, 3, X), (5, -1, X), (0, 1, np.zeros(0, np.float32)), (-4, -9223372036854775808, X),
     (2, 3, np.zeros(2, np.complex64))],  # the order check comes before anything else
)
def test_order_report(capfd, nu, mu, x):
    with pytest.raises(ValueError, match=rf"mu={mu} and nu={nu}$"):
        _legendre(nu, mu, x)
    assert capfd.readouterr().out == ORDER_LINE + f"but mu={mu} and nu={nu}\n"


@pytest.mark.parametrize(
    "values,shown",
    [([1.5], "1.500000"), ([0.0, 0.2, -1.5, 7.0], "-1.500000"), ([np.inf], "inf"), ([-np.inf], "-inf"),
     ([1.0000001], "1.000000"), ([3e38], "300000000549775575777803994281145270272.000000")],
)
def test_element_report_names_first_bad_element(capfd, values, shown):
    with pytest.raises(ValueError, match=f"got x={shown}$"):
        _legendre(3, 1, np.array(values, np.float32))
    assert capfd.readouterr().out == ELEMENT_LINE + f"but got x={shown}\n"


def test_first_bad_element_in_logical_order_not_memory_order(capfd):
    x = np.asfortranarray(np.array([[0.0, 2.0], [-3.0, 0.0]], np.float32))  # memory order: 0, -3, 2, 0
    with pytest.raises(ValueError):
        _legendre(4, 0, x)
    assert capfd.readouterr().out.endswith("but got x=2.000000\n")


def test_bad_element_far_into_a_large_strided_array(capfd):
    x = np.zeros((300, 7), np.float32)[:, ::2]
    x[299, 3] = -1.25
    with pytest.raises(ValueError, match="x=-1.250000"):
        _legendre(3, 2, x)
    assert capfd.readouterr().out == ELEMENT_LINE + "but got x=-1.250000\n"


def test_bounds_are_accepted(capfd):
    assert _legendre(2, 0, np.array([-1.0, 1.0], np.float32)).tolist() == [1.0, 1.0]
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "args,error",
    [
        ((3, 1), TypeError),
        ((3, 1, X, 4), TypeError),
        ((3.0, 1, X), TypeError),
        ((3, "1", X), TypeError),
        ((3, 1, [0.5]), TypeError),
        ((2**63, 1, X), OverflowError),
        ((3, -(2**63) - 1, X), OverflowError),
    ],
    ids=["two args", "four args", "float nu", "str mu", "list x", "nu past int64", "mu past int64"],
)
def test_argument_errors_write_nothing(capfd, args, error):
    with pytest.raises(error):
        _legendre(*args)
    assert capfd.readouterr().out == ""


def test_keywords_are_refused(capfd):
    with pytest.raises(TypeError):
        _legendre(3, 1, x=X)
    assert capfd.readouterr().out == ""


CONVERTED = ["?", "i1", "u1", "<i2", ">i2", "<u4", ">i8", "<f2", ">f2", ">f4", "<f8", ">f8", "g"]


@pytest.mark.parametrize("dtype", CONVERTED)
def test_real_dtypes_are_converted_like_astype(dtype):
    values = np.array([0, 1, 0, 1, -1, 0.3, -0.7, 1 / 3], dtype=np.float64)
    if np.dtype(dtype).kind in "bu":
        values = np.abs(values)
    x = values.astype(dtype)
    before = x.tobytes()
    as_f32 = x.astype(np.float32)
    assert_same_bits(_legendre(9, 2, x), reference(9, 2, as_f32), as_f32, dtype)
    assert x.tobytes() == before


def test_converted_values_are_range_checked(capfd):
    with pytest.raises(ValueError, match="x=2.000000"):
        _legendre(1, 0, np.array([1, 2], np.int64))
    assert capfd.readouterr().out == ELEMENT_LINE + "but got x=2.000000\n"


REFUSED = {
    "complex": np.zeros(2, np.complex128),
    "object": np.array([0.5, None], dtype=object),
    "bytes": np.array([b"a"]),
    "str": np.array(["0.5"]),
    "datetime": np.array(["2026-01-01"], dtype="datetime64[D]"),
    "timedelta": np.array([1], dtype="timedelta64[s]"),
    "structured": np.zeros(2, dtype=[("a", np.float32)]),
    "void": np.zeros(2, dtype="V4"),
}


@pytest.mark.parametrize("x", REFUSED.values(), ids=REFUSED.keys())
def test_other_dtypes_are_refused_with_their_name(capfd, x):
    with pytest.raises(TypeError, match="dtype") as caught:
        _legendre(3, 1, x)
    assert str(x.dtype) in str(caught.value)
    assert capfd.readouterr().out == ""
