"""Command line: print P_NU^MU(X) (or a derivative) for each X, plot it over [-1, 1] (or a part
of it, against x or the colatitude), or say what runs.

    legendre32 NU MU X [X ...] [OPTIONS]
    legendre32 NU MU --plot FILE.png [--points N] [--theta] [--range A B] [OPTIONS]
    legendre32 MU --degrees A-B --plot FILE.png [--points N] [--theta] [--range A B] [OPTIONS]
    legendre32 --info

OPTIONS: [--norm NORM] [--no-csphase] [--dtype float32|float64] [--diff 1|2 [--wrt x|theta]]
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
from typing import Any, List, NoReturn, Optional, Sequence, Tuple, cast

import numpy as np

from . import NORMS, Norm, Wrt, legendre
from ._config import _lines, config

USAGE = """legendre32 NU MU X [X ...] [OPTIONS]
       legendre32 NU MU --plot FILE.png [--points N] [--theta] [--range A B] [OPTIONS]
       legendre32 MU --degrees A-B --plot FILE.png [--points N] [--theta] [--range A B] [OPTIONS]
       legendre32 --info
OPTIONS: [--norm NORM] [--no-csphase] [--dtype float32|float64] [--diff 1|2 [--wrt x|theta]]"""

# Options that take values, and how many: what follows them is theirs, whatever it looks like.
_VALUED = {"--plot": 1, "--degrees": 1, "--norm": 1, "--points": 1, "--diff": 1, "--wrt": 1, "--dtype": 1,
           "--range": 2}

# The plot's horizontal axis: x, or the colatitude theta = arccos(x) in degrees.
_X_DOMAIN, _THETA_DOMAIN = (-1.0, 1.0), (0.0, 180.0)

# The exit status of a program that SIGPIPE ends, which is what a reader closing the pipe early
# (legendre32 ... | head) gives any other command; nothing is reported.
_BROKEN_PIPE_STATUS = 128 + signal.SIGPIPE
# The status of a program that Ctrl-C (SIGINT) ends.
_INTERRUPTED_STATUS = 128 + signal.SIGINT

# Degrees and orders are 64-bit integers in the extension.
_INT64 = range(-(2**63), 2**63)

# A plot samples a degree-n curve, which has about n oscillations over [-1, 1], at least 20 times
# per oscillation. Past degree 10,000 the curve is a solid band at the figure's 720 pixels, and
# 200,001 points keep it filled while the time and the file stay bounded; --points overrides.
_MIN_POINTS, _MAX_POINTS = 1001, 200_001


class UsageError(Exception):
    """A command line that asks for nothing this program does: exit status 2."""


class OutputError(Exception):
    """Standard output cannot take what this program prints: closed, full or a broken pipe."""

    def __init__(self, error: Optional[OSError]):
        super().__init__("it is closed" if error is None else (error.strerror or str(error)))
        self.broken_pipe = isinstance(error, BrokenPipeError)


def _write_out(text: str) -> None:
    """text on standard output, flushed now, so that a failure to write is seen here rather than
    at the interpreter's exit (where it would be a traceback and a status of its own)."""
    stream = sys.stdout
    if stream is None:  # started with descriptor 1 closed
        raise OutputError(None)
    try:
        buffer = getattr(stream, "buffer", None)
        if buffer is None:
            stream.write(text)
            stream.flush()
            return
        # Through the bytes, to the last one: a buffered write that the system cuts short (a pipe
        # whose reader closes, a disk that fills) returns the count it wrote and drops the rest
        # without an error, which would leave a truncated output and status 0. Writing the rest
        # again fails, and says why.
        stream.flush()
        data = memoryview(text.encode(stream.encoding or "utf-8", getattr(stream, "errors", None) or "strict"))
        while data:
            data = data[buffer.write(data):]
        buffer.flush()
    except OSError as error:
        raise OutputError(error) from None


def _say(text: str) -> None:
    """One line on standard error, if there is one to take it."""
    stream = sys.stderr
    if stream is None:
        return
    try:
        stream.write(text + "\n")
        stream.flush()
    except OSError:
        pass


