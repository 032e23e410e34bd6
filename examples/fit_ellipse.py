#!/usr/bin/env python
"""Fit a conic to points in the plane and describe it.

    python examples/fit_ellipse.py                  # built-in sample points
    python examples/fit_ellipse.py points.csv       # one "x,y" per line
    python examples/fit_ellipse.py points.csv --plot fit.png

The fit is ``ovoidfit.ovoidfit``, which returns five coefficients c1..c5 of

    (1 + c1) x^2 + c2 x y + (1 - c1) y^2 + c3 x + c4 y + c5 = 0

and the residual norm.  The fit does not restrict the type of conic, so the
script says what it found: for an ellipse its centre, semi-axes and
orientation, otherwise whether it is a hyperbola, a parabola, a degenerate
conic or an ellipse with no real points.

The geometry is computed by ``conic_geometry``, a plain function of the five
coefficients that can be imported and used on its own.
"""

from __future__ import annotations

import argparse
import math
import re
import sys
from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

import ovoidfit

# Built-in sample, used when no file is given.
SAMPLE_X = (1.0, 2.0, 5.0, 7.0, 9.0, 3.0, 6.0, 8.0)
SAMPLE_Y = (7.0, 6.0, 8.0, 7.0, 5.0, 7.0, 2.0, 4.0)

# Relative tolerance for the decisions "the quadratic part is singular"
# (parabola) and "the conic is degenerate".  The module returns float32
# coefficients, whose rounding alone perturbs each of them by up to 2**-24
# relative (about 6e-8), so a quantity is treated as zero when it is below
# about eight float32 epsilons of the scale of the terms it is computed from.
# For an ellipse this means that one with an axis ratio beyond about 1000:1
# is reported as a parabola: float32 coefficients cannot tell them apart.
RTOL = 1e-6

ELLIPSE = "ellipse"
IMAGINARY_ELLIPSE = "imaginary ellipse"
HYPERBOLA = "hyperbola"
PARABOLA = "parabola"
DEGENERATE = "degenerate"


@dataclass(frozen=True)
class ConicGeometry:
    """What a conic is, and for a real ellipse where it lies.

    kind:      one of "ellipse", "imaginary ellipse", "hyperbola", "parabola",
               "degenerate".
    detail:    for a degenerate conic, which one ("single point", "pair of
               intersecting lines", "pair of parallel lines", "double line",
               "pair of imaginary parallel lines"); else "".
    centre:    (x, y) for the conics that have one (ellipses, hyperbolas, a
               single point, intersecting lines); else None.
    semi_axes: (major, minor) for a real ellipse; else None.
    angle:     for a real ellipse, the angle of the major axis from the x
               axis in degrees, in (-90, 90]; 0 for a circle; else None.
    """

    kind: str
    detail: str = ""
    centre: Optional[Tuple[float, float]] = None
    semi_axes: Optional[Tuple[float, float]] = None
    angle: Optional[float] = None


def general_conic(c: npt.ArrayLike) -> Tuple[float, ...]:
    """Coefficients (A, B, C, D, E, F) of A x^2 + B x y + C y^2 + D x + E y + F
    for the module's five coefficients c1..c5, in float64."""
    c = np.asarray(c, dtype=np.float64)
    if c.shape != (5,):
        raise ValueError(f"expected 5 conic coefficients, got shape {c.shape}")
    if not np.all(np.isfinite(c)):
        raise ValueError(f"conic coefficients must be finite, got {c.tolist()}")
    c1, c2, c3, c4, c5 = (float(v) for v in c)
    return 1.0 + c1, c2, 1.0 - c1, c3, c4, c5


def conic_value(c: npt.ArrayLike, x, y):
    """The conic's polynomial at (x, y) (scalars or arrays)."""
    a, b, cc, d, e, f = general_conic(c)
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    return (a * x + b * y + d) * x + (cc * y + e) * y + f


