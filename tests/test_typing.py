"""The public signatures as mypy sees them: what they forbid is rejected, line by line.
(tests/typed/usage.py, what they allow, is checked by mypy directly.)"""

from __future__ import annotations

import os
import re
import site
from pathlib import Path

import pytest

import legendre32

REJECTED = Path(__file__).parent / "typed" / "rejected.py"


def expected_errors():
    """{line: (code, part of the message)} from the file's "# error: [code] text" markers."""
    marks = (re.search(r"# error: \[([\w-]+)\] (.+)$", line) for line in REJECTED.read_text().splitlines())
    return {number: mark.groups() for number, mark in enumerate(marks, 1) if mark}


def test_mypy_rejects_unknown_norms_and_modes(request, tmp_path, monkeypatch):
    api = pytest.importorskip("mypy.api", reason="needs mypy (pip install mypy)")
    # An editable install is found through an import hook that mypy does not run: point it at
    # the package that was imported instead (never at site-packages, which mypy refuses).
    package_root = Path(legendre32.__file__).resolve().parent.parent
    if str(package_root) not in {str(Path(p).resolve()) for p in site.getsitepackages()}:
        monkeypatch.setenv("MYPYPATH", str(package_root))
    cache = request.config.cache.mkdir("mypy") if request.config.cache is not None else tmp_path
    stdout, stderr, _ = api.run([str(REJECTED), "--cache-dir", str(cache), "--no-error-summary",
                                 "--show-error-codes", "--hide-error-context", "--no-pretty"])
    found = {}
    for number, message, code in re.findall(r"^[^\n]*rejected\.py:(\d+): error: (.*)  \[([\w-]+)\]$", stdout, re.M):
        found.setdefault(int(number), []).append((code, message))
    expected = expected_errors()
    assert len(expected) == 8 and sorted(found) == sorted(expected), stdout + stderr
    for number, (code, part) in expected.items():
        assert [c for c, m in found[number] if c == code and part in m], f"line {number}: {found[number]}"
