"""SciPy's Legendre functions under SciPy's names: ``from legendre32 import special``.

The names, the argument order, the keywords, the broadcasting and the output shapes are those of
``scipy.special`` 1.17: ``lpmv``, ``legendre_p``, ``legendre_p_all``, ``assoc_legendre_p``,
``assoc_legendre_p_all``, ``sph_legendre_p``, ``sph_legendre_p_all``, ``sph_harm_y`` and
``sph_harm_y_all``. Every value is float64 (complex128 for the harmonics) from the package's double
steps, whatever the input's precision, with the fixed bits of :func:`legendre32.legendre`.

Degrees and orders broadcast against the points; each distinct (degree, order) pair is evaluated
in one call of the package's functions over the points that carry it, so an element has the bits
of the scalar call and a few pairs over many points cost about what those calls cost. The threads
are the calling thread's default (:func:`legendre32.set_workers`).

Where SciPy returns a value for an argument that the package's own functions refuse, this module
returns SciPy's value: 0 for an order beyond the degree (``lpmv``: 0 for m > n, NaN for m < -n),
NaN for a point outside [-1, 1] of a nonzero order, and the polynomial itself there for order 0.
Where SciPy's value is wrong (the sign of some second derivatives at x = +-1, order 0 left
unnormalised at x = +-1 with ``norm=True``, NaN at high orders), the true value is returned; the
points are listed in docs/migration_scipy.md. What the package does not compute (complex points,
``branch_cut=3``, a negative degree where SciPy's value is wrong, a non-integer degree of
``lpmv``) is a ``NotImplementedError`` that names it.
"""

from __future__ import annotations

import math
import numbers
import operator
from typing import Any, Callable, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import Norm, legendre, legendre_all
from ._trig import multiples, sincos

__all__ = ["lpmv", "legendre_p", "legendre_p_all", "assoc_legendre_p", "assoc_legendre_p_all", "sph_legendre_p",
           "sph_legendre_p_all", "sph_harm_y", "sph_harm_y_all"]

_Array = npt.NDArray[Any]
# One (degree, order) pair's planes: the points it takes (flat or of the broadcast shape) in,
# an array of (planes,) + their shape out.
_PairEvaluation = Callable[[int, int, Sequence[_Array]], _Array]

# SciPy computes these derivative orders and no others.
_DIFF_ORDERS = (0, 1, 2)
# The angle offset beyond which the Taylor step of values alone takes its second-order term too:
# d^2/2 P'' is at most n^2 d^2 / 2 of the row's largest value at degree n, below 1e-18 of it for
# |d| <= 1e-13 up to degree 10^4. Only angles within about 1e-3 of a pole pass it.
_SECOND_ORDER = 1e-13
# Multiples of the azimuth are made this many (order, point) pairs at a time, bounding the memory
# of sph_harm_y's rotation table whatever the order.
_MULTIPLES_BLOCK = 1 << 20


def _diff_n(diff_n: Any, too_high: type = ValueError) -> int:
    """diff_n as SciPy takes it: a non-negative integer (an integral float and a bool too), of
    which SciPy computes 0, 1 and 2; legendre_p refuses 3 and more with NotImplementedError."""
    try:
        if isinstance(diff_n, numbers.Integral):
            order = operator.index(diff_n)
        elif diff_n == math.floor(diff_n):
            order = int(diff_n)
        else:
            raise ValueError
    except (TypeError, ValueError):
        raise ValueError(f"diff_n must be a non-negative integer, received: {diff_n}.") from None
    if order < 0:
        raise ValueError(f"diff_n must be a non-negative integer, received: {diff_n}.")
    if order not in _DIFF_ORDERS:
        raise too_high(f"diff_n is currently only implemented for orders 0, 1, and 2, received: {order}.")
    return order


def _integers(values: npt.ArrayLike, name: str) -> _Array:
    """A degree or order argument as an int64 array: integers and bools, as SciPy's int64 loops take
    them safely; a float (3.0 included) or an unsigned 64-bit integer is a TypeError."""
    array = np.asarray(values)
    if array.dtype == np.bool_ or (np.issubdtype(array.dtype, np.integer) and np.can_cast(array.dtype, np.int64)):
        return array.astype(np.int64, copy=False)
    raise TypeError(f"{name} must be integers (SciPy's int64 arguments), not {array.dtype}: "
                    f"a float {name} is refused as scipy.special refuses it")


