"""An independent re-implementation of the stepwise evaluation in NumPy operations, one rounding
per operation, used as the bit-for-bit oracle; plus the comparison helper the tests share."""

from __future__ import annotations

import math

import numpy as np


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
