"""Command line: print P_NU^MU(X) (or a derivative) for each X, plot it over [-1, 1], or say what
runs.

    legendre32 NU MU X [X ...] [--norm NORM] [--no-csphase] [--diff 1|2 [--wrt x|theta]]
    legendre32 NU MU --plot FILE.png [--points N] [--norm NORM] [--no-csphase] [--diff 1|2 [--wrt x|theta]]
    legendre32 MU --degrees A-B --plot FILE.png [--points N] [--norm NORM] [--no-csphase] [--diff 1|2 [--wrt x|theta]]
    legendre32 --info
"""

from __future__ import annotations

import argparse
import math
import sys
from typing import List, Optional, Sequence, cast

import numpy as np

from . import NORMS, Norm, Wrt, legendre, show_config

USAGE = """legendre32 NU MU X [X ...] [--norm NORM] [--no-csphase] [--diff 1|2 [--wrt x|theta]]
       legendre32 NU MU --plot FILE.png [--points N] [--norm NORM] [--no-csphase] [--diff 1|2 [--wrt x|theta]]
       legendre32 MU --degrees A-B --plot FILE.png [--points N] [--norm NORM] [--no-csphase] [--diff 1|2 [--wrt x|theta]]
       legendre32 --info"""

# Options that take a value: what follows them is theirs, whatever it looks like.
_VALUED = ("--plot", "--degrees", "--norm", "--points", "--diff", "--wrt")

# Degrees and orders are 64-bit integers in the extension.
_INT64 = range(-(2**63), 2**63)

# A plot samples a degree-n curve, which has about n oscillations over [-1, 1], at least 20 times
# per oscillation. Past degree 10,000 the curve is a solid band at the figure's 720 pixels, and
# 200,001 points keep it filled while the time and the file stay bounded; --points overrides.
_MIN_POINTS, _MAX_POINTS = 1001, 200_001


class UsageError(Exception):
    """A command line that asks for nothing this program does: exit status 2."""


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


def norm_name(text: str) -> Optional[Norm]:
    if text == "none":
        return None
    if text not in NORMS:
        raise argparse.ArgumentTypeError(f"expected one of none, {', '.join(n for n in NORMS if n)}; got {text!r}")
    return cast(Norm, text)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # type: ignore[override]
        raise UsageError(message)


def parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog="legendre32",
        usage=USAGE,
        description="Associated Legendre function P_NU^MU(X) in float32 (Condon-Shortley phase unless --no-csphase).",
        epilog="Numbers may be negative (-0.5, -1e-3, -inf) wherever they stand.",
    )
    p.add_argument("numbers", nargs="*", metavar="NU MU X", help="degree, order -NU <= MU <= NU, and points in [-1, 1]")
    p.add_argument("--plot", metavar="FILE.png", help="draw over [-1, 1] into FILE.png (needs the [plot] extra)")
    p.add_argument("--degrees", metavar="A-B", type=degree_range, help="with --plot: every degree A..B at order MU (give MU alone)")
    p.add_argument("--points", metavar="N", type=point_count,
                   help="with --plot: sample N points over [-1, 1] (default: 20 per oscillation, at least 1001)")
    p.add_argument("--norm", type=norm_name, default=None, metavar="NORM",
                   help="none (default), ortho, sph, 4pi or schmidt")
    p.add_argument("--no-csphase", dest="csphase", action="store_false", help="leave out the Condon-Shortley phase (-1)^MU")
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
        if token in _VALUED and i + 1 < len(argv):
            options += [token, argv[i + 1]]
            i += 2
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


def _points(texts: Sequence[str]) -> np.ndarray:
    for text in texts:
        if not _is_number(text):
            raise UsageError(f"X must be a number, not {text!r}")
    # Values beyond float32's range become ±inf, which the range check then names.
    with np.errstate(over="ignore"):
        return np.array([float(t) for t in texts], dtype=np.float64).astype(np.float32)


def _label(nu: object, mu: int, norm: Optional[Norm], diff: int = 0, wrt: str = "x") -> str:
    bar = r"\bar{P}" if norm else "P"
    variable = r"\theta" if wrt == "theta" else "x"
    operator = {0: "", 1: rf"\frac{{d}}{{d{variable}}}", 2: rf"\frac{{d^2}}{{d{variable}^2}}"}[diff]
    return f"${operator}{bar}_{{{nu}}}^{{{mu}}}$"


def _evaluate(nu: int, mu: int, x: np.ndarray, norm: Optional[Norm], csphase: bool, diff: int, wrt: str) -> np.ndarray:
    """The values, or derivative number diff in wrt."""
    if diff == 0:
        return legendre(nu, mu, x, norm=norm, csphase=csphase)
    return legendre(nu, mu, x, norm=norm, csphase=csphase, diff_n=diff, wrt=cast(Wrt, wrt))[diff]


