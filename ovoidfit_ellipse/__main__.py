"""Fit an ellipse to points from a file and describe it.

    python -m ovoidfit_ellipse                        # built-in sample points
    python -m ovoidfit_ellipse points.csv             # your points
    python -m ovoidfit_ellipse points.csv --plot fit.png
    python -m ovoidfit_ellipse - < points.txt         # from standard input

The file holds one point per line, x and y separated by a comma, a tab or
spaces; an optional header line (the first line with text, if it is not a
pair of numbers), blank lines and lines starting with "#" are skipped.
Errors go to standard error with exit status 1; points that ``fit_ellipse``
refuses are refused with its words.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import sys
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from . import DEFAULT_TAU, EllipseFit, __version__, fit_ellipse

PROG = "python -m ovoidfit_ellipse"

# Built-in sample, fitted when no file is given.
SAMPLE_X = (1.0, 2.0, 5.0, 7.0, 9.0, 3.0, 6.0, 8.0)
SAMPLE_Y = (7.0, 6.0, 8.0, 7.0, 5.0, 7.0, 2.0, 4.0)

_SEPARATOR = re.compile(r"\s*,\s*|\s*\t\s*|\s+")


class InputError(Exception):
    """Input that cannot be read or fitted; the message is for the user."""


def parse_points(lines: Sequence[str], name: str = "<input>") -> Tuple[np.ndarray, np.ndarray]:
    """x and y from lines of "x,y", "x<TAB>y" or "x y"; the first line with
    text may be a header.  Raises InputError naming the line."""
    xs: List[float] = []
    ys: List[float] = []
    seen_text = False
    for number, raw in enumerate(lines, start=1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        fields = _SEPARATOR.split(line)
        first = not seen_text
        seen_text = True
        if first and _is_header(fields):
            continue
        if len(fields) != 2:
            raise InputError(f"{name}, line {number}: expected two numbers, x and y, "
                             f"separated by a comma, a tab or spaces: {line!r}")
        try:
            x, y = float(fields[0]), float(fields[1])
        except ValueError:
            raise InputError(f"{name}, line {number}: not a pair of numbers: {line!r}") from None
        xs.append(x)
        ys.append(y)
    return np.array(xs, dtype=np.float64), np.array(ys, dtype=np.float64)


def _is_header(fields: Sequence[str]) -> bool:
    """A header names its columns: no field is a number, and there are
    letters in it."""
    for field in fields:
        try:
            float(field)
            return False
        except ValueError:
            pass
    return any(re.search(r"[A-Za-z_]", field) for field in fields)


def read_points(path: str) -> Tuple[np.ndarray, np.ndarray]:
    """The points of a file, or of standard input for "-"."""
    if path == "-":
        return parse_points(sys.stdin.read().splitlines(), "<stdin>")
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except (OSError, UnicodeDecodeError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        raise InputError(f"cannot read {path}: {reason}") from None
    return parse_points(text.splitlines(), path)


def _tolerance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value >= 0.0):
        raise argparse.ArgumentTypeError(f"must be finite and not negative: {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Fit an ellipse to points in the plane (ovoidfit_ellipse.fit_ellipse).",
        epilog="Without a file, fits eight built-in sample points.")
    parser.add_argument("points", nargs="?", metavar="FILE",
                        help='points, one "x,y" (or tab- or space-separated) per line; '
                             '"-" reads standard input')
    parser.add_argument("--tau", type=_tolerance, default=None,
                        help=f"relative rank tolerance (default {DEFAULT_TAU:g})")
    parser.add_argument("--plot", metavar="IMAGE",
                        help="draw the points and the fitted ellipse into IMAGE "
                             "(PNG, PDF, SVG, ...; needs matplotlib)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def report(fit: EllipseFit) -> str:
    """The fit, as the command prints it."""
    c = fit.coefficients
    lines = [
        f"points:        {fit.n_points}",
        f"tau:           {fit.tau:g} (relative)",
        f"kind:          {fit.kind}",
        f"rank:          {fit.rank}" + (" (cut by the tolerance)" if fit.rank_cut else ""),
    ]
    if fit.center is not None and fit.semi_axes is not None and fit.angle is not None:
        lines += [
            f"centre:        ({fit.center[0]:.6g}, {fit.center[1]:.6g})",
            f"semi-axes:     {fit.semi_axes[0]:.6g} (major), {fit.semi_axes[1]:.6g} (minor)",
            f"angle:         {fit.angle:.6g} degrees (major axis, counter-clockwise from +x)",
        ]
    lines.append("conic:         (1 + c1) x^2 + c2 x y + (1 - c1) y^2 + c3 x + c4 y + c5 = 0")
    lines += [f"  c{i} = {v:.9g}" for i, v in enumerate(c, start=1)]
    lines.append(f"residual norm: {fit.residual_norm:.6g}")
    return "\n".join(lines) + "\n"


def _plot_backend(path: str) -> Any:
    """matplotlib's pyplot, once it is known that path can be written in a
    format matplotlib knows; raises InputError otherwise."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise InputError('--plot needs matplotlib: python -m pip install ".[plot]"') from None
    suffix = os.path.splitext(path)[1].lstrip(".").lower()
    formats = plt.figure().canvas.get_supported_filetypes()
    plt.close("all")
    if suffix not in formats:
        raise InputError(f"cannot write the plot {path}: unknown image format {suffix!r} "
                         f"(known: {', '.join(sorted(formats))})")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise InputError(f"cannot write the plot {path}: no folder {folder}")
    if os.path.isdir(path) or not os.access(path if os.path.exists(path) else folder, os.W_OK):
        raise InputError(f"cannot write the plot {path}: permission denied")
    return plt


def plot_fit(plt: Any, path: str, x: np.ndarray, y: np.ndarray, fit: EllipseFit) -> None:
    figure, axes = plt.subplots(figsize=(5, 5))
    axes.plot(x, y, "o", label="points")
    if fit.kind == "ellipse":
        curve = fit.points(400)
        axes.plot(np.append(curve[:, 0], curve[0, 0]), np.append(curve[:, 1], curve[0, 1]),
                  "-", label="fitted ellipse")
        if fit.center is not None:
            axes.plot([fit.center[0]], [fit.center[1]], "+", color="black", label="centre")
    axes.set_aspect("equal", adjustable="datalim")
    axes.set_title(f"{fit.kind}, rank {fit.rank}")
    axes.legend()
    figure.savefig(path)
    plt.close(figure)


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        # The plot's destination is checked before anything is fitted.
        plt = _plot_backend(args.plot) if args.plot else None
        if args.points is None:
            x, y = np.array(SAMPLE_X), np.array(SAMPLE_Y)
        else:
            x, y = read_points(args.points)
        try:
            fit = fit_ellipse(x, y, tau=args.tau, method="conic")  # it prints the conic
        except ValueError as error:
            raise InputError(str(error)) from None
        sys.stdout.write(report(fit))
        if plt is not None:
            try:
                plot_fit(plt, args.plot, x, y, fit)
            except OSError as error:
                raise InputError(f"cannot write the plot {args.plot}: {error}") from None
            print(f"plot written to {args.plot}")
    except InputError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