def _points(z: npt.ArrayLike, name: str, complex_in_scipy: bool) -> _Array:
    """Real points as float64. A complex z is a NotImplementedError where SciPy computes one (this
    package evaluates real points only), a TypeError where SciPy refuses it too."""
    array = np.asarray(z)
    if np.issubdtype(array.dtype, np.complexfloating):
        if complex_in_scipy:
            raise NotImplementedError(f"complex {name} is not implemented: legendre32 evaluates real points only")
        raise TypeError(f"{name} must be real, not {array.dtype}, as in scipy.special")
    if not (array.dtype == np.bool_ or np.issubdtype(array.dtype, np.integer) or np.issubdtype(array.dtype, np.floating)):
        raise TypeError(f"{name} must be an array of real numbers, not {array.dtype}")
    return array.astype(np.float64, copy=False)


def _no_negative_degree(n: _Array) -> None:
    """A negative degree: SciPy's new functions give 0 or P_(-n) there, not the reflected
    P_(-n-1) that the definition gives, and a norm has no value at all."""
    if n.size and int(n.min()) < 0:
        raise NotImplementedError(f"a negative degree is not implemented (n={int(n.min())})")


def _branch_cut(branch_cut: npt.ArrayLike) -> _Array:
    """SciPy's branch_cut, an integer argument that broadcasts: 3 (the cut on -1 < z < 1, for
    complex z) is a NotImplementedError; every other integer takes type 2, as SciPy does."""
    cut = _integers(branch_cut, "branch_cut")
    if np.any(cut == 3):
        raise NotImplementedError("branch_cut=3 is not implemented: legendre32 evaluates type 2, the cut on |z| > 1")
    return cut


def _grouped(n: _Array, m: _Array, arrays: Sequence[_Array], planes: int, dtype: Any,
             evaluate: _PairEvaluation) -> _Array:
    """(planes,) + the broadcast shape of n, m and arrays, each element from evaluate(nu, mu, its
    points) for its own (nu, mu) pair. A single pair takes the points as they are; otherwise each
    distinct pair is evaluated once, over the points that carry it, gathered flat."""
    shape = np.broadcast_shapes(n.shape, m.shape, *(a.shape for a in arrays))
    if n.size == 1 and m.size == 1:
        views = [np.broadcast_to(a, shape) for a in arrays]
        result = evaluate(int(n.flat[0]), int(m.flat[0]), views)
        return result.reshape((planes,) + shape)
    result = np.empty((planes,) + shape, dtype)
    if result.size == 0:
        return result
    flat = result.reshape(planes, -1)
    degrees = np.broadcast_to(n, shape).ravel()
    orders = np.broadcast_to(m, shape).ravel()
    points = [np.broadcast_to(a, shape).ravel() for a in arrays]
    pairs, inverse = np.unique(np.stack([degrees, orders]), axis=1, return_inverse=True)
    inverse = inverse.ravel()
    members = np.argsort(inverse, kind="stable")
    bounds = np.concatenate([[0], np.cumsum(np.bincount(inverse, minlength=pairs.shape[1]))])
    for k in range(pairs.shape[1]):
        index = members[bounds[k]:bounds[k + 1]]
        flat[:, index] = evaluate(int(pairs[0, k]), int(pairs[1, k]), [p[index] for p in points]).reshape(planes, -1)
    return result


def _planes(values: _Array, diff_n: int) -> _Array:
    """The package's result with its derivative axis always there, as SciPy has it."""
    return values if diff_n else values[np.newaxis]


def _polynomial(n: int, x: _Array, diff_n: int) -> _Array:
    """P_n and its first diff_n derivatives at |x| > 1, where the package's functions refuse x:
    the three-term recurrence, and its derivative P_k^(j) = P_(k-2)^(j) + (2k-1) P_(k-1)^(j-1)
    for the derivatives, both growing solutions there. A value past the double's range is +-inf
    with the sign (sign x)^(n+j) that every nonzero P_n^(j) has beyond the roots."""
    planes = np.zeros((diff_n + 1,) + x.shape)
    planes[0] = 1.0
    previous = np.zeros_like(planes)
    with np.errstate(over="ignore", invalid="ignore"):
        for k in range(1, n + 1):
            current = np.empty_like(planes)
            current[0] = ((2 * k - 1) * x * planes[0] - (k - 1) * previous[0]) / k
            for j in range(1, diff_n + 1):
                current[j] = previous[j] + (2 * k - 1) * planes[j - 1]
            previous, planes = planes, current
    lost = np.isnan(planes) & ~np.isnan(x)
    if np.any(lost):
        exponents = n + np.arange(diff_n + 1).reshape((-1,) + (1,) * x.ndim)
        signs = np.where((x < 0) & (exponents % 2 == 1), -1.0, 1.0)
        planes = np.where(lost, signs * np.inf, planes)
    return planes


