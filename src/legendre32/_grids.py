"""Real fields on the Gauss-Legendre grid from complex coefficients and back: the ring sums of
:func:`synthesis` and :func:`analysis` over the colatitudes, NumPy's FFT over the longitudes."""

from __future__ import annotations

import functools
import operator
from typing import Any, Optional, SupportsIndex, Tuple

import numpy as np
import numpy.typing as npt

from ._quadrature import gauss_legendre

# The FFTs go over the rings in chunks of this many rows, spread over the workers: the same
# chunks whatever their number, so a grid's bits never depend on it (NumPy's FFT releases the
# interpreter's lock).
FFT_ROWS = 64
# grid_synthesis makes the sums of this many rings on each side of the equator at a time.
GRID_RINGS = 512


def _over_rows(transform: Any, array: npt.NDArray[Any], length: int, out_dtype: Any,
               workers: Optional[SupportsIndex]) -> npt.NDArray[Any]:
    """transform(rows) -> rows of length `length`, over every row of array (the last axis),
    FFT_ROWS rows a task."""
    from concurrent.futures import ThreadPoolExecutor

    from ._workers import _default_workers, resolve_workers

    rows = array.reshape(-1, array.shape[-1])
    result = np.empty((rows.shape[0], length), out_dtype)

    def chunk(start: int) -> None:
        result[start:start + FFT_ROWS] = transform(rows[start:start + FFT_ROWS])

    starts = range(0, rows.shape[0], FFT_ROWS)
    threads = min(len(starts), _default_workers.get() if workers is None else resolve_workers(workers))
    if threads <= 1:
        for start in starts:
            chunk(start)
    else:
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(chunk, starts))
    return result.reshape(array.shape[:-1] + (length,))


def _to_grid(sums: npt.NDArray[Any], n_lon: int, workers: Optional[SupportsIndex]) -> npt.NDArray[Any]:
    """The rings' values at longitudes 2 pi k / n_lon from their orders' sums: NumPy's inverse
    real FFT, unscaled."""
    return _over_rows(lambda rows: np.fft.irfft(rows, n=n_lon, axis=-1, norm="forward"), sums, n_lon,
                      sums.real.dtype, workers)


def _from_grid(field: npt.NDArray[Any], orders: int, workers: Optional[SupportsIndex]) -> npt.NDArray[Any]:
    """The rings' orders 0 .. orders - 1 from their values: NumPy's forward real FFT over 1 / n_lon."""
    complex_dtype = np.result_type(field.dtype, np.complex64)
    return _over_rows(lambda rows: np.fft.rfft(rows, axis=-1, norm="forward")[:, :orders], field, orders,
                      complex_dtype, workers)


@functools.lru_cache(maxsize=8)
def _rings(n_lat: int) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """x = cos(theta) of the rings by increasing theta, their weights and sin(theta), read-only."""
    x, w = gauss_legendre(n_lat)
    x, w = x[::-1].copy(), w[::-1].copy()
    sine = np.sqrt((1 - x) * (1 + x))
    for array in (x, w, sine):
        array.flags.writeable = False
    return x, w, sine


def _longitudes(n_lon: Optional[SupportsIndex], l_max: int) -> int:
    """n_lon, 2 l_max + 1 by default; fewer would alias the orders up to l_max."""
    count = 2 * l_max + 1 if n_lon is None else operator.index(n_lon)
    if count < 2 * l_max + 1:
        raise ValueError(f"n_lon must be at least 2 l_max + 1 = {2 * l_max + 1} for l_max={l_max}, not {count}")
    return count


def _checked(entry: str, norm: Any, csphase: Any, layout: Any, workers: Optional[SupportsIndex]) -> None:
    """The options' checks before any work, in the sums' words (a norm required), and an unknown
    norm refused as every entry refuses it."""
    from . import legendre
    from ._transforms import _options

    _options(entry, norm, csphase, layout, 0, "x", workers)
    legendre(0, 0, 0.0, norm=norm)


