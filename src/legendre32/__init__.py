"""Associated Legendre functions P_nu^mu in float32, with every rounding step fixed."""

from __future__ import annotations

import math
import operator
import os
import threading
import typing
from typing import Any, Callable, Literal, Optional, SupportsIndex, Tuple, Type, Union, overload

import numpy as np
import numpy.typing as npt

from ._config import show_config, warn_about_ignored_settings
from ._grids import grid_analysis, grid_synthesis
from ._harmonics import sph_harm
from ._quadrature import gauss_legendre
from ._transforms import analysis, synthesis
from ._version import __version__
from ._workers import _default_workers, get_workers, resolve_workers, set_workers
from .core.legendre_parallel_ext import _evaluate, _evaluate_all, _evaluate_lm

__all__ = ["legendre", "legendre_all", "legendre_lm", "lm_index", "Layout", "Norm", "NORMS", "Wrt", "set_workers",
           "get_workers", "show_config", "__version__"]
__all__ += ["synthesis", "analysis"]
__all__ += ["gauss_legendre"]
__all__ += ["grid_synthesis", "grid_analysis"]
__all__ += ["sph_harm"]

warn_about_ignored_settings()

_Scalar = Union[float, int, bool, np.floating[Any], np.integer[Any], np.bool_]
_Float32Array = npt.NDArray[np.float32]
_Float64Array = npt.NDArray[np.float64]
# legendre()'s degree or order: one integer (not an ndarray, which has __index__ too, so that an
# array of them gives an array), or integers in any array_like.
_Integer = Union[int, np.integer[Any]]
_Degrees = Union[SupportsIndex, npt.ArrayLike]


# The normalisations norm= accepts: the type a checker holds callers to, and at run time NORMS
# (None, the unnormalised default, first). The extension checks a name against its own table,
# which a test holds equal to this one.
Layout = Literal["l", "m"]
Norm = Literal["ortho", "sph", "4pi", "schmidt"]
Wrt = Literal["x", "theta"]
NORMS: Tuple[Optional[Norm], ...] = (None,) + typing.get_args(Norm)


# Only the main thread runs signal handlers, so only calls from it are made interruptible.
_MAIN_THREAD_ID = threading.main_thread().ident


def _refresh_main_thread_id() -> None:
    # A child forked from another thread has that thread as its main thread (threading's own
    # fork hook, registered before this one, has made it so): calls from it must stay
    # interruptible there.
    global _MAIN_THREAD_ID
    _MAIN_THREAD_ID = threading.main_thread().ident


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_refresh_main_thread_id)


def _readable_source(x: npt.NDArray[Any], out: Optional[npt.NDArray[Any]]) -> npt.NDArray[Any]:
    """x as the evaluation may read it while out is written: NumPy's ufunc rule, the results are
    as if x were copied first. Writing out element for element over the same elements of the same
    dtype is safe as it is; any other overlap takes a copy. The extension reads a float32 x, and a
    float64 x of a call in double steps (a norm, or float64 results), where it lies; an x of another dtype is converted into a new
    array before anything is written, so it never needs one."""
    if not isinstance(out, np.ndarray) or x.dtype not in _READ_IN_PLACE or not np.may_share_memory(x, out):
        return x
    same_elements = (
        x.dtype == out.dtype
        and x.shape == out.shape
        and x.strides == out.strides
        and x.__array_interface__["data"][0] == out.__array_interface__["data"][0]
    )
    return x if same_elements else x.copy()


_READ_IN_PLACE = (np.dtype(np.float32), np.dtype(np.float64))


def _double_results(dtype: npt.DTypeLike) -> bool:
    """Whether dtype asks for float64 results: numpy.float32 (the default, and None as in NumPy's
    functions, although numpy.dtype(None) is float64) or numpy.float64, in any spelling numpy.dtype
    takes; anything else is a ValueError (a TypeError where NumPy cannot read it as a dtype)."""
    if dtype is np.float32 or dtype is None:
        return False
    if dtype is np.float64:
        return True
    parsed = np.dtype(dtype)
    if parsed == np.float32:
        return False
    if parsed == np.float64:
        return True
    raise ValueError(f"dtype must be numpy.float32 or numpy.float64, not {parsed}")


def _phase(csphase: object) -> bool:
    """csphase as a bool: True, False or a numpy.bool_. pyshtools spells the same choice 1 (leave
    the phase out) and -1 (put it in), so an integer here would silently take the opposite sign
    for 1: anything but a bool is a TypeError that says so."""
    if csphase is True or csphase is False:
        return csphase
    if isinstance(csphase, np.bool_):
        return bool(csphase)
    raise TypeError(f"csphase must be True or False (pyshtools' csphase=1 is csphase=False here, -1 is True), "
                    f"not {csphase!r}")


def _derivative_options(diff_n: Any, wrt: object) -> Tuple[int, bool]:
    """diff_n as 0, 1 or 2 and whether wrt is "theta" (else "x"): a TypeError for a diff_n that is
    not an integer (a bool neither), a ValueError naming the accepted values otherwise."""
    if isinstance(diff_n, (bool, np.bool_)) or not hasattr(type(diff_n), "__index__"):
        raise TypeError(f"diff_n must be an integer 0, 1 or 2, not {type(diff_n).__name__}")
    order = operator.index(diff_n)
    if order not in (0, 1, 2):
        raise ValueError(f"diff_n must be 0, 1 or 2, not {order}")
    if not isinstance(wrt, str) or wrt not in ("x", "theta"):
        raise ValueError(f'wrt must be "x" or "theta", not {wrt!r}')
    return order, wrt == "theta"