def _real_line(n: int, m: int, x: _Array, diff_n: int, norm: Optional[Norm], lpmv_rule: bool) -> _Array:
    """The planes of P_n^m at real points, SciPy's value where the package refuses: an order beyond
    the degree 0 (lpmv: NaN below -n), a point beyond [-1, 1] NaN for m != 0 and the polynomial
    (with its norm's factor) for m = 0."""
    if abs(m) > n:
        if lpmv_rule:
            fill = np.nan if m < -n else 0.0
            return np.where(np.abs(x) > 1, np.nan, fill)[np.newaxis]
        return np.zeros((diff_n + 1,) + x.shape)
    outside = np.abs(x) > 1
    if not np.any(outside):
        return _planes(legendre(n, m, x, norm=norm, dtype=np.float64, diff_n=diff_n), diff_n)
    planes = _planes(legendre(n, m, np.where(outside, 0.0, x), norm=norm, dtype=np.float64,
                              diff_n=diff_n), diff_n).copy()
    if m == 0:
        beyond = _polynomial(n, x[outside], diff_n)
        if norm is not None:
            beyond *= math.sqrt((2 * n + 1) / 2)
        planes[:, outside] = beyond
    else:
        planes[:, outside] = np.nan
    return planes


def _ufunc_result(planes: _Array, scalar_inputs: bool) -> Any:
    """A ufunc's return: a NumPy scalar when every input was a scalar."""
    return planes[()] if scalar_inputs and planes.ndim == 0 else planes


def lpmv(m: npt.ArrayLike, v: npt.ArrayLike, x: npt.ArrayLike) -> Any:
    """Associated Legendre function P_v^m(x) of integer order m and degree v, as ``scipy.special.lpmv``.

    The order comes first, as in SciPy (:func:`legendre32.legendre` takes the degree first). m, v
    and x broadcast; the result is float64 of the broadcast shape (a ``numpy.float64`` for
    scalars), with the Condon-Shortley phase and no normalisation.

    SciPy's values beyond the package's functions are kept: 0 for m > v, NaN for m < -v and for a
    non-integer m, NaN for |x| > 1 (the polynomial itself for m = 0). A negative integer degree is
    the degree -v - 1 (P_(-v-1)^m = P_v^m). A non-integer degree is a ``NotImplementedError``.

    >>> from legendre32 import special
    >>> special.lpmv(1, 3, 0.5)
    np.float64(-0.3247595264191645)
    >>> special.lpmv([0, 1, 4], 3, 0.5)
    array([-0.4375    , -0.32475953,  0.        ])
    """
    orders = _points(m, "m", False)
    degrees = _points(v, "v", False)
    points = _points(x, "x", False)
    if np.any(degrees != np.floor(degrees)):
        raise NotImplementedError("lpmv of a non-integer degree v is not implemented: legendre32 takes integer degrees")
    whole = orders == np.floor(orders)
    n = np.where(degrees < 0, -degrees - 1, degrees).astype(np.int64)
    mu = np.where(whole, orders, 0).astype(np.int64)

    def evaluate(nu: int, order: int, arrays: Sequence[_Array]) -> _Array:
        return _real_line(nu, order, arrays[0], 0, None, True)

    planes = _grouped(n, mu, [points], 1, np.float64, evaluate)[0]
    if not np.all(whole):
        planes = np.where(np.broadcast_to(whole, planes.shape), planes, np.nan)
    return _ufunc_result(planes, all(np.ndim(a) == 0 for a in (m, v, x)))