def _norm_integrals(norm: Any, l_max: int, layout: Any) -> npt.NDArray[np.float64]:
    """N_lm = int_{-1}^{1} P_l^m(x)^2 dx for every (l, m) of the layout's triangle, norm one of the
    four: 1 for "ortho", 1 / (2 pi) for "sph", 2 (2 - delta_m0) for "4pi" and 2 (2 - delta_m0) /
    (2l + 1) for "schmidt"."""
    from . import lm_index

    size = (l_max + 1) * (l_max + 2) // 2
    if norm == "ortho":
        return np.ones(size)
    if norm == "sph":
        return np.full(size, 1 / (2 * np.pi))
    # 4pi and schmidt: by order, each order's degrees a run of the triangle (layout "m") or one
    # element a row apart (layout "l"), never the whole triangle's index arrays at once.
    integrals = np.empty(size)
    for m in range(l_max + 1):
        degrees = np.arange(m, l_max + 1)
        value = 2.0 * (2 - (m == 0)) / (2 * degrees + 1 if norm == "schmidt" else 1)
        integrals[lm_index(degrees, m, l_max, layout)] = value
    return integrals


def grid_synthesis(alm: npt.ArrayLike, l_max: SupportsIndex, *, norm: Optional[str], csphase: bool = True,
                   layout: str = "l", n_lon: Optional[SupportsIndex] = None, gradient: bool = False,
                   workers: Optional[SupportsIndex] = None) -> npt.NDArray[Any]:
    """The real field ``f(theta, phi) = sum over l, m of a_lm P_l^m(cos theta) e^{i m phi}``, m from
    ``-l`` to ``l`` with ``a_l,-m = conj(a_lm)``, on the Gauss-Legendre grid.

    The coefficients are those of ``m >= 0`` only, so the field is ``sum over l of a_l0 P_l^0 +
    2 Re(sum over m > 0 of a_lm P_l^m e^{i m phi})`` (the imaginary part of ``a_l0`` is not
    read). With ``norm="4pi"`` and ``csphase=False`` pyshtools' ``cilm`` gives ``a_l0 = C_l0``
    and ``a_lm = (C_lm - i S_lm) / 2``.

    The grid: ``l_max + 1`` colatitudes ``arccos(x)`` by increasing theta (``x`` the nodes of
    :func:`gauss_legendre`, reversed; no pole ring) and ``n_lon`` longitudes ``2 pi k / n_lon``.
    The sums over l are :func:`synthesis` at those nodes; the sums over m are NumPy's inverse
    real FFT, so a grid's bits are fixed for a given NumPy.

    Parameters
    ----------
    alm : array_like
        Complex coefficients of shape ``(..., (l_max+1)(l_max+2)/2)`` in ``layout``'s triangle;
        complex64 gives a float32 field, complex128 (and anything else) a float64 one.
    l_max : int
        Highest degree.
    norm : {"ortho", "sph", "4pi", "schmidt"}
        Required, as for :func:`synthesis`.
    csphase, layout, workers :
        As for :func:`synthesis`.
    n_lon : int, optional
        Longitudes, at least (and by default) ``2 l_max + 1``.
    gradient : bool, default False
        Also ``df/dtheta`` and ``(1 / sin theta) df/dphi``.

    Returns
    -------
    numpy.ndarray
        Shape ``alm.shape[:-1] + (l_max + 1, n_lon)``; with ``gradient=True`` a first axis of 3:
        the field, ``df/dtheta`` and ``(1 / sin theta) df/dphi``.

    Examples
    --------
    >>> import numpy as np, legendre32
    >>> alm = np.zeros(legendre32.lm_index(2, 2) + 1, complex)
    >>> alm[legendre32.lm_index(1, 1)] = 0.5                 # 2 Re(a_11 e^{i phi}) P_1^1
    >>> f = legendre32.grid_synthesis(alm, 2, norm="4pi", csphase=False)
    >>> f.shape, bool(np.allclose(legendre32.grid_analysis(f, 2, norm="4pi", csphase=False), alm))
    ((3, 5), True)
    """
    from ._transforms import synthesis

    _checked("grid_synthesis", norm, csphase, layout, workers)
    top = operator.index(l_max)
    longitudes = _longitudes(n_lon, top)
    x, _, sine = _rings(top + 1)
    coefficients = np.asarray(alm)
    if not np.iscomplexobj(coefficients) or coefficients.dtype not in (np.complex64, np.complex128):
        coefficients = coefficients.astype(np.complex128)
    # The rings in mirrored pairs of runs (ring j and ring n - 1 - j share a walk), a run of
    # rings' sums made and turned into their grid rows at a time, so that the sums never take more
    # than a slice of the grid's memory. A point's sums do not depend on the other points, nor a
    # row's FFT on the other rows: the runs change no bit.
    n_lat = top + 1
    planes = 3 if gradient else 1
    dtype = np.dtype(np.float32 if coefficients.dtype == np.complex64 else np.float64)
    grids = np.empty((planes,) + coefficients.shape[:-1] + (n_lat, longitudes), dtype)
    half = (n_lat + 1) // 2
    orders = 1j * np.arange(n_lat, dtype=dtype)
    for start in range(0, half, GRID_RINGS):
        north = np.arange(start, min(start + GRID_RINGS, half))
        rows = np.unique(np.concatenate([north, n_lat - 1 - north]))
        if not gradient:
            sums = synthesis(coefficients, top, x[rows], norm=norm, csphase=csphase, layout=layout, workers=workers)
            grids[0][..., rows, :] = _to_grid(sums, longitudes, workers)
            continue
        # The value sums and their theta-slopes from one walk of each order; (1 / sin theta) d/dphi
        # of each order's e^{i m phi}: i m / sin theta.
        values, slopes = synthesis(coefficients, top, x[rows], norm=norm, csphase=csphase, layout=layout, diff_n=1,
                                   wrt="theta", workers=workers)
        grids[0][..., rows, :] = _to_grid(values, longitudes, workers)
        grids[1][..., rows, :] = _to_grid(slopes, longitudes, workers)
        values *= orders / sine[rows].astype(dtype)[:, None]
        grids[2][..., rows, :] = _to_grid(values, longitudes, workers)
    return grids if gradient else grids[0]


