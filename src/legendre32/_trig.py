"""Sine, cosine and their multiples by fixed float64 steps.

Everything here is a fixed sequence of IEEE float64 additions, multiplications and roundings to
an integer in NumPy (which never fuses a multiply with an add), element by element: the bits do
not depend on the C library's trigonometric functions, the machine, the array's shape or how it
is split into pieces.
"""

from __future__ import annotations

import operator
from typing import Tuple

import numpy as np
import numpy.typing as npt

_Float64Array = npt.NDArray[np.float64]

# pi/2 in four parts for the reduction: three of 33 significant bits, so that k times each is
# exact for |k| < 2**20, and the rest of pi/2 after them as a full double (fdlibm's splits,
# e_rem_pio2.c).
_TWO_OVER_PI = 6.36619772367581382433e-01
_PIO2_1 = 1.57079632673412561417e+00
_PIO2_2 = 6.07710050630396597660e-11
_PIO2_3 = 2.02226624871116645580e-21
_PIO2_3T = 8.47842766036889956997e-32

# Below this |theta| the multiple k of pi/2 is under 2**19, far inside the exact products'
# range; beyond it sincos refuses (a ValueError) rather than lose bits.
SINCOS_LIMIT = 2.0 ** 19 * _PIO2_1

# Minimax polynomials for sin and cos on [-pi/4, pi/4] (fdlibm's k_sin.c and k_cos.c): below
# 1 ulp of the result there, the reduced argument's low part folded in to first order.
_S1 = -1.66666666666666324348e-01
_S2 = 8.33333333332248946124e-03
_S3 = -1.98412698298579493134e-04
_S4 = 2.75573137070700676789e-06
_S5 = -2.50507602534068634195e-08
_S6 = 1.58969099521155010221e-10
_C1 = 4.16666666666666019037e-02
_C2 = -1.38888888888741095749e-03
_C3 = 2.48015872894767294178e-05
_C4 = -2.75573143513906633035e-07
_C5 = 2.08757232129817482790e-09
_C6 = -1.13596475577881948265e-11


def _two_difference(a: _Float64Array, b: _Float64Array) -> Tuple[_Float64Array, _Float64Array]:
    """a - b as a rounded difference and its exact rounding error (Knuth's two-sum)."""
    d = a - b
    back = d - a
    return d, (a - (d - back)) - (b + back)


def _reduce(theta: _Float64Array) -> Tuple[_Float64Array, _Float64Array, _Float64Array]:
    """theta = k pi/2 + (y0 + y1), |y0 + y1| <= pi/4 (a hair beyond where k rounds half way):
    k as a float64 integer and the remainder as a double-double. Every part of pi/2 is taken off
    at every point (fdlibm takes the later parts only where the earlier ones cancel), each
    difference's rounding error kept, so the remainder holds ~150 bits of pi/2 whatever the
    cancellation."""
    k = np.rint(theta * _TWO_OVER_PI)
    t = theta - k * _PIO2_1                        # exact: k * _PIO2_1 is, and lies within 2x of theta
    r, e2 = _two_difference(t, k * _PIO2_2)        # the products of the 33-bit parts are exact
    r, e3 = _two_difference(r, k * _PIO2_3)
    w = k * _PIO2_3T - (e2 + e3)
    y0 = r - w
    y1 = (r - y0) - w
    return k, y0, y1


def _kernel_sin(x: _Float64Array, y: _Float64Array) -> _Float64Array:
    z = x * x
    v = z * x
    r = _S2 + z * (_S3 + z * (_S4 + z * (_S5 + z * _S6)))
    return x - ((z * (0.5 * y - v * r) - y) - v * _S1)


def _kernel_cos(x: _Float64Array, y: _Float64Array) -> _Float64Array:
    z = x * x
    zz = z * z
    r = z * (_C1 + z * (_C2 + z * _C3)) + zz * zz * (_C4 + z * (_C5 + z * _C6))
    hz = 0.5 * z
    w = 1.0 - hz
    return w + (((1.0 - w) - hz) + (z * r - x * y))


def check_range(theta: _Float64Array, entry: str) -> None:
    """A ValueError naming the first finite element of theta beyond SINCOS_LIMIT, if any."""
    beyond = (np.abs(theta) > SINCOS_LIMIT) & np.isfinite(theta)
    if np.any(beyond):
        raise ValueError(f"{entry} takes angles up to {SINCOS_LIMIT!r} in magnitude, not {theta[beyond].flat[0]!r}")