def legendre_p(n: npt.ArrayLike, z: npt.ArrayLike, *, diff_n: Any = 0) -> _Array:
    """Legendre polynomial P_n(z) and its derivatives in z, as ``scipy.special.legendre_p``.

    float64 of shape ``(diff_n + 1,) + broadcast shape of n and z``: the values, then the
    derivatives up to ``diff_n`` (0, 1 or 2). Beyond [-1, 1] the polynomial itself. A negative
    degree is a ``NotImplementedError`` (SciPy gives P_(-n) there, not P_(-n-1)).

    >>> from legendre32 import special
    >>> special.legendre_p(3, [0.5, 1.0], diff_n=1)
    array([[-0.4375,  1.    ],
           [ 0.375 ,  6.    ]])
    """
    order = _diff_n(diff_n, NotImplementedError)
    degrees = _integers(n, "n")
    _no_negative_degree(degrees)
    points = _points(z, "z", False)

    def evaluate(nu: int, mu: int, arrays: Sequence[_Array]) -> _Array:
        return _real_line(nu, 0, arrays[0], order, None, False)

    return _grouped(degrees, np.zeros((), np.int64), [points], order + 1, np.float64, evaluate)


def _scalar_bound(value: Any, name: str, allow_negative: bool = False) -> int:
    """n or m of an _all function: a Python or NumPy integer (a bool too, as SciPy's
    numbers.Integral check), non-negative unless allowed; a float is a TypeError."""
    if not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    bound = operator.index(value)
    if bound < 0 and not allow_negative:
        raise ValueError(f"{name} must be a non-negative integer.")
    return bound


def legendre_p_all(n: Any, z: npt.ArrayLike, *, diff_n: Any = 0) -> _Array:
    """Every Legendre polynomial P_0 ... P_n at once, as ``scipy.special.legendre_p_all``.

    float64 of shape ``(diff_n + 1, n + 1) + z.shape``.

    >>> from legendre32 import special
    >>> special.legendre_p_all(3, 0.5)
    array([[ 1.    ,  0.5   , -0.125 , -0.4375]])
    """
    order = _diff_n(diff_n)
    top = _scalar_bound(n, "n")
    points = _points(z, "z", True)
    return _all_orders(top, 0, points, order, None, True)


def _all_orders(n: int, m: int, x: _Array, diff_n: int, norm: Optional[Norm], fold: bool,
                offsets: Optional[_Array] = None) -> _Array:
    """(diff_n + 1, n + 1, 2|m| + 1) + x.shape of P_l^k(x), orders 0 ... |m| then -|m| ... -1 at
    their wrapped index (with fold, legendre_p_all's shape: the order axis left out). Degrees of
    an order come from one call of legendre_all; the negative orders of a norm are the positive
    ones' with the sign of (-1)^k, bit for bit what legendre gives them. With offsets, x is
    cos theta from _angles: the derivatives are in theta, at the exact angles."""
    top = abs(m)
    result = np.zeros((diff_n + 1, n + 1, 2 * top + 1) + x.shape)
    outside = np.abs(x) > 1
    inside = np.where(outside, 0.0, x) if np.any(outside) else x
    for k in range(min(top, n) + 1):
        for order in ((k,) if norm is not None else (k, -k)):
            rows = result[:, k:, order]
            if offsets is None:
                legendre_all(n, order, inside, norm=norm, dtype=np.float64, diff_n=diff_n, out=rows if diff_n else rows[0])
            else:
                def evaluate(points: _Array, wanted: int, order: int = order) -> _Array:
                    return _planes(legendre_all(n, order, points, norm=norm, dtype=np.float64, diff_n=wanted,
                                                wrt="theta"), wanted)

                rows[...] = _exact_angle(evaluate, inside, offsets, diff_n)
            if norm is not None and k:
                if k % 2:
                    np.negative(rows, out=result[:, k:, -k])
                else:
                    result[:, k:, -k] = rows
    if np.any(outside):
        beyond = x[outside]
        for degree in range(n + 1):
            column = _polynomial(degree, beyond, diff_n)
            if norm is not None:
                column *= math.sqrt((2 * degree + 1) / 2)
            result[:, degree, 0, outside] = column
            for k in range(1, min(top, degree) + 1):
                result[:, degree, k, outside] = np.nan
                result[:, degree, -k, outside] = np.nan
    return result[:, :, 0] if fold else result


