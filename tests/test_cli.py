"""The command line: argv against stdout, stderr and exit status; the plots' artists; and the
real console entry point in a subprocess."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time

import pytest

import numpy as np

import legendre32
from legendre32.__main__ import figure, main, plot_points

HELP = " (see legendre32 --help)\n"
CASES = [
    # argv, stdout, stderr (exact, or a prefix ending in "..."), status
    (["3", "1", "0.5", "0", "-1", "nan"], "-0.32475948\n1.5\n0.0\nnan\n", "", 0),
    (["3", "1", "-1e-3", "-0.5"], "1.4999918\n-0.32475948\n", "", 0),
    (["0", "0", "-inf"], "", "legendre32: require -1 <= x <= 1, but got x=-inf\n", 1),
    (["3", "1", "0.5", "--norm", "4pi", "--no-csphase"], "0.35078037\n", "", 0),
    (["--norm", "ortho", "1", "0", "-1"], "-1.2247449\n", "", 0),
    (["1", "3", "0.5"], "", "legendre32: require -nu <= mu <= nu, but mu=3 and nu=1\n", 1),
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
    (["1", "--degrees", "0-3", "--plot", "p.png"], "", "legendre32: --degrees 0-3 starts below |MU|=1: every degree must be at least |MU|" + HELP, 2),
    (["-2", "--degrees", "1-3", "--plot", "p.png"], "", "legendre32: --degrees 1-3 starts below |MU|=2: every degree must be at least |MU|" + HELP, 2),
    (["1", "--degrees", "4-3", "--plot", "p.png"], "", "legendre32: argument --degrees: expected A-B with integers 0 <= A <= B, got '4-3'" + HELP, 2),
    (["2", "--degrees", "2-99999999999999999999", "--plot", "p.png"], "", "legendre32: argument --degrees: B=99999999999999999999 is beyond the 64-bit range of degrees and orders" + HELP, 2),
    (["2", "--degrees", "2-9223372036854775808", "--plot", "p.png"], "", "legendre32: argument --degrees: B=9223372036854775808 is beyond the 64-bit range of degrees and orders" + HELP, 2),
    (["6", "2", "--plot", "p.png", "--points", "1"], "", "legendre32: argument --points: expected an integer N >= 2, got '1'" + HELP, 2),
    (["6", "2", "--plot", "p.png", "--points", "-5"], "", "legendre32: argument --points: expected an integer N >= 2, got '-5'" + HELP, 2),
    (["6", "2", "--plot", "p.png", "--points", "2.5"], "", "legendre32: argument --points: expected an integer N >= 2, got '2.5'" + HELP, 2),
    (["6", "2", "--plot", "p.png", "--points", "many"], "", "legendre32: argument --points: expected an integer N >= 2, got 'many'" + HELP, 2),
    (["6", "2", "0.5", "--points", "50"], "", "legendre32: --points needs --plot FILE.png" + HELP, 2),
    (["--info", "--points", "50"], "", "legendre32: --info takes no other arguments" + HELP, 2),
    (["--bogus"], "", "legendre32: unrecognized arguments: --bogus" + HELP, 2),
    (["--info", "3"], "", "legendre32: --info takes no other arguments" + HELP, 2),
    (["--info"], "legendre32: ...", "", 0),
    (["3", "1", "0.5", "-1", "--diff", "1"], "-6.278684\n-inf\n", "", 0),
    (["3", "1", "0.5", "1", "-1", "--diff", "1", "--wrt", "theta"], "5.4375\n-6.0\n6.0\n", "", 0),
    (["3", "0", "-1", "--diff", "2"], "-15.0\n", "", 0),
    (["3", "0", "0.5", "--wrt", "theta"], "", "legendre32: --wrt needs --diff 1 or 2" + HELP, 2),
    (["3", "0", "0.5", "--diff", "3"], "", "legendre32: argument --diff: invalid choice: 3 (choose from 1, 2)" + HELP, 2),
    (["3", "0", "0.5", "--diff", "1", "--wrt", "phi"], "", "legendre32: argument --wrt: invalid choice: 'phi' (choose from 'x', 'theta')" + HELP, 2),
    # A value that is not the function's says why, as the plot does; NaN at a NaN x and the
    # unbounded limit at a pole need no word.
    (["40", "30", "0.1"], "nan\n", "legendre32: 1 of 1 values is NaN or inf (beyond float32's range; a --norm keeps them finite)\n", 0),
    (["40", "30", "0.1", "nan", "0.2", "1"], "nan\nnan\nnan\n0.0\n",
     "legendre32: 2 of 4 values are NaN or inf (beyond float32's range; a --norm keeps them finite)\n", 0),
    (["40", "30", "0.1", "--diff", "1"], "inf\n", "legendre32: 1 of 1 values is NaN or inf (beyond float32's range, or "
     "unbounded at a pole; --wrt theta keeps them finite with a --norm)\n", 0),
    (["3", "1", "0.5", "--csphase", "1"], "", "legendre32: the phase is in unless --no-csphase leaves it out (pyshtools' "
     "csphase=1 is --no-csphase here, -1 the default); there is no --csphase" + HELP, 2),
    (["3", "1", "0.5", "--csphase=-1"], "", "legendre32: the phase is in unless --no-csphase leaves it out (pyshtools' "
     "csphase=1 is --no-csphase here, -1 the default); there is no --csphase" + HELP, 2),
    (["3", "1", "0.5", "--dtype", "float16"], "", "legendre32: argument --dtype: invalid choice: 'float16' (choose from 'float32', 'float64')" + HELP, 2),
    (["--info", "--dtype", "float64"], "", "legendre32: --info takes no other arguments" + HELP, 2),
    (["--info", "--theta"], "", "legendre32: --info takes no other arguments" + HELP, 2),
    (["3", "1", "0.5", "--theta"], "", "legendre32: --theta needs --plot FILE.png" + HELP, 2),
    (["3", "1", "0.5", "--range", "-1e-3", "0.5"], "", "legendre32: --range needs --plot FILE.png" + HELP, 2),
    (["3", "1", "--plot", "p.png", "--range", "0.5", "-0.5"], "", "legendre32: argument --range: expected two numbers A < B, got '0.5 -0.5'" + HELP, 2),
    (["3", "1", "--plot", "p.png", "--range", "0", "half"], "", "legendre32: argument --range: expected two numbers A < B, got '0 half'" + HELP, 2),
    (["3", "1", "--plot", "p.png", "--range", "-2", "0"], "", "legendre32: --range -2 0 is not within [-1, 1]" + HELP, 2),
    (["3", "1", "--plot", "p.png", "--range", "-inf", "0"], "", "legendre32: --range -inf 0 is not within [-1, 1]" + HELP, 2),
    (["3", "1", "--plot", "p.png", "--theta", "--range", "90", "180.5"], "", "legendre32: --range 90 180.5 is not within [0, 180] degrees of theta" + HELP, 2),
]


@pytest.mark.parametrize("argv,stdout,stderr,status", CASES, ids=[" ".join(c[0]) or "(none)" for c in CASES])
def test_command_line(capsys, argv, stdout, stderr, status):
    assert main(argv) == status
    out, err = capsys.readouterr()
    assert out.startswith(stdout[:-3]) if stdout.endswith("...") else out == stdout
    assert err == stderr


@pytest.mark.parametrize("nu,mu,points,options,keywords", [
    (3, 1, [0.1, -0.7, 1.0], [], {}),
    (1, 0, [0.1, 0.3], [], {}),
    (3, 1, [0.1], ["--norm", "4pi"], {"norm": "4pi"}),
    (7, -3, [0.1, -0.3], ["--norm", "ortho", "--diff", "2", "--wrt", "theta"], {"norm": "ortho", "diff_n": 2, "wrt": "theta"}),
])
def test_float64_results(capsys, nu, mu, points, options, keywords):
    # X is read as the doubles it spells (0.1 is not rounded to float32 first), and each value
    # printed in the shortest repr that reads back as that double.
    assert main([str(nu), str(mu)] + [repr(x) for x in points] + options + ["--dtype", "float64"]) == 0
    out, err = capsys.readouterr()
    expected = legendre32.legendre(nu, mu, np.array(points), dtype=np.float64, **keywords)
    rounded_first = legendre32.legendre(nu, mu, np.array(points, np.float32).astype(np.float64), dtype=np.float64, **keywords)
    if "diff_n" in keywords:
        expected, rounded_first = expected[2], rounded_first[2]
    assert out == "".join(f"{float(v)!r}\n" for v in expected) and err == ""
    assert [float(line) for line in out.split()] == expected.tolist()
    assert not np.array_equal(rounded_first, expected)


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
    assert capsys.readouterr() == (f"wrote {target}\n", "")  # every value finite: nothing on stderr
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("argv,points", [(["40", "30"], 1001), (["30", "--degrees", "38-41"], 1001),
                                         (["40", "30", "--points", "333"], 333)])
def test_plot_says_how_many_values_it_left_out(capsys, tmp_path, argv, points):
    # Unnormalised values of order 30 overflow float32, mostly to NaN.
    pytest.importorskip("matplotlib", reason="needs the [plot] extra: pip install 'legendre32[plot]'")
    target = tmp_path / "p.png"
    assert main(argv + ["--plot", str(target)]) == 0
    x = np.linspace(-1, 1, points, dtype=np.float32)
    degrees = [40] if "--degrees" not in argv else range(38, 42)
    left_out = sum(int(np.count_nonzero(~np.isfinite(legendre32.legendre(n, 30, x)))) for n in degrees)
    assert 0 < left_out < points * len(degrees)
    assert capsys.readouterr() == (f"wrote {target}\n", f"legendre32: left {left_out} of {points * len(degrees)} values out "
                                   "of the plot: NaN or inf (beyond float32's range; a --norm keeps them finite)\n")


@pytest.mark.parametrize("degree,points", [(0, 1001), (6, 1001), (50, 1001), (51, 1021), (100, 2001), (5000, 100001),
                                           (10_000, 200_001), (10**6, 200_001), (2**63 - 1, 200_001)])
def test_plot_samples_twenty_points_per_oscillation(degree, points):
    assert plot_points(degree) == points


@pytest.mark.parametrize("degrees,points,expected", [([300], None, 6001), ([2, 3, 120], None, 2401), ([300], 7, 7)])
def test_plot_draws_every_sampled_point(degrees, points, expected):
    pytest.importorskip("matplotlib", reason="needs the [plot] extra: pip install 'legendre32[plot]'")
    fig, left_out = figure(degrees, 2, "4pi", True, points)
    lines = [line for line in fig.axes[0].get_lines() if line.get_label().startswith("$")]
    assert left_out == 0 and [len(line.get_xdata()) for line in lines] == [expected] * len(degrees)
    x = np.linspace(-1, 1, expected, dtype=np.float32)
    assert np.array_equal(lines[-1].get_ydata(), legendre32.legendre(degrees[-1], 2, x, norm="4pi"))
    __import__("matplotlib.pyplot").pyplot.close(fig)


def test_plot_of_a_derivative(capsys, tmp_path):
    pytest.importorskip("matplotlib", reason="needs the [plot] extra: pip install 'legendre32[plot]'")
    fig, left_out = figure([5], 1, None, True, 101, 2, "x")
    line = [line for line in fig.axes[0].get_lines() if line.get_label().startswith("$")][0]
    x = np.linspace(-1, 1, 101, dtype=np.float32)
    expected = legendre32.legendre(5, 1, x, diff_n=2)[2]
    assert left_out == 2 and np.array_equal(line.get_ydata()[1:-1], expected[1:-1])  # ±inf at the poles
    assert fig.axes[0].get_ylabel() == "$\\frac{d^2}{dx^2}P_{5}^{1}$(x)"
    __import__("matplotlib.pyplot").pyplot.close(fig)
    target = tmp_path / "d.png"
    assert main(["5", "1", "--plot", str(target), "--diff", "1", "--wrt", "theta", "--norm", "ortho"]) == 0
    assert capsys.readouterr() == (f"wrote {target}\n", "")


@pytest.mark.parametrize("degrees,norm", [(range(2, 8), None), (range(5, 31), None), ([6], None), ([6], "4pi")])
def test_plot_artists(degrees, norm):
    pytest.importorskip("matplotlib", reason="needs the [plot] extra: pip install 'legendre32[plot]'")
    fig, _ = figure(list(degrees), 2, norm, True)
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


def cli_args(*args):
    return [sys.executable, "-m", "legendre32", *args]


def run_cli(*args, env=None):
    return subprocess.run(cli_args(*args), capture_output=True, text=True, timeout=120, env=env)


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


# Enough values (over 100 kB) that the output cannot fit in a pipe's buffer before it breaks.
MANY_VALUES = ["3", "0"] + [repr(i / 10_000) for i in range(10_001)]


def test_a_closed_pipe_ends_quietly():
    # As a reader like head that has read what it wants: nothing on stderr, and the status of a
    # program that SIGPIPE ends, whether the pipe was closed before the first write or during.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        run = subprocess.run(cli_args(*MANY_VALUES), stdout=write_end, stderr=subprocess.PIPE, timeout=120)
    finally:
        os.close(write_end)
    assert (run.returncode, run.stderr) == (128 + signal.SIGPIPE, b"")
    child = subprocess.Popen(cli_args(*MANY_VALUES), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert child.stdout.read(1) == b"-"
    child.stdout.close()
    assert (child.wait(timeout=120), child.stderr.read()) == (128 + signal.SIGPIPE, b"")
    child.stderr.close()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [MANY_VALUES, ["3", "1", "0.5"]])
def test_a_full_disk_is_one_line(args):
    with open("/dev/full", "w") as full:
        run = subprocess.run(cli_args(*args), stdout=full, stderr=subprocess.PIPE, text=True, timeout=120)
    assert (run.returncode, run.stderr) == (1, "legendre32: cannot write to standard output: No space left on device\n")


def test_a_closed_stdout_is_one_line():
    run = subprocess.run(cli_args("3", "1", "0.5"), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                         timeout=120, preexec_fn=lambda: os.close(1))
    assert (run.returncode, run.stderr) == (1, "legendre32: cannot write to standard output: it is closed\n")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/PID/maps")
def test_ctrl_c_is_one_line_and_status_130():
    # 64 points of degree 10^9: about a minute of work, interrupted once the package is loaded.
    points = [repr(x) for x in np.linspace(-0.9, 0.9, 64).tolist()]
    child = subprocess.Popen(cli_args("1000000000", "0", *points), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while "legendre_parallel_ext" not in open(f"/proc/{child.pid}/maps").read():
            assert child.poll() is None and time.monotonic() < deadline, "the command line did not start"
            time.sleep(0.05)
        time.sleep(0.5)  # from loading the extension into the call
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)  # a generous bound: the call stops within a fraction of a second
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out, err) == (130, "", "legendre32: interrupted\n")


PLOTS = [
    # degrees, norm, diff, wrt, extra keywords of figure
    ([5], None, 0, "x", {}),
    ([5], None, 2, "theta", {}),  # one line would run past both edges
    ([1, 2, 3, 4], "schmidt", 2, "theta", {}),  # a legend beside the axes and the longest title
    ([1, 2, 3, 4], None, 2, "x", {"dtype": np.float64}),
    (list(range(3, 40)), "ortho", 1, "theta", {"theta": True}),  # a colour bar
    ([2190], "4pi", 0, "x", {"theta": True, "span": (0.0, 10.0)}),
]


@pytest.mark.parametrize("degrees,norm,diff,wrt,keywords", PLOTS)
def test_plot_title_is_whole(degrees, norm, diff, wrt, keywords):
    pytest.importorskip("matplotlib", reason="needs the [plot] extra: pip install 'legendre32[plot]'")
    fig, _ = figure(degrees, 1, norm, True, 101, diff, wrt, **keywords)
    fig.canvas.draw()
    title = fig.axes[0].title.get_window_extent()
    whole = fig.bbox
    assert whole.x0 <= title.x0 and title.x1 <= whole.x1 and title.y1 <= whole.y1, (title, whole)
    __import__("matplotlib.pyplot").pyplot.close(fig)


@pytest.mark.parametrize("theta,span", [(True, None), (True, (0.0, 10.0)), (False, (-1e-3, 0.5)), (True, (80.0, 100.0))])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_plot_against_theta_and_over_a_range(theta, span, dtype):
    pytest.importorskip("matplotlib", reason="needs the [plot] extra: pip install 'legendre32[plot]'")
    fig, left_out = figure([2190], 3, "4pi", True, 1001, theta=theta, span=span, dtype=dtype)
    line = [line for line in fig.axes[0].get_lines() if line.get_label().startswith("$")][0]
    lo, hi = span or (0.0, 180.0)
    drawn = np.asarray(line.get_xdata())
    assert left_out == 0 and drawn[0] == lo and drawn[-1] == hi and np.all(np.diff(drawn) > 0)
    x = np.cos(np.radians(drawn)) if theta else drawn
    if theta:
        x[drawn == 90.0], x[drawn == 0.0], x[drawn == 180.0] = 0.0, 1.0, -1.0
    assert np.array_equal(line.get_ydata(), legendre32.legendre(2190, 3, x.astype(dtype), norm="4pi", dtype=dtype))
    assert fig.axes[0].get_xlabel() == ("$\\theta$ (degrees)" if theta else "x")
    assert fig.axes[0].get_title().endswith(f"({np.dtype(dtype).name})")
    __import__("matplotlib.pyplot").pyplot.close(fig)


def test_plot_options_on_the_command_line(capsys, tmp_path):
    pytest.importorskip("matplotlib", reason="needs the [plot] extra: pip install 'legendre32[plot]'")
    target = tmp_path / "t.png"
    argv = ["2190", "3", "--plot", str(target), "--theta", "--range", "0", "1e1", "--norm", "4pi", "--dtype", "float64"]
    assert main(argv) == 0 and capsys.readouterr() == (f"wrote {target}\n", "")
    assert main(["3", "1", "--plot", str(target), "--range", "-1e-3", "0.5"]) == 0
    assert capsys.readouterr() == (f"wrote {target}\n", "")
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