def conic_geometry(c: npt.ArrayLike, rtol: float = RTOL) -> ConicGeometry:
    """Classify the conic with coefficients c1..c5 and, for a real ellipse,
    find its centre, semi-axes and orientation.

    With the general form A x^2 + B x y + C y^2 + D x + E y + F = 0, the
    quadratic part is Q = [[A, B/2], [B/2, C]] and det Q = -(B^2 - 4AC)/4.
    For det Q != 0 the conic has a centre p, where the gradient vanishes:

        2A px + B py + D = 0,   B px + 2C py + E = 0,

    and in coordinates along the eigenvectors of Q, centred at p, it reads
    l1 u^2 + l2 v^2 + F' = 0 with F' the polynomial's value at p.  The
    determinant of the 3x3 matrix of the conic is det Q * F', so the conic is
    degenerate exactly when F' = 0.  For det Q = 0 (a parabola or parallel
    lines), that determinant is -l * g^2 / 4, with l the non-zero eigenvalue
    of Q and g the linear coefficient along the null direction of Q.

    Each zero test compares a quantity with rtol (default RTOL) times the
    size of the terms it is made of: det Q with l1^2 + l2^2, F' with the
    moduli of the terms summed to get it, g with |(D, E)| + 2 sqrt(|l F|).
    All of these scale alike under a change of units, so the classification
    does not depend on the scale of the coordinates.
    """
    if not 0.0 <= rtol < 0.5:
        raise ValueError(f"rtol must be in [0, 0.5), got {rtol!r}")
    a, b, cc, d, e, f = general_conic(c)

    # Eigenvalues of Q are mean +- radius.  big, the one of larger modulus,
    # has no cancellation; small is det Q / big, since mean - radius would
    # lose digits for an elongated ellipse.
    mean = 0.5 * (a + cc)
    radius = 0.5 * math.hypot(a - cc, b)
    det_q = a * cc - 0.25 * b * b
    big = mean + math.copysign(radius, mean)  # eigenvalue of largest modulus
    small = det_q / big if big != 0.0 else 0.0
    norm2_q = a * a + cc * cc + 0.5 * b * b  # squared Frobenius norm = l1^2 + l2^2

    if abs(det_q) > rtol * norm2_q:
        # Central conic: ellipse type (det Q > 0) or hyperbola type (det Q < 0).
        px = (b * e - 2.0 * cc * d) / (4.0 * det_q)
        py = (b * d - 2.0 * a * e) / (4.0 * det_q)
        f_centre = f + 0.5 * (d * px + e * py)
        # f_centre is a sum with cancellation; it is zero when it is small
        # against its terms.
        f_scale = abs(f) + 0.5 * (abs(d * px) + abs(e * py))
        centre = (px + 0.0, py + 0.0)
        if abs(f_centre) <= rtol * f_scale:
            detail = "single point" if det_q > 0 else "pair of intersecting lines"
            return ConicGeometry(DEGENERATE, detail, centre=centre)
        if det_q < 0:
            return ConicGeometry(HYPERBOLA, centre=centre)
        # Ellipse type: both eigenvalues have the sign of big.
        if f_centre * big > 0:
            return ConicGeometry(IMAGINARY_ELLIPSE, centre=centre)
        # l u^2 = -F' along each principal direction; the smaller eigenvalue
        # (in modulus) gives the major axis.
        major = math.sqrt(-f_centre / small)
        minor = math.sqrt(-f_centre / big)
        if radius == 0.0:
            angle = 0.0  # circle: every direction is a principal axis
        else:
            # The eigenvalue along direction t is
            # mean + (A - C)/2 cos 2t + B/2 sin 2t; the major axis is where
            # it is smallest in modulus.
            s = math.copysign(1.0, big)
            angle = 0.5 * math.degrees(math.atan2(-s * b, -s * (a - cc)))
            if angle <= -90.0:
                angle += 180.0
            angle += 0.0  # no "-0.0"
        return ConicGeometry(ELLIPSE, centre=centre, semi_axes=(major, minor),
                             angle=angle)

    # Parabolic case: Q has rank one (it cannot vanish for the module's form,
    # where A + C = 2, and with rtol < 1/2 it is not a multiple of I).  Take
    # the unit eigenvector w of the non-zero eigenvalue and n perpendicular to
    # it (the null direction).
    t = 0.5 * math.atan2(b, a - cc)  # direction of the eigenvalue mean + radius
    if mean < 0:
        t += 0.5 * math.pi
    wx, wy = math.cos(t), math.sin(t)
    g_w = d * wx + e * wy  # linear coefficient along w
    g_n = -d * wy + e * wx  # linear coefficient along n
    # g_n has the units of l times a length, as do |(D, E)| and sqrt(|l F|).
    lin_scale = math.hypot(d, e) + 2.0 * math.sqrt(abs(big * f))
    if abs(g_n) > rtol * lin_scale:
        return ConicGeometry(PARABOLA)
    # big s^2 + g_w s + F = 0 along w: two, one or no real lines.
    disc = g_w * g_w - 4.0 * big * f
    if abs(disc) <= rtol * (g_w * g_w + 4.0 * abs(big * f)):
        return ConicGeometry(DEGENERATE, "double line")
    if disc > 0:
        return ConicGeometry(DEGENERATE, "pair of parallel lines")
    return ConicGeometry(DEGENERATE, "pair of imaginary parallel lines")