def _call(entry: Callable[..., npt.NDArray[Any]], degree: SupportsIndex, second: SupportsIndex, x: npt.ArrayLike,
          norm: Optional[Norm], csphase: object, out: Optional[npt.NDArray[Any]], workers: Optional[SupportsIndex],
          dtype: npt.DTypeLike, diff_n: Any, wrt: object) -> npt.NDArray[Any]:
    """What every public function does: diff_n and wrt checked, x as an array readable while out
    is written, the options checked and resolved, then the extension's entry of the call's shape
    (degree and second as it takes them), which checks the rest and writes every plane of the
    result, values and derivatives, in one walk. Kept lean: for a one-element call this is most of
    the time spent outside the extension."""
    if type(diff_n) is int and diff_n == 0 and type(wrt) is str and wrt == "x":
        order, theta = 0, False
    else:
        order, theta = _derivative_options(diff_n, wrt)
    double_results = dtype is not np.float32 and _double_results(dtype)
    array = x if type(x) is np.ndarray else _as_array(x, norm is None and not double_results)
    return entry(degree, second, array if out is None else _readable_source(array, out), out,
                 _default_workers.get() if workers is None else resolve_workers(workers),
                 _get_ident() == _MAIN_THREAD_ID, norm, csphase is True or _phase(csphase), double_results,
                 order, theta)


def _as_array(x: npt.ArrayLike, float32_steps: bool) -> npt.NDArray[Any]:
    """x (not an ndarray) as numpy.asarray makes it; a double in float32 steps (no norm, float32
    results) already rounded to float32 where the rounding cannot warn, as the extension would
    round it, whose cast of a new 0-d array costs more than the evaluation of one point."""
    if float32_steps and (type(x) is float or type(x) is np.float64) and (_FLOAT32_TINY <= abs(x) <= 1.0 or x == 0.0):
        return np.asarray(x, _FLOAT32)
    return np.asarray(x)


# The smallest normal float32: 0 and the doubles of a magnitude from here to 1 (the points there
# are) become float32 without overflow or underflow, so without a floating-point warning.
_FLOAT32_TINY = float(np.finfo(np.float32).tiny)
_FLOAT32 = np.dtype(np.float32)  # as a dtype, which numpy.asarray reads faster than the type
_get_ident = threading.get_ident


# What a degree or order may be: legendre() broadcasts arrays of them, the other entries take one.
_DEGREES = "an integer or an array of integers"
_ONE_DEGREE = "an integer (legendre() takes arrays of degrees and orders)"


def _integer(value: Any, name: str, accepted: str) -> int:
    """value as an int: a Python or NumPy integer or a 0-d integer array. A bool is refused with
    the rest (True would silently be degree 1), as is a float even when it holds an integer."""
    if isinstance(value, np.ndarray):
        if value.ndim:
            raise TypeError(f"{name} must be {accepted}, not an array of shape {value.shape}")
        _integer_array(value, name, accepted)
    elif isinstance(value, (bool, np.bool_)) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be {accepted}, not {type(value).__name__}")
    return operator.index(value)


# The points per (nu, mu) position (x's own axes) from which each position of a broadcast call
# is evaluated in place, over views of x and of the result; below, the points are gathered in
# the order of their pairs, each pair's run evaluated as one call, and scattered back, which
# costs less than a call (microseconds) per position up to about this size.
_POINTS_IN_PLACE = 4096


def _pair_runs(nus: npt.NDArray[Any], mus: npt.NDArray[Any]) -> Tuple[npt.NDArray[np.intp], list[Tuple[int, int]]]:
    """The positions of two flat integer arrays of one size sorted by their (nu, mu) pair, each
    pair's positions ascending, and the start and stop of each pair's run in that order, the
    runs in the order of their pairs' first positions."""
    if nus.size == 0:
        return np.zeros(0, np.intp), []
    (nu_low, nu_high), (mu_low, mu_high) = ((int(a.min()), int(a.max())) for a in (nus, mus))
    span = mu_high - mu_low + 1
    count = (nu_high - nu_low + 1) * span
    keys: npt.NDArray[Any]
    if count <= 1 << 62 and max(nu_high, mu_high) < 1 << 63:
        # One key per pair from the values' offsets, made in as narrow a type as holds them
        # (without a temporary of the keys' size in int64).
        keys = np.empty(nus.size, _key_type(count))
        np.subtract(nus, nu_low, out=keys, dtype=np.int64, casting="unsafe")
        keys *= span
        keys += np.subtract(mus, mu_low, out=np.empty_like(keys), dtype=np.int64, casting="unsafe")
    else:
        # Values beyond int64 (which the evaluation refuses) or too far apart for one key.
        (distinct_nus, nu_codes), (distinct_mus, mu_codes) = (np.unique(a, return_inverse=True) for a in (nus, mus))
        count = len(distinct_nus) * len(distinct_mus)
        keys = (nu_codes.reshape(-1) * len(distinct_mus) + mu_codes.reshape(-1)).astype(_key_type(count))
    # A stable sort keeps each run ascending; NumPy sorts 16-bit keys by radix, in one pass.
    order = np.argsort(keys, kind="stable")
    ordered = keys[order]
    bounds = np.concatenate(([0], np.flatnonzero(ordered[1:] != ordered[:-1]) + 1, [nus.size])).tolist()
    runs = sorted(zip(bounds[:-1], bounds[1:]), key=lambda run: int(order[run[0]]))
    return order, runs


