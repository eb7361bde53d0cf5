"""The compiled core of legendre32: the low-level calls (``legendre_ext._legendre`` and
``legendre_all_ext._legendre_all``) and the entry points under the public functions
(``legendre_parallel_ext``)."""

# Imported here so that the low-level calls are reachable as attributes after a plain
# "import legendre32", as the public documentation writes them.
from . import legendre_all_ext, legendre_ext, legendre_parallel_ext

__all__ = ["legendre_ext", "legendre_all_ext", "legendre_parallel_ext"]