def assoc_legendre_p(n: npt.ArrayLike, m: npt.ArrayLike, z: npt.ArrayLike, *, branch_cut: npt.ArrayLike = 2,
                     norm: Any = False, diff_n: Any = 0) -> _Array:
    """Associated Legendre function P_n^m(z) and its derivatives in z, as ``scipy.special.assoc_legendre_p``.

    float64 of shape ``(diff_n + 1,) + broadcast shape of n, m, z and branch_cut``. ``norm=True``
    multiplies by sqrt((2n+1)/2 (n-m)!/(n+m)!), the package's ``norm="ortho"``. SciPy's 0 for
    |m| > n and NaN for |z| > 1 (m != 0; the polynomial for m = 0) are kept. Complex z and
    ``branch_cut=3`` are a ``NotImplementedError``, so is a negative degree.

    >>> from legendre32 import special
    >>> special.assoc_legendre_p(3, [1, -1, 4], 0.5)
    array([[-0.32475953,  0.02706329,  0.        ]])
    """
    order = _diff_n(diff_n)
    normalised: Optional[Norm] = "ortho" if norm else None
    degrees = _integers(n, "n")
    orders = _integers(m, "m")
    _no_negative_degree(degrees)
    cut = _branch_cut(branch_cut)
    points = _points(z, "z", True)

    points = np.broadcast_to(points, np.broadcast_shapes(points.shape, cut.shape))

    def evaluate(nu: int, mu: int, arrays: Sequence[_Array]) -> _Array:
        return _real_line(nu, mu, arrays[0], order, normalised, False)

    return _grouped(degrees, orders, [points], order + 1, np.float64, evaluate)


def assoc_legendre_p_all(n: Any, m: Any, z: npt.ArrayLike, *, branch_cut: npt.ArrayLike = 2, norm: Any = False,
                         diff_n: Any = 0) -> _Array:
    """Every P_l^k(z), 0 <= l <= n, -m <= k <= m, as ``scipy.special.assoc_legendre_p_all``.

    float64 of shape ``(diff_n + 1, n + 1, 2m + 1) + broadcast shape of z and branch_cut``: orders
    0 ... m, then -m ... -1 at the wrapped index; 0 where |k| > l. m >= 0, as SciPy requires.

    >>> from legendre32 import special
    >>> special.assoc_legendre_p_all(2, 1, 0.5)[0]
    array([[ 1.        ,  0.        ,  0.        ],
           [ 0.5       , -0.8660254 ,  0.4330127 ],
           [-0.125     , -1.29903811,  0.21650635]])
    """
    order = _diff_n(diff_n)
    top = _scalar_bound(n, "n")
    orders = _scalar_bound(m, "m")
    cut = _branch_cut(branch_cut)
    points = _points(z, "z", True)
    points = np.broadcast_to(points, np.broadcast_shapes(points.shape, cut.shape))
    normalised: Optional[Norm] = "ortho" if norm else None
    return _all_orders(top, orders, points, order, normalised, False)


def _angles(theta: _Array) -> Tuple[_Array, _Array, _Array]:
    """cos theta (the point the functions take), sin theta, and the angle's offset t - t~ from
    the angle t~ in [0, pi] whose cosine that double is exactly to t = arccos(cos theta), all from
    one fixed sincos of theta/2 (theta/2 is exact): cos theta = 1 - 2 sin^2 or 2 cos^2 - 1 of the
    half angle, whichever square is the smaller (within an ulp of the double nearest to cos theta
    next to the poles, where a product of (cos - sin)(cos + sin) can land a whole ulp off 1 and
    move the angle by 1e-8), and sin theta = 2 sin cos. Next to a pole the rounding of cos theta moves the angle by
    up to 1e-16 / sin theta, which a degree n turns into n times that of the row's largest value;
    with half angles, sin^2(t/2) - sin^2(t~/2) = (x~ - cos theta)/2 is exact to the double's
    precision (1 - x~ and 1 + x~ are exact where |x~| >= 1/2, the squares double-double), and
    sin((t - t~)/2) is that difference over sin(t/2) cos(t~/2) + sin(t~/2) cos(t/2). Elsewhere the
    offset is left at 0 (it is below the angle's own rounding there)."""
    half_cos, half_sin = sincos(theta * 0.5)
    s = 2.0 * half_sin * half_cos
    sin_t, cos_t = np.abs(half_sin), np.abs(half_cos)
    north = sin_t <= cos_t
    smaller = np.where(north, sin_t, cos_t)
    square, low = _square(smaller)
    distance = 1.0 - 2.0 * square
    c = np.where(north, distance, -distance)
    sin_near = np.sqrt((1.0 - c) * 0.5)
    cos_near = np.sqrt((1.0 + c) * 0.5)
    exact = np.where(north, 1.0 - c, 1.0 + c) * 0.5
    gap = np.where(north, (square - exact) + low, (exact - square) - low)
    denominator = sin_t * cos_near + sin_near * cos_t
    with np.errstate(invalid="ignore", divide="ignore"):
        offsets = np.where((np.abs(c) >= 0.5) & (denominator > 0), 2.0 * gap / denominator, 0.0)
    return c, s, offsets


