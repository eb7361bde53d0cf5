"""Property-based tests: random shapes, strides, dtypes, special values and (nu, mu), checked
against the stepwise reference and the exact error behaviour."""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from legendre32.core.legendre_ext import _legendre
from reference import assert_same_bits, reference

ACCEPTED = [np.dtype(c).newbyteorder(o) for c in "f2 f4 f8 i1 i2 i4 i8 u1 u2 u8".split() for o in "<>"] + [np.dtype("?")]
REFUSED = [np.dtype(d) for d in ["c8", ">c16", "O", "S3", "U2", "M8[s]", "m8[ms]", "V8"]]
SPECIAL = [0.0, -0.0, 1.0, -1.0, 0.5, float(np.nextafter(np.float32(1), np.float32(0))), 1e-45, np.nan, 1.5, -2.0, np.inf, -np.inf]

PROPERTY_SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
# capfd is shared by the examples of one test; each example drains it before calling.


@st.composite
def arrays_and_views(draw, dtypes):
    """An array of up to 4 dimensions (zero lengths allowed) and a view with arbitrary strides."""
    dtype = draw(st.sampled_from(dtypes))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=5))
    if dtype.kind == "f":
        values = st.one_of(st.sampled_from(SPECIAL), st.floats(-1, 1))
    elif dtype.kind in "iu":
        values = st.sampled_from([0, 1] + ([-1] if dtype.kind == "i" else []) + [2])
    else:
        values = st.booleans()
    if dtype.kind in "fiub":
        source = np.float64 if dtype.kind == "f" else np.int64 if dtype.kind in "iu" else np.bool_
        with np.errstate(all="ignore"):  # rounding to float16 is part of what is tested
            base = draw(hnp.arrays(source, shape, elements=values)).astype(dtype)
    else:
        base = np.zeros(shape, dtype)
    view = base
    for axis in range(base.ndim):
        step = draw(st.sampled_from([1, 1, 2, -1, -2]))
        view = view[(slice(None),) * axis + (slice(None, None, step),)]
    if view.ndim and draw(st.booleans()):  # a zero-stride broadcast view
        view = np.broadcast_to(view[:1], (2,) + view.shape)
    return view


degrees_and_orders = st.tuples(st.integers(-3, 40), st.integers(-3, 17))


@PROPERTY_SETTINGS
@given(x=arrays_and_views(ACCEPTED), nu_mu=degrees_and_orders)
def test_accepted_dtypes(capfd, x, nu_mu):
    nu, mu = nu_mu
    capfd.readouterr()
    before = (x.copy(), x.dtype, x.strides)
    as_f32 = x.astype(np.float32)
    if not 0 <= mu <= nu:
        with pytest.raises(ValueError, match=f"mu={mu} and nu={nu}"):
            _legendre(nu, mu, x)
        assert capfd.readouterr().out.endswith(f"but mu={mu} and nu={nu}\n")
    elif ((as_f32 < -1) | (as_f32 > 1)).any():
        first = as_f32.ravel()[np.flatnonzero((as_f32 < -1) | (as_f32 > 1))[0]]
        with pytest.raises(ValueError):
            _legendre(nu, mu, x)
        assert capfd.readouterr().out.endswith("but got x=%f\n" % first)
    else:
        got = _legendre(nu, mu, x)
        assert got.dtype == np.float32 and got.shape == x.shape and got.flags.c_contiguous
        assert_same_bits(got, reference(nu, mu, as_f32), as_f32, f"P_{nu}^{mu} {x.dtype}")
        assert capfd.readouterr().out == ""
    assert np.array_equal(x, before[0], equal_nan=True) and x.dtype == before[1] and x.strides == before[2]


@PROPERTY_SETTINGS
@given(x=arrays_and_views(REFUSED), nu_mu=degrees_and_orders)
def test_refused_dtypes(capfd, x, nu_mu):
    nu, mu = nu_mu
    capfd.readouterr()
    if not 0 <= mu <= nu:
        with pytest.raises(ValueError):
            _legendre(nu, mu, x)
        assert capfd.readouterr().out.startswith("Error!: require legendre computation")
    else:
        with pytest.raises(TypeError, match="dtype"):
            _legendre(nu, mu, x)
        assert capfd.readouterr().out == ""
