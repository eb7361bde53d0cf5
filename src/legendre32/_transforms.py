"""The sums over the degrees of each order at many points (the Legendre part of a spherical
harmonic transform) and their adjoint, in one pass of the recurrence that never stores a value."""

from __future__ import annotations

import operator
import threading
from typing import Any, Optional, SupportsIndex, Tuple

import numpy as np
import numpy.typing as npt

from ._workers import _default_workers, resolve_workers
from .core.legendre_parallel_ext import _analysis, _synthesis

__all__ = ["synthesis", "analysis"]

# The element types the sums take as they are; other real inputs are read as float64, other
# complex ones as complex128.
_SUM_TYPES = (np.dtype(np.float32), np.dtype(np.float64), np.dtype(np.complex64), np.dtype(np.complex128))


def _sum_array(values: npt.ArrayLike, name: str) -> npt.NDArray[Any]:
    """values as an array of one of _SUM_TYPES: float16 as float32, other reals (booleans and
    integers too) as float64, other complex as complex128; anything else is a TypeError."""
    array = np.asarray(values)
    if array.dtype in _SUM_TYPES:
        return array
    kind = array.dtype.kind
    if kind == "f" and array.dtype.itemsize < 4:
        return array.astype(np.float32)
    if kind in "biuf":
        return array.astype(np.float64)
    if kind == "c":
        return array.astype(np.complex128)
    raise TypeError(f"{name} must have a real or complex numeric dtype, not {array.dtype}")


def _points(x: npt.ArrayLike) -> npt.NDArray[Any]:
    array = x if type(x) is np.ndarray else np.asarray(x)
    if array.ndim != 1:
        raise ValueError(f"x must be one-dimensional, not of shape {array.shape}")
    return array


def _degrees(l_max: SupportsIndex, m_max: Optional[SupportsIndex]) -> Tuple[int, int]:
    top = operator.index(l_max)
    if top < 0:
        raise ValueError(f"require l_max >= 0, but l_max={top}")
    orders = top if m_max is None else operator.index(m_max)
    if not 0 <= orders <= top:
        raise ValueError(f"require 0 <= m_max <= l_max, but m_max={orders} and l_max={top}")
    return top, orders


def _required_norm(norm: Optional[str], entry: str) -> str:
    if norm is None:
        raise ValueError(f'{entry} needs a norm ("ortho", "sph", "4pi" or "schmidt"): unnormalised values overflow double '
                         'from order ~150')
    return norm


def _options(entry: str, norm: Optional[str], csphase: object, layout: object, diff_n: Any, wrt: object,
             workers: Optional[SupportsIndex]) -> Tuple[str, bool, bool, int, bool, int, bool]:
    """The checks every sum shares, in the other entries' own words: norm (required), the phase,
    the layout, the derivative options, the workers and whether the call may be interrupted."""
    from . import _derivative_options, _order_major, _phase

    order, theta = _derivative_options(diff_n, wrt)
    return (_required_norm(norm, entry), _phase(csphase), _order_major(layout), order, theta,
            _default_workers.get() if workers is None else resolve_workers(workers),
            threading.get_ident() == threading.main_thread().ident)


def _checked_out(out: Optional[npt.NDArray[Any]], shape: Tuple[int, ...], dtype: np.dtype[Any],
                 inputs: Tuple[npt.NDArray[Any], ...]) -> None:
    if out is None:
        return
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy.ndarray, not {type(out).__name__}")
    if out.dtype != dtype:
        raise TypeError(f"out must have dtype {dtype}, not {out.dtype}")
    if out.shape != shape:
        raise ValueError(f"out must have shape {shape}, not {out.shape}")
    if not out.flags.writeable:
        raise ValueError("out is read-only")


def _readable(array: npt.NDArray[Any], out: Optional[npt.NDArray[Any]]) -> npt.NDArray[Any]:
    """An input as the sums may read it while out is written: a copy where they overlap."""
    return array.copy() if out is not None and np.may_share_memory(array, out) else array


