"""An independent re-implementation of the stepwise evaluation in NumPy operations, one rounding
per operation, used as the bit-for-bit oracle, for the unnormalised functions (float32 steps) and
the normalised ones (double steps); plus the comparison helpers and the many-digit references the
tests share."""

from __future__ import annotations

import math

import numpy as np
import pytest


def double_factorial(k: int) -> int:
    """k!! as an exact Python integer."""
    return math.prod(range(k, 0, -2)) if k > 0 else 1


def libm_power(r: np.ndarray, mu: int) -> np.ndarray:
    """pow(r, mu) element by element through math.pow, the C library's pow."""
    return np.array([math.pow(v, mu) for v in r.ravel().tolist()], dtype=np.float64).reshape(r.shape)


def _degrees(nu: int, mu: int, x, power):
    """P_mu^mu(x), P_(mu+1)^mu(x), ... P_nu^mu(x) for float32 x and 0 <= mu <= 17, following the
    rounding of every step; power(r, mu) forms the order term's power of r = sqrt(1 - x*x) in double."""
    assert 0 <= mu <= 17 and mu <= nu
    x = np.asarray(x, dtype=np.float32)
    with np.errstate(all="ignore"):
        if mu == 0:
            p = np.ones(x.shape, np.float32)
        else:
            c = float((-1) ** mu * double_factorial(2 * mu - 1))
            q = np.multiply(x, x, dtype=np.float32).astype(np.float64)
            r = np.sqrt(1.0 - q)
            p = (power(r, mu) * c).astype(np.float32)
        yield p
        if nu == mu:
            return
        p_prev = p
        p = (np.float32(2 * mu + 1) * x) * p_prev
        yield p
        for n in range(mu + 2, nu + 1):
            a = (np.float32(2 * n - 1) * x) * p
            b = np.float32(n + mu - 1) * p_prev
            p, p_prev = (a - b) / np.float32(n - mu), p
            yield p


def reference(nu: int, mu: int, x, power=libm_power) -> np.ndarray:
    """P_nu^mu(x) for float32 x and 0 <= mu <= 17, following the rounding of every step;
    power(r, mu) forms the order term's power of r = sqrt(1 - x*x) in double."""
    for p in _degrees(nu, mu, x, power):
        pass
    return p


def reference_rows(nu_max: int, mu: int, x, power=libm_power) -> np.ndarray:
    """Every degree mu .. nu_max of reference(), degree axis first."""
    return np.stack(list(_degrees(nu_max, mu, x, power)))