# ---------------------------------------------------------------------------
# Command line


class UsageError(Exception):
    """An error to report to the user as one line, without a traceback."""


_HEADER_FIELD = re.compile(r"[A-Za-z_][A-Za-z0-9_ .()\[\]-]*")


def _is_header(fields) -> bool:
    # A header is two names, neither of which is a number (note that float()
    # accepts "nan" and "inf", which are then rejected as data below).
    if len(fields) != 2:
        return False
    for field in fields:
        try:
            float(field)
            return False
        except ValueError:
            pass
        if not _HEADER_FIELD.fullmatch(field):
            return False
    return True


def parse_points(lines, name: str = "<input>"):
    """Points from lines of "x,y".  Blank lines and lines starting with "#"
    are skipped; the first other line may be a header of two names (such as
    "x,y"), since it cannot be mistaken for a point.  Returns two float64
    arrays; raises UsageError naming the line for anything else."""
    xs, ys = [], []
    first = True
    for lineno, raw in enumerate(lines, start=1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        fields = [field.strip() for field in line.split(",")]
        if first and _is_header(fields):
            first = False
            continue
        first = False
        if len(fields) != 2:
            raise UsageError(
                f"{name}, line {lineno}: expected 'x,y', got {line!r}")
        try:
            x, y = float(fields[0]), float(fields[1])
        except ValueError:
            raise UsageError(
                f"{name}, line {lineno}: not a pair of numbers: {line!r}"
            ) from None
        if not (math.isfinite(x) and math.isfinite(y)):
            raise UsageError(
                f"{name}, line {lineno}: coordinates must be finite: {line!r}")
        xs.append(x)
        ys.append(y)
    return np.array(xs, dtype=np.float64), np.array(ys, dtype=np.float64)


def read_points(path: str):
    """Points from the CSV file at path ("-" for standard input)."""
    try:
        if path == "-":
            return parse_points(sys.stdin, "<stdin>")
        with open(path, encoding="utf-8-sig") as fh:
            return parse_points(fh, path)
    except OSError as exc:
        raise UsageError(f"cannot read {path}: {exc.strerror or exc}") from None
    except UnicodeDecodeError:
        raise UsageError(f"{path}: not a UTF-8 text file") from None


def _tolerance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value >= 0.0):
        raise argparse.ArgumentTypeError(
            f"must be a finite number >= 0, got {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="fit_ellipse.py",
        description="Fit a conic (1+c1) x^2 + c2 xy + (1-c1) y^2 + c3 x + "
                    "c4 y + c5 = 0 to points by linear least squares with "
                    "ovoidfit, and describe it.",
    )
    parser.add_argument(
        "csv", nargs="?", metavar="FILE",
        help="CSV file with one point 'x,y' per line ('-' for standard "
             "input); blank lines, lines starting with '#' and a header line "
             "of two names are skipped.  Without FILE, a built-in sample of "
             "eight points is used.")
    parser.add_argument(
        "--tau", type=_tolerance, default=1e-3,
        help="rank tolerance of the least-squares solver, compared with the "
             "diagonal of its triangular factor, so it scales with the "
             "coordinates (default: %(default)g)")
    parser.add_argument(
        "--plot", metavar="FILE.png",
        help="draw the points and the fitted curve into this image file "
             "(needs matplotlib: pip install \".[plot]\")")
    return parser


def _fmt(v: float) -> str:
    return f"{v:.6g}"


def report(x, y, tau, bb, rnorm, geom: ConicGeometry) -> str:
    lines = [
        f"points:        {len(x)}",
        f"tau:           {tau:g}",
        "conic:         (1 + c1) x^2 + c2 x y + (1 - c1) y^2 + c3 x + c4 y + c5 = 0",
    ]
    for i, v in enumerate(bb, start=1):
        # str() of a float32 is its shortest round-trip representation.
        lines.append(f"  c{i} = {str(np.float32(v))}")
    lines.append(f"residual norm: {_fmt(rnorm)}")
    if geom.kind == ELLIPSE:
        assert geom.centre is not None and geom.semi_axes is not None
        (cx, cy), (major, minor) = geom.centre, geom.semi_axes
        lines += [
            "type:          ellipse",
            f"centre:        ({_fmt(cx)}, {_fmt(cy)})",
            f"semi-axes:     {_fmt(major)} (major), {_fmt(minor)} (minor)",
            f"angle:         {geom.angle:.4f} degrees (major axis from the x axis)",
        ]
    else:
        kind = geom.kind
        if geom.detail:
            kind += f" ({geom.detail})"
        if geom.kind == IMAGINARY_ELLIPSE:
            kind += ", no real points"
        lines.append(f"type:          {kind}")
        if geom.centre is not None:
            cx, cy = geom.centre
            lines.append(f"centre:        ({_fmt(cx)}, {_fmt(cy)})")
    return "\n".join(lines)


