# Type stub for the compiled extension module.
import numpy as np
import numpy.typing as npt

def _legendre(nu: int, mu: int, x: np.ndarray, /) -> npt.NDArray[np.float32]: ...
