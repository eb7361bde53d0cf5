# Type stub for the compiled extension module under the public functions (no interpreter lock
# during the arithmetic, worker threads).
from typing import Any, Dict, Optional

import numpy as np
import numpy.typing as npt

def _evaluate(nu: int, mu: int, x: np.ndarray, out: Optional[np.ndarray], workers: int, main_thread: bool,
              norm: int, csphase: bool, /) -> npt.NDArray[np.float32]: ...
def _evaluate_all(nu_max: int, mu: int, x: np.ndarray, out: Optional[np.ndarray], workers: int, main_thread: bool,
                  norm: int, csphase: bool, /) -> npt.NDArray[np.float32]: ...
def _evaluate_lm(l_max: int, x: np.ndarray, out: Optional[np.ndarray], workers: int, main_thread: bool,
                 norm: int, csphase: bool, /) -> npt.NDArray[np.float32]: ...
def _config() -> Dict[str, Any]: ...