def _square(a: _Array) -> Tuple[_Array, _Array]:
    """a * a as a double-double (hi, lo), by Veltkamp's split (no fused multiply-add needed)."""
    t = 134217729.0 * a
    hi = t - (t - a)
    lo = a - hi
    square = a * a
    return square, ((hi * hi - square) + 2.0 * hi * lo) + lo * lo


def _exact_angle(evaluate: Callable[[_Array, int], _Array], c: _Array, offsets: _Array, diff_n: int) -> _Array:
    """The planes in theta of evaluate(points, k) (derivatives 0 ... k on the first axis, the
    points last) at the exact angles, by a Taylor step over each point's offset d: the value
    P + d P' (+ d^2/2 P'' where the planes have it, or where |d| passes _SECOND_ORDER), the first
    derivative P' + d P''. The second derivative stays that of the rounded angle."""
    flat = c.reshape(-1)
    shift = np.broadcast_to(offsets, c.shape).reshape(-1)
    if not np.any(shift):
        planes = evaluate(flat, diff_n)
        return planes.reshape(planes.shape[:-1] + c.shape)
    taylor = evaluate(flat, min(diff_n + 1, 2))
    planes = taylor
    if taylor.shape[0] == 3:
        planes[0] = taylor[0] + shift * (taylor[1] + shift * (0.5 * taylor[2]))
        planes[1] = taylor[1] + shift * taylor[2]
    else:
        planes[0] = taylor[0] + shift * taylor[1]
        wide = np.flatnonzero(np.abs(shift) > _SECOND_ORDER)
        if wide.size:
            step = evaluate(flat[wide], 2)
            d = shift[wide]
            planes[0][..., wide] = step[0] + d * (step[1] + d * (0.5 * step[2]))
    planes = planes[:diff_n + 1]
    return planes.reshape(planes.shape[:-1] + c.shape)


def _theta_slope_signs(planes: _Array, s: _Array) -> _Array:
    """SciPy's functions of theta are those of cos theta, even about every multiple of pi: the
    first derivative, which the package takes for theta = arccos(cos theta) in [0, pi], changes
    sign where sin theta < 0."""
    if planes.shape[0] > 1:
        below = np.broadcast_to(s < 0, planes.shape[1:])
        if np.any(below):
            planes[1] = np.where(below, -planes[1], planes[1])
    return planes


def _sphere(n: int, m: int, c: _Array, offsets: _Array, diff_n: int) -> _Array:
    """The planes of P_n^m(cos theta) with the "sph" norm at the exact angles, derivatives in
    theta; 0 for |m| > n."""
    if abs(m) > n:
        return np.zeros((diff_n + 1,) + c.shape)

    def evaluate(points: _Array, k: int) -> _Array:
        return _planes(legendre(n, m, points, norm="sph", dtype=np.float64, diff_n=k,
                                wrt="theta"), k)

    return _exact_angle(evaluate, c, offsets, diff_n)


def sph_legendre_p(n: npt.ArrayLike, m: npt.ArrayLike, theta: npt.ArrayLike, *, diff_n: Any = 0) -> _Array:
    """Spherical Legendre function, as ``scipy.special.sph_legendre_p``: P_n^m(cos theta) times
    sqrt((2n+1)/(4 pi) (n-m)!/(n+m)!), with the derivatives in theta.

    float64 of shape ``(diff_n + 1,) + broadcast shape of n, m and theta``; 0 for |m| > n.
    cos theta is taken by the package's fixed steps; like SciPy's, the function of theta is even
    about 0 and pi. A negative degree is a ``NotImplementedError``.

    >>> from legendre32 import special
    >>> special.sph_legendre_p(2, 1, 0.5)
    array([-0.32503853])
    """
    order = _diff_n(diff_n)
    degrees = _integers(n, "n")
    orders = _integers(m, "m")
    _no_negative_degree(degrees)
    c, s, offsets = _angles(_points(theta, "theta", False))
    planes = _grouped(degrees, orders, [c, offsets], order + 1, np.float64,
                      lambda nu, mu, arrays: _sphere(nu, mu, arrays[0], arrays[1], order))
    return _theta_slope_signs(planes if planes.flags.writeable else planes.copy(), s)


