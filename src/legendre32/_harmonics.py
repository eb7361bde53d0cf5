"""Spherical harmonics of every (l, m) at once: the packed triangle of normalised P_l^m(cos theta)
times cos m phi and sin m phi, all from this package's own fixed steps."""

from __future__ import annotations

import concurrent.futures
import math
import operator
import threading
from typing import Any, Callable, Dict, List, Optional, SupportsIndex, Tuple

import numpy as np
import numpy.typing as npt

from ._transforms import _checked_out, _options, _readable, _reshaped_out
from ._trig import check_range, multiples_table, sincos

# Values of P per run of points (its points times the triangle's rows): large enough that each
# product outlasts the handing over of the interpreter's lock between workers, small enough that
# a run's scratch stays a few tens of MB. The bits never depend on it, nor on the pieces.
_PIECE_VALUES = 2 ** 22
# Runs of P per piece at most: the trigonometry of a piece is about a fifth of its P's size.
_RUNS_PER_PIECE = 8

# The norms whose P_l^m carry no sqrt(2) for m != 0: the real harmonics take it on (so that they
# are as normalised over the sphere as the complex ones); "4pi" and "schmidt" already have it.
_WITHOUT_SQRT2 = ("sph", "ortho")


def _kind(kind: object) -> bool:
    """Whether kind is "real" (else "complex"); anything else is a ValueError."""
    if kind == "complex":
        return False
    if kind == "real":
        return True
    raise ValueError(f'kind must be "complex" or "real", not {kind!r}')


_Block = Tuple[slice, slice, Tuple[slice, ...]]


def _blocks(l_max: int, real: bool, order_major: bool) -> List[_Block]:
    """The result's rows in blocks that each read a run of legendre_lm's triangle (in the same
    layout) and a run of the trigonometric table (cos m phi at row m, sin m phi at row
    l_max + 1 + m) for each of their parts (the real harmonic's one, or the complex one's real
    and imaginary parts): every product a multiplication of two views, nothing gathered."""
    top = l_max
    blocks: List[_Block] = []
    for k in range(top + 1):
        if order_major:
            # Order k: degrees k..l_max, each times the one row of cos k phi and of sin k phi.
            first = k * (2 * top + 1 - k) // 2 + k
            rows = slice(first, first + top + 1 - k)
            blocks.append((rows, rows, (slice(k, k + 1), slice(top + 1 + k, top + 2 + k))))
            continue
        first = k * (k + 1) // 2                       # degree k's orders 0..k in the triangle
        if not real:
            rows = slice(first, first + k + 1)
            blocks.append((rows, rows, (slice(0, k + 1), slice(top + 1, top + 2 + k))))
            continue
        # Orders 0..k at rows k^2 + k + m; orders -k..-1 from orders k..1 of the triangle, backwards.
        blocks.append((slice(k * k + k, k * k + 2 * k + 1), slice(first, first + k + 1), (slice(0, k + 1),)))
        if k:
            blocks.append((slice(k * k, k * k + k), slice(first + k, first, -1), (slice(top + 1 + k, top + 1, -1),)))
    return blocks


def _trig_table(phi: npt.NDArray[np.float64], l_max: int, scale: npt.NDArray[np.float64], derivative: bool,
                dtype: np.dtype[Any]) -> Tuple[npt.NDArray[Any], ...]:
    """cos m phi (rows 0..l_max) and sin m phi (rows l_max+1..), row r times scale[r], rounded to
    dtype; with derivative also their d/dphi, -m sin m phi and m cos m phi, times the same scale."""
    both = multiples_table(*sincos(phi), l_max)
    cos_m, sin_m = both
    tables = [both.reshape((2 * l_max + 2,) + phi.shape)]
    if derivative:
        m = np.arange(l_max + 1, dtype=np.float64)[:, None]
        tables.append(np.concatenate([-m * sin_m, m * cos_m]))
    for table in tables:
        table *= scale[:, None]
    return tuple(table.astype(dtype, copy=False) for table in tables)


def _shared(piece: Callable[[int, int, Optional[threading.Event]], None], bounds: List[Tuple[int, int]],
            threads: int) -> None:
    """The pieces spread over a pool of threads. At the first error, or Ctrl-C in the calling
    thread while it waits, the pieces stop at their next run of points and those not begun never
    start; then it is raised."""
    halt = threading.Event()

    def halting(start: int, stop: int) -> None:
        try:
            piece(start, stop, halt)
        except BaseException:
            halt.set()
            raise

    with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
        futures = [pool.submit(halting, start, stop) for start, stop in bounds]
        try:
            done, _ = concurrent.futures.wait(futures, return_when=concurrent.futures.FIRST_EXCEPTION)
            for future in done:
                future.result()
        except BaseException:
            halt.set()
            for future in futures:
                future.cancel()
            raise


