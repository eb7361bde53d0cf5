"""Command line: print P_NU^MU(X) for each X, or plot P_NU^MU over [-1, 1].

    python -m legendre32 NU MU X [X ...]
    python -m legendre32 NU MU --plot FILE.png [--degrees A-B]
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional, Sequence

import numpy as np

from . import legendre


def degree_range(text: str) -> range:
    first, sep, last = text.partition("-")
    try:
        lo, hi = int(first), int(last if sep else first)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected A-B with integers A <= B, got {text!r}") from None
    if lo > hi:
        raise argparse.ArgumentTypeError(f"expected A <= B, got {text!r}")
    return range(lo, hi + 1)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="legendre32",
        description="Associated Legendre function P_NU^MU(X) in float32 (Condon-Shortley phase).",
    )
    p.add_argument("nu", metavar="NU", type=int, help="degree")
    p.add_argument("mu", metavar="MU", type=int, help="order, 0 <= MU <= NU")
    p.add_argument("x", metavar="X", type=float, nargs="*", help="points in [-1, 1]")
    p.add_argument("--plot", metavar="FILE.png", help="draw P_NU^MU over [-1, 1] into FILE.png")
    p.add_argument("--degrees", metavar="A-B", type=degree_range, help="with --plot: every degree from A to B")
    return p


def plot(path: str, degrees: Sequence[int], mu: int) -> None:
    try:
        import matplotlib
    except ImportError:
        raise SystemExit("legendre32: --plot needs matplotlib: pip install 'legendre32[plot]' (or pip install matplotlib)")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    x = np.linspace(-1, 1, 1001, dtype=np.float32)
    fig, ax = plt.subplots(figsize=(6.4, 4), dpi=100)
    for nu in degrees:
        ax.plot(x, legendre(nu, mu, x), label=f"$P_{{{nu}}}^{{{mu}}}$", linewidth=1.2)
    ax.axhline(0, color="grey", linewidth=0.6)
    ax.set_xlabel("x")
    ax.set_ylabel(f"$P_\\nu^{{{mu}}}(x)$")
    ax.set_title(f"Associated Legendre functions, order {mu} (float32)")
    ax.legend(fontsize=8, ncol=2)
    fig.tight_layout()
    fig.savefig(path)


def main(argv: Optional[List[str]] = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    if not args.x and not args.plot:
        p.error("give at least one X, or --plot FILE.png")
    if args.degrees and not args.plot:
        p.error("--degrees needs --plot")
    try:
        if args.x:
            values = legendre(args.nu, args.mu, np.array(args.x, dtype=np.float32))
            sys.stdout.write("".join(f"{v!s}\n" for v in values))  # shortest float32 repr
        if args.plot:
            plot(args.plot, args.degrees or [args.nu], args.mu)
    except ValueError as error:
        # The module's own two-line report is already on standard output.
        sys.stdout.flush()
        print(f"legendre32: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