def _load_matplotlib():
    try:
        import matplotlib
    except ImportError:
        raise UsageError(
            "--plot needs matplotlib, which is not installed; install it "
            "with: pip install \".[plot]\"") from None
    matplotlib.use("Agg")  # draw to a file; never open a window
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
    return Figure, Line2D


def plot_fit(path, x, y, bb, geom: ConicGeometry, mpl) -> None:
    """Draw the points and the zero level of the fitted polynomial."""
    Figure, Line2D = mpl

    # View: the points, plus the whole ellipse when it is not much larger
    # than them, with a margin.
    xlo, xhi = float(np.min(x)), float(np.max(x))
    ylo, yhi = float(np.min(y)), float(np.max(y))
    span = max(xhi - xlo, yhi - ylo)
    if geom.kind == ELLIPSE:
        assert geom.centre is not None and geom.semi_axes is not None
        major = geom.semi_axes[0]
        cx, cy = geom.centre
        if span == 0.0 or major <= 5.0 * span:
            xlo, xhi = min(xlo, cx - major), max(xhi, cx + major)
            ylo, yhi = min(ylo, cy - major), max(yhi, cy + major)
            span = max(xhi - xlo, yhi - ylo)
    if span == 0.0:
        span = max(1.0, abs(xlo), abs(ylo))
    margin = 0.15 * span
    xmid, ymid = 0.5 * (xlo + xhi), 0.5 * (ylo + yhi)
    half = 0.5 * span + margin
    gx = np.linspace(xmid - half, xmid + half, 501)
    gy = np.linspace(ymid - half, ymid + half, 501)
    grid_x, grid_y = np.meshgrid(gx, gy)
    values = conic_value(bb, grid_x, grid_y)

    fig = Figure(figsize=(6, 6), dpi=100)
    ax = fig.add_subplot()
    handles = [ax.plot(x, y, "o", color="tab:blue", label="points")[0]]
    if values.min() < 0.0 < values.max():
        ax.contour(grid_x, grid_y, values, levels=[0.0], colors="tab:red")
        handles.append(Line2D([], [], color="tab:red", label=f"fit: {geom.kind}"))
    else:
        ax.text(0.5, 0.97, f"{geom.kind}: no real curve in view",
                transform=ax.transAxes, ha="center", va="top")
    if geom.kind == ELLIPSE:
        assert geom.centre is not None
        handles += ax.plot(*geom.centre, "+", color="tab:red", markersize=12,
                           mew=2, label="centre")
    ax.set_xlim(gx[0], gx[-1])
    ax.set_ylim(gy[0], gy[-1])
    ax.set_aspect("equal")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_title("ovoidfit")
    ax.legend(handles=handles, loc="best")
    try:
        fig.savefig(path)
    except OSError as exc:
        raise UsageError(f"cannot write {path}: {exc.strerror or exc}") from None
    except ValueError as exc:  # e.g. an unknown file extension
        raise UsageError(f"cannot write {path}: {exc}") from None


def main(argv=None) -> int:
    args = build_parser().parse_args(argv)
    try:
        # Fail before fitting when the plot cannot be drawn.
        mpl = _load_matplotlib() if args.plot else None
        if args.csv is None:
            x = np.array(SAMPLE_X)
            y = np.array(SAMPLE_Y)
        else:
            x, y = read_points(args.csv)
        if len(x) < 1:
            raise UsageError(f"{args.csv}: no points found (need at least one)")
        try:
            bb, rnorm = ovoidfit.ovoidfit(len(x), x, y, args.tau)
        except Exception as exc:
            raise UsageError(f"fit failed: {exc}") from None
        try:
            geom = conic_geometry(bb)
        except ValueError as exc:
            raise UsageError(f"fit failed: {exc}") from None
        print(report(x, y, args.tau, bb, rnorm, geom))
        if args.plot:
            plot_fit(args.plot, x, y, bb, geom, mpl)
            print(f"plot written to {args.plot}")
    except UsageError as exc:
        print(f"fit_ellipse.py: error: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