def _key_type(count: int) -> Type[np.unsignedinteger[Any]]:
    """The narrowest unsigned type that holds keys 0 ... count - 1."""
    return np.uint16 if count <= 1 << 16 else np.uint32 if count <= 1 << 32 else np.uint64


def _unravel(positions: npt.NDArray[np.intp], sizes: Tuple[int, ...]) -> Tuple[Any, ...]:
    """Flat positions as an index over one or more axes of these sizes."""
    return (positions,) if len(sizes) == 1 else np.unravel_index(positions, sizes)


def _fits(out: object, shape: Tuple[int, ...], dtype: npt.DTypeLike) -> bool:
    """Whether out is an array the evaluation would write a result of this shape and dtype into."""
    return isinstance(out, np.ndarray) and out.shape == shape and out.dtype == dtype and out.flags.writeable


def _each_pair(nu: Any, mu: Any, x: npt.ArrayLike, norm: Optional[Norm], csphase: object, out: Optional[npt.NDArray[Any]],
               workers: Optional[SupportsIndex], dtype: npt.DTypeLike, diff_n: Any, wrt: object) -> npt.NDArray[Any]:
    """legendre() over arrays of degrees and orders broadcast against x: each distinct (nu, mu)
    evaluated by the scalar path over the points it meets, so every element has that call's bits:
    one call over all of them gathered, or where each position of the pair has many points, one
    call per position over views. The axes along which nu and mu vary come first in the walk; the
    others, x's alone, are the points of a position. Into a new result, copied into out at the
    end, so that x is read whole before out is written."""
    degrees, orders = _integer_array(nu, "nu", _DEGREES), _integer_array(mu, "mu", _DEGREES)
    points = x if type(x) is np.ndarray else np.asarray(x)
    shape = np.broadcast_shapes(degrees.shape, orders.shape, points.shape)
    derivatives, _ = _derivative_options(diff_n, wrt)
    result_dtype = np.float64 if _double_results(dtype) else np.float32
    lead = (derivatives + 1,) if derivatives else ()
    if out is not None and not _fits(out, lead + shape, result_dtype):
        # The evaluation's own check names what is wrong before it evaluates anything.
        _call(_evaluate, 0, 0, np.broadcast_to(np.float32(0), shape), norm, csphase, out, workers, dtype, diff_n, wrt)
    pair_shape = np.broadcast_shapes(degrees.shape, orders.shape)
    pair_shape = (1,) * (len(shape) - len(pair_shape)) + pair_shape
    paired = [axis for axis, size in enumerate(pair_shape) if size != 1]
    axes = paired + [axis for axis, size in enumerate(pair_shape) if size == 1]
    sizes = tuple(shape[axis] for axis in paired)
    nus, mus = (np.broadcast_to(a, pair_shape).transpose(axes).reshape(-1) for a in (degrees, orders))
    walked = np.broadcast_to(points, shape).transpose(axes)
    result = np.empty(lead + shape, result_dtype)
    planes = (slice(None),) * len(lead)
    written = result.transpose(tuple(range(len(lead))) + tuple(axis + len(lead) for axis in axes))
    in_place = math.prod(walked.shape[len(sizes):]) >= _POINTS_IN_PLACE or not sizes
    order, runs = _pair_runs(nus, mus)
    pairs = [(int(nus[order[start]]), int(mus[order[start]])) for start, _ in runs]
    try:
        if in_place:
            for pair, (start, stop) in zip(pairs, runs):
                for at in zip(*_unravel(order[start:stop], sizes)) if sizes else [()]:
                    _call(_evaluate, *pair, walked[at], norm, csphase, written[planes + at], workers, dtype, diff_n, wrt)
        else:
            index = _unravel(order, sizes)
            gathered = walked[index]
            values = np.empty(lead + gathered.shape, result_dtype)
            for pair, (start, stop) in zip(pairs, runs):
                run = planes + (slice(start, stop),)
                _call(_evaluate, *pair, gathered[start:stop], norm, csphase, values[run], workers, dtype, diff_n, wrt)
            written[planes + index] = values
        if not runs:
            # No element to evaluate: the options are checked all the same.
            _call(_evaluate, 0, 0, np.empty(0, points.dtype), norm, csphase, None, workers, dtype, diff_n, wrt)
    except (ValueError, TypeError, OverflowError):
        # Name the fault as the scalar calls would: the first pair they refuse in row-major
        # order, else the first element of x outside the range.
        for pair in pairs:
            _call(_evaluate, *pair, np.empty(0, points.dtype), norm, csphase, None, workers, dtype, diff_n, wrt)
        _call(_evaluate, 0, 0, points, norm, csphase, None, workers, dtype, diff_n, wrt)
        raise
    if out is None:
        return result
    out[...] = result
    return out