def _reshaped_out(out: Optional[npt.NDArray[Any]], shape: Tuple[int, ...]) -> Tuple[Optional[npt.NDArray[Any]], bool]:
    """out seen with the extension's axes: a view where its strides allow, else a new array to be
    copied into out afterwards (the flag)."""
    if out is None:
        return None, False
    view = out.view()
    try:
        view.shape = shape
    except AttributeError:
        return np.empty(shape, out.dtype), True
    return view, False


def synthesis(alm: npt.ArrayLike, l_max: SupportsIndex, x: npt.ArrayLike, *, norm: Optional[str], csphase: bool = True,
              layout: str = "l", m_max: Optional[SupportsIndex] = None, diff_n: SupportsIndex = 0, wrt: str = "x",
              workers: Optional[SupportsIndex] = None, out: Optional[npt.NDArray[Any]] = None) -> npt.NDArray[Any]:
    """Sums over the degrees of each order: ``leg[..., j, m] = sum over l = m .. l_max of
    alm[..., lm_index(l, m, l_max, layout)] * P_l^m(x[j])``, normalised.

    The Legendre half of a spherical harmonic synthesis (the sum over the degrees on rings of
    colatitude arccos(x[j])), in one pass of the recurrence per order and point: no value of P is
    stored, each is multiplied into the coefficients as it is made, from the recurrence's running
    term, the one :func:`legendre` rounds its values from.

    Rounding, fixed on every kernel, ``workers``, ``layout`` and ``out``: the recurrence runs at
    ``|x[j]|``; E, the sum over the degrees of even ``l - m``, and O, that over the odd ones, are
    each summed in increasing l in double, each term fused into its sum (``fma(a_lm f_l, p,
    sum)``, the coefficient times its degree's normalisation factor rounded once, the same fused
    result on every kernel), each order's sums corrected for the rounding of the sectoral term's
    root ``sqrt((1 - x)(1 + x))`` (which every degree of order m carries to the power m), and the
    result is ``E + O`` for ``x[j] >= 0`` and ``E - O`` below. A point and
    its mirror ``-x[j]`` therefore share one recurrence, and a point's bits never depend on which
    other points are given. The sums are in double for every precision: float32 or complex64
    coefficients give their results rounded once to single at the end. Complex coefficients are
    two real series (real and imaginary parts) through the same recurrence, and several sets of
    coefficients (``alm`` of shape ``(..., n_lm)``) share it too. See docs/rounding.md.

    Parameters
    ----------
    alm : array_like
        Coefficients of shape ``(..., (l_max+1)(l_max+2)/2)``, real or complex, in the packed
        triangle of ``layout`` (:func:`lm_index`); float32, float64, complex64 and complex128 are
        taken as they are, other reals as float64, other complex as complex128. The orders above
        ``m_max`` are not read.
    l_max : int
        Highest degree, ``l_max >= 0``.
    x : array_like
        One-dimensional points in ``[-1, 1]`` (the cosines of the rings' colatitudes). float32 and
        float64 are used as given; others are converted as for :func:`legendre`.
    norm : {"ortho", "sph", "4pi", "schmidt"}
        Required: unnormalised values overflow double from order ~150, so ``None`` is a
        ``ValueError``. As for :func:`legendre`.
    csphase : bool, default True
        As for :func:`legendre`.
    layout : {"l", "m"}, default "l"
        The triangle's order in ``alm``, as for :func:`legendre_lm`; the results are the same bits
        either way.
    m_max : int, optional
        Highest order, ``0 <= m_max <= l_max``; ``l_max`` when omitted.
    diff_n : {0, 1, 2}, default 0
        With 1 or 2, the result gains a leading axis of length ``diff_n + 1``: the sums of the
        values (bit for bit those of ``diff_n=0``), of the first and (for 2) of the second
        derivatives, each term the derivative :func:`legendre` gives, unrounded, from the same
        pass. Each plane is split by parity as the values are; at ``x < 0`` the first
        derivative's sum is ``O - E`` (its terms have the parity ``(-1)^(l-m+1)``), the second's
        ``E - O``.
    wrt : {"x", "theta"}, default "x"
        Differentiate in x or in the colatitude theta = arccos(x), as for :func:`legendre`.
    workers : int, optional
        As for :func:`legendre`; the work is spread over orders and ranges of points.
    out : numpy.ndarray, optional
        A writable array of the result's dtype and shape, any strides; checked before any work.

    Returns
    -------
    numpy.ndarray
        Of ``alm``'s kind and precision, shape ``alm.shape[:-1] + (len(x), m_max + 1)``, with
        ``(diff_n + 1,)`` before it for ``diff_n`` 1 or 2.

    Notes
    -----
    Memory: the result, and per worker a scratch of ``8 * s * (l_max + 1 + 18 (diff_n + 1) p)`` bytes or so,
    with ``s`` the real series (twice the sets for complex ``alm``) and ``p`` the distinct
    ``|x|`` a task takes (all of them at most): a task's sums of up to 8 orders are put back together.

    Raises
    ------
    ValueError
        No norm, a wrong ``alm`` length for ``l_max``, ``m_max`` outside ``[0, l_max]``, an ``x``
        that is not one-dimensional or has an element outside ``[-1, 1]``, or a bad ``out`` shape,
        ``layout``, ``diff_n``, ``wrt`` or ``workers``.
    TypeError
        ``alm`` or ``x`` of a non-numeric dtype, ``out`` not an array of the result's dtype.
    MemoryError, KeyboardInterrupt
        As :func:`legendre`.

    Examples
    --------
    >>> import numpy as np, legendre32
    >>> alm = np.zeros(legendre32.lm_index(2, 2) + 1); alm[legendre32.lm_index(2, 0)] = 1.0
    >>> legendre32.synthesis(alm, 2, [0.0, 1.0], norm="ortho")[:, 0]   # sqrt(5/2) P_2(x)
    array([-0.79056942,  1.58113883])
    """
    name, phase, order_major, order, theta, threads, main = _options("synthesis", norm, csphase, layout, diff_n, wrt, workers)
    top, orders = _degrees(l_max, m_max)
    coefficients = _sum_array(alm, "alm")
    n_lm = (top + 1) * (top + 2) // 2
    if coefficients.ndim == 0 or coefficients.shape[-1] != n_lm:
        got = "a scalar" if coefficients.ndim == 0 else f"{coefficients.shape[-1]}"
        raise ValueError(f"alm must hold (l_max+1)(l_max+2)/2 = {n_lm} coefficients on its last axis for l_max={top}, not {got}")
    points = _points(x)
    lead = coefficients.shape[:-1]
    sets = int(np.prod(lead, dtype=np.int64))
    planes = (order + 1,) if order else ()
    shape = planes + lead + (points.shape[0], orders + 1)
    _checked_out(out, shape, coefficients.dtype, (coefficients, points))
    target, staged = _reshaped_out(out, planes + (sets, points.shape[0], orders + 1))
    result = _synthesis(_readable(coefficients, out).reshape(sets, n_lm), top, _readable(points, out), target, threads, main,
                        name, phase, order_major, orders, order, theta)
    if out is None:
        return result.reshape(shape)
    if staged:
        np.copyto(out, result.reshape(shape))
    return out


