# Type stub for the compiled extension module that evaluates every degree in one pass.
import numpy as np
import numpy.typing as npt

def _legendre_all(nu_max: int, mu: int, x: np.ndarray, /) -> npt.NDArray[np.float32]: ...