def _discard_stdout() -> None:
    """Points descriptor 1 at the null device, so that what is still buffered for a standard
    output that failed goes nowhere at exit instead of failing again there."""
    try:
        descriptor = sys.stdout.fileno()
        null = os.open(os.devnull, os.O_WRONLY)
    except (AttributeError, OSError, ValueError):
        return
    os.dup2(null, descriptor)
    os.close(null)


def degree_range(text: str) -> range:
    first, sep, last = text.partition("-")
    try:
        lo, hi = int(first), int(last if sep else first)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected A-B with integers 0 <= A <= B, got {text!r}") from None
    if not 0 <= lo <= hi:
        raise argparse.ArgumentTypeError(f"expected A-B with integers 0 <= A <= B, got {text!r}")
    if hi not in _INT64:
        raise argparse.ArgumentTypeError(f"B={hi} is beyond the 64-bit range of degrees and orders")
    return range(lo, hi + 1)


def point_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 2:
        raise argparse.ArgumentTypeError(f"expected an integer N >= 2, got {text!r}")
    return count


def plot_points(degree: int) -> int:
    """Points a plot samples for curves up to this degree: 20 per oscillation, 1001 at least."""
    return max(_MIN_POINTS, min(20 * degree + 1, _MAX_POINTS))


def value_range(text: str) -> Tuple[float, float]:
    """The two numbers of --range A B, which the command line's split hands over as one token."""
    parts = text.split(" ")
    try:
        lo, hi = (float(part) for part in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected two numbers A < B, got {text!r}") from None
    if not lo < hi:
        raise argparse.ArgumentTypeError(f"expected two numbers A < B, got {text!r}")
    return lo, hi


def norm_name(text: str) -> Optional[Norm]:
    if text == "none":
        return None
    if text not in NORMS:
        raise argparse.ArgumentTypeError(f"expected one of none, {', '.join(n for n in NORMS if n)}; got {text!r}")
    return text


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog="legendre32",
        usage=USAGE,
        description="Associated Legendre function P_NU^MU(X) in float32 or float64 (Condon-Shortley phase unless "
                    "--no-csphase).",
        epilog="Numbers may be negative (-0.5, -1e-3, -inf) wherever they stand.",
    )
    p.add_argument("numbers", nargs="*", metavar="NU MU X", help="degree, order -NU <= MU <= NU, and points in [-1, 1]")
    p.add_argument("--plot", metavar="FILE.png", help="draw into FILE.png (needs the [plot] extra)")
    p.add_argument("--degrees", metavar="A-B", type=degree_range,
                   help="with --plot: every degree A..B at order MU (give MU alone)")
    p.add_argument("--points", metavar="N", type=point_count,
                   help="with --plot: sample N points over the range drawn (default: 20 per oscillation of [-1, 1], "
                        "at least 1001)")
    p.add_argument("--theta", action="store_true",
                   help="with --plot: against the colatitude theta = arccos(x) in degrees, 0 to 180")
    p.add_argument("--range", type=value_range, metavar="A B",
                   help="with --plot: only A <= x <= B (within [-1, 1]), or with --theta A <= theta <= B degrees "
                        "(within [0, 180])")
    p.add_argument("--norm", type=norm_name, default=None, metavar="NORM",
                   help="none (default), ortho, sph, 4pi or schmidt")
    p.add_argument("--no-csphase", dest="csphase", action="store_false",
                   help="leave out the Condon-Shortley phase (-1)^MU (pyshtools' csphase=1)")
    # Not an option: there to say how pyshtools' csphase=1 and -1 are spelt here.
    p.add_argument("--csphase", dest="csphase_value", nargs="?", const="", default=None, help=argparse.SUPPRESS)
    p.add_argument("--dtype", choices=("float32", "float64"), default="float32", metavar="float32|float64",
                   help="the results' type (default float32); float64 reads X as doubles")
    p.add_argument("--diff", type=int, choices=(1, 2), default=0, metavar="1|2",
                   help="the first or second derivative instead of the value")
    p.add_argument("--wrt", choices=("x", "theta"), default=None, metavar="x|theta",
                   help="with --diff: in x (default) or in theta = arccos(x)")
    p.add_argument("--info", action="store_true", help="print the kernel, CPU features, compiler flags and workers in use")
    return p


