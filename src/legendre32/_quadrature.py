"""Gauss-Legendre nodes and weights in O(n): Newton steps in the angle on Stieltjes' asymptotic
series of P_n (O(1) a node), and on its exact Fourier sum for the few nodes next to each pole."""

from __future__ import annotations

import math
import operator
from fractions import Fraction
from typing import Any, Callable, List, SupportsIndex, Tuple

import numpy as np
import numpy.typing as npt

_Float64Array = npt.NDArray[np.float64]

# Nodes with rho sin(theta) below this (rho = n + 1/2; the 8 or so nearest each pole whatever n,
# and every node of n < 50) are out of reach of the series' STIELTJES_TERMS terms at double
# precision: they take the Fourier sum of P_n instead, O(n) a node and O(n) in all.
INTERIOR_FROM = 25.0
STIELTJES_TERMS = 20
# Newton steps from the first guesses (within 1e-6 of the angle inside, 1e-3 next to a pole):
# each squares the relative error, down to the rounding of the last.
INTERIOR_STEPS = 2
BOUNDARY_STEPS = 4
# Central binomials below this are exact quotients of integers, from it on the asymptotic series
# (its 12th term is below 1e-24 there).
EXACT_BINOMIALS = 64
# The Fourier sum's terms come in blocks of this many, each block's phases turned from its first.
FOURIER_BLOCK = 128


def _bernoulli_numbers(count: int) -> List[Fraction]:
    """B_0 .. B_{count-1} (B_1 = -1/2), exactly."""
    numbers: List[Fraction] = []
    for k in range(count):
        numbers.append(-sum((math.comb(k + 1, j) * numbers[j] for j in range(k)), Fraction(0)) / (k + 1)
                       if k else Fraction(1))
    return numbers


def _gamma_ratio_series(a: Fraction, b: Fraction, terms: int) -> List[float]:
    """c_k of log(Gamma(n + a) / Gamma(n + b)) = (a - b) log n + sum_k c_k / n^k: with the Bernoulli
    polynomials, c_k = (-1)^(k+1) (B_{k+1}(a) - B_{k+1}(b)) / (k (k + 1))."""
    bernoulli = _bernoulli_numbers(terms + 2)

    def polynomial(k: int, x: Fraction) -> Fraction:
        return sum((math.comb(k, j) * bernoulli[j] * x ** (k - j) for j in range(k + 1)), Fraction(0))

    return [float((-1) ** (k + 1) * (polynomial(k + 1, a) - polynomial(k + 1, b)) / (k * (k + 1)))
            for k in range(1, terms + 1)]


_HALF_RATIO_SERIES = _gamma_ratio_series(Fraction(1, 2), Fraction(1), 12)


def _central_binomials(j: npt.NDArray[np.int64], dtype: Any = np.float64) -> npt.NDArray[Any]:
    """a_j = binomial(2j, j) / 4^j = Gamma(j + 1/2) / (sqrt(pi) j!) in dtype, each within about 2 ulp."""
    kind = np.dtype(dtype).type
    small = j < EXACT_BINOMIALS
    result = np.empty(j.shape, dtype)
    result[small] = [kind(math.comb(2 * i, i)) / kind(4) ** i for i in j[small].tolist()]
    large = j[~small].astype(dtype)
    inverse = 1 / large
    tail = np.zeros_like(large)
    for coefficient in reversed(_HALF_RATIO_SERIES):
        tail = (tail + coefficient) * inverse
    result[~small] = np.exp(tail) / np.sqrt(_pi(dtype) * large)
    return result


def _pi(dtype: Any) -> Any:
    """pi to dtype's precision."""
    return 4 * np.arctan(np.dtype(dtype).type(1))


def _cos_sin_of_multiple(multiple: Any, s: _Float64Array) -> Tuple[_Float64Array, _Float64Array]:
    """cos and sin of multiple * s with the product taken exactly: s split into two halves of 26
    bits, so an integer multiple below 2^27 times the upper one is exact, and the sum's rounding
    carried to first order. A node's phase is then as exact as its angle, whatever its size.
    In a wider dtype (the weights' evaluation) a plain product is already far below double's ulp."""
    if s.dtype != np.float64:
        phase = multiple * s
        return np.cos(phase), np.sin(phase)
    split = 134217729.0 * s
    upper = split - (split - s)
    product, rest = multiple * upper, multiple * (s - upper)
    phase = product + rest
    tail = (product - phase) + rest
    cos_t, sin_t = np.cos(phase), np.sin(phase)
    return cos_t - sin_t * tail, sin_t + cos_t * tail


