"""The module object, its import without NumPy, reference ownership and allocation failure."""

from __future__ import annotations

import os
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

import legendre32.core.legendre_all_ext as all_ext
import legendre32.core.legendre_ext as ext

STANDARD = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


@pytest.mark.parametrize("module,function", [(ext, "_legendre"), (all_ext, "_legendre_all")])
def test_module_surface(module, function):
    assert module.__doc__ is None and getattr(module, function).__doc__ is None
    assert set(dir(module)) - STANDARD == {function}


@pytest.mark.parametrize("call,expected", [
    ("legendre32.core.legendre_ext._legendre(3, 1, x)", "[-0.32475948]"),
    ("legendre32.core.legendre_all_ext._legendre_all(3, 1, x)", "[[-0.8660254 ]\n [-1.299038  ]\n [-0.32475948]]"),
], ids=["legendre_ext", "legendre_all_ext"])
def test_low_level_calls_reachable_after_a_plain_import(call, expected):
    # A fresh interpreter: only what "import legendre32" itself brings in.
    script = f"import numpy as np, legendre32; x = np.array([0.5], np.float32); print({call})"
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (run.stdout, run.stderr) == (expected + "\n", "")


def test_import_prints_nothing_on_stdout():
    # In any install: an editable one rebuilds at import, and what that says must stay off
    # stdout, which belongs to the caller (the command line's values, a pipe).
    run = subprocess.run([sys.executable, "-c", "import legendre32"], capture_output=True, text=True, timeout=600)
    assert (run.returncode, run.stdout) == (0, ""), run.stdout + run.stderr


def test_import_without_numpy_fails_with_import_error():
    # -S and a bare sys.path: the standard library only, so NumPy cannot be found.
    script = textwrap.dedent(f"""
        import sys, importlib.util
        sys.path = [{sysconfig.get_paths()["stdlib"]!r}, {sysconfig.get_paths()["platstdlib"]!r}]
        found = importlib.util.spec_from_file_location("legendre_ext", {ext.__file__!r})
        try:
            importlib.util.module_from_spec(found)
        except ImportError as error:
            print(type(error).__name__, error)
    """)
    run = subprocess.run([sys.executable, "-S", "-c", script], capture_output=True, text=True, timeout=60)
    assert run.stdout.strip() == "ImportError numpy.core.multiarray failed to import"
    assert "No module named 'numpy'" in run.stderr


def test_no_reference_leaks(capfd):
    good = np.linspace(-1, 1, 100, dtype=np.float32)
    bad = np.array([0.0, 2.0], np.float32)
    converted = np.array([-1, 0, 1], dtype=np.int16)
    refused = np.zeros(2, np.complex64)
    counts = [sys.getrefcount(a) for a in (good, bad, converted, refused)]
    for _ in range(2000):
        ext._legendre(5, 2, good)
        ext._legendre(5, 2, good[::-3])
        ext._legendre(5, 2, converted)
        for args, error in [((5, 2, bad), ValueError), ((1, 2, good), ValueError), ((5, 2, refused), TypeError)]:
            with pytest.raises(error):
                ext._legendre(*args)
    del args  # the loop variable still holds the last tuple
    capfd.readouterr()
    assert [sys.getrefcount(a) for a in (good, bad, converted, refused)] == counts


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="uses /proc and RLIMIT_AS")
@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="the address sanitizer reserves more than the limit")
def test_allocation_failure_raises_memory_error():
    script = textwrap.dedent(f"""
        import resource, numpy as np
        import legendre32.core.legendre_ext as ext
        import legendre32.core.legendre_all_ext as all_ext
        for name in ("<f4", "<f8"):
            x = np.ones(50_000_000, name)
            size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
            limit = size * 1024 + 100_000_000
            resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
            for call in (ext._legendre, all_ext._legendre_all):
                try:
                    call(0, 0, x)
                except MemoryError:
                    print("MemoryError")
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            del x
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.stdout.split() == ["MemoryError"] * 4, run.stderr