def sph_harm(l_max: SupportsIndex, theta: npt.ArrayLike, phi: npt.ArrayLike, *, kind: str = "complex",
             norm: str = "sph", csphase: bool = True, layout: str = "l", diff_n: SupportsIndex = 0,
             dtype: npt.DTypeLike = np.float32, workers: Optional[SupportsIndex] = None,
             out: Optional[npt.NDArray[Any]] = None) -> npt.NDArray[Any]:
    """Spherical harmonics Y_l^m(theta, phi) of every degree l <= l_max and their orders, at once.

    theta is the colatitude and phi the longitude, in radians; they broadcast against each other.
    With N_l^m P_l^m the normalised function of :func:`legendre_lm` (``norm``, ``csphase``):

    - ``kind="complex"``: Y_l^m = N_l^m P_l^m(cos theta) e^(i m phi) for 0 <= m <= l, at row
      :func:`lm_index(l, m, l_max, layout) <lm_index>`. The negative orders follow from
      Y_l^(-m) = (-1)^m conj(Y_l^m), with either ``csphase``, as :func:`legendre` takes a
      normalised P_l^(-m) (its order m's value, odd orders' sign flipped). With
      ``norm="sph"`` and the phase this is ``scipy.special.sph_harm_y(l, m, theta, phi)``.
    - ``kind="real"``: all 2l + 1 orders of each degree, at row l^2 + l + m:
      c N_l^m P_l^m(cos theta) cos m phi for m > 0, N_l^0 P_l^0(cos theta) for m = 0 and
      c N_l^|m| P_l^|m|(cos theta) sin |m| phi for m < 0, with c = sqrt(2) for ``"sph"`` and
      ``"ortho"`` and c = 1 for ``"4pi"`` and ``"schmidt"``, whose N_l^m carry that sqrt(2)
      already. sphericart's ``SphericalHarmonics(l_max)`` (normalised; per point, the same row
      order) is ``kind="real", norm="sph", csphase=False``: its (-1)^m and P_l^m's cancel. With
      the default ``csphase=True`` odd orders have the opposite sign.

    The integral of the square over the unit sphere is 1 for ``"sph"`` (real or complex), 2 pi
    for ``"ortho"`` (whose P is unit over [-1, 1]: times 1/sqrt(2 pi) it is unit on the sphere),
    4 pi (real) for ``"4pi"`` and 4 pi / (2l + 1) (real) for ``"schmidt"``; the complex ones of
    the last two are their sqrt(2) larger for m > 0 (twice the integral).

    cos theta, cos m phi and sin m phi come from this package's own fixed float64 steps
    (a fixed sincos, then angle addition in m, see ``legendre32._trig``), so no bit depends on
    the C library. Each value is the product, in ``dtype``, of the P row (its own bits, see
    :func:`legendre_lm`) and the trigonometric factor (in double, the scale folded in, rounded
    once to ``dtype``): within 2 ulp of ``dtype`` of those two exact factors' product, and the
    same bits on every kernel, for every ``workers`` and any shape.

    Parameters
    ----------
    l_max : int
        Highest degree, ``l_max >= 0``.
    theta, phi : array_like
        Colatitude and longitude, real, broadcast together; ``|theta|`` and ``|phi|`` up to
        about 8.2e5 (a ValueError beyond). A theta outside [0, pi] is read through cos theta,
        as arccos(cos theta). NaN gives NaN. Next to the poles the orders m >= 1 carry the
        rounding of cos theta in double, as sin theta = sqrt(1 - cos^2 theta): a relative error
        of about 1e-16 / theta^2 (1e-10 at theta = 1e-3), seen in float32 results only below
        theta ~ 3e-5.
    kind : {"complex", "real"}, default "complex"
    norm : {"sph", "ortho", "4pi", "schmidt"}, default "sph"
        As for :func:`legendre`; ``None`` is a ValueError.
    csphase : bool, default True
        As for :func:`legendre`.
    layout : {"l", "m"}, default "l"
        The complex triangle's row order, as :func:`legendre_lm`; ``"m"`` with ``kind="real"`` is
        a ValueError.
    diff_n : {0, 1}, default 0
        With 1, a leading axis of length 3: the values, d/dtheta and d/dphi, each as the values.
    dtype : {numpy.float32, numpy.float64}, default numpy.float32
        The real type of the result: float32 or complex64 unless ``numpy.float64`` is asked for.
    workers : int, optional
        As for :func:`legendre`: threads that share the points out (P's steps run in parallel;
        the products are NumPy operations, which here gain little from threads).
    out : numpy.ndarray, optional
        An array of the result's shape and dtype, any strides, written and returned; checked
        before any work. It may overlap theta or phi (they are then copied first). After an
        error it is unchanged, except after ``KeyboardInterrupt``, when it may hold some results.

    Returns
    -------
    numpy.ndarray
        Of shape ``(rows,) + broadcast shape`` (``(3, rows) + ...`` with ``diff_n=1``), rows
        (l_max + 1)(l_max + 2)/2 complex or (l_max + 1)^2 real.

    Raises
    ------
    ValueError, TypeError
        As :func:`legendre_lm` for its options, and for ``kind``, ``layout="m"`` with
        ``kind="real"``, ``diff_n=2``, a complex theta or phi, or an angle beyond the range.
    KeyboardInterrupt
        Ctrl-C stops the call within a fraction of a second.

    Examples
    --------
    >>> import legendre32
    >>> y = legendre32.sph_harm(1, 0.5, [0.0, 1.0])
    >>> y[legendre32.lm_index(1, 1)]          # -sqrt(3/(8 pi)) sin theta e^(i phi)
    array([-0.16563872-0.j        , -0.08949497-0.13938017j], dtype=complex64)
    """
    from . import NORMS, _double_results

    real = _kind(kind)
    if real and layout == "m":
        raise ValueError('layout="m" is a triangle of orders m >= 0 only: kind="real" takes layout="l"')
    if norm not in NORMS[1:]:
        raise ValueError(f'norm must be "sph", "ortho", "4pi" or "schmidt", not {norm!r}')
    _, phase, order_major, order, _, threads, _ = _options("sph_harm", norm, csphase, layout, diff_n, "theta", workers)
    if order == 2:
        raise ValueError("sph_harm takes diff_n 0 or 1, not 2")
    top = operator.index(l_max)
    if top < 0:
        raise ValueError(f"require l_max >= 0, but l_max={top}")
    double = _double_results(dtype)
    real_type = np.dtype(np.float64 if double else np.float32)
    result_type = real_type if real else np.dtype(np.complex128 if double else np.complex64)
    angles = [np.asarray(theta), np.asarray(phi)]
    if any(np.iscomplexobj(angle) for angle in angles):
        raise TypeError("theta and phi must be real (a complex dtype is not taken)")
    theta_array, phi_array = np.broadcast_arrays(*(angle.astype(np.float64, copy=False) for angle in angles))
    shape = theta_array.shape
    check_range(theta_array, "sph_harm")
    check_range(phi_array, "sph_harm")
    rows = (top + 1) ** 2 if real else (top + 1) * (top + 2) // 2
    lead = (3,) if order else ()
    _checked_out(out, lead + (rows,) + shape, result_type, ())
    theta_flat = _readable(theta_array, out).reshape(-1)
    phi_flat = _readable(phi_array, out).reshape(-1)
    count = theta_flat.size
    target, copy_back = _reshaped_out(out, lead + (rows, count))
    if target is None:
        target = np.empty(lead + (rows, count), result_type)
    blocks = _blocks(top, real, order_major)
    scale = np.ones(2 * top + 2)
    if real and norm in _WITHOUT_SQRT2:
        scale[1:top + 1] = scale[top + 2:] = math.sqrt(2.0)
    settings: Dict[str, Any] = dict(norm=norm, csphase=phase, dtype=real_type, layout="m" if order_major else "l")
    if order:
        settings.update(diff_n=1, wrt="theta")
    planes = [target[k] for k in range(3)] if order else [target]

    # Each piece takes its trigonometry in one go and P in runs of `run` points: a worker's NumPy
    # operations then each span many points, so that they seldom wait for the interpreter's lock.
    run = max(1, _PIECE_VALUES // ((top + 1) * (top + 2) // 2))
    length = min(_RUNS_PER_PIECE * run, max(run, -(-count // max(threads, 1))))

    def piece(start: int, stop: int, halt: Optional[threading.Event]) -> None:
        """Points start..stop; on the calling thread (no halt) with every worker for P."""
        from . import legendre_lm

        cos_theta, _ = sincos(theta_flat[start:stop])
        tables = _trig_table(phi_flat[start:stop], top, scale, bool(order), real_type)
        for first in range(start, stop, run):
            if halt is not None and halt.is_set():
                return
            last = min(first + run, stop)
            p = legendre_lm(top, cos_theta[first - start:last - start], workers=threads if halt is None else 1,
                            **settings)
            runs = [table[:, first - start:last - start] for table in tables]
            # (P plane, trigonometric table) of each result plane: the values, d/dtheta, d/dphi.
            factors = [(p[0], runs[0]), (p[1], runs[0]), (p[0], runs[1])] if order else [(p, runs[0])]
            for plane, (legendre_rows, table) in zip(planes, factors):
                part = plane[:, first:last]
                views = [part] if real else [part.real, part.imag]
                for rows, triangle_rows, table_rows in blocks:
                    for view, table_run in zip(views, table_rows):
                        np.multiply(legendre_rows[triangle_rows], table[table_run], out=view[rows])

    bounds = [(start, min(start + length, count)) for start in range(0, count, length)]
    if threads <= 1 or len(bounds) <= 1:
        for start, stop in bounds:
            piece(start, stop, None)
    else:
        _shared(piece, bounds, threads)
    if copy_back:
        assert out is not None
        out[...] = target.reshape(out.shape)
        return out
    return target.reshape(lead + (rows,) + shape) if out is None else out
