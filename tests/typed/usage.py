"""What a typed caller writes; CI runs mypy over it (python -m mypy tests/typed/usage.py), so a
public signature that stops giving these types fails the build."""

from __future__ import annotations

from typing import Any, Dict

import numpy as np
import numpy.typing as npt

import legendre32

d: np.ndarray = legendre32.legendre(3, 1, np.linspace(-1, 1, 5))
values: npt.NDArray[np.float32] = legendre32.legendre(3, 1, [0.0, 0.5], norm="4pi", csphase=False)
scalar: np.float32 = legendre32.legendre(3, 1, 0.5)
into: npt.NDArray[np.float32] = legendre32.legendre(3, 1, np.zeros(4, np.float32), out=np.empty(4, np.float32), workers=-1)
rows: npt.NDArray[np.float32] = legendre32.legendre_all(10, 2, np.zeros((3, 4)), workers=2)
packed: npt.NDArray[np.float32] = legendre32.legendre_lm(20, np.zeros(7, np.float32), norm="ortho")
row: int = legendre32.lm_index(4, 2)
with legendre32.set_workers(-1):
    default: int = legendre32.get_workers()
config = legendre32.show_config(mode="dicts")
info: Dict[str, Any] = legendre32.show_config(mode="dicts")
printed: None = legendre32.show_config()
printed = legendre32.show_config(mode="stdout")
chosen: legendre32.Norm = "schmidt"
for name in legendre32.NORMS:  # None and every accepted name, as norm= takes them
    legendre32.legendre_all(4, 1, [0.5], norm=name)
legendre32.legendre_lm(3, 0.5, norm=chosen)
negative: np.float32 = legendre32.legendre(3, -1, 0.5, norm="sph")  # negative orders: the same types
negative_rows: npt.NDArray[np.float32] = legendre32.legendre_all(10, -2, np.zeros(3, np.float32))
wide: npt.NDArray[np.float64] = legendre32.legendre_all(10, 2, np.zeros(3), norm="sph", dtype=np.float64)
wide_scalar: np.float64 = legendre32.legendre(3, 1, 0.5, norm="ortho", dtype=np.float64)
wide_packed: npt.NDArray[np.float64] = legendre32.legendre_lm(5, np.zeros(3), norm="4pi", dtype=np.float64,
                                                              out=np.empty((21, 3)))
unnormalised_wide: npt.NDArray[np.float64] = legendre32.legendre_all(40, -30, np.zeros(3), dtype=np.float64)
m_major: npt.NDArray[np.float32] = legendre32.legendre_lm(5, np.zeros(3), layout="m")
m_major_row: int = legendre32.lm_index(3, 2, 5, layout="m")
row_array: npt.NDArray[np.intp] = legendre32.lm_index(np.arange(2, 5), 1)
row_list: npt.NDArray[np.intp] = legendre32.lm_index([2, 3], [0, 1], 5, layout="m")
nodes: npt.NDArray[np.float64] = legendre32.gauss_legendre(8)[1]
derivatives: npt.NDArray[np.float32] = legendre32.legendre(3, 1, 0.5, diff_n=2)  # a scalar x gains the derivative axis
in_theta: npt.NDArray[np.float64] = legendre32.legendre_all(10, 2, np.zeros(3), norm="4pi", diff_n=1, wrt="theta",
                                                            dtype=np.float64)
packed_slopes: npt.NDArray[np.float32] = legendre32.legendre_lm(5, np.zeros(3), norm="ortho", diff_n=1)
per_pair: npt.NDArray[np.float32] = legendre32.legendre(np.array([[2], [3]]), 1, 0.5)  # arrays of degrees and orders
per_order: npt.NDArray[np.float64] = legendre32.legendre(4, np.arange(3), np.zeros(3), dtype=np.float64)
per_list: npt.NDArray[np.float32] = legendre32.legendre([2, 3], [0, 1], np.zeros((4, 1)), norm="4pi")
