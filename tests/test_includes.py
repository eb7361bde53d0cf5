"""The C++ core's include rule: a room includes only its own room and the rooms before it."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CHECK = ROOT / "tools" / "check_includes.py"


def run_check(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), *args], capture_output=True, text=True, timeout=60)


def test_core_keeps_the_include_rule():
    result = run_check()
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("source,include,breach", [
    ("steps/a.hpp", "common/b.hpp", None),
    ("steps/a.hpp", "steps/b.hpp", None),
    ("kernels/a.cpp", "steps/b.hpp", None),
    ("bindings/a.cpp", "reference/b.hpp", None),
    ("reference/a.cpp", "kernels/b.hpp", "reference/ includes kernels/"),
    ("steps/a.hpp", "reference/b.hpp", "steps/ includes reference/"),
    ("parallel/a.hpp", "bindings/b.hpp", "parallel/ includes bindings/"),
    ("common/a.hpp", "steps/b.hpp", "common/ includes steps/"),
    ("kernels/a.cpp", "extras/b.hpp", "not a room"),
    ("extras/a.cpp", "common/b.hpp", "not in a room"),
])
def test_check_refuses_a_backward_include(tmp_path, source, include, breach):
    path = tmp_path / source
    path.parent.mkdir(parents=True)
    path.write_text(f'#include <cstddef>\n\n  #  include "{include}"\n#include "targets.hpp"\n')
    result = run_check(str(tmp_path))
    if breach is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1 and breach in result.stderr
        assert f"{source}:3:" in result.stderr or "not in a room" in breach