@overload
def legendre(  # type: ignore[overload-overlap]
    nu: _Integer,
    mu: _Integer,
    x: _Scalar,
    *,
    norm: Optional[Norm] = None,
    csphase: bool = True,
    out: None = None,
    workers: Optional[SupportsIndex] = None,
    dtype: Type[np.float32] = ...,
    diff_n: Literal[0] = ...,
    wrt: Wrt = ...,
) -> np.float32: ...
@overload
def legendre(
    nu: _Integer,
    mu: _Integer,
    x: _Scalar,
    *,
    norm: Optional[Norm] = None,
    csphase: bool = True,
    out: None = None,
    workers: Optional[SupportsIndex] = None,
    dtype: Type[np.float64],
    diff_n: Literal[0] = ...,
    wrt: Wrt = ...,
) -> np.float64: ...
@overload
def legendre(  # type: ignore[overload-overlap]
    nu: _Degrees,
    mu: _Degrees,
    x: npt.ArrayLike,
    *,
    norm: Optional[Norm] = None,
    csphase: bool = True,
    out: Optional[_Float32Array] = None,
    workers: Optional[SupportsIndex] = None,
    dtype: Type[np.float32] = ...,
    diff_n: int = ...,
    wrt: Wrt = ...,
) -> _Float32Array: ...
@overload
def legendre(
    nu: _Degrees,
    mu: _Degrees,
    x: npt.ArrayLike,
    *,
    norm: Optional[Norm] = None,
    csphase: bool = True,
    out: Optional[_Float64Array] = None,
    workers: Optional[SupportsIndex] = None,
    dtype: Type[np.float64],
    diff_n: int = ...,
    wrt: Wrt = ...,
) -> _Float64Array: ...


