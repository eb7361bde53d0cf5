"""Associated Legendre functions P_nu^mu in float32, with every rounding step fixed."""

from __future__ import annotations

from typing import Any, SupportsIndex, Union, overload

import numpy as np
import numpy.typing as npt

from .core.legendre_all_ext import _legendre_all
from .core.legendre_ext import _legendre

__all__ = ["legendre", "legendre_all", "__version__"]
__version__ = "0.1.0"


@overload
def legendre(nu: SupportsIndex, mu: SupportsIndex, x: Union[float, np.floating[Any], np.integer[Any]]) -> np.float32: ...
@overload
def legendre(nu: SupportsIndex, mu: SupportsIndex, x: npt.ArrayLike) -> Union[npt.NDArray[np.float32], np.float32]: ...


def legendre(nu, mu, x):
    """Associated Legendre function P_nu^mu(x) of integer degree and order, in float32.

    Computes, with the Condon-Shortley phase and no normalisation,

        P_mu^mu(x)     = (-1)^mu (2mu-1)!! (1 - x^2)^(mu/2)
        P_(mu+1)^mu(x) = (2mu+1) x P_mu^mu(x)
        (n - mu) P_n^mu(x) = (2n-1) x P_(n-1)^mu(x) - (n+mu-1) P_(n-2)^mu(x)

    The order term is formed in double precision from the float32 square ``x*x`` and rounded
    once to float32; every later product, difference and quotient rounds to float32 on its
    own, so the result is the same bits on every machine and every code path.

    Parameters
    ----------
    nu : int
        Degree, ``nu >= mu``.
    mu : int
        Order, ``0 <= mu <= nu``. Note the order of arguments: ``scipy.special.lpmv(m, v, x)``
        takes the order first; here the degree comes first.
    x : array_like
        Points in ``[-1, 1]``. Booleans, integers and real floats are converted to float32
        as ``numpy.asarray(x).astype(numpy.float32)`` would; NaN gives NaN (1.0 when
        ``nu == mu == 0``).

    Returns
    -------
    numpy.ndarray or numpy.float32
        float32 values of ``x``'s shape; a ``numpy.float32`` scalar when ``x`` is a scalar.

    Raises
    ------
    ValueError
        ``mu < 0`` or ``mu > nu``, or an element of ``x`` outside ``[-1, 1]`` (±inf included).
        A two-line report is also written to the process's standard output.
    TypeError
        ``x`` has a complex, object, string, datetime or structured dtype, or ``nu``/``mu``
        are not integers.

    Examples
    --------
    >>> import legendre32
    >>> legendre32.legendre(2, 0, 0.5)
    np.float32(-0.125)
    >>> legendre32.legendre(3, 1, [0.0, 0.5, 1.0])
    array([ 1.5       , -0.32475948,  0.        ], dtype=float32)
    """
    array = np.asarray(x)
    result = _legendre(nu, mu, array)
    if array.ndim == 0 and not isinstance(x, np.ndarray):
        return result[()]
    return result


def legendre_all(nu_max: SupportsIndex, mu: SupportsIndex, x: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """P_nu^mu(x) for every degree nu from mu to nu_max, in one pass of the recurrence.

    Row ``k`` of the result is, bit for bit, ``legendre(mu + k, mu, x)``; the upward recurrence
    passes through every degree on its way to ``nu_max``, so all rows cost about as much as the
    last one alone.

    Parameters
    ----------
    nu_max : int
        Highest degree, ``nu_max >= mu``.
    mu : int
        Order, ``0 <= mu <= nu_max``.
    x : array_like
        Points in ``[-1, 1]``, converted as for :func:`legendre`.

    Returns
    -------
    numpy.ndarray
        float32 of shape ``(nu_max - mu + 1,) + numpy.shape(x)``: the degree axis first (as in
        ``scipy.special.assoc_legendre_p_all``); a scalar ``x`` gives a 1-d array.

    Raises
    ------
    ValueError, TypeError, MemoryError
        As :func:`legendre`, with ``nu_max`` in place of ``nu`` in the order report.

    Examples
    --------
    >>> import legendre32
    >>> legendre32.legendre_all(3, 1, 0.5)
    array([-0.8660254 , -1.299038  , -0.32475948], dtype=float32)
    """
    return _legendre_all(nu_max, mu, np.asarray(x))