def sph_legendre_p_all(n: Any, m: Any, theta: npt.ArrayLike, *, diff_n: Any = 0) -> _Array:
    """Every spherical Legendre function of degree 0 ... n and order -|m| ... |m|, as
    ``scipy.special.sph_legendre_p_all``: shape ``(diff_n + 1, n + 1, 2|m| + 1) + theta.shape``,
    orders 0 ... |m| then -|m| ... -1 at the wrapped index, 0 where the order passes the degree.

    >>> from legendre32 import special
    >>> special.sph_legendre_p_all(1, 1, 0.5)[0]
    array([[ 0.28209479,  0.        ,  0.        ],
           [ 0.42878904, -0.16563872,  0.16563872]])
    """
    order = _diff_n(diff_n)
    top = _scalar_bound(n, "n")
    orders = _scalar_bound(m, "m", allow_negative=True)
    return _sphere_all(top, orders, *_angles(_points(theta, "theta", False)), order)


def _sphere_all(n: int, m: int, c: _Array, s: _Array, offsets: _Array, diff_n: int) -> _Array:
    """sph_legendre_p_all's planes from _angles' cos theta, sin theta and offsets."""
    return _theta_slope_signs(_all_orders(n, m, c, diff_n, "sph", False, offsets), s)


def _azimuth_turns(phi: _Array, top: int) -> Tuple[_Array, _Array]:
    """cos k phi and sin k phi for k = 0 ... top: the package's fixed sincos, then its rotation
    by phi, in blocks of points so that the table stays small for a high order."""
    c, s = sincos(phi)
    if top <= 1 or c.size * (top + 1) <= _MULTIPLES_BLOCK:
        return multiples(c, s, top)
    cos_k = np.empty((top + 1,) + c.shape)
    sin_k = np.empty_like(cos_k)
    flat_c, flat_s = c.ravel(), s.ravel()
    flat_cos, flat_sin = cos_k.reshape(top + 1, -1), sin_k.reshape(top + 1, -1)
    step = max(1, _MULTIPLES_BLOCK // (top + 1))
    for start in range(0, flat_c.size, step):
        part = slice(start, start + step)
        flat_cos[:, part], flat_sin[:, part] = multiples(flat_c[part], flat_s[part], top)
    return cos_k, sin_k


def _harmonic(legendre_planes: _Array, m: Union[int, _Array], cos_m: _Array, sin_m: _Array,
              diff_n: int) -> List[List[_Array]]:
    """Y = P e^{i m phi} from the planes of P in theta (values first), and the derivatives as
    SciPy's (theta, phi) grid of them, [i][j] = d^i/dtheta^i d^j/dphi^j Y up to i + j = diff_n,
    each i m factor taken exactly on the real and imaginary parts."""
    rows = []
    for i in range(diff_n + 1):
        y = np.empty(np.broadcast_shapes(legendre_planes.shape[1:], np.shape(cos_m)), np.complex128)
        np.multiply(legendre_planes[i], cos_m, out=y.real)
        np.multiply(legendre_planes[i], sin_m, out=y.imag)
        row = [y]
        for _ in range(diff_n - i):
            last = row[-1]
            turned = np.empty_like(last)
            np.multiply(last.imag, -m, out=turned.real)
            np.multiply(last.real, m, out=turned.imag)
            row.append(turned)
        rows.append(row)
    return rows


def _harmonic_result(rows: List[List[_Array]], diff_n: int) -> Any:
    """SciPy's return: the values alone at diff_n = 0, else (y, jac, hess) with the gradient on a
    last axis of 2 (theta, phi) and the Hessian on two."""
    y = rows[0][0]
    if diff_n == 0:
        return y
    jac = np.stack([rows[1][0], rows[0][1]], axis=-1)
    if diff_n == 1:
        return y, jac
    mixed = rows[1][1]
    hess = np.stack([np.stack([rows[2][0], mixed], axis=-1), np.stack([mixed, rows[0][2]], axis=-1)], axis=-2)
    return y, jac, hess


def sph_harm_y(n: npt.ArrayLike, m: npt.ArrayLike, theta: npt.ArrayLike, phi: npt.ArrayLike, *, diff_n: Any = 0) -> Any:
    """Spherical harmonic Y_n^m(theta, phi) = sph_legendre_p(n, m, theta) e^{i m phi}, as
    ``scipy.special.sph_harm_y``: theta the colatitude, phi the azimuth, the Condon-Shortley phase
    included; complex128 of the broadcast shape of n, m, theta and phi, 0 for |m| > n.

    With ``diff_n`` 1 or 2, SciPy's tuple: ``(y, jac)`` or ``(y, jac, hess)``, the gradient in
    (theta, phi) on a last axis of 2 and the Hessian on two more. e^{i m phi} comes from the
    package's fixed sincos and a rotation by phi, so the bits do not depend on the C library.

    >>> from legendre32 import special
    >>> special.sph_harm_y(2, 1, 0.5, 0.3)
    array(-0.31052117-0.09605545j)
    """
    order = _diff_n(diff_n)
    degrees = _integers(n, "n")
    orders = _integers(m, "m")
    _no_negative_degree(degrees)
    c, s, offsets = _angles(_points(theta, "theta", False))
    azimuth = _points(phi, "phi", False)

    def evaluate(nu: int, mu: int, arrays: Sequence[_Array]) -> _Array:
        p = _theta_slope_signs(_sphere(nu, mu, arrays[0], arrays[3], order), arrays[1])
        cos_k, sin_k = _azimuth_turns(arrays[2], abs(mu))
        sin_m = sin_k[-1] if mu >= 0 else -sin_k[-1]
        rows = _harmonic(p, mu, cos_k[-1], sin_m, order)
        return np.stack([rows[i][j] for i in range(order + 1) for j in range(order + 1 - i)])

    planes = _grouped(degrees, orders, [c, s, azimuth, offsets], (order + 1) * (order + 2) // 2, np.complex128, evaluate)
    grid = iter(range(planes.shape[0]))
    rows = [[planes[next(grid), ...] for _ in range(order + 1 - i)] for i in range(order + 1)]
    return _harmonic_result(rows, order)


def sph_harm_y_all(n: Any, m: Any, theta: npt.ArrayLike, phi: npt.ArrayLike, *, diff_n: Any = 0) -> Any:
    """Every Y_l^k(theta, phi), 0 <= l <= n, -|m| <= k <= |m|, as ``scipy.special.sph_harm_y_all``:
    complex128 of shape ``(n + 1, 2|m| + 1) + broadcast shape of theta and phi`` (orders 0 ... |m|,
    then -|m| ... -1 at the wrapped index; 0 where the order passes the degree), and with
    ``diff_n`` 1 or 2 SciPy's tuple (y, jac, hess) with the derivatives on the last axes.

    >>> from legendre32 import special
    >>> y = special.sph_harm_y_all(1, 1, 0.5, 0.3)
    >>> y.shape, y[1].round(6)                  # degree 1: orders 0, 1, -1
    ((2, 3), array([ 0.428789+0.j     , -0.158241-0.04895j,  0.158241-0.04895j]))
    """
    order = _diff_n(diff_n)
    top = _scalar_bound(n, "n")
    orders = abs(_scalar_bound(m, "m", allow_negative=True))
    theta_points, azimuth = np.broadcast_arrays(_points(theta, "theta", False), _points(phi, "phi", False))
    p = _sphere_all(top, orders, *_angles(theta_points), order)
    cos_k, sin_k = _azimuth_turns(azimuth, orders)
    k = np.concatenate([np.arange(orders + 1), -np.arange(orders, 0, -1)])
    shape = (1, 2 * orders + 1) + (1,) * azimuth.ndim
    cos_m = np.concatenate([cos_k, cos_k[:0:-1]])[np.newaxis]
    sin_m = np.concatenate([sin_k, -sin_k[:0:-1]])[np.newaxis]
    rows = _harmonic(p, k.reshape(shape), cos_m, sin_m, order)
    return _harmonic_result(rows, order)