def legendre(nu: Any, mu: Any, x: npt.ArrayLike, *, norm: Optional[Norm] = None, csphase: bool = True,
             out: Optional[npt.NDArray[Any]] = None, workers: Optional[SupportsIndex] = None, dtype: npt.DTypeLike = np.float32,
             diff_n: SupportsIndex = 0, wrt: Wrt = "x") -> Any:
    """Associated Legendre function P_nu^mu(x) of integer degree and order, in float32.

    Results are float32 unless ``dtype=numpy.float64``. With float32 results and no norm, x
    itself is rounded to float32 before the first step, so a float64 x loses the digits float32
    does not hold: ``legendre(1000, 0, 0.99999999)`` is 1.0, 0.5 % above the true 0.99500126,
    because 0.99999999 rounds to 1.0 in float32; ``dtype=numpy.float64`` reads the double as it
    is and gives 0.9950012589867877. A norm reads a float64 x as it is too, and rounds only the
    result to float32.

    ``nu`` and ``mu`` may be integer arrays (or lists) that broadcast against each other and
    ``x`` under NumPy's rules: each element is, bit for bit, the scalar call at its own degree,
    order and point. Each distinct (nu, mu) pair is evaluated once over all the points it meets,
    so a large ``x`` with a few pairs costs about those scalar calls.

    Computes, with the Condon-Shortley phase and no normalisation,

        P_mu^mu(x)     = (-1)^mu (2mu-1)!! (1 - x^2)^(mu/2)
        P_(mu+1)^mu(x) = (2mu+1) x P_mu^mu(x)
        (n - mu) P_n^mu(x) = (2n-1) x P_(n-1)^mu(x) - (n+mu-1) P_(n-2)^mu(x)

    The order term is formed in double precision from the float32 square ``x*x`` and rounded
    once to float32; every later product, difference and quotient rounds to float32 on its
    own, so the result is the same bits on every machine, every code path and every ``workers``.

    Values beyond float32's range do not come back as ±inf: once a running term overflows, the
    next difference is inf - inf, so most such points give NaN. From order 29 on,
    (2mu-1)!! alone exceeds float32's range, and P_40^30 is NaN at most points.
    ``dtype=numpy.float64`` computes them in double steps instead, with no NaN where a double
    holds the value.

    A negative order is P_nu^-m = (-1)^m (nu-m)!/(nu+m)! P_nu^m, as in SciPy: the value of order
    m as above, times the ratio in double, rounded to float32 (see docs/rounding.md); with a
    norm, the normalised value of order m with its sign flipped for odd m.

    Parameters
    ----------
    nu : int or array_like of int
        Degree, ``nu >= abs(mu)``. Integers only: a bool or a float (3.0 too), or an array of
        them, is a ``TypeError``.
    mu : int or array_like of int
        Order, ``-nu <= mu <= nu``. Note the order of arguments: ``scipy.special.lpmv(m, v, x)``
        takes the order first; here the degree comes first.
    x : array_like
        Points in ``[-1, 1]``. Booleans, integers and real floats are converted to float32
        as ``numpy.asarray(x).astype(numpy.float32)`` would, except a float64 ``x`` (a Python
        float too) with a norm or with ``dtype=numpy.float64``: the double steps read its doubles
        as they are, and check the range on them. Without a norm and with float32 results, a
        float64 ``x`` is rounded to float32 first, as the float32 steps take it. NaN gives NaN
        (1.0 when ``nu == mu == 0`` without a norm).
    norm : {None, "ortho", "sph", "4pi", "schmidt"}, optional
        ``None``: the unnormalised P_nu^mu above. Otherwise P_nu^mu times
        ``"ortho"`` sqrt((2nu+1)/2 (nu-mu)!/(nu+mu)!) (unit integral of the square over [-1, 1],
        as ``scipy.special.assoc_legendre_p(norm=True)``), ``"sph"`` sqrt((2nu+1)/(4 pi)
        (nu-mu)!/(nu+mu)!) (as ``scipy.special.sph_legendre_p``), ``"4pi"`` sqrt((2-d)(2nu+1)
        (nu-mu)!/(nu+mu)!) (geodesy's full normalisation) or ``"schmidt"`` sqrt((2-d)
        (nu-mu)!/(nu+mu)!), with d = 1 for mu = 0 and 0 otherwise. Normalised values are computed
        in double with the exponent kept apart and rounded once to float32: finite and accurate at
        any degree and order. Next to the poles, from a degree that depends on x and mu alone
        (orders up to 20 within 0.01 of a pole from the first step; see the rounding contract,
        docs/rounding.md), the steps are taken in double-double, so that rounding errors do not
        pile up.
    csphase : bool, default True
        Include the Condon-Shortley phase (-1)^mu. ``False`` leaves it out (the geodesy and
        pyshtools convention): odd orders change sign. For a negative order it is left out of
        P_nu^m, and the relation's own (-1)^m stays. Only ``True``, ``False`` and a ``numpy.bool_``
        are taken: pyshtools' ``csphase=1`` is ``False`` here and its ``-1`` is ``True``, so an
        integer (or anything else) is a ``TypeError``.
    out : numpy.ndarray, optional
        A writable array of ``dtype`` and of the result's shape, any strides, to hold the result
        (it is returned). ``out=x`` works in place on an ``x`` of that dtype; any other overlap
        gives the result of evaluating a copy of ``x``, as NumPy's ufuncs do. After an error
        ``out`` is unchanged, except after ``KeyboardInterrupt``, when it may hold some results.
        With arrays of ``nu`` or ``mu`` the result is made in a new array and copied into ``out``.
    workers : int, optional
        Threads to spread the elements over; ``None`` is the current default (1, or what
        :func:`set_workers` set), ``-1`` every CPU this process may run on
        (``os.sched_getaffinity``), ``-2`` all but one, and so on. Calls too
        small to gain stay on the calling thread.
    dtype : {numpy.float32, numpy.float64}, default numpy.float32
        The result's, with the same fixed bits on every kernel and ``workers`` either way. With a
        norm, ``numpy.float64`` is the normalised value in double before its one rounding to
        float32: rounded to float32 it is the float32 result, bit for bit. Without one, it is
        the unnormalised recurrence itself in double, its integer coefficients exact (P_0 = 1
        and P_1 = x exactly), with the exponent kept apart: values a double holds come out as
        that double, larger ones as ±inf, never NaN (see docs/rounding.md).

    diff_n : {0, 1, 2}, default 0
        With 1 or 2, the result gains a leading axis of length ``diff_n + 1``: the values, the
        first and (for 2) the second derivative, as SciPy's ``diff_n=``. The values are bit for
        bit the ``diff_n=0`` call. Derivatives take the double steps of the values (for
        ``norm=None`` with float32 results, those of the normalised values times
        sqrt(2/(2nu+1) (nu+mu)!/(nu-mu)!)) and are rounded once to ``dtype``; at x = ±1 they are
        their limits, ±inf with the right sign where the limit in x is unbounded (order 1, and
        order 3 for the second derivative). NaN gives NaN (0 for ``nu == mu == 0`` without a
        norm). Unnormalised float32 derivatives overflow where the values do. See the rounding
        contract, docs/rounding.md.
    wrt : {"x", "theta"}, default "x"
        Differentiate in x, or in the colatitude theta = arccos(x) (x stays the input):
        finite everywhere, the poles included.

    Returns
    -------
    numpy.ndarray or numpy.float32
        Values of ``dtype`` (float32 by default) and of ``x``'s shape, or with arrays of ``nu``
        or ``mu`` of the shape ``numpy.broadcast_shapes`` gives the three; a ``numpy.float32``
        (or ``numpy.float64``) scalar when ``nu``, ``mu`` and ``x`` are scalars (0-d arrays
        count) and ``out`` is not given. With ``diff_n`` 1 or 2, the derivative axis of length
        ``diff_n + 1`` comes first.

    Raises
    ------
    ValueError
        ``abs(mu) > nu``, or an element of ``x`` outside ``[-1, 1]`` (±inf included; the
        first in row-major order is named in the message), or a bad ``workers``, ``dtype`` or
        ``out`` shape, or shapes of ``nu``, ``mu`` and ``x`` that do not broadcast. With arrays
        of degrees and orders the pairs are checked before ``x``, and the first refused in
        row-major order is named. Nothing is written to standard output.
    TypeError
        ``x`` has a complex, object, string, datetime or structured dtype, ``out`` is not an
        array of ``dtype``, ``nu``/``mu`` are not integers or arrays of integers (a bool or a
        float is refused, with a message saying so), or ``csphase`` is not a bool.
    MemoryError
        The result cannot be allocated.
    KeyboardInterrupt
        Ctrl-C during a long call stops it within a fraction of a second.

    Examples
    --------
    >>> import legendre32
    >>> legendre32.legendre(2, 0, 0.5)
    np.float32(-0.125)
    >>> legendre32.legendre(3, 1, [0.0, 0.5, 1.0])
    array([ 1.5       , -0.32475948,  0.        ], dtype=float32)
    >>> legendre32.legendre(3, -1, 0.5)          # (-1) * 2!/4! * P_3^1(0.5)
    np.float32(0.02706329)
    >>> legendre32.legendre(3, 1, [0.5, 1.0], diff_n=1, wrt="theta")[1]
    array([ 5.4375, -6.    ], dtype=float32)
    >>> legendre32.legendre([[1], [2]], 0, [0.0, 0.5])    # degrees down, points across
    array([[ 0.   ,  0.5  ],
           [-0.5  , -0.125]], dtype=float32)
    >>> legendre32.legendre(1000, 0, 0.99999999), legendre32.legendre(1000, 0, 0.99999999, dtype=np.float64)
    (np.float32(1.0), np.float64(0.9950012589867877))
    """
    if type(nu) is int is type(mu):
        if (out is None and workers is None and dtype is np.float32 and type(diff_n) is int and diff_n == 0 and type(wrt) is str
                and wrt == "x" and (type(x) is float or type(x) is np.float64 or type(x) is np.float32)):
            # One point with the default options but norm and csphase: _call's steps in line, the
            # one value as a scalar.
            return _evaluate(nu, mu, _as_array(x, norm is None), None, _default_workers.get(), _get_ident() == _MAIN_THREAD_ID,
                             norm, csphase is True or _phase(csphase), False, 0, False)[()]
        result = _call(_evaluate, nu, mu, x, norm, csphase, out, workers, dtype, diff_n, wrt)
    elif np.ndim(nu) == 0 == np.ndim(mu):
        result = _call(_evaluate, _integer(nu, "nu", _DEGREES), _integer(mu, "mu", _DEGREES), x, norm, csphase, out,
                       workers, dtype, diff_n, wrt)
    else:
        return _each_pair(nu, mu, x, norm, csphase, out, workers, dtype, diff_n, wrt)
    # A scalar x without out: the one value, as a scalar of the result's dtype.
    if out is None and result.ndim == 0 and not isinstance(x, np.ndarray):
        return result[()]
    return result


