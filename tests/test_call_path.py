"""The call path around the evaluation: fresh results on a cache line, made and freed through a
NumPy data-memory handler that stands in for NumPy's default one only while a result is made, and
the one-point call's short path, which returns what the general path returns."""

from __future__ import annotations

import ctypes
import os
import re
import threading
import warnings

import numpy as np
import pytest

import legendre32
from reference import bits

try:
    from numpy._core import _multiarray_umath as multiarray
except ImportError:  # NumPy 1.26
    from numpy.core import _multiarray_umath as multiarray  # type: ignore[no-redef]

X = np.random.default_rng(20261220).uniform(-1, 1, 257)
# Entries whose fresh results are large enough to be aligned, each with the out= call that writes
# the same result into a given array.
LARGE = {
    "legendre_lm": lambda out=None: legendre32.legendre_lm(90, X, norm="4pi", out=out),
    "legendre_lm float64 m-major": lambda out=None: legendre32.legendre_lm(60, X, dtype=np.float64, layout="m", out=out),
    "legendre_lm diff_n=1": lambda out=None: legendre32.legendre_lm(40, X, norm="ortho", diff_n=1, out=out),
    "legendre_all": lambda out=None: legendre32.legendre_all(300, 3, X, out=out),
    "legendre": lambda out=None: legendre32.legendre(7, 2, np.tile(X, 200), out=out),
    "synthesis": lambda out=None: legendre32.synthesis(np.ones((30, 41 * 42 // 2)), 40, X, norm="4pi", out=out),
}


def handler_name(array=None) -> str:
    return multiarray.get_handler_name() if array is None else multiarray.get_handler_name(array)


@pytest.mark.parametrize("make", LARGE.values(), ids=LARGE.keys())
def test_fresh_results_start_on_a_cache_line_with_the_bits_of_out(make):
    before = handler_name()
    result = make()
    owner = result if result.base is None else result.base  # the sums return a reshaped view
    assert result.ctypes.data % 64 == 0
    assert owner.flags.owndata and result.flags.c_contiguous and result.flags.writeable
    assert handler_name() == before == "default_allocator"  # put back after the call
    given = np.empty_like(result)
    assert make(given) is given
    assert np.array_equal(bits(result) if result.dtype == np.float32 else result.view(np.uint64),
                          bits(given) if given.dtype == np.float32 else given.view(np.uint64))
    # The array reallocates through the handler it was made with, and stays aligned.
    del result
    for size in (1000, 7, 300_000):  # shrunk, then grown past the first size: the values kept move with it
        kept = owner.reshape(-1)[:size].copy()
        owner.resize(size, refcheck=False)
        assert owner.ctypes.data % 64 == 0 and owner.flags.owndata
        assert np.array_equal(owner[:kept.size].view(np.uint8), kept.view(np.uint8))


def test_small_results_keep_numpy_s_own_allocation():
    assert handler_name(legendre32.legendre_lm(3, X[:4])) == "default_allocator"


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="the address sanitizer's quarantine holds freed memory")
def test_aligned_results_are_freed():
    x = np.linspace(-1, 1, 400)
    legendre32.legendre_lm(150, x)  # 18 MB, streamed
    start = resident_bytes()
    for _ in range(40):  # 730 MB were any of them kept
        legendre32.legendre_lm(150, x)
    assert resident_bytes() - start < 100 << 20


def test_each_thread_keeps_its_own_handler():
    seen = []

    def work():
        seen.append((legendre32.legendre_lm(90, X).ctypes.data % 64, handler_name(), handler_name(np.empty(1 << 20))))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen == [(0, "default_allocator", "default_allocator")] * 8


class ForeignHandler:
    """A handler of the caller's own (NumPy's default allocator under another name and capsule),
    set with NumPy's C API through its table, and NumPy's default one put back on exit."""

    def __enter__(self):
        api = ctypes.pythonapi
        api.PyCapsule_GetPointer.restype = ctypes.c_void_p
        api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        api.PyCapsule_New.restype = ctypes.py_object
        api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        table = ctypes.cast(api.PyCapsule_GetPointer(multiarray._ARRAY_API, None), ctypes.POINTER(ctypes.c_void_p))
        default = ctypes.cast(table[306], ctypes.POINTER(ctypes.py_object))[0]
        # PyDataMem_Handler: name[127], version, then the allocator's context and four functions.
        self.handler = ctypes.create_string_buffer(128 + 5 * ctypes.sizeof(ctypes.c_void_p))
        ctypes.memmove(self.handler, api.PyCapsule_GetPointer(default, b"mem_handler"), len(self.handler))
        self.handler[:15] = b"caller_handler\0"
        self.name = b"mem_handler"
        capsule = api.PyCapsule_New(ctypes.addressof(self.handler), self.name, None)
        self.set_handler = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)(table[304])
        self.previous = self.set_handler(capsule)
        return self

    def __exit__(self, *exc):
        self.set_handler(self.previous)


def test_a_handler_the_caller_set_stays_in_place_and_numpy_s_own_is_stood_in_for_again():
    expected = legendre32.legendre_lm(90, X)
    with ForeignHandler():
        assert handler_name() == "caller_handler"
        result = legendre32.legendre_lm(90, X)
        assert handler_name(result) == "caller_handler" and handler_name() == "caller_handler"
        assert np.array_equal(bits(result), bits(expected))
    del result
    assert handler_name() == "default_allocator"
    again = legendre32.legendre_lm(90, X)
    assert again.ctypes.data % 64 == 0 and handler_name(again) != "default_allocator"
    assert np.array_equal(bits(again), bits(expected))


# One point: values of every kind the short path takes (and some it leaves to the general one:
# a subnormal, a double beyond float32, an int), under the options it takes.
POINTS = [0.5, -1.0, 1.0, 0.0, -0.0, 0.1, 1.2e-38, 1e-40, 1.5, -1e300, float("nan"), float("inf"), np.float64(-0.3),
          np.float32(0.7), np.float32(2.0), 1, True]
OPTIONS = [{}, {"norm": "4pi"}, {"norm": "schmidt", "csphase": False}, {"csphase": np.True_}, {"csphase": 1},
           {"norm": "nope"}]


def outcome(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value = call()
        except Exception as error:  # noqa: BLE001 - the type and text are the outcome
            value = (type(error), str(error))
    return value, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("options", OPTIONS, ids=str)
@pytest.mark.parametrize("x", POINTS, ids=repr)
@pytest.mark.parametrize("nu, mu", [(3, 1), (2, -2), (0, 0), (2, 3)])
def test_one_point_gives_what_the_general_path_gives(nu, mu, x, options):
    got, got_warnings = outcome(lambda: legendre32.legendre(nu, mu, x, **options))
    # A 0-d array takes the general path, and its one value is what a scalar x returns.
    general, general_warnings = outcome(lambda: legendre32.legendre(nu, mu, np.asarray(x), **options)[()])
    assert got_warnings == general_warnings
    if isinstance(general, tuple):
        assert got == general
        return
    assert type(got) is type(general) is np.float32
    assert bits(got) == bits(general)


ENTRY_ARGUMENTS = (3, 1, np.asarray(0.5), None, 1, True, None, True, False, 0, False)
# Arguments of other types than the public functions pass, which the entries read as the tuple
# parse reads them: integers through __index__, flags through their truth.
NOT_PLAIN = {0: np.int64(3), 1: np.int8(1), 4: np.uint16(1), 5: 1, 7: np.True_, 8: 0, 9: np.int32(0), 10: []}


@pytest.mark.parametrize("position", NOT_PLAIN, ids=str)
def test_the_entries_read_any_argument_as_the_tuple_parse_does(position):
    from legendre32.core.legendre_parallel_ext import _evaluate
    arguments = list(ENTRY_ARGUMENTS)
    arguments[position] = NOT_PLAIN[position]
    assert bits(_evaluate(*arguments)) == bits(_evaluate(*ENTRY_ARGUMENTS))


@pytest.mark.parametrize("name", ["_evaluate", "_evaluate_all", "_evaluate_lm"])
@pytest.mark.parametrize("arguments, kind, message", [
    (ENTRY_ARGUMENTS[:3], TypeError, "takes exactly 11 arguments (3 given)"),
    (ENTRY_ARGUMENTS[:2] + (0.5,) + ENTRY_ARGUMENTS[3:], TypeError, "must be numpy.ndarray, not float"),
    ((2**70,) + ENTRY_ARGUMENTS[1:], OverflowError, None),
    (ENTRY_ARGUMENTS[:4] + (2**40,) + ENTRY_ARGUMENTS[5:], OverflowError, None),
    # the tuple parse's own wording, which CPython 3.10 changed
    (ENTRY_ARGUMENTS[:9] + (1.0,) + ENTRY_ARGUMENTS[10:], TypeError,
     ("'float' object cannot be interpreted as an integer", "integer argument expected, got float")),
])
def test_the_entries_refuse_what_the_tuple_parse_refuses(name, arguments, kind, message):
    from legendre32.core import legendre_parallel_ext
    entry = getattr(legendre_parallel_ext, name)
    wordings = () if message is None else (message,) if isinstance(message, str) else message
    with pytest.raises(kind, match="|".join(map(re.escape, wordings)) or None):
        entry(*arguments)
    with pytest.raises(TypeError, match=re.escape(f"{name}() takes no keyword arguments")):
        entry(*ENTRY_ARGUMENTS[:10], theta=False)