def sincos(theta: npt.ArrayLike) -> Tuple[_Float64Array, _Float64Array]:
    """(cos theta, sin theta) as float64 arrays of theta's shape, by fixed steps.

    theta (any real array, converted to float64) is reduced by pi/2 into a double-double
    remainder (Cody-Waite, pi/2 in four parts), then minimax polynomials of the remainder give
    sin and cos, placed by the quadrant. Measured within 1 ulp of the correctly rounded
    value for |theta| up to ``SINCOS_LIMIT`` (2**19 pi/2, about 8.2e5); a finite theta beyond it is a
    ValueError. NaN and +-inf give NaN. sin(-0.0) is -0.0.
    """
    x = np.asarray(theta, dtype=np.float64)
    check_range(x, "sincos")
    with np.errstate(invalid="ignore"):
        k, y0, y1 = _reduce(x)
    s = _kernel_sin(y0, y1)
    c = _kernel_cos(y0, y1)
    # Quadrant q = k mod 4: (cos, sin) = (c, s), (-s, c), (-c, -s), (s, -c).
    q = np.nan_to_num(k, nan=0.0, posinf=0.0, neginf=0.0).astype(np.int64) & 3
    swap = (q & 1) == 1
    cos = np.where(swap, s, c)
    sin = np.where(swap, c, s)
    cos = np.where((q == 1) | (q == 2), -cos, cos)
    sin = np.where(q >= 2, -sin, sin)
    # The reduction turns -0.0 into +0.0; sin keeps zero's sign.
    sin = np.where(x == 0.0, x, sin)
    return cos, sin


def multiples(c: npt.ArrayLike, s: npt.ArrayLike, m_max: int) -> Tuple[_Float64Array, _Float64Array]:
    """(cos m phi, sin m phi) for m = 0 .. m_max from c = cos phi and s = sin phi: float64 arrays
    of shape ``(m_max + 1,) + broadcast shape of c and s``.

    Each step turns the last pair by phi (angle addition, products first, in this order):

        cos (m+1)phi = cos m phi c - sin m phi s
        sin (m+1)phi = sin m phi c + cos m phi s

    A rotation neither amplifies nor damps the pair's errors, so they grow linearly in m, as the
    angle's own uncertainty does (an ulp in phi is m ulps in m phi): from sincos' pair, measured
    within 1e-12 absolute of cos m phi and sin m phi of the double phi up to m = 10^4 (the
    increment form with 1 - c = s^2/(1 + c) measured twice that, the Chebyshev three-term
    recurrence grows quadratically next to c = +-1). Row 0 is exactly (1, 0), row 1 (c, s).
    """
    both = multiples_table(c, s, m_max)
    return both[0], both[1]


def multiples_table(c: npt.ArrayLike, s: npt.ArrayLike, m_max: int) -> _Float64Array:
    """multiples' two arrays as one, cos m phi at [0, m] and sin m phi at [1, m]."""
    if isinstance(m_max, (bool, np.bool_)) or not hasattr(type(m_max), "__index__"):
        raise TypeError(f"m_max must be an integer, not {type(m_max).__name__}")
    top = operator.index(m_max)
    if top < 0:
        raise ValueError(f"m_max must be >= 0, not {top}")
    cb, sb = np.broadcast_arrays(np.asarray(c, dtype=np.float64), np.asarray(s, dtype=np.float64))
    both = np.empty((2, top + 1) + cb.shape)
    both[0, 0] = 1.0
    both[1, 0] = 0.0
    if top >= 1:
        both[0, 1] = cb
        both[1, 1] = sb
    # Each step in place, its two products and their sum or difference as above.
    product = np.empty(cb.shape)
    for m in range(1, top):
        cp, sp, cn, sn = both[0, m, ...], both[1, m, ...], both[0, m + 1, ...], both[1, m + 1, ...]
        np.multiply(cp, cb, out=cn)
        np.subtract(cn, np.multiply(sp, sb, out=product), out=cn)
        np.multiply(sp, cb, out=sn)
        np.add(sn, np.multiply(cp, sb, out=product), out=sn)
    return both
