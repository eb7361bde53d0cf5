# Type stub for the compiled extension module under the public functions (no interpreter lock
# during the arithmetic, worker threads).
from typing import Any, Dict, Optional

import numpy as np
import numpy.typing as npt

# Each entry: the degree (nu, nu_max or l_max), the order (or for every (l, m) whether the rows
# are m-major), x, and then the same options; with diff_n >= 1 the result gains a leading axis of
# the values and derivatives.
def _evaluate(nu: int, mu: int, x: np.ndarray, out: Optional[np.ndarray], workers: int, main_thread: bool,
              norm: Optional[str], csphase: bool, double_results: bool, diff_n: int, theta: bool, /) -> npt.NDArray[Any]: ...
def _evaluate_all(nu_max: int, mu: int, x: np.ndarray, out: Optional[np.ndarray], workers: int, main_thread: bool,
                  norm: Optional[str], csphase: bool, double_results: bool, diff_n: int, theta: bool, /) -> npt.NDArray[Any]: ...
def _evaluate_lm(l_max: int, order_major: bool, x: np.ndarray, out: Optional[np.ndarray], workers: int, main_thread: bool,
                 norm: Optional[str], csphase: bool, double_results: bool, diff_n: int, theta: bool, /) -> npt.NDArray[Any]: ...
# The sums over the degrees of each order (alm of shape (sets, n_lm), result (sets, x.size, m_max+1)) and
# their adjoint (leg of that shape, result (sets, n_lm)), of the coefficients' dtype.
def _synthesis(alm: np.ndarray, l_max: int, x: np.ndarray, out: Optional[np.ndarray], workers: int, main_thread: bool,
               norm: Optional[str], csphase: bool, order_major: bool, m_max: int, diff_n: int, theta: bool,
               /) -> npt.NDArray[Any]: ...
def _analysis(leg: np.ndarray, l_max: int, x: np.ndarray, weights: Optional[np.ndarray], out: Optional[np.ndarray], workers: int,
              main_thread: bool, norm: Optional[str], csphase: bool, order_major: bool, m_max: int, /) -> npt.NDArray[Any]: ...
def _config() -> Dict[str, Any]: ...
def _use_variant(name: str, /) -> str: ...