@overload
def legendre_all(  # type: ignore[overload-overlap]
    nu_max: SupportsIndex,
    mu: SupportsIndex,
    x: npt.ArrayLike,
    *,
    norm: Optional[Norm] = None,
    csphase: bool = True,
    out: Optional[_Float32Array] = None,
    workers: Optional[SupportsIndex] = None,
    dtype: Type[np.float32] = ...,
    diff_n: int = ...,
    wrt: Wrt = ...,
) -> _Float32Array: ...
@overload
def legendre_all(
    nu_max: SupportsIndex,
    mu: SupportsIndex,
    x: npt.ArrayLike,
    *,
    norm: Optional[Norm] = None,
    csphase: bool = True,
    out: Optional[_Float64Array] = None,
    workers: Optional[SupportsIndex] = None,
    dtype: Type[np.float64],
    diff_n: int = ...,
    wrt: Wrt = ...,
) -> _Float64Array: ...


def legendre_all(
    nu_max: SupportsIndex,
    mu: SupportsIndex,
    x: npt.ArrayLike,
    *,
    norm: Optional[Norm] = None,
    csphase: bool = True,
    out: Optional[npt.NDArray[Any]] = None,
    workers: Optional[SupportsIndex] = None,
    dtype: npt.DTypeLike = np.float32,
    diff_n: SupportsIndex = 0,
    wrt: Wrt = "x",
) -> npt.NDArray[Any]:
    """P_nu^mu(x) for every degree nu from abs(mu) to nu_max, in one pass of the recurrence.

    Row ``k`` of the result is, bit for bit, ``legendre(abs(mu) + k, mu, x, norm=norm,
    csphase=csphase)``; the upward recurrence
    passes through every degree on its way to ``nu_max``, so all rows cost about as much as the
    last one alone. Unnormalised rows of high order overflow float32, mostly to NaN (see
    :func:`legendre`); the normalised ones stay finite.

    Results are float32 unless ``dtype=numpy.float64``; with float32 results and no norm, x is
    rounded to float32 before the first step, as for :func:`legendre`.

    Parameters
    ----------
    nu_max : int
        Highest degree, ``nu_max >= abs(mu)``. One integer: an array (which :func:`legendre`
        takes), a bool or a float is a ``TypeError``.
    mu : int
        Order, ``-nu_max <= mu <= nu_max``; a negative order as for :func:`legendre`. One
        integer, as ``nu_max``.
    x : array_like
        Points in ``[-1, 1]``, converted (or with a norm or float64 results, a float64 ``x``
        read as it is) as for
        :func:`legendre`.
    norm, csphase :
        As for :func:`legendre`.
    out : numpy.ndarray, optional
        A writable array of ``dtype`` and of the result's shape, any strides (C-ordered is
        fastest). ``out`` may overlap ``x``: ``x`` is then read as it was before the call.
    workers, dtype, diff_n, wrt :
        As for :func:`legendre`.

    Returns
    -------
    numpy.ndarray
        ``dtype`` (float32 by default) of shape ``(nu_max - abs(mu) + 1,) + numpy.shape(x)``: the degree axis first; a
        scalar ``x`` gives a 1-d array. With ``diff_n`` 1 or 2 the derivative axis of length
        ``diff_n + 1`` comes before it.

    Notes
    -----
    ``scipy.special.assoc_legendre_p_all(nu_max, mu, x)`` (SciPy 1.15 and later) has shape
    ``(diff_n + 1, nu_max + 1, 2 mu + 1) + numpy.shape(x)``: derivatives 0 to ``diff_n`` first,
    then degrees from 0 (not from ``mu``), then orders 0 to ``mu`` followed by ``-mu`` to -1 at
    the wrapped index. With ``norm=None`` or ``"ortho"`` this function's result is, within float32
    rounding, SciPy's ``assoc_legendre_p_all(nu_max, mu, x, norm=False or True)[0, mu:, mu]``
    (except, with ``norm=True``, order 0 at ``x = ±1``, which SciPy up to 1.17.1 at least leaves
    unnormalised: its issue 24099). For a negative ``mu`` it is
    ``assoc_legendre_p_all(nu_max, -mu, x, norm=False or True)[0, -mu:, mu]``.

    Raises
    ------
    ValueError, TypeError, MemoryError, KeyboardInterrupt
        As :func:`legendre`.

    Examples
    --------
    >>> import legendre32
    >>> legendre32.legendre_all(3, 1, 0.5)
    array([-0.8660254 , -1.299038  , -0.32475948], dtype=float32)
    """
    if type(nu_max) is not int or type(mu) is not int:
        nu_max, mu = _integer(nu_max, "nu_max", _ONE_DEGREE), _integer(mu, "mu", _ONE_DEGREE)
    return _call(_evaluate_all, nu_max, mu, x, norm, csphase, out, workers, dtype, diff_n, wrt)


