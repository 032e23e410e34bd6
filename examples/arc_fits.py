#!/usr/bin/env python3
"""Five fits of one 90-degree arc, drawn: the figure of docs/arcs.md.

    python examples/arc_fits.py docs/arcs.png

100 points over a quarter of an ellipse with semi-axes 30 and 18 px, with
Gaussian noise of 0.5 px on each coordinate, fitted by ovoidfit_ellipse's
three methods ("auto" runs the geometric one here) and by OpenCV's
fitEllipse and fitEllipseAMS when it is installed (scikit-image's
EllipseModel and OpenCV's fitEllipseDirect are the direct fit); it prints
each fit's centre, semi-axes and angle and draws them over the points and
the true ellipse (needs matplotlib).
"""
from __future__ import annotations

import argparse
import math
from typing import Dict, List, Optional, Tuple

import numpy as np

from ovoidfit_ellipse import fit_ellipse

# cx, cy, major, minor, angle in degrees
Geometry = Tuple[float, float, float, float, float]

TRUTH: Geometry = (100.0, 80.0, 30.0, 18.0, 30.0)


def arc_points(seed: int = 4) -> np.ndarray:
    """The 100 noisy points of the arc."""
    rng = np.random.default_rng(seed)
    cx, cy, a, b, angle = TRUTH
    t = math.radians(200.0) + math.radians(90.0) * (np.arange(100) + 0.5) / 100
    c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))
    u, v = a * np.cos(t), b * np.sin(t)
    p = np.column_stack([cx + c * u - s * v, cy + s * u + c * v])
    return p + rng.normal(0.0, 0.5, p.shape)


def fits(points: np.ndarray) -> Dict[str, Optional[Geometry]]:
    """Each method's ellipse, None where it gave none."""
    out: Dict[str, Optional[Geometry]] = {}
    for method in ("conic", "direct", "geometric"):
        fit = fit_ellipse(points, method=method)
        if fit.center is None or fit.semi_axes is None or fit.angle is None:
            out[f'method="{method}"'] = None
        else:
            out[f'method="{method}"'] = (*fit.center, *fit.semi_axes, fit.angle)
    try:
        import cv2
    except ImportError:
        return out
    for name, fitter in (("cv2.fitEllipse", cv2.fitEllipse), ("cv2.fitEllipseAMS", cv2.fitEllipseAMS)):
        (x0, y0), (w, h), angle = fitter(points.astype(np.float32))
        if h > w:
            w, h, angle = h, w, angle + 90.0
        out[name] = (x0, y0, w / 2, h / 2, (angle + 90.0) % 180.0 - 90.0)
    return out


def outline(g: Geometry, count: int = 400) -> Tuple[np.ndarray, np.ndarray]:
    cx, cy, a, b, angle = g
    t = np.linspace(0.0, 2.0 * math.pi, count)
    c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))
    return cx + c * a * np.cos(t) - s * b * np.sin(t), cy + s * a * np.cos(t) + c * b * np.sin(t)


def draw(points: np.ndarray, found: Dict[str, Optional[Geometry]], path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7.5, 6.0), dpi=100)
    ax.plot(*outline(TRUTH), color="black", lw=1.0, ls="--", label="true ellipse")
    ax.plot(points[:, 0], points[:, 1], ".", color="0.3", ms=3, label="points (90° arc)")
    styles: List[str] = ["tab:red", "tab:orange", "tab:blue", "tab:green", "tab:purple"]
    for (name, g), color in zip(found.items(), styles):
        if g is not None:
            ax.plot(*outline(g), color=color, lw=1.6, label=name)
    ax.set_aspect("equal")
    ax.set_xlim(40, 160)
    ax.set_ylim(20, 140)
    ax.set_title("Five fits of a 90° arc (σ = 0.5 px; truth 30 × 18 px)")
    ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output", nargs="?", help="where to draw the figure (PNG)")
    args = parser.parse_args()
    points = arc_points()
    found = fits(points)
    print(f"{'fit':<22} {'centre':>18} {'semi-axes':>16} {'angle':>8}")
    for name, g in [("truth", TRUTH), *found.items()]:
        if g is None:
            print(f"{name:<22} no ellipse")
        else:
            print(f"{name:<22} ({g[0]:7.2f}, {g[1]:7.2f}) {g[2]:7.2f} {g[3]:7.2f} {g[4]:8.2f}")
    if args.output:
        draw(points, found, args.output)
        print(f"figure written to {args.output}")


if __name__ == "__main__":
    main()