def figure(degrees: Sequence[int], mu: int, norm: Optional[Norm], csphase: bool, points: Optional[int] = None,
           diff: int = 0, wrt: str = "x"):
    """The plot of P_nu^mu (or its derivative number diff in wrt) over [-1, 1] for each degree, at
    ``points`` points (by default :func:`plot_points` of the highest degree): a legend beside the
    axes for up to ten degrees, a colour scale and colour bar beyond that. Returns the figure and
    how many values were NaN or ±inf and so left out of it."""
    try:
        import matplotlib
    except ImportError:
        raise RuntimeError("--plot needs matplotlib: pip install 'legendre32[plot]' (or pip install matplotlib)") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    x = np.linspace(-1, 1, plot_points(degrees[-1]) if points is None else points, dtype=np.float32)
    fig, ax = plt.subplots(figsize=(7.2, 4.2), dpi=100)
    many = len(degrees) > 10
    colours = plt.get_cmap("viridis")
    left_out = 0
    for i, nu in enumerate(degrees):
        colour = colours(i / max(1, len(degrees) - 1)) if many else f"C{i}"
        y = _evaluate(nu, mu, x, norm, csphase, diff, wrt)
        # NaN leaves a gap in the line; ±inf is made NaN too, so it neither draws nor scales the axes.
        finite = np.isfinite(y)
        left_out += y.size - int(np.count_nonzero(finite))
        ax.plot(x, np.where(finite, y, np.nan), color=colour, linewidth=1.2, label=_label(nu, mu, norm, diff, wrt))
    ax.axhline(0, color="grey", linewidth=0.6)
    ax.set_xlabel("x", fontsize=11)
    single = len(degrees) == 1
    ax.set_ylabel(_label(degrees[0] if single else r"\nu", mu, norm, diff, wrt) + "(x)", fontsize=11)
    what = f"norm {norm}" if norm else "unnormalised"
    kind = {0: "", 1: f", first derivative in {wrt}", 2: f", second derivative in {wrt}"}[diff]
    ax.set_title(f"Associated Legendre functions, order {mu}, {what}{kind} (float32)", fontsize=11)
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
         points: Optional[int] = None, diff: int = 0, wrt: str = "x") -> int:
    """Write the figure to path; returns how many values were left out of it (NaN or ±inf)."""
    fig, left_out = figure(degrees, mu, norm, csphase, points, diff, wrt)
    import matplotlib.pyplot as plt

    try:
        fig.savefig(path)
    finally:
        plt.close(fig)
    return left_out


def run(argv: Sequence[str]) -> int:
    p = parser()
    args = p.parse_args(_split(argv))
    if args.info:
        if args.numbers or args.plot or args.degrees or args.points is not None or args.diff or args.wrt:
            raise UsageError("--info takes no other arguments")
        show_config()
        return 0
    numbers: List[str] = args.numbers
    if args.wrt is not None and not args.diff:
        raise UsageError("--wrt needs --diff 1 or 2")
    wrt = args.wrt or "x"
    if args.points is not None and not args.plot:
        raise UsageError("--points needs --plot FILE.png")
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
        if not -degrees[0] <= mu <= degrees[0]:
            raise ValueError(f"require -nu <= mu <= nu, but mu={mu} and nu={degrees[0]}")
        left_out = plot(args.plot, degrees, mu, args.norm, args.csphase, args.points, args.diff, wrt)
        if left_out:
            total = len(degrees) * (plot_points(degrees[-1]) if args.points is None else args.points)
            why = ("beyond float32's range; a --norm keeps them finite" if not args.diff else
                   "beyond float32's range, or unbounded at a pole; --wrt theta keeps them finite with a --norm")
            print(f"legendre32: left {left_out} of {total} values out of the plot: NaN or inf ({why})", file=sys.stderr)
        print(f"wrote {args.plot}")
        return 0
    values = _evaluate(nu, mu, _points(numbers[2:]), args.norm, args.csphase, args.diff, wrt)
    sys.stdout.write("".join(f"{v!s}\n" for v in values))  # shortest float32 repr
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        return run(argv)
    except UsageError as error:
        print(f"legendre32: {error} (see legendre32 --help)", file=sys.stderr)
        return 2
    except (ValueError, TypeError, OverflowError, MemoryError, RuntimeError) as error:
        print(f"legendre32: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"legendre32: cannot write {error.filename or 'the plot'}: {error.strerror or error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
