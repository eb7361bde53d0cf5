"""The command line, run as a real subprocess: output, exit statuses and the plot."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest


def cli(*args, env=None):
    return subprocess.run([sys.executable, "-m", "legendre32", *args], capture_output=True, text=True, timeout=120, env=env)


def test_prints_shortest_float32_repr_per_point():
    run = cli("3", "1", "0.5", "0", "-1", "nan")
    assert run.returncode == 0 and run.stdout == "-0.32475948\n1.5\n0.0\nnan\n"


@pytest.mark.parametrize("args", [["3", "x", "0.5"], ["3.5", "1", "0.5"], ["3", "1", "half"], ["3", "1"], ["3", "1", "0.5", "--degrees", "2-4"]])
def test_bad_arguments_are_usage_errors(args):
    run = cli(*args)
    assert run.returncode == 2 and "usage:" in run.stderr and run.stdout == ""


@pytest.mark.parametrize(
    "args,report",
    [(["1", "3", "0.5"], "0 <= mu <= nu, but mu=3 and nu=1\n"), (["3", "1", "0.5", "1.5"], "-1 <= x <= 1, but got x=1.5\n")],
)
def test_rejected_order_or_element_exits_1(args, report):
    run = cli(*args)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == f"legendre32: require {report}"


def test_plot_writes_a_png(tmp_path):
    pytest.importorskip("matplotlib", reason="the [plot] extra is not installed")
    out = tmp_path / "p.png"
    run = cli("5", "2", "--plot", str(out), "--degrees", "2-5")
    assert run.returncode == 0, run.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_matplotlib_says_how_to_install(tmp_path):
    # A stand-in package that fails to import hides any installed matplotlib.
    (tmp_path / "matplotlib").mkdir()
    (tmp_path / "matplotlib" / "__init__.py").write_text("raise ImportError('hidden for the test')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    run = cli("3", "1", "--plot", str(tmp_path / "p.png"), env=env)
    assert run.returncode == 1 and "pip install" in run.stderr and "plot" in run.stderr