def analysis(leg: npt.ArrayLike, l_max: SupportsIndex, x: npt.ArrayLike, weights: Optional[npt.ArrayLike] = None, *,
             norm: Optional[str], csphase: bool = True, layout: str = "l", m_max: Optional[SupportsIndex] = None,
             diff_n: SupportsIndex = 0, wrt: str = "x", workers: Optional[SupportsIndex] = None,
             out: Optional[npt.NDArray[Any]] = None) -> npt.NDArray[Any]:
    """The adjoint of :func:`synthesis`: ``alm[..., lm_index(l, m, l_max, layout)] = sum over j of
    weights[j] * leg[..., j, m] * P_l^m(x[j])``, normalised.

    The Legendre half of a spherical harmonic analysis. Without ``weights`` (every weight 1) it is
    the adjoint of :func:`synthesis`, ``<synthesis(a), b> = <a, analysis(b)>``, not its inverse;
    with the Gauss-Legendre weights of the nodes ``x`` and ``norm="ortho"`` it inverts
    :func:`synthesis` for ``len(x) > l_max`` (other norms by their constant). One pass of the
    recurrence per order; no value of P is stored.

    Rounding, fixed on every kernel, ``workers``, ``layout`` and ``out``: ``t[j] = weights[j] *
    leg[..., j, m]`` is formed first, in double (P at ``x < 0`` is that at ``|x|`` with the sign
    ``(-1)^(l-m)``, exactly), and the t of the points of one ``|x|`` (a point and its mirror)
    summed in increasing j, so that they share one recurrence; the distinct ``|x|`` in increasing
    order, u = 0, 1, ..., each term ``t[u] * P_l^m(|x|[u])`` goes to sum ``u mod 16`` of (l, m), each
    sum in increasing u, and the 16 are combined pairwise, ``((s0 + s1) + (s2 + s3)) + ...``.
    float32 or complex64 ``leg`` give their results rounded once to single at the end. Work is
    spread over orders only.

    Parameters
    ----------
    leg : array_like
        Of shape ``(..., len(x), m_max + 1)``, real or complex, taken as ``alm`` is by
        :func:`synthesis`.
    l_max : int
        Highest degree, ``l_max >= m_max``.
    x : array_like
        One-dimensional points in ``[-1, 1]``, as for :func:`synthesis`.
    weights : array_like, optional
        One per point, read as float64; every weight 1 when omitted.
    norm, csphase, layout, workers :
        As for :func:`synthesis` (``norm`` is required).
    m_max : int, optional
        Highest order, ``leg.shape[-1] - 1``; ``l_max`` when omitted. The coefficients of the
        orders above it are 0.
    diff_n : {0}, default 0
        The adjoint of the values' sums alone.
    wrt : {"x", "theta"}, default "x"
        Checked as for :func:`legendre`; without derivatives it changes nothing.
    out : numpy.ndarray, optional
        A writable array of the result's dtype and shape, any strides; checked before any work.

    Returns
    -------
    numpy.ndarray
        Of ``leg``'s kind and precision, shape ``leg.shape[:-2] + ((l_max+1)(l_max+2)/2,)``.

    Notes
    -----
    Memory: the result, and per worker a scratch of ``8 * s * (2 len(x) + 16 (l_max + 1))``
    bytes or so, ``s`` the real series (twice the sets for complex ``leg``).

    Raises
    ------
    ValueError
        No norm, a ``leg`` whose last two axes are not ``(len(x), m_max + 1)``, ``m_max`` outside
        ``[0, l_max]``, ``weights`` not one per point, or as for :func:`synthesis`.
    TypeError, MemoryError, KeyboardInterrupt
        As for :func:`synthesis`.
    """
    name, phase, order_major, order, theta, threads, main = _options("analysis", norm, csphase, layout, diff_n, wrt, workers)
    top, orders = _degrees(l_max, m_max)
    values = _sum_array(leg, "leg")
    points = _points(x)
    expected = (points.shape[0], orders + 1)
    if values.ndim < 2 or values.shape[-2:] != expected:
        raise ValueError(f"leg must have shape (..., len(x), m_max+1) = (..., {expected[0]}, {expected[1]}) for l_max={top} "
                         f"and m_max={orders}, not {values.shape}")
    if order != 0:
        raise ValueError(f"analysis takes diff_n=0 only, not {order}")
    w = None
    if weights is not None:
        w = np.ascontiguousarray(weights, dtype=np.float64)
        if w.shape != (points.shape[0],):
            raise ValueError(f"weights must have shape ({points.shape[0]},), one per point, not {w.shape}")
    n_lm = (top + 1) * (top + 2) // 2
    lead = values.shape[:-2]
    sets = int(np.prod(lead, dtype=np.int64))
    shape = lead + (n_lm,)
    _checked_out(out, shape, values.dtype, (values, points))
    target, staged = _reshaped_out(out, (sets, n_lm))
    result = _analysis(_readable(values, out).reshape(sets, expected[0], expected[1]), top, _readable(points, out),
                       None if w is None else _readable(w, out), target, threads, main, name, phase, order_major, orders)
    if out is None:
        return result.reshape(shape)
    if staged:
        np.copyto(out, result.reshape(shape))
    return out
