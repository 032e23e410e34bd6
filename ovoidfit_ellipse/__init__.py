"""Ellipse fitting for people, over the exact routines of :mod:`ovoidfit`.

``fit_ellipse`` takes points in the plane, checks them, conditions them
(moves them to the midrange centre and scales them by a power of two),
fits the conic

    (1 + c1) x^2 + c2 x y + (1 - c1) y^2 + c3 x + c4 y + c5 = 0

with ``ovoidfit.fitqdr``, reads the rank the solver used, and returns an
immutable :class:`EllipseFit` with the coefficients in the caller's frame,
the kind of conic and, for an ellipse, its centre, semi-axes and angle.

Conventions, stated once:

* ``angle`` is the angle of the **major** axis in **degrees**, measured
  **counter-clockwise from the +x axis**, in the interval (-90, 90].  A
  circle (c1 = c2 = 0 exactly, so both semi-axes equal to the bit) has
  angle 0.
* ``semi_axes`` is (major, minor), major >= minor, half-lengths.
* ``tau`` is relative: with conditioning, the solver's rank tolerance is
  ``tau * sqrt(n)``, and ``sqrt(n)`` is the length of the largest column of
  the conditioned design matrix (the column of ones; no other is longer,
  since every conditioned coordinate lies in [-1, 1]).

Reproducibility.  Every step up to the coefficients, the residual norm, the
rank and the kind is a sequence of single IEEE operations (subtraction,
multiplication, division, square root) that NumPy and CPython carry out the
same way on every machine: minima and maxima are exact, the centre is
``0.5 * lo + 0.5 * hi`` (two exact halvings and one rounding), the scale is a
power of two (an exact multiplication), the solve is the kernel's, and no
sum is left to NumPy's pairwise or SIMD reductions.  Only the geometry
helpers use transcendental functions from the platform's math library:
``angle`` (``atan2``), the conversions built on it and ``points`` (``cos``,
``sin``); these may differ in the last bit between platforms.  Nothing
depends on the number of threads: the routines are single-threaded and
hold the interpreter lock for the whole call, so several cores are used
through processes (:func:`fit_ellipses` with an executor).

Accuracy.  The fit minimises the algebraic distance under the constraint
that the x^2 and y^2 coefficients sum to 2.  That objective is invariant
under translation, rotation and uniform scaling, so conditioning changes
only the rounding, not the conic.  Measured by benchmarks/accuracy.py over
noisy full ellipses (8 to 10^4 points, centres up to 10^6 semi-major axes
out, scales 10^-3 to 10^3, axis ratios 1 to 10, noise up to 1 % of the
minor axis): centre, semi-axes and angle are never worse than the same
objective solved in float64 by more than 9e-6 of the semi-major axis (or
radians), the float32 rounding of the coefficients.  The objective itself
is biased by noise, as every algebraic fit is; against scikit-image's
``EllipseModel`` on the same points the errors agree in median, but with
1 % noise and 10^4 points the semi-axes are in single cases up to about 6
times less accurate.  For the geometrically closest ellipse, refine this
fit with an iterative geometric one.
"""


from __future__ import annotations

import importlib.metadata

from ._batch import fit_ellipses
from ._fit import DEFAULT_TAU, fit_ellipse
from ._result import Conditioning, EllipseFit, EllipseFits, Kind

# The distribution's version, from its installed metadata (also when this
# package is imported from a source tree beside an installed build; a
# source tree used with an uninstalled build has none).
try:
    __version__: str = importlib.metadata.version("ovoidfit")
except importlib.metadata.PackageNotFoundError:
    __version__ = "0+unknown"

__all__ = [
    "DEFAULT_TAU",
    "Conditioning",
    "EllipseFit",
    "EllipseFits",
    "Kind",
    "__version__",
    "fit_ellipse",
    "fit_ellipses",
]