def _order_major(layout: object) -> bool:
    """Whether layout names the m-major triangle: "l" (l-major) or "m"; anything else is a ValueError."""
    if layout == "l":
        return False
    if layout == "m":
        return True
    raise ValueError(f'layout must be "l" or "m", not {layout!r}')


# An ndarray is a SupportsIndex too (its size-1 case): the array overloads come first.
@overload
def lm_index(l: npt.NDArray[Any], m: npt.ArrayLike, l_max: Optional[SupportsIndex] = None,
             layout: Layout = "l") -> npt.NDArray[np.intp]: ...
@overload
def lm_index(l: npt.ArrayLike, m: npt.NDArray[Any], l_max: Optional[SupportsIndex] = None,
             layout: Layout = "l") -> npt.NDArray[np.intp]: ...
@overload
def lm_index(l: SupportsIndex, m: SupportsIndex, l_max: Optional[SupportsIndex] = None,
             layout: Layout = "l") -> int: ...
@overload
def lm_index(l: npt.ArrayLike, m: npt.ArrayLike, l_max: Optional[SupportsIndex] = None,
             layout: Layout = "l") -> npt.NDArray[np.intp]: ...


def lm_index(l: Any, m: Any, l_max: Optional[SupportsIndex] = None, layout: Layout = "l") -> Any:
    """Row of P_l^m in :func:`legendre_lm`'s packed triangle.

    ``layout="l"`` (the default, as GSL and pyshtools): ``l(l+1)/2 + m``, every order of degree 0,
    then of degree 1, and so on. ``layout="m"`` (as SHTns and healpy): ``m(2 l_max + 1 - m)/2 + l``,
    every degree of order 0, then of order 1, and so on; it needs ``l_max``.

    Integers give an int; arrays (or lists) of integers for ``l`` or ``m`` give the rows of their
    broadcast, as an integer array, with the same checks for every element:

    >>> import legendre32
    >>> legendre32.lm_index([2, 3, 3], 1), legendre32.lm_index(3, range(4), 3, layout="m")
    (array([4, 7, 7]), array([3, 6, 8, 9]))
    """
    if np.ndim(l) == 0 and np.ndim(m) == 0:
        l, m = operator.index(l), operator.index(m)
    else:
        l, m = np.broadcast_arrays(_index_array(l, "l"), _index_array(m, "m"))
    order_major = _order_major(layout)
    top = None if l_max is None else operator.index(l_max)
    if order_major and top is None:
        raise ValueError('layout="m" needs l_max')
    outside = (m < 0) | (m > l) | (False if top is None else l > top)
    if np.any(outside):
        bound = "" if top is None else f" <= l_max={top}"
        if np.ndim(outside):
            # An array names its first element outside.
            first = tuple(np.argwhere(outside)[0])
            m, l = m[first], l[first]
        raise ValueError(f"require 0 <= m <= l{bound}, but m={m} and l={l}")
    if order_major:
        assert top is not None
        return m * (2 * top + 1 - m) // 2 + l
    return l * (l + 1) // 2 + m