def grid_analysis(grid: npt.ArrayLike, l_max: SupportsIndex, *, norm: Optional[str], csphase: bool = True,
                  layout: str = "l", workers: Optional[SupportsIndex] = None) -> npt.NDArray[Any]:
    """The coefficients of :func:`grid_synthesis` back from a real field on its grid: exact for a
    field of degree ``l_max`` or less (up to rounding).

    ``a_lm = (1 / N_lm) sum over rings j of w_j c_m(theta_j) P_l^m(x_j)``, with ``c_m`` the
    rings' forward real FFT over ``n_lon`` (NumPy's, scaled by ``1 / n_lon``), ``w_j`` the
    Gauss-Legendre weights (:func:`analysis`) and ``N_lm`` the norm's integral of
    ``P_l^m(x)^2`` over ``[-1, 1]``: 1 for ``"ortho"``, ``1 / (2 pi)`` for ``"sph"``,
    ``2 (2 - delta_m0)`` for ``"4pi"``, ``2 (2 - delta_m0) / (2 l + 1)`` for ``"schmidt"``. On the
    sphere: ``a_lm = k_lm * integral of f P_l^m e^{-i m phi}`` with ``k_lm = 1 / (2 pi N_lm)``,
    so 1 for ``"sph"`` and ``1 / (4 pi)`` for ``"4pi"``'s ``a_l0`` (``1 / (8 pi)`` for its
    ``m > 0``, the factor 2 of the real field's ``2 Re``).

    Parameters
    ----------
    grid : array_like
        Real, of shape ``(..., l_max + 1, n_lon)`` with ``n_lon >= 2 l_max + 1``; float32 gives
        complex64 coefficients, anything else complex128.
    l_max, norm, csphase, layout, workers :
        As for :func:`grid_synthesis`.

    Returns
    -------
    numpy.ndarray
        Complex, of shape ``grid.shape[:-2] + ((l_max+1)(l_max+2)/2,)``.
    """
    from ._transforms import analysis

    _checked("grid_analysis", norm, csphase, layout, workers)
    top = operator.index(l_max)
    field = np.asarray(grid)
    if field.dtype != np.float32:
        field = np.asarray(field, np.float64)  # a float64 grid as it is, never a copy
    if field.ndim < 2 or field.shape[-2] != top + 1:
        raise ValueError(f"grid must have shape (..., l_max+1, n_lon) = (..., {top + 1}, n_lon) for l_max={top}, "
                         f"not {field.shape}")
    _longitudes(field.shape[-1], top)
    x, w, _ = _rings(top + 1)
    orders = _from_grid(field, top + 1, workers)
    alm = analysis(orders, top, x, w, norm=norm, csphase=csphase, layout=layout, workers=workers)
    del orders
    alm /= _norm_integrals(norm, top, layout).astype(alm.real.dtype)
    return np.asarray(alm)
