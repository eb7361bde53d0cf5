"""What a typed caller must not write: tests/test_typing.py runs mypy over this file and expects
on each marked line the error named after "error:" (its code and a part of its message), and no
other error. Never imported or run."""

import numpy as np

import legendre32

legendre32.legendre(3, 1, 0.5, norm="geodesy")  # error: [call-overload] No overload variant of "legendre"
legendre32.legendre_all(3, 1, [0.5], norm="geodesy")  # error: [call-overload] No overload variant of "legendre_all"
legendre32.legendre_lm(3, [0.5], norm="full")  # error: [call-overload] No overload variant of "legendre_lm"
legendre32.legendre(3, 1, 0.5, dtype=np.int32)  # error: [arg-type] Argument "dtype" to "legendre" has incompatible type
legendre32.show_config(mode="bogus")  # error: [call-overload] No overload variant of "show_config"
legendre32.show_config("yaml")  # error: [call-overload] No overload variant of "show_config"
legendre32.legendre_lm(3, [0.5], layout="lm")  # error: [call-overload] No overload variant of "legendre_lm"
legendre32.legendre(3, 1, [0.5], diff_n=1, wrt="phi")  # error: [call-overload] No overload variant of "legendre"