def _index_array(values: npt.ArrayLike, name: str) -> npt.NDArray[np.intp]:
    """values as an integer array for lm_index."""
    return _integer_array(values, name, "integers").astype(np.intp)


def _integer_array(values: npt.ArrayLike, name: str, accepted: str) -> npt.NDArray[Any]:
    """values as an array of integers of their own dtype (an empty list too): a TypeError saying
    what is accepted for any other dtype, bools included."""
    array = np.asarray(values)
    if array.size == 0 and array.dtype == np.float64:
        array = array.astype(np.intp)
    if array.dtype == np.bool_ or not np.issubdtype(array.dtype, np.integer):
        raise TypeError(f"{name} must be {accepted}, not an array of {array.dtype}")
    return array


@overload
def legendre_lm(  # type: ignore[overload-overlap]
    l_max: SupportsIndex,
    x: npt.ArrayLike,
    *,
    norm: Optional[Norm] = None,
    csphase: bool = True,
    out: Optional[_Float32Array] = None,
    workers: Optional[SupportsIndex] = None,
    dtype: Type[np.float32] = ...,
    layout: Layout = "l",
    diff_n: int = ...,
    wrt: Wrt = ...,
) -> _Float32Array: ...
@overload
def legendre_lm(
    l_max: SupportsIndex,
    x: npt.ArrayLike,
    *,
    norm: Optional[Norm] = None,
    csphase: bool = True,
    out: Optional[_Float64Array] = None,
    workers: Optional[SupportsIndex] = None,
    dtype: Type[np.float64],
    layout: Layout = "l",
    diff_n: int = ...,
    wrt: Wrt = ...,
) -> _Float64Array: ...


def legendre_lm(
    l_max: SupportsIndex,
    x: npt.ArrayLike,
    *,
    norm: Optional[Norm] = None,
    csphase: bool = True,
    out: Optional[npt.NDArray[Any]] = None,
    workers: Optional[SupportsIndex] = None,
    dtype: npt.DTypeLike = np.float32,
    layout: Layout = "l",
    diff_n: SupportsIndex = 0,
    wrt: Wrt = "x",
) -> npt.NDArray[Any]:
    """P_l^m(x) for every degree and order 0 <= m <= l <= l_max, in one call.

    No negative orders: P_l^-m is (-1)^m (l-m)!/(l+m)! times row (l, m), or for a norm (-1)^m
    times it, as :func:`legendre` takes them.

    Row :func:`lm_index(l, m, l_max, layout) <lm_index>` of the result holds, bit for bit,
    ``legendre(l, m, x, norm=norm, csphase=csphase)``: ``l(l+1)/2 + m`` by default (the packed
    triangle of GSL and pyshtools), ``m(2 l_max + 1 - m)/2 + l`` with ``layout="m"`` (that of SHTns
    and healpy). Memory is the result, a fixed scratch per worker, and the triangle's coefficients
    (16 bytes per (l, m) up to degree 2894, kept for later calls of that ``l_max`` or less; at
    most 128 MiB for every call at once).

    Results are float32 unless ``dtype=numpy.float64``; with float32 results and no norm, x is
    rounded to float32 before the first step, as for :func:`legendre`.

    Parameters
    ----------
    l_max : int
        Highest degree, ``l_max >= 0``: one integer (an array, a bool or a float is a
        ``TypeError``).
    x : array_like
        Points in ``[-1, 1]``, converted (or with a norm or float64 results, a float64 ``x``
        read as it is) as for
        :func:`legendre`.
    norm, csphase, out, workers, dtype :
        As for :func:`legendre`; ``out`` has the result's shape. Work is spread over orders and
        points, so even a few points keep every worker busy.
    layout : {"l", "m"}, default "l"
        The rows' order: l-major (every order of each degree in turn) or m-major (every degree of
        each order in turn). The values are the same bits either way.
    diff_n, wrt :
        As for :func:`legendre`: the derivative axis comes first, and row ``lm_index(l, m)`` of
        each plane holds ``legendre(l, m, x, diff_n=..., wrt=...)``'s bits. With a norm and
        ``layout="l"`` they take one walk of the triangle in tiles of orders, otherwise one order
        by order (several times the values' time either way).

    Returns
    -------
    numpy.ndarray
        ``dtype`` (float32 by default) of shape ``((l_max+1)(l_max+2)/2,) + numpy.shape(x)``, with
        the derivative axis of length ``diff_n + 1`` before it for ``diff_n`` 1 or 2.

    Examples
    --------
    >>> import legendre32
    >>> p = legendre32.legendre_lm(2, 0.5, norm="4pi", csphase=False)
    >>> round(float(p[legendre32.lm_index(2, 1)]), 6)     # sqrt(5/3) * 3 x sqrt(1 - x^2)
    1.677051
    """
    if type(l_max) is not int:
        l_max = _integer(l_max, "l_max", _ONE_DEGREE)
    return _call(_evaluate_lm, l_max, _order_major(layout), x, norm, csphase, out, workers, dtype, diff_n, wrt)
