"""Draws docs/ellipse_axes.png: the (x, y) frame of every fit, on a plot
(y up) and on an image (y down), with the same ellipse fitted in each.

    python docs/ellipse_axes.py [OUT.png]      # default: beside this script

The image's pixels are found with np.argwhere, which gives (row, column)
points, and fitted with order="rc"; the plot's points are (x, y).  Both
fits have the same centre, axes and angle: the angle is counter-clockwise
from +x in the (x, y) frame, which on an image, whose y axis points down,
is clockwise on the screen.
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.patches import Arc, Ellipse  # noqa: E402
from matplotlib.ticker import MultipleLocator  # noqa: E402

from ovoidfit_ellipse import fit_ellipse  # noqa: E402

CENTRE, AXES, ANGLE = (13.0, 9.0), (8.0, 4.0), 30.0


def ellipse_mask(shape):
    """The pixels inside the ellipse, as an image indexed [row, column]."""
    rows, cols = np.mgrid[0:shape[0], 0:shape[1]]
    c, s = np.cos(np.radians(ANGLE)), np.sin(np.radians(ANGLE))
    dx, dy = cols - CENTRE[0], rows - CENTRE[1]  # x is the column, y the row
    u, v = c * dx + s * dy, -s * dx + c * dy
    return (u / AXES[0]) ** 2 + (v / AXES[1]) ** 2 <= 1.0


def boundary(mask):
    """The pixels of the mask with a neighbour outside it."""
    inner = mask.copy()
    inner[1:, :] &= mask[:-1, :]
    inner[:-1, :] &= mask[1:, :]
    inner[:, 1:] &= mask[:, :-1]
    inner[:, :-1] &= mask[:, 1:]
    return mask & ~inner


def draw_fit(axes, fit, color):
    axes.add_patch(Ellipse(**fit.to_matplotlib(), fill=False, color=color, lw=2))
    x0, y0 = fit.center
    t = np.radians(fit.angle)
    axes.annotate("", xy=(x0 + fit.semi_axes[0] * np.cos(t), y0 + fit.semi_axes[0] * np.sin(t)),
                  xytext=(x0, y0), arrowprops={"arrowstyle": "->", "color": color, "lw": 1.5})
    # The angle from +x, in data coordinates: on the image, whose y axis
    # points down, the same arc opens downwards.
    axes.plot([x0, x0 + fit.semi_axes[0] + 2], [y0, y0], ":", color=color)
    axes.add_patch(Arc((x0, y0), 7.0, 7.0, theta1=0.0, theta2=fit.angle, color=color))
    half = np.radians(fit.angle / 2)
    axes.text(x0 + 4.6 * np.cos(half), y0 + 4.6 * np.sin(half), f"{fit.angle:.0f}°",
              color=color, fontsize=10, ha="left", va="center")
    axes.xaxis.set_major_locator(MultipleLocator(5))
    axes.yaxis.set_major_locator(MultipleLocator(5))


def main(out):
    mask = ellipse_mask((20, 28))
    rc = np.argwhere(boundary(mask))  # (row, column) points
    on_image = fit_ellipse(rc, order="rc")
    on_plot = fit_ellipse(rc[:, 1], rc[:, 0])  # the same points given as x, y

    figure, (plot, image) = plt.subplots(1, 2, figsize=(9, 4), dpi=100)
    plot.plot(rc[:, 1], rc[:, 0], "o", ms=3, color="tab:blue")
    draw_fit(plot, on_plot, "tab:red")
    plot.set(xlim=(0, 27), ylim=(0, 19), aspect="equal", xlabel="x", ylabel="y",
             title='points as (x, y), order="xy": y up')
    plot.grid(True, lw=0.3)

    image.imshow(mask, cmap="Greys", alpha=0.35, origin="upper")
    image.plot(rc[:, 1], rc[:, 0], "s", ms=3, color="tab:blue")
    draw_fit(image, on_image, "tab:red")
    image.set(xlabel="column = x", ylabel="row = y", aspect="equal",
              title='image[row, column], order="rc": y down')
    image.xaxis.set_label_position("top")
    image.xaxis.tick_top()
    figure.suptitle(f"the same fit: centre ({on_image.center[0]:.1f}, "
                    f"{on_image.center[1]:.1f}), angle {on_image.angle:.1f}° "
                    "counter-clockwise from +x in (x, y)", fontsize=10)
    figure.tight_layout()
    figure.savefig(out, metadata={"Software": None})
    plt.close(figure)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).with_suffix(".png"))
