"""The command line: argv against stdout, stderr and exit status; the plots' artists; and the
real console entry point in a subprocess."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from legendre32.__main__ import figure, main

HELP = " (see legendre32 --help)\n"
CASES = [
    # argv, stdout, stderr (exact, or a prefix ending in "..."), status
    (["3", "1", "0.5", "0", "-1", "nan"], "-0.32475948\n1.5\n0.0\nnan\n", "", 0),
    (["3", "1", "-1e-3", "-0.5"], "1.4999918\n-0.32475948\n", "", 0),
    (["0", "0", "-inf"], "", "legendre32: require -1 <= x <= 1, but got x=-inf\n", 1),
    (["3", "1", "0.5", "--norm", "4pi", "--no-csphase"], "0.35078037\n", "", 0),
    (["--norm", "ortho", "1", "0", "-1"], "-1.2247449\n", "", 0),
    (["1", "3", "0.5"], "", "legendre32: require 0 <= mu <= nu, but mu=3 and nu=1\n", 1),
    (["3", "1", "0.5", "1.0000001"], "", "legendre32: require -1 <= x <= 1, but got x=1.0000001\n", 1),
    (["3", "1", "1e39"], "", "legendre32: require -1 <= x <= 1, but got x=inf\n", 1),
    (["100000000000000000000", "1", "0.5"], "", "legendre32: NU=100000000000000000000 is beyond the 64-bit range of degrees and orders" + HELP, 2),
    ([], "", "legendre32: give NU and MU, then at least one X or --plot FILE.png" + HELP, 2),
    (["3", "1"], "", "legendre32: give at least one X, or --plot FILE.png" + HELP, 2),
    (["3", "x", "0.5"], "", "legendre32: MU must be an integer, not 'x'" + HELP, 2),
    (["3.5", "1", "0.5"], "", "legendre32: NU must be an integer, not '3.5'" + HELP, 2),
    (["3", "1", "half"], "", "legendre32: X must be a number, not 'half'" + HELP, 2),
    (["3", "1", "0.5", "--norm", "full"], "", "legendre32: argument --norm: expected one of none, ortho, sph, 4pi, schmidt; got 'full'" + HELP, 2),
    (["3", "1", "0.5", "--degrees", "2-4"], "", "legendre32: --degrees needs --plot FILE.png" + HELP, 2),
    (["6", "2", "--degrees", "2-4", "--plot", "p.png"], "", "legendre32: with --degrees A-B give MU alone: the degrees come from the range" + HELP, 2),
    (["1", "--degrees", "0-3", "--plot", "p.png"], "", "legendre32: --degrees 0-3 starts below MU=1: every degree must be at least the order" + HELP, 2),
    (["1", "--degrees", "4-3", "--plot", "p.png"], "", "legendre32: argument --degrees: expected A-B with integers 0 <= A <= B, got '4-3'" + HELP, 2),
    (["--bogus"], "", "legendre32: unrecognized arguments: --bogus" + HELP, 2),
    (["--info", "3"], "", "legendre32: --info takes no other arguments" + HELP, 2),
    (["--info"], "legendre32: ...", "", 0),
]


@pytest.mark.parametrize("argv,stdout,stderr,status", CASES, ids=[" ".join(c[0]) or "(none)" for c in CASES])
def test_command_line(capsys, argv, stdout, stderr, status):
    assert main(argv) == status
    out, err = capsys.readouterr()
    assert out.startswith(stdout[:-3]) if stdout.endswith("...") else out == stdout
    assert err == stderr


def test_plot_into_a_missing_folder_is_one_line(capsys, tmp_path):
    pytest.importorskip("matplotlib", reason="needs the [plot] extra: pip install 'legendre32[plot]'")
    missing = tmp_path / "no" / "p.png"
    assert main(["6", "2", "--plot", str(missing)]) == 1
    out, err = capsys.readouterr()
    assert out == "" and err == f"legendre32: cannot write {missing}: No such file or directory\n"


def test_plot_says_where_it_wrote(capsys, tmp_path):
    pytest.importorskip("matplotlib", reason="needs the [plot] extra: pip install 'legendre32[plot]'")
    target = tmp_path / "p.png"
    assert main(["2", "--degrees", "2-5", "--plot", str(target)]) == 0
    assert capsys.readouterr().out == f"wrote {target}\n"
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("degrees,norm", [(range(2, 8), None), (range(5, 31), None), ([6], None), ([6], "4pi")])
def test_plot_artists(degrees, norm):
    pytest.importorskip("matplotlib", reason="needs the [plot] extra: pip install 'legendre32[plot]'")
    fig = figure(list(degrees), 2, norm, True)
    ax = fig.axes[0]
    lines = [line for line in ax.get_lines() if line.get_label().startswith("$")]
    assert len(lines) == len(degrees)
    colours = {tuple(round(c, 3) for c in __import__("matplotlib").colors.to_rgba(line.get_color())) for line in lines}
    assert len(colours) == len(degrees)  # no colour repeats
    bar = "\\bar{P}" if norm else "P"
    if len(degrees) == 1:
        assert ax.get_ylabel() == f"${bar}_{{6}}^{{2}}$(x)" and ax.get_legend() is None
    elif len(degrees) > 10:
        assert len(fig.axes) == 2 and ax.get_legend() is None  # a colour bar instead of a legend
    else:
        legend = ax.get_legend()
        fig.canvas.draw()
        box, axes_box = legend.get_window_extent(), ax.get_window_extent()
        assert box.x0 >= axes_box.x1  # beside the axes, off the curves
        assert legend.get_texts()[0].get_fontsize() >= 9


def run_cli(*args, env=None):
    return subprocess.run([sys.executable, "-m", "legendre32", *args], capture_output=True, text=True, timeout=120, env=env)


def test_as_a_real_process():
    run = run_cli("3", "1", "-1e-3", "0.5")
    assert (run.returncode, run.stdout, run.stderr) == (0, "1.4999918\n-0.32475948\n", "")
    run = run_cli("3", "1", "2")
    assert (run.returncode, run.stdout, run.stderr) == (1, "", "legendre32: require -1 <= x <= 1, but got x=2.0\n")


def test_plot_without_matplotlib_says_how_to_install(tmp_path):
    # A stand-in package that fails to import hides any installed matplotlib.
    (tmp_path / "matplotlib").mkdir()
    (tmp_path / "matplotlib" / "__init__.py").write_text("raise ImportError('hidden for the test')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    run = run_cli("3", "1", "--plot", str(tmp_path / "p.png"), env=env)
    assert run.returncode == 1 and run.stderr.count("\n") == 1 and "pip install 'legendre32[plot]'" in run.stderr
