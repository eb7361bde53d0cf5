"""The compiled core of legendre32: the ``legendre_ext`` extension module."""