def _is_number(token: str) -> bool:
    try:
        float(token)
    except ValueError:
        return False
    return True


def _split(argv: Sequence[str]) -> List[str]:
    """argv with every positional after "--", so that argparse reads -1e-3 or -inf as a number
    rather than as an unknown option (on its own it recognises only plain -1 and -0.5)."""
    options: List[str] = []
    positional: List[str] = []
    i = 0
    while i < len(argv):
        token = argv[i]
        if token == "--":
            positional.extend(argv[i + 1:])
            break
        count = _VALUED.get(token, 0)
        if count and i + count < len(argv):
            # Two values go over as one token with a space in it, which argparse never takes
            # for an option (-1e-3 on its own it would).
            options += [token, " ".join(argv[i + 1:i + 1 + count])]
            i += 1 + count
            continue
        if token.startswith("-") and not _is_number(token):
            options.append(token)
        else:
            positional.append(token)
        i += 1
    return options + ["--"] + positional


def _integer(text: str, name: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise UsageError(f"{name} must be an integer, not {text!r}") from None
    if value not in _INT64:
        raise UsageError(f"{name}={text} is beyond the 64-bit range of degrees and orders")
    return value


def _points(texts: Sequence[str], dtype: type) -> np.ndarray:
    """The points X as the call takes them: float64 as read for float64 results, else rounded to
    float32 (values beyond its range become ±inf, which the range check then names)."""
    for text in texts:
        if not _is_number(text):
            raise UsageError(f"X must be a number, not {text!r}")
    with np.errstate(over="ignore"):
        return np.array([float(t) for t in texts], dtype=np.float64).astype(dtype)


def _label(nu: object, mu: int, norm: Optional[Norm], diff: int = 0, wrt: str = "x") -> str:
    bar = r"\bar{P}" if norm else "P"
    variable = r"\theta" if wrt == "theta" else "x"
    operator = {0: "", 1: rf"\frac{{d}}{{d{variable}}}", 2: rf"\frac{{d^2}}{{d{variable}^2}}"}[diff]
    return f"${operator}{bar}_{{{nu}}}^{{{mu}}}$"


def _evaluate(nu: int, mu: int, x: np.ndarray, norm: Optional[Norm], csphase: bool, diff: int, wrt: str,
              dtype: type = np.float32) -> np.ndarray:
    """The values, or derivative number diff in wrt."""
    if diff == 0:
        return legendre(nu, mu, x, norm=norm, csphase=csphase, dtype=dtype)
    planes = legendre(nu, mu, x, norm=norm, csphase=csphase, diff_n=diff, wrt=cast(Wrt, wrt), dtype=dtype)
    derivative: np.ndarray = planes[diff]
    return derivative


def _why_not_finite(diff: int, dtype: type) -> str:
    """Why values came out NaN or ±inf, for the line on standard error."""
    beyond = f"beyond {np.dtype(dtype).name}'s range"
    if not diff:
        return f"{beyond}; a --norm keeps them finite"
    return f"{beyond}, or unbounded at a pole; --wrt theta keeps them finite with a --norm"


def _unexplained(x: np.ndarray, values: np.ndarray, diff: int, wrt: str) -> int:
    """How many values are NaN or ±inf where the function has a finite value: not at a NaN x
    (NaN in, NaN out), nor an infinite x-derivative at x = ±1 (the limit there)."""
    odd = ~np.isfinite(values) & ~np.isnan(x)
    if diff and wrt == "x":
        odd &= ~(np.isinf(values) & (np.abs(x) == 1))
    return int(np.count_nonzero(odd))


def _abscissae(points: int, theta: bool, span: Optional[Tuple[float, float]], dtype: type) -> Tuple[np.ndarray, np.ndarray]:
    """The plot's horizontal coordinates (x, or theta in degrees) and the x they stand for."""
    lo, hi = span or (_THETA_DOMAIN if theta else _X_DOMAIN)
    if not theta:
        points_x: np.ndarray = np.linspace(lo, hi, points, dtype=dtype)
        return points_x, points_x
    angles = np.linspace(lo, hi, points)
    # cos(radians(90)) is 6e-17, not 0: the ends and the equator are exact.
    x = np.cos(np.radians(angles))
    x[angles == 90.0] = 0.0
    x[angles == 0.0], x[angles == 180.0] = 1.0, -1.0
    return angles, x.astype(dtype)


def figure(degrees: Sequence[int], mu: int, norm: Optional[Norm], csphase: bool, points: Optional[int] = None,
           diff: int = 0, wrt: str = "x", theta: bool = False, span: Optional[Tuple[float, float]] = None,
           dtype: type = np.float32) -> Tuple[Any, int]:
    """The plot of P_nu^mu (or its derivative number diff in wrt) for each degree, at ``points``
    points (by default :func:`plot_points` of the highest degree) over [-1, 1] or ``span``,
    against x or (``theta``) the colatitude in degrees: a legend beside the axes for up to ten
    degrees, a colour scale and colour bar beyond that. Returns the figure and how many values
    were NaN or ±inf and so left out of it."""
    try:
        import matplotlib
    except ImportError:
        raise RuntimeError("--plot needs matplotlib: pip install 'legendre32[plot]' (or pip install matplotlib)") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    abscissae, x = _abscissae(plot_points(degrees[-1]) if points is None else points, theta, span, dtype)
    fig, ax = plt.subplots(figsize=(7.2, 4.2), dpi=100)
    many = len(degrees) > 10
    colours = plt.get_cmap("viridis")
    left_out = 0
    for i, nu in enumerate(degrees):
        colour = colours(i / max(1, len(degrees) - 1)) if many else f"C{i}"
        y = _evaluate(nu, mu, x, norm, csphase, diff, wrt, dtype)
        # NaN leaves a gap in the line; ±inf is made NaN too, so it neither draws nor scales the axes.
        finite = np.isfinite(y)
        left_out += y.size - int(np.count_nonzero(finite))
        ax.plot(abscissae, np.where(finite, y, np.nan), color=colour, linewidth=1.2, label=_label(nu, mu, norm, diff, wrt))
    ax.axhline(0, color="grey", linewidth=0.6)
    ax.set_xlabel(r"$\theta$ (degrees)" if theta else "x", fontsize=11)
    single = len(degrees) == 1
    argument = r"(cos $\theta$)" if theta else "(x)"
    ax.set_ylabel(_label(degrees[0] if single else r"\nu", mu, norm, diff, wrt) + argument, fontsize=11)
    what = f"norm {norm}" if norm else "unnormalised"
    # A derivative is named on a line of its own: on one line with the rest, the title is wider
    # than the figure once a legend stands beside the axes.
    variable = r"$\theta$" if wrt == "theta" else "x"
    kind = {0: "", 1: f"\nfirst derivative in {variable}", 2: f"\nsecond derivative in {variable}"}[diff]
    ax.set_title(f"Associated Legendre functions, order {mu}, {what} ({np.dtype(dtype).name}){kind}", fontsize=11)
    if many:
        # A colour bar instead of a legend with more entries than colours.
        scale = plt.cm.ScalarMappable(cmap=colours, norm=plt.Normalize(degrees[0], degrees[-1]))
        fig.colorbar(scale, ax=ax, label="degree $\\nu$")
    elif not single:
        # Beside the axes, never over the curves.
        ax.legend(fontsize=10, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0)
    fig.tight_layout()
    return fig, left_out


def plot(path: str, degrees: Sequence[int], mu: int, norm: Optional[Norm], csphase: bool,
         points: Optional[int] = None, diff: int = 0, wrt: str = "x", theta: bool = False,
         span: Optional[Tuple[float, float]] = None, dtype: type = np.float32) -> int:
    """Write the figure to path; returns how many values were left out of it (NaN or ±inf)."""
    fig, left_out = figure(degrees, mu, norm, csphase, points, diff, wrt, theta, span, dtype)
    import matplotlib.pyplot as plt

    try:
        fig.savefig(path)
    finally:
        plt.close(fig)
    return left_out


def run(argv: Sequence[str]) -> int:
    p = parser()
    args = p.parse_args(_split(argv))
    if args.csphase_value is not None:
        raise UsageError("the phase is in unless --no-csphase leaves it out (pyshtools' csphase=1 is --no-csphase "
                         "here, -1 the default); there is no --csphase")
    plot_only = {"--points": args.points is not None, "--theta": args.theta, "--range": args.range is not None}
    if args.info:
        if (args.numbers or args.plot or args.degrees or args.diff or args.wrt or args.dtype != "float32"
                or any(plot_only.values())):
            raise UsageError("--info takes no other arguments")
        _write_out(_lines(config()))
        return 0
    numbers: List[str] = args.numbers
    if args.wrt is not None and not args.diff:
        raise UsageError("--wrt needs --diff 1 or 2")
    wrt = args.wrt or "x"
    for option, given in plot_only.items():
        if given and not args.plot:
            raise UsageError(f"{option} needs --plot FILE.png")
    dtype = np.float64 if args.dtype == "float64" else np.float32
    if args.degrees is not None:
        if not args.plot:
            raise UsageError("--degrees needs --plot FILE.png")
        if len(numbers) != 1:
            raise UsageError("with --degrees A-B give MU alone: the degrees come from the range")
        mu = _integer(numbers[0], "MU")
        if args.degrees.start < abs(mu):
            raise UsageError(f"--degrees {args.degrees.start}-{args.degrees.stop - 1} starts below |MU|={abs(mu)}: "
                             "every degree must be at least |MU|")
        degrees: Sequence[int] = args.degrees
    else:
        if len(numbers) < 2:
            raise UsageError("give NU and MU, then at least one X or --plot FILE.png")
        nu, mu = _integer(numbers[0], "NU"), _integer(numbers[1], "MU")
        if len(numbers) == 2 and not args.plot:
            raise UsageError("give at least one X, or --plot FILE.png")
        if len(numbers) > 2 and args.plot:
            raise UsageError("give either points X or --plot, not both")
        degrees = [nu]
    if args.plot:
        if args.range is not None:
            lo, hi = _THETA_DOMAIN if args.theta else _X_DOMAIN
            if not lo <= args.range[0] < args.range[1] <= hi:
                within = f"[{lo:g}, {hi:g}] degrees of theta" if args.theta else f"[{lo:g}, {hi:g}]"
                raise UsageError(f"--range {args.range[0]:g} {args.range[1]:g} is not within {within}")
        if not -degrees[0] <= mu <= degrees[0]:
            raise ValueError(f"require -nu <= mu <= nu, but mu={mu} and nu={degrees[0]}")
        left_out = plot(args.plot, degrees, mu, args.norm, args.csphase, args.points, args.diff, wrt, args.theta,
                        args.range, dtype)
        if left_out:
            total = len(degrees) * (plot_points(degrees[-1]) if args.points is None else args.points)
            _say(f"legendre32: left {left_out} of {total} values out of the plot: NaN or inf "
                 f"({_why_not_finite(args.diff, dtype)})")
        _write_out(f"wrote {args.plot}\n")
        return 0
    x = _points(numbers[2:], dtype)
    values = _evaluate(nu, mu, x, args.norm, args.csphase, args.diff, wrt, dtype)
    _write_out("".join(f"{v!s}\n" for v in values))  # the shortest repr of each float32 (or float64)
    odd = _unexplained(x, values, args.diff, wrt)
    if odd:
        _say(f"legendre32: {odd} of {values.size} values {'is' if odd == 1 else 'are'} NaN or inf "
             f"({_why_not_finite(args.diff, dtype)})")
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        return run(argv)
    except UsageError as error:
        _say(f"legendre32: {error} (see legendre32 --help)")
        return 2
    except OutputError as error:
        _discard_stdout()
        if error.broken_pipe:
            return _BROKEN_PIPE_STATUS
        _say(f"legendre32: cannot write to standard output: {error}")
        return 1
    except KeyboardInterrupt:
        _say("legendre32: interrupted")
        return _INTERRUPTED_STATUS
    except (ValueError, TypeError, OverflowError, MemoryError, RuntimeError) as error:
        _say(f"legendre32: {error}")
        return 1
    except OSError as error:
        _say(f"legendre32: cannot write {error.filename or 'the plot'}: {error.strerror or error}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