# The normalised functions: every step in IEEE double, in the order written, exponents past
# double's range carried apart so that no step underflows.
SCALE_BITS = 600  # a scaled value is p * 2^(-600 j)
RESCALE_AT = 2.0 ** (SCALE_BITS // 2)  # |p| from which p and the term before it drop by 2^-600
SCALED_EXPONENT_FLOOR = -900


def _split(v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Finite non-zero v as a mantissa in [1, 2) (sign kept) and an integer exponent, both exact."""
    mantissa, exponent = np.frexp(v)
    return mantissa * 2.0, exponent.astype(np.int64) - 1


def _power(v: np.ndarray, mu: int) -> tuple[np.ndarray, np.ndarray]:
    """v^mu (v finite, normal, non-zero) by binary powering from the top bit: a mantissa in [1, 2)
    and an integer exponent, each product of mantissas rounded once."""
    base, base_e = _split(v)
    acc, e = np.ones(base.shape), np.zeros(base.shape, np.int64)
    for bit in bin(mu)[2:]:
        acc, taken = _split(acc * acc)
        e = 2 * e + taken
        if bit == "1":
            acc, taken = _split(acc * base)
            e += taken + base_e
    return acc, e


def _sectoral_start(mu: int, csphase: bool) -> float:
    """phase * sqrt((2mu+1)/2 * prod_{k<=mu} (2k-1)/(2k)), the product formed factor by factor."""
    product = 1.0
    for k in range(1, mu + 1):
        product *= float(2 * k - 1) / float(2 * k)
    c = math.sqrt((2.0 * mu + 1.0) / 2.0 * product)
    return -c if csphase and mu % 2 else c


def _norm_factor(norm: str, nu: int, mu: int) -> float:
    if norm == "ortho":
        return 1.0
    if norm == "sph":
        return 1.0 / math.sqrt(2.0 * math.pi)
    if norm == "4pi":
        return math.sqrt(2.0) if mu == 0 else 2.0
    assert norm == "schmidt", norm
    return math.sqrt((2.0 if mu == 0 else 4.0) / (2.0 * nu + 1.0))


# Next to the poles, from a degree that depends on the point and the order, lanes carry each term
# as a double-double p + pl: the package's rule (compensated_first_step), operation for operation.
COMPENSATED_TOLERANCE = 1e-13
COMPENSATED_NEAR = 4e-3  # (1 - x)(1 + x)
COMPENSATED_EXACT = 1e-4
COMPENSATED_EXACT_ORDERS = 20
COMPENSATED_GROWTH = 1.2e-18  # C: order 0's relative error grows like C n^2
NEVER = 2**63 - 1


try:
    _cbrt = math.cbrt
except AttributeError:  # before Python 3.11: the C library's cbrt, the function math.cbrt calls
    import ctypes
    import ctypes.util

    _libm = ctypes.CDLL(ctypes.util.find_library("m"))
    _libm.cbrt.restype = ctypes.c_double
    _libm.cbrt.argtypes = [ctypes.c_double]
    _cbrt = _libm.cbrt


def compensated_first_step(mu: int, x: float) -> int:
    """The first step k (degree mu + k) at which a lane at x takes the compensated steps."""
    s2 = (1.0 - x) * (1.0 + x)
    if not s2 >= 0.0:
        return NEVER
    if mu <= COMPENSATED_EXACT_ORDERS and s2 < COMPENSATED_EXACT:
        return 1
    if s2 == 0.0:
        return NEVER
    m = float(mu)
    s = math.sqrt(s2)
    turning = m / s
    degree = max(6e5 * s * math.sqrt(s), turning)
    if s2 < COMPENSATED_NEAR:
        if mu == 0:
            degree = min(degree, COMPENSATED_TOLERANCE / (5.0 * COMPENSATED_GROWTH) * s)
        elif mu <= COMPENSATED_EXACT_ORDERS or COMPENSATED_GROWTH * m / s2 >= COMPENSATED_TOLERANCE / 4.0:
            root = _cbrt(m)
            degree = min(degree, max(0.3, 1.0 - 3.2 / (root * root)) * turning)
            degree = min(degree, math.sqrt(COMPENSATED_TOLERANCE / (4.0 * COMPENSATED_GROWTH) * m))
    step = math.ceil(max(degree, m + 1.0) - m)
    return step if step < 2.0**62 else NEVER


def _product_error(a, b, p):
    """a*b - p exactly for p = a*b rounded, by Veltkamp's split and Dekker's sum."""
    def split(v):
        c = 134217729.0 * v
        high = c - (c - v)
        return high, v - high
    ah, al = split(a)
    bh, bl = split(b)
    return ((ah * bh - p) + ah * bl + al * bh) + al * bl


def _root_low(numerator: float, denominator: float, h: float) -> float:
    """l with h + l = sqrt(numerator / denominator) to double-double precision, h the rounded root."""
    q = numerator / denominator
    qd = q * denominator
    ql = ((numerator - qd) - _product_error(q, denominator, qd)) / denominator
    hh = h * h
    return (((q - hh) - _product_error(h, h, hh)) + ql) / (2.0 * h)


def _quick_two_sum(a, b):
    s = a + b
    return s, b - (s - a)


def _normalised_degrees(nu: int, mu: int, x, norm: str, csphase: bool, derivatives=None):
    """The float32 values of degrees mu .. nu of one norm, in turn; with derivatives = (order,
    theta), each degree's values and derivatives 1 .. order stacked."""
    assert 0 <= mu <= nu <= 2**17  # the coefficients' integers are exact in double
    x = np.asarray(x, dtype=np.float32)
    xd = x.astype(np.float64)
    start = _sectoral_start(mu, csphase)
    p_prev = np.full(xd.shape, start)
    j = np.zeros(xd.shape, np.int64)
    with np.errstate(all="ignore"):
        s = np.sqrt((1.0 - xd) * (1.0 + xd))  # 1 - x and 1 + x are exact
        lanes = np.isfinite(s) & (s != 0) & (mu > 0)
        if mu > 0:
            p_prev[s == 0] = start * 0.0
        if lanes.any():
            acc, e = _power(s[lanes], mu)
            v, taken = _split(start * acc)
            e += taken
            scaled = np.where(e < SCALED_EXPONENT_FLOOR, (SCALED_EXPONENT_FLOOR - e + SCALE_BITS - 1) // SCALE_BITS, 0)
            p_prev[lanes] = np.ldexp(v, e + SCALE_BITS * scaled)
            j[lanes] = scaled
        p_prev[np.isnan(xd)] = xd[np.isnan(xd)]  # NaN passes through, sign and all

        def rounded(v, degree):
            value = (v * _norm_factor(norm, degree, mu)).astype(np.float32)
            if not j.any():
                return value
            return np.where(j > 0, np.copysign(np.float32(0), v.astype(np.float32)), value)

        # The derivative terms D = s^m Q' and E = s^m Q'' (tests only ask for float32 x).
        d = d_prev = e = e_prev = np.zeros(xd.shape)

        def output(p, degree, below=None, a=0.0):
            if derivatives is None:
                return rounded(p, degree)
            order, theta = derivatives
            below = np.zeros(xd.shape) if below is None else below
            closed = 0.0 if degree == mu else (2.0 * degree + 1.0) / a
            planes = [rounded(p, degree)] + [rounded(v, degree) for v in _derivatives_of(degree, mu, xd, closed, p, below, d, e,
                                                                                          order, theta, csphase)]
            return np.stack(planes)

        def rescale():
            # The compensated lanes' low parts scale with their terms.
            nonlocal d, d_prev, e, e_prev, p_low, p_prev_low, d_low, d_prev_low, e_low, e_prev_low
            if j.any():
                big = (j > 0) & (np.abs(p) >= RESCALE_AT)
                p[big] *= 2.0**-SCALE_BITS
                p_prev[big] *= 2.0**-SCALE_BITS
                d, d_prev, e, e_prev, p_low, p_prev_low, d_low, d_prev_low, e_low, e_prev_low = (
                    np.where(big, v * 2.0**-SCALE_BITS, v)
                    for v in (d, d_prev, e, e_prev, p_low, p_prev_low, d_low, d_prev_low, e_low, e_prev_low))
                j[big] -= 1

        yield output(p_prev, mu)
        if nu == mu:
            return
        # The compensated lanes: every product's exact error and the difference's, terms as p + pl.
        first_step = np.array([compensated_first_step(mu, float(v)) for v in xd.ravel()], np.int64).reshape(xd.shape)
        dd = first_step <= 1
        p_low = p_prev_low = np.zeros(xd.shape)
        second = math.sqrt(2.0 * mu + 3.0)
        d_prev, d = d, second * p_prev
        d_low = d_prev_low = e_low = e_prev_low = np.zeros(xd.shape)
        if dd.any():
            d_low = np.where(dd, _product_error(second, p_prev, d) + _root_low(2.0 * mu + 3.0, 1.0, second) * p_prev, 0.0)
        t = second * xd
        p = t * p_prev
        if dd.any():
            correction = _product_error(t, p_prev, p) + (_product_error(second, xd, t) + _root_low(2.0 * mu + 3.0, 1.0, second) * xd) * p_prev
            high, low = _quick_two_sum(p, correction)
            p = np.where(dd, high, p)
            p_low = np.where(dd, low, 0.0)
        rescale()
        yield output(p, mu + 1, p_prev, second)
        for n in range(mu + 2, nu + 1):
            na, da = float(4 * n * n - 1), float(n * n - mu * mu)
            nb, db = float((2 * n + 1) * ((n - 1) ** 2 - mu * mu)), float((2 * n - 3) * (n * n - mu * mu))
            a = math.sqrt(na / da)
            b = math.sqrt(nb / db)
            dd = first_step <= n - mu
            d_next, e_next = a * (p + xd * d) - b * d_prev, a * ((d + d) + xd * e) - b * e_prev
            if dd.any():
                a_low, b_low = _root_low(na, da, a), _root_low(nb, db, b)
                d_high, d_next_low = _compensated_step(a, a_low, b, b_low, xd, p, p_low, d, d_low, d_prev, d_prev_low)
                e_high, e_next_low = _compensated_step(a, a_low, b, b_low, xd, d + d, d_low + d_low, e, e_low, e_prev, e_prev_low)
                d_next, e_next = np.where(dd, d_high, d_next), np.where(dd, e_high, e_next)
                d_prev_low, d_low = d_low, np.where(dd, d_next_low, 0.0)
                e_prev_low, e_low = e_low, np.where(dd, e_next_low, 0.0)
            d, d_prev, e, e_prev = d_next, d, e_next, e
            t = a * xd
            th = t * p
            uh = b * p_prev
            plain = th - uh
            if dd.any():
                t_low = _product_error(a, xd, t) + _root_low(na, da, a) * xd
                th_low = _product_error(t, p, th) + (t * p_low + t_low * p)
                uh_low = _product_error(b, p_prev, uh) + (b * p_prev_low + _root_low(nb, db, b) * p_prev)
                difference = th + -uh  # the plain value
                b_part = difference - th
                difference_error = (th - (difference - b_part)) + (-uh - b_part)
                high, low = _quick_two_sum(difference, difference_error + (th_low - uh_low))
                p_prev_low, p_low = p_low, np.where(dd, low, 0.0)
                plain = np.where(dd, high, plain)
            p, p_prev = plain, p
            rescale()
            yield output(p, n, p_prev, a)


def _two_sum(a, b):
    s = a + b
    b_part = s - a
    return s, (a - (s - b_part)) + (b - b_part)


def _compensated_step(a, a_low, b, b_low, x, u, u_low, c, c_low, c_prev, c_prev_low):
    """a (u + x c) - b c_prev in double-double: u = P_(n-1) and c = D for D, u = 2 D and c = E for E."""
    xc = x * c
    xc_low = _product_error(x, c, xc) + x * c_low
    s, s_error = _two_sum(u, xc)
    total, total_low = _quick_two_sum(s, s_error + (u_low + xc_low))
    th = a * total
    th_low = _product_error(a, total, th) + (a * total_low + a_low * total)
    uh = b * c_prev
    uh_low = _product_error(b, c_prev, uh) + (b * c_prev_low + b_low * c_prev)
    difference, difference_error = _two_sum(th, -uh)
    return _quick_two_sum(difference, difference_error + (th_low - uh_low))


def _pole_limits(n: int, m: int, sigma: float) -> tuple:
    """The limits at x = sigma = ±1 of the ortho derivatives without the phase, (d/dx, d2/dx2,
    d/dtheta, d2/dtheta2), in the double operations the extension takes."""
    nd, k = float(n), (2.0 * n + 1.0) / 2.0
    power = sigma if n % 2 else 1.0
    power_next = power * sigma
    r2 = (nd - 1.0) * nd * (nd + 1.0) * (nd + 2.0)
    inf = math.inf
    if m == 0:
        return (power_next * (math.sqrt(k) * (nd * (nd + 1.0) / 2.0)), power * (math.sqrt(k) * (r2 / 8.0)), 0.0,
                -power * (math.sqrt(k) * (nd * (nd + 1.0) / 2.0)))
    if m == 1:
        return (-power * inf, -power_next * inf, power * (math.sqrt(k * (nd * (nd + 1.0))) / 2.0), 0.0)
    if m == 2:
        root = math.sqrt(k * r2)
        return (-power_next * (root / 4.0), -power * ((nd * nd + nd - 3.0) * root / 12.0), 0.0, power * (root / 4.0))
    if m == 3:
        return (0.0, power_next * inf, 0.0, 0.0)
    if m == 4:
        r4 = r2 * (nd - 3.0) * (nd - 2.0) * (nd + 3.0) * (nd + 4.0)
        return (0.0, power * (math.sqrt(k * r4) / 48.0), 0.0, 0.0)
    return (0.0, 0.0, 0.0, 0.0)


def _derivatives_of(degree, mu, x, closed, p, p_prev, d, e, order, theta, csphase, unnormalised=False):
    """Derivatives 1 .. order of degree `degree` in the values' scale: the carried forms (from D and
    E) where degree (1 - |x|) is below 0.1 (first) or 1 (second, and always at degree 1), the
    closed forms from the last two values elsewhere, the ortho limits at x = ±1; NaN at a NaN x.
    unnormalised: the unnormalised family's, the carried forms in every lane, its own limits at
    ±1, and at a NaN x P_0^0 = 1, whose derivatives are 0."""
    n, m = float(degree), float(mu)
    s2 = (1.0 - x) * (1.0 + x)
    inverse = 1.0 / s2  # each division by s2 is a product by its reciprocal
    distance = np.zeros(x.shape) if unnormalised else n * (1.0 - np.abs(x))
    p_s2 = p * inverse
    closed_first = (closed * p_prev - (n * x) * p) * inverse
    carried = d if mu == 0 else d - (m * x) * p_s2
    d1 = np.where(distance < 0.1, carried, closed_first)
    first = -(np.sqrt(s2) * d1) if theta else d1
    result = [first]
    if order >= 2:
        carried_second = np.ones(x.shape, bool) if degree == 1 else distance < 1.0
        k_whole = n * (n + 1.0) - m * m
        k_at = n * (n + 1.0) - (m * m) * inverse
        if theta:
            closed_t2 = x * closed_first - k_at * p
            carried_t2 = x * d - k_whole * p + (m * (m - 1.0)) * (x * x) * p_s2
            result.append(np.where(carried_second, carried_t2, closed_t2))
        else:
            closed_d2 = ((2.0 * x) * closed_first - k_at * p) * inverse
            carried_d2 = e if mu == 0 else ((2.0 * x) * d - k_whole * p + (m * (m - 2.0)) * (x * x) * p_s2) * inverse
            result.append(np.where(carried_second, carried_d2, closed_d2))
    # NaN in, NaN out: x's own NaN, even where a carried term is an exact 0 (d2/dx2 of degree 1).
    nan = np.isnan(x)
    if nan.any():
        result = [np.where(nan, 0.0 if unnormalised and degree == 0 else x, r) for r in result]
    phase = -1.0 if csphase and mu % 2 else 1.0
    for sigma, at in ((-1.0, x == -1.0), (1.0, x == 1.0)):
        if at.any():
            limits_at = (_unnormalised_pole_limits if unnormalised else _pole_limits)(degree, mu, sigma)
            chosen = (limits_at[2], limits_at[3]) if theta else (limits_at[0], limits_at[1])
            for i in range(order):
                result[i] = np.where(at, phase * chosen[i], result[i])
    return result


# The unnormalised functions as float64 results: the defining recurrence in IEEE double, its
# integer coefficients exact, each value carried as p * 2^(-600 j) with j of either sign.


def _factorial_times(state: tuple[float, int], k: int) -> tuple[float, int]:
    """k! walked one factor on: s * k rounded, rescaled by 2^-896 once it reaches 2^896."""
    s, e = state
    s *= float(k)
    return (s * 2.0**-896, e + 896) if s >= 2.0**896 else (s, e)


def _factorial_quotient(low: tuple[float, int], high: tuple[float, int]) -> tuple[float, int]:
    mantissa, exponent = math.frexp(low[0] / high[0])
    return mantissa * 2.0, low[1] - high[1] + exponent - 1


def _unnormalised_pole_limits(n: int, m: int, sigma: float) -> tuple:
    """The limits at x = sigma = ±1 of the unnormalised derivatives without the phase, (d/dx,
    d2/dx2, d/dtheta, d2/dtheta2), in the double operations the extension takes."""
    nd = float(n)
    power = sigma if n % 2 else 1.0
    power_next = power * sigma
    half_k = nd * (nd + 1.0) / 2.0
    r2 = (nd - 1.0) * nd * (nd + 1.0) * (nd + 2.0)
    inf = math.inf
    if m == 0:
        return (power_next * half_k, power * (r2 / 8.0), 0.0, -power * half_k)
    if m == 1:
        return (-power * inf, -power_next * inf, power * half_k, 0.0)
    if m == 2:
        return (-power_next * (r2 / 4.0), -power * ((nd * nd + nd - 3.0) * r2 / 12.0), 0.0, power * (r2 / 4.0))
    if m == 3:
        return (0.0, power_next * inf, 0.0, 0.0)
    if m == 4:
        return (0.0, power * (r2 * (nd - 3.0) * (nd - 2.0) * (nd + 3.0) * (nd + 4.0) / 48.0), 0.0, 0.0)
    return (0.0, 0.0, 0.0, 0.0)


def _unnormalised_double_degrees(nu: int, mu: int, x, csphase: bool = True, derivatives=None):
    """The float64 values of degrees |mu| .. nu of the unnormalised P_n^mu, in turn (x float32 or
    float64, read as its doubles); with derivatives = (order, theta), each degree's values and
    derivatives 1 .. order stacked."""
    m = abs(mu)
    xd = np.asarray(x).astype(np.float64)
    s, start_e = 1.0, 0
    for k in range(1, m + 1):
        mantissa, exponent = math.frexp(s * float(2 * k - 1))
        s, start_e = mantissa * 2.0, start_e + exponent - 1
    start = -s if csphase and m % 2 else s
    p_prev = np.full(xd.shape, start)
    j = np.zeros(xd.shape, np.int64)
    with np.errstate(all="ignore"):
        root = np.sqrt((1.0 - xd) * (1.0 + xd))
        if m > 0:
            lanes = np.isfinite(root) & (root != 0)
            p_prev[root == 0] = start * 0.0
            if lanes.any():
                acc, e = _power(root[lanes], m)
                v, taken = _split(start * acc)
                e += taken + start_e
                scale = -np.floor_divide(e + SCALE_BITS // 2, SCALE_BITS)
                p_prev[lanes] = np.ldexp(v, e + SCALE_BITS * scale)
                j[lanes] = scale
            p_prev[np.isnan(xd)] = xd[np.isnan(xd)]
        low, high = (1.0, 0), (1.0, 0)
        for k in range(1, 2 * m + 1):
            high = _factorial_times(high, k)

        def factor(k):
            nonlocal low, high
            if mu >= 0:
                return 1.0, 0
            if k > 0:
                low, high = _factorial_times(low, k), _factorial_times(high, 2 * m + k)
            return _factorial_quotient(low, high)

        def out(v, f):
            r = np.ldexp(v * f[0], f[1] - SCALE_BITS * j)  # one rounding at most past the product
            return -r if mu < 0 and m % 2 else r

        d = d_prev = e = e_prev = np.zeros(xd.shape)

        def output(k, p, below=None):
            f = factor(k)
            if derivatives is None:
                return out(p, f)
            order, theta = derivatives
            below = np.zeros(xd.shape) if below is None else below
            n = m + k
            planes = [p] + _derivatives_of(n, m, xd, 0.0 if k == 0 else float(n + m), p, below, d, e, order, theta, csphase,
                                           unnormalised=True)
            return np.stack([out(v, f) for v in planes])

        def rescale():
            nonlocal d, d_prev, e, e_prev
            due = np.abs(p) >= RESCALE_AT
            if due.any():
                p[due] *= 2.0**-SCALE_BITS
                p_prev[due] *= 2.0**-SCALE_BITS
                d, d_prev, e, e_prev = (np.where(due, v * 2.0**-SCALE_BITS, v) for v in (d, d_prev, e, e_prev))
                j[due] -= 1

        yield output(0, p_prev)
        if nu == m:
            return
        c = float(2 * m + 1)
        p = (c * xd) * p_prev
        d = c * p_prev
        rescale()
        yield output(1, p, p_prev)
        for n in range(m + 2, nu + 1):
            a, b, q = float(2 * n - 1), float(n + m - 1), float(n - m)
            d, d_prev, e, e_prev = (a * (p + xd * d) - b * d_prev) / q, d, (a * ((d + d) + xd * e) - b * e_prev) / q, e
            p, p_prev = ((a * xd) * p - b * p_prev) / q, p
            rescale()
            yield output(n - m, p, p_prev)


def unnormalised_double_reference(nu: int, mu: int, x, csphase: bool = True) -> np.ndarray:
    """P_nu^mu(x) as float64 results, each double step as the rounding rules fix it."""
    for p in _unnormalised_double_degrees(nu, mu, x, csphase):
        pass
    return p


def unnormalised_double_reference_rows(nu_max: int, mu: int, x, csphase: bool = True) -> np.ndarray:
    """Every degree |mu| .. nu_max of unnormalised_double_reference(), degree axis first."""
    return np.stack(list(_unnormalised_double_degrees(nu_max, mu, x, csphase)))


def unnormalised_double_derivative_reference(nu: int, mu: int, x, csphase: bool = True, order: int = 2,
                                             theta: bool = False, every_degree: bool = False) -> np.ndarray:
    """The values and derivatives 1 .. order of unnormalised_double_reference(), derivative axis
    first; every_degree: every degree on the second axis, as legendre_all lays them out."""
    planes = list(_unnormalised_double_degrees(nu, mu, x, csphase, (order, theta)))
    return np.stack(planes, axis=1) if every_degree else planes[-1]


def normalised_reference(nu: int, mu: int, x, norm: str, csphase: bool = True) -> np.ndarray:
    """The normalised P_nu^mu(x) (norm "ortho", "sph", "4pi" or "schmidt") for float32 x, each double
    step as the rounding rules fix it, rounded once to float32."""
    for p in _normalised_degrees(nu, mu, x, norm, csphase):
        pass
    return p


def normalised_reference_rows(nu_max: int, mu: int, x, norm: str, csphase: bool = True) -> np.ndarray:
    """Every degree mu .. nu_max of normalised_reference(), degree axis first."""
    return np.stack(list(_normalised_degrees(nu_max, mu, x, norm, csphase)))


def normalised_derivative_reference(nu: int, mu: int, x, norm: str, csphase: bool = True, order: int = 2,
                                    theta: bool = False) -> np.ndarray:
    """The values and derivatives 1 .. order (in x, or in theta = arccos x) of the normalised
    P_nu^mu(x) for float32 x, derivative axis first, each double step as the rounding rules fix it."""
    for p in _normalised_degrees(nu, mu, x, norm, csphase, (order, theta)):
        pass
    return p


def normalised_derivative_reference_rows(nu_max: int, mu: int, x, norm: str, csphase: bool = True, order: int = 2,
                                         theta: bool = False) -> np.ndarray:
    """Every degree of normalised_derivative_reference(), as legendre_all lays them out."""
    return np.stack(list(_normalised_degrees(nu_max, mu, x, norm, csphase, (order, theta))), axis=1)


def bits(a) -> np.ndarray:
    return np.asarray(a, dtype=np.float32).view(np.uint32)


def assert_same_bits(got, expected, x, context: str = "") -> None:
    """Fail with x, got and expected in decimal and hex for the first few differing elements."""
    got, expected, x = (np.asarray(v, dtype=np.float32) for v in (got, expected, x))
    assert got.shape == expected.shape, f"{context}: shape {got.shape} != {expected.shape}"
    differ = np.flatnonzero(bits(got).ravel() != bits(expected).ravel())
    if differ.size:
        rows = [
            f"  x={xv!r} ({xb:#010x})  got={gv!r} ({gb:#010x})  expected={ev!r} ({eb:#010x})"
            for i in differ[:8]
            for xv, gv, ev in [(x.ravel()[i], got.ravel()[i], expected.ravel()[i])]
            for xb, gb, eb in [(int(bits(xv)), int(bits(gv)), int(bits(ev)))]
        ]
        raise AssertionError(f"{context}: {differ.size} of {got.size} elements differ\n" + "\n".join(rows))


def bits64(v) -> np.ndarray:
    return np.ascontiguousarray(v, dtype=np.float64).view(np.uint64)


def assert_same_bits64(got, expected, context):
    got, expected = np.asarray(got), np.asarray(expected)
    assert got.shape == expected.shape, context
    differ = np.flatnonzero(bits64(got).ravel() != bits64(expected).ravel())
    assert differ.size == 0, f"{context}: {differ.size} differ, first {got.ravel()[differ[:4]]} != {expected.ravel()[differ[:4]]}"


def ortho_rows_50_digits(l_max: int, m: int, x: float) -> list:
    """Every degree m ... l_max of the orthonormal P-bar_l^m(x), Condon-Shortley phase included, in
    50-digit arithmetic from the exact double x."""
    mpmath = pytest.importorskip("mpmath")
    with mpmath.workdps(50):
        x = mpmath.mpf(x)
        s = mpmath.sqrt((1 - x) * (1 + x))
        p = mpmath.sqrt(mpmath.mpf(2 * m + 1) / 2 * mpmath.fac(2 * m)) / (2 ** m * mpmath.fac(m)) * s ** m * (-1) ** m
        rows = [p]
        if l_max > m:
            rows.append(mpmath.sqrt(2 * m + 3) * x * p)
        for n in range(m + 2, l_max + 1):
            a = mpmath.sqrt(mpmath.mpf(4 * n * n - 1) / (n * n - m * m))
            b = mpmath.sqrt(mpmath.mpf((2 * n + 1) * ((n - 1) ** 2 - m * m)) / ((2 * n - 3) * (n * n - m * m)))
            rows.append(a * x * rows[-1] - b * rows[-2])
        return rows


def mpmath_derivatives(n: int, m: int, x: float, theta: bool):
    """Ortho values without the phase and their first two derivatives, at 60 digits: the recurrence
    in mpmath's arithmetic, then the derivatives from the last two degrees (whose cancellation next
    to the poles costs at most 16 of the 60 digits here)."""
    mpmath = pytest.importorskip("mpmath")
    with mpmath.workdps(60):
        t = mpmath.mpf(x)
        s2 = (1 - t) * (1 + t)
        c = mpmath.mpf(2 * m + 1) / 2
        for k in range(1, m + 1):
            c *= mpmath.mpf(2 * k - 1) / (2 * k)
        below, p = 0, mpmath.sqrt(c) * mpmath.sqrt(s2) ** m
        for k in range(m + 1, n + 1):
            a = mpmath.sqrt(mpmath.mpf(4 * k * k - 1) / (k * k - m * m))
            b = 0 if k == m + 1 else mpmath.sqrt(mpmath.mpf((2 * k + 1) * ((k - 1) ** 2 - m * m)) / ((2 * k - 3) * (k * k - m * m)))
            below, p = p, a * t * p - b * below
        closed = mpmath.sqrt(mpmath.mpf((2 * n + 1) * (n - m) * (n + m)) / (2 * n - 1))
        d1 = (closed * below - n * t * p) / s2
        d2 = (2 * t * d1 - (n * (n + 1) - m * m / s2) * p) / s2 if (n, m) != (1, 0) else mpmath.mpf(0)  # P_1 is linear
        if theta:
            return [float(p), float(-mpmath.sqrt(s2) * d1), float(s2 * d2 - t * d1)]
        return [float(p), float(d1), float(d2)]