class _Fourier:
    """P_n and dP_n/ds from P_n(cos theta) = sum_j a_j a_(n-j) cos((n - 2j) theta), exact, with s
    theta itself (polar) or phi = pi/2 - theta; O(n) a point. Term j = FOURIER_BLOCK q + r takes
    cos and sin of (n - 2j) s from those of (n - 2 FOURIER_BLOCK q) s and 2 r s, each with an
    exact phase, so every term's rounding is its own (the coefficients within about 2 ulp too)
    and the errors average out over the sum; the sum over r is a matrix product."""

    def __init__(self, n: int, dtype: Any) -> None:
        j = np.arange(n // 2 + 1)
        multiple = n - 2 * j
        # j and n - j alike; the middle term of an even n once.
        coefficients = 2 * _central_binomials(j, dtype) * _central_binomials(n - j, dtype)
        if n % 2 == 0:
            coefficients[-1] /= 2
        # cos(q pi/2 - u) = c cos u + d sin u with (c, d) = (cos, sin)(q pi/2), q = n - 2j mod 4.
        quarter = multiple % 4
        c = np.choose(quarter, (1, 0, -1, 0)) * coefficients
        d = np.choose(quarter, (0, 1, 0, -1)) * coefficients
        zero = np.zeros_like(coefficients)
        # (cos, sin) coefficients of the value and of the slope, from the pole and from the equator.
        pairs = {True: ((coefficients, zero), (zero, -coefficients * multiple)),
                 False: ((c, d), (d * multiple, -c * multiple))}
        rows = -(-j.size // FOURIER_BLOCK)

        def blocks(values: npt.NDArray[Any]) -> npt.NDArray[Any]:
            padded = np.zeros(rows * FOURIER_BLOCK, dtype)
            padded[:values.size] = values
            return padded.reshape(rows, FOURIER_BLOCK)

        self.pairs = {polar: tuple((blocks(a), blocks(b)) for a, b in pair) for polar, pair in pairs.items()}
        self.outer = (n - 2 * FOURIER_BLOCK * np.arange(rows))[:, None]
        self.inner = (2 * np.arange(FOURIER_BLOCK))[:, None]

    def __call__(self, s: npt.NDArray[Any], polar: bool) -> Tuple[npt.NDArray[Any], npt.NDArray[Any]]:
        cos_q, sin_q = _cos_sin_of_multiple(self.outer, s[None, :])
        cos_r, sin_r = _cos_sin_of_multiple(self.inner, s[None, :])

        def total(a: npt.NDArray[Any], b: npt.NDArray[Any]) -> npt.NDArray[Any]:
            # a cos(u - v) + b sin(u - v) over u = (n - 2 FOURIER_BLOCK q) s and v = 2 r s.
            return np.asarray(np.sum(cos_q * (a @ cos_r - b @ sin_r) + sin_q * (a @ sin_r + b @ cos_r), axis=0))

        (value_a, value_b), (slope_a, slope_b) = self.pairs[polar]
        return total(value_a, value_b), total(slope_a, slope_b)


class _Stieltjes:
    """P_n and dP_n/ds from Stieltjes' series, C_n sum_m h_m cos(a_m) / (2 sin theta)^(m + 1/2),
    where a_m = (n + m + 1/2) theta - (m + 1/2) pi/2, h_m = prod_{j<=m} (j - 1/2)^2 / (j (n + j + 1/2))
    and C_n = (4 / pi) prod_{j<=n} j / (j + 1/2) = 2 / (pi (n + 1/2) a_n); O(1) a point.

    s is theta itself (polar) or phi = pi/2 - theta, in which a_m = n pi/2 - (n + m + 1/2) phi: the
    angle a Newton step moves is the one held to a relative precision, and the phases are its
    multiples (those of pi/2 taken exactly). A point takes the terms down to 2^-60 of the first."""

    def __init__(self, n: int, dtype: Any) -> None:
        kind = np.dtype(dtype).type
        self.n = n
        self.h = [kind(1)]
        for m in range(STIELTJES_TERMS - 1):
            self.h.append(self.h[-1] * kind(m + 0.5) ** 2 / kind((m + 1) * (n + m + 1.5)))
        self.constant = 2 / (_pi(dtype) * kind(n + 0.5) * _central_binomials(np.array([n]), dtype)[0])
        self.half = np.sqrt(kind(0.5))

    def terms(self, sin_theta: _Float64Array) -> npt.NDArray[np.int64]:
        """How many terms each point takes."""
        sizes = np.log2(np.array(self.h, np.float64))[:, None] - np.arange(STIELTJES_TERMS)[:, None] * np.log2(2.0 * sin_theta)
        return np.asarray(1 + np.sum(sizes[1:] > -60.0, axis=0))

    def __call__(self, s: _Float64Array, polar: bool, terms: int = STIELTJES_TERMS) -> Tuple[_Float64Array, _Float64Array]:
        n = self.n
        sin_s, cos_s = np.sin(s), np.cos(s)
        sin_theta, cot_theta = (sin_s, cos_s / sin_s) if polar else (cos_s, sin_s / cos_s)
        # t_m = (n + m + 1/2) s, turned on by s from term to term.
        cos_t, sin_t = _cos_sin_of_multiple(2 * n + 1, 0.5 * s)
        half = self.half
        value = np.zeros_like(s)
        slope = np.zeros_like(s)
        scale = 1 / np.sqrt(2 * sin_theta)
        ratio = 1 / (2 * sin_theta)
        for m in range(terms):
            if polar:
                # (m + 1/2) pi/2 is an odd multiple of pi/4: its cosine and sine are +-sqrt(1/2).
                octant = (2 * m + 1) % 8
                c = half if octant in (1, 7) else -half
                d = half if octant in (1, 3) else -half
                cos_a = c * cos_t + d * sin_t
                sin_a = c * sin_t - d * cos_t
            else:
                c, d = ((1, 0), (0, 1), (-1, 0), (0, -1))[n % 4]
                cos_a = c * cos_t + d * sin_t
                sin_a = d * cos_t - c * sin_t
            term = self.h[m] * scale
            value += term * cos_a
            # d a_m/ds = +-(n + m + 1/2); d (2 sin theta)^(-m-1/2)/ds = -+(m + 1/2) cot(theta) times it.
            slope -= term * ((n + m + 0.5) * sin_a + (m + 0.5) * cot_theta * cos_a)
            scale = scale * ratio
            cos_t, sin_t = cos_t * cos_s - sin_t * sin_s, sin_t * cos_s + cos_t * sin_s
        return self.constant * value, self.constant * (slope if polar else -slope)


def _newton(evaluate: Callable[..., Tuple[npt.NDArray[Any], npt.NDArray[Any]]], wide: Callable[..., Any],
            s: _Float64Array, steps: int, **options: Any) -> Tuple[_Float64Array, _Float64Array]:
    """s after the Newton steps on P_n, and the weight 2 / (dP_n/d theta)^2 there from the same
    sum in the widest float NumPy has (long double: 64 bits of mantissa on x86, 113 on aarch64):
    in double its dozen roundings come to a few units of double's ulp, beyond 1e-15."""
    for _ in range(steps):
        value, slope = evaluate(s, **options)
        s = s - value / slope
    _, slope = wide(s.astype(np.longdouble), **options)
    return s, np.asarray(2 / slope**2, np.float64)


def _bessel_zeros(k: npt.NDArray[np.int64]) -> _Float64Array:
    """McMahon's expansion of the k-th positive zero of J_0 (a few 1e-3 at k = 1, far less beyond)."""
    beta = (k - 0.25) * math.pi
    inverse = 1.0 / (8.0 * beta)
    return beta + inverse * (1.0 - inverse**2 * (124.0 / 3.0 - inverse**2 * 120928.0 / 15.0))


def gauss_legendre(n: SupportsIndex) -> Tuple[_Float64Array, _Float64Array]:
    """Gauss-Legendre nodes and weights: ``sum(w * f(x))`` is the integral of ``f`` over [-1, 1]
    for every polynomial of degree up to ``2n - 1``.

    The nodes are the zeros of P_n, ascending (so decreasing colatitude ``arccos(x)``), and exactly
    mirrored: ``x[i] == -x[n-1-i]`` and ``w[i] == w[n-1-i]`` bit for bit (an odd ``n`` has a node at
    0). The work is O(n): each node of one half takes Newton steps in its angle from the pole or
    from the equator, whichever the node is nearer, on Stieltjes' asymptotic series of P_n (or,
    for the few nodes next to each pole and every node of ``n < 50``, on the exact Fourier sum
    of P_n), from Tricomi's and, next to the poles, the Bessel zeros' first guesses. The weight
    is ``2 / (dP_n/d theta)^2`` at the node's angle, not at its rounded ``x``, from the same sum
    in long double. Nodes lie within 2 units in the last place of the exact zeros and weights
    within 1e-15 relative (where NumPy's long double is double, as on Windows, a few 1e-16
    more). The bits are fixed for a given NumPy and C library (its sines and cosines).

    Parameters
    ----------
    n : int
        The number of nodes, ``n >= 1``.

    Returns
    -------
    x, w : numpy.ndarray
        float64 arrays of length ``n``.

    Examples
    --------
    >>> import legendre32
    >>> x, w = legendre32.gauss_legendre(3)
    >>> print(x, w)
    [-0.77459667  0.          0.77459667] [0.55555556 0.88888889 0.55555556]
    >>> x, w = legendre32.gauss_legendre(1000)
    >>> float(abs(w @ x**1998 - 2 / 1999)) < 1e-15
    True
    """
    count = operator.index(n)
    if count < 1:
        raise ValueError(f"require n >= 1, but n={count}")
    if count == 1:
        return np.zeros(1), np.full(1, 2.0)
    half = count // 2
    # k = 1 .. half counts the nodes of x > 0 from the pole; the first guesses are Tricomi's
    # theta = alpha + cot(alpha) / (8 n^2), alpha = (k - 1/4) pi / rho, and next to the poles the
    # zeros of J_0 over rho with Frenzen and Wong's first correction.
    rho = count + 0.5
    k = np.arange(1, half + 1)
    alpha = (k - 0.25) * (math.pi / rho)
    polar = alpha <= math.pi / 4
    theta = alpha + 1.0 / (8.0 * count**2 * np.tan(alpha))
    # pi/2 - alpha, exactly a multiple of pi: phi held to a relative precision next to the equator.
    phi_alpha = (count + 1 - 2 * k) * (math.pi / (2 * count + 1))
    phi = phi_alpha - np.tan(phi_alpha) / (8.0 * count**2)
    psi = _bessel_zeros(k) / rho
    bessel = psi + (psi / np.tan(psi) - 1.0) / (8.0 * psi * rho**2)
    near_pole = rho * np.sin(theta) < INTERIOR_FROM + 1
    theta = np.where(near_pole & (k <= 16), bessel, theta)

    angle = np.where(polar, theta, phi)
    weight = np.empty(half)
    fourier, stieltjes = _Fourier(count, np.float64), _Stieltjes(count, np.float64)
    wide_fourier, wide_stieltjes = _Fourier(count, np.longdouble), _Stieltjes(count, np.longdouble)
    terms = stieltjes.terms(np.sin(theta))
    for from_pole in (True, False):
        chosen = np.flatnonzero(near_pole & (polar == from_pole))
        if chosen.size:
            angle[chosen], weight[chosen] = _newton(fourier, wide_fourier, angle[chosen], BOUNDARY_STEPS,
                                                    polar=from_pole)
        for size in np.unique(terms[~near_pole & (polar == from_pole)]).tolist():
            chosen = np.flatnonzero(~near_pole & (polar == from_pole) & (terms == size))
            angle[chosen], weight[chosen] = _newton(stieltjes, wide_stieltjes, angle[chosen], INTERIOR_STEPS,
                                                    polar=from_pole, terms=size)
    x = np.where(polar, np.cos(angle), np.sin(angle))
    middle_x, middle_w = np.zeros(count % 2), np.zeros(count % 2)
    if count % 2:
        # The equator's node is 0 exactly; only its weight is evaluated.
        _, slope = (wide_stieltjes if rho >= INTERIOR_FROM + 1 else wide_fourier)(np.zeros(1, np.longdouble), False)
        middle_w = np.asarray(2 / slope**2, np.float64)
    # x > 0 by decreasing x: the negative half is its exact mirror.
    return np.concatenate([-x, middle_x, x[::-1]]), np.concatenate([weight, middle_w, weight[::-1]])
