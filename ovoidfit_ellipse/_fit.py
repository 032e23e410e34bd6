"""One fit: conditioning, the solve through the kernel, the rank, the kind
and the geometry."""

from __future__ import annotations

import functools
import math
import threading
from typing import Optional, Tuple

import numpy as np

import ovoidfit

from ._input import _MIN_POINTS, Order, Points, _as_coordinates, _check_tau, _first_bad
from ._result import _UNKNOWNS, Coefficients, Conditioning, EllipseFit, Kind

#: Default relative rank tolerance.  On the conditioned design matrix the
#: diagonal of the triangular factor, divided by sqrt(n), measured by
#: benchmarks/accuracy.py: the fourth element for points on a line (true
#: rank 3) is float32 rounding, at most 4e-8; the last element for every
#: full ellipse of its grid (8 to 10^4 points, axis ratios up to 10, noise
#: up to 1 %, any centre and scale) is at least 1.2e-3.  1e-5 lies between
#: them, more than 100 from either.
DEFAULT_TAU = 1e-5

# Relative tolerance of the zero tests of the classification (the
# determinant of the quadratic part, the value at the centre).  The
# coefficients are float32, rounded by up to 2**-24 (6e-8) relative each,
# so a quantity below about 16 float32 roundings of its terms is zero.  An
# ellipse with an axis ratio beyond about 1000 is therefore a parabola.
_RTOL = 1e-6

# The reductions themselves, without the method wrappers' overhead.
_minimum = np.minimum.reduce
_maximum = np.maximum.reduce

_local = threading.local()


@functools.lru_cache(maxsize=256)
def _float32(value: float) -> float:
    """value rounded to float32, as the routines round their tolerance
    (cached: the same few tolerances recur from call to call)."""
    with np.errstate(over="ignore"):  # beyond float32: inf, as the routines take it
        return float(np.float32(value))


def _scratch() -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """This thread's residual-norm and work arrays of the one-column solve
    (allocating them for every call would cost more than the solve)."""
    try:
        arrays: Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray] = _local.arrays
    except AttributeError:
        arrays = _local.arrays = (np.zeros(1, np.float32), np.zeros(1, np.float32),
                                  np.zeros(1, np.float32), np.zeros(1, np.int32))
    return arrays





def fit_ellipse(points: Points, y: Optional[Points] = None, *,
                tau: Optional[float] = None, condition: bool = True,
                order: Order = "xy") -> EllipseFit:
    """Fit an ellipse (in general a conic) to points in the plane.

    Parameters
    ----------
    points : array_like, masked array or pandas DataFrame
        An (N, 2) array of (x, y) rows of any real dtype, an OpenCV contour
        of shape (N, 1, 2), or, with ``y`` given, the N x-coordinates.  A
        masked array's points with a coordinate masked are left out; a
        DataFrame gives its columns ``x`` and ``y``, or its two numeric
        columns (docs/ellipse.md shows every form).
    y : array_like, optional
        The N y-coordinates.
    tau : float, optional
        Rank tolerance.  With ``condition=True``, relative: the solver's
        tolerance is ``tau * sqrt(N)`` on the conditioned design matrix
        (default :data:`DEFAULT_TAU`).  With ``condition=False``, absolute:
        handed unchanged to the solver, as ``ovoidfit.ovoidfit`` takes it
        (default ``DEFAULT_TAU * sqrt(N)``).
    condition : bool, default True
        Move the points to their midrange centre and scale them by a power
        of two before the fit.  With False the fit is that of
        ``ovoidfit.ovoidfit(N, x, y, tau)`` to the bit; far from the origin
        or at large scales the solver then cuts the rank.
    order : {"xy", "rc"}, default "xy"
        "rc" for (row, column) points, as ``skimage.measure.find_contours``
        gives them; the result is in the (x, y) = (column, row) frame
        either way.

    Returns
    -------
    EllipseFit

    Raises
    ------
    ValueError
        Before any work: a form or shape it cannot take (the message says
        what was given and what to do), lengths that differ, a missing
        value in a DataFrame, fewer than 5 points, coordinates that are not
        finite, a negative or non-finite ``tau``.  After the solve, when its
        rank is below 5: fewer than 5 distinct points.  Without
        conditioning, a fit that overflows float32.

    Examples
    --------
    >>> import numpy as np
    >>> from ovoidfit_ellipse import fit_ellipse
    >>> t = np.linspace(0, 2 * np.pi, 12, endpoint=False)
    >>> u, v = 3 * np.cos(t), 2 * np.sin(t)          # semi-axes 3 and 2
    >>> x, y = 1000 + 0.8 * u - 0.6 * v, -50 + 0.6 * u + 0.8 * v
    >>> fit = fit_ellipse(x, y)                      # or fit_ellipse(np.c_[x, y])
    >>> fit.kind, fit.rank
    ('ellipse', 5)
    >>> [round(v, 4) for v in (*fit.center, *fit.semi_axes, fit.angle)]
    [1000.0, -50.0, 3.0, 2.0, 36.8699]
    """
    if tau is not None:
        tau = _check_tau(tau)
    q = _as_coordinates(points, y, order)
    n = int(q.shape[1])
    # Minima and maxima are exact, and propagate NaN: a finite range means
    # finite points, with no separate pass over the data.
    xlo, ylo = _minimum(q, axis=1).tolist()
    xhi, yhi = _maximum(q, axis=1).tolist()
    if not (math.isfinite(xlo) and math.isfinite(xhi)
            and math.isfinite(ylo) and math.isfinite(yhi)):
        raise ValueError(_first_bad(q[0], q[1]))

    if condition:
        # Midrange centre: two exact halvings and one rounding (no
        # overflow); + 0.0 makes a zero centre +0.0 whichever zero the
        # reductions picked, so that no sign of a zero depends on them.
        px = (0.5 * xlo + 0.5 * xhi) + 0.0
        py = (0.5 * ylo + 0.5 * yhi) + 0.0
        # Half the larger range: finite, since px lies between xlo and xhi.
        half = max(px - xlo, xhi - px, py - ylo, yhi - py)
        # scale = 2**e with half / scale in [0.5, 1): every |u|, |v| <= 1.
        exponent = math.frexp(half)[1] if half > 0.0 else 0
        scale = math.ldexp(1.0, exponent)
        # One subtraction and one exact multiplication per coordinate.
        q -= np.array([[px], [py]])
        q *= math.ldexp(1.0, -exponent)
        solver_tau = (DEFAULT_TAU if tau is None else tau) * math.sqrt(n)
    else:
        px = py = 0.0
        scale = 1.0
        solver_tau = DEFAULT_TAU * math.sqrt(n) if tau is None else tau
    u, v = q[0], q[1]
    given_tau = (DEFAULT_TAU * (1.0 if condition else math.sqrt(n))) if tau is None else tau

    # The design matrix and the right-hand side in one column-major block:
    # both are contiguous views of it.
    work = np.empty((n, _UNKNOWNS + 1), dtype=np.float32, order="F")
    a, b = work[:, :_UNKNOWNS], work[:, _UNKNOWNS]
    ovoidfit.fitqdr(n, a, b, u, v, solver_tau, 0, 0.0)

    # The pseudorank: the solver counts the leading diagonal elements of
    # its triangular factor larger than the float32 tolerance in magnitude.
    # Those it keeps only grow under the row reduction of a cut problem,
    # and the first one it drops is not touched, so the count is exact.
    cut = _float32(solver_tau)
    rank = 0
    for d in a.diagonal().tolist():
        if not abs(d) > cut:
            break
        rank += 1

    if rank == _UNKNOWNS:
        k = tuple(b[:_UNKNOWNS].tolist())
        # The residual norm is the norm of the trailing elements b[5:] that
        # the solve left.  The solver itself sums it, in its own order: on a
        # column of zeros its pseudorank is 0 and its residual norm is the
        # norm of the whole right-hand side.
        if n > _UNKNOWNS:
            m = n - _UNKNOWNS
            out, h, g, ip = _scratch()
            ovoidfit.hfti(np.zeros((m, 1), dtype=np.float32, order="F"), m, b[_UNKNOWNS:],
                          0.0, 0, out, h, g, ip)
            rnorm = float(out[0])
        else:
            rnorm = 0.0
    else:
        distinct = _distinct(points, y)
        if distinct < _MIN_POINTS:
            raise ValueError(f"at least {_MIN_POINTS} distinct points are needed to fit an "
                             f"ellipse; got {n} points, {distinct} distinct")
        # The cut solve overwrote part of what the residual is summed from;
        # the driver, on the same rows and tolerance, reports it.
        bb, rn = ovoidfit.ovoidfit(n, u, v, solver_tau)
        k = tuple(bb.tolist())
        rnorm = float(rn)
    # float32 values: their sum in double cannot overflow, so it is finite
    # exactly when every one of them is.
    if not math.isfinite(k[0] + k[1] + k[2] + k[3] + k[4] + rnorm):
        raise ValueError(
            f"the fit of {n} points overflowed float32 (coordinates up to "
            f"{max(abs(xlo), abs(xhi), abs(ylo), abs(yhi))!r}); fit with condition=True")
    conditioned: Coefficients = (k[0], k[1], k[2], k[3], k[4])
    if condition:
        coefficients = _to_caller_frame(conditioned, px, py, scale)
    else:
        coefficients = conditioned

    kind: Kind = "degenerate"
    center = semi_axes = None
    angle = None
    if rank == _UNKNOWNS:
        kind, geometry = _classify(conditioned)
        if geometry is not None:
            u0, v0, major, minor, angle = geometry
            center = (px + scale * u0, py + scale * v0)
            semi_axes = (scale * major, scale * minor)
    frame = object.__new__(Conditioning)
    frame.__dict__.update(offset=(px, py), scale=scale)
    return EllipseFit._make(coefficients, rnorm * (scale * scale), rank, kind, center,
                            semi_axes, angle, n, given_tau, frame, conditioned)


def _distinct(points: Points, y: Optional[Points]) -> int:
    """The number of distinct points among those given (the caller's
    values, not the conditioned ones)."""
    q = _as_coordinates(points, y)
    # + 0.0 makes -0.0 and 0.0 the same point.
    return int(np.unique(q.T + 0.0, axis=0).shape[0])


def _to_caller_frame(k: Coefficients, p: float, q: float, s: float) -> Coefficients:
    c1, c2, k3, k4, k5 = k
    a, cc = 1.0 + c1, 1.0 - c1
    c3 = s * k3 - (2.0 * a * p + c2 * q)
    c4 = s * k4 - (2.0 * cc * q + c2 * p)
    c5 = (s * s) * k5 - s * (k3 * p + k4 * q) + ((a * p * p + c2 * p * q) + cc * q * q)
    return (c1, c2, c3, c4, c5)


def _classify(k: Coefficients
              ) -> Tuple[Kind, Optional[Tuple[float, float, float, float, float]]]:
    """Kind of the conic with float32 coefficients k (conditioned frame) and,
    for an ellipse, (u0, v0, major, minor, angle) in that frame."""
    c1, c2, d, e, f = k
    a, cc = 1.0 + c1, 1.0 - c1  # exact: c1 is a float32 value
    # det Q / 1 with Q = [[a, c2/2], [c2/2, cc]]: the products are exact in
    # double (float32 operands), so this is the determinant rounded once.
    det = a * cc - 0.25 * c2 * c2
    q = c1 * c1 + 0.25 * c2 * c2  # squared radius of the eigenvalues 1 +- r
    if abs(det) <= _RTOL * (1.0 + q):
        return "parabola", None
    u0 = (c2 * e - 2.0 * cc * d) / (4.0 * det)
    v0 = (c2 * d - 2.0 * a * e) / (4.0 * det)
    at_centre = f + 0.5 * (d * u0 + e * v0)
    if abs(at_centre) <= _RTOL * (abs(f) + 0.5 * (abs(d * u0) + abs(e * v0))):
        return "degenerate", None  # a single point or a pair of lines
    if det < 0.0:
        return "hyperbola", None
    if at_centre > 0.0:
        return "degenerate", None  # no real points
    r = math.sqrt(q)
    big = 1.0 + r
    small = det / big  # the other eigenvalue, without cancellation
    major = math.sqrt(-at_centre / small)
    minor = math.sqrt(-at_centre / big)
    if c1 == 0.0 and c2 == 0.0:
        angle = 0.0
    else:
        # The larger eigenvalue's axis is at half of atan2(c2, 2 c1); the
        # major axis is perpendicular to it.
        angle = 0.5 * math.degrees(math.atan2(c2, 2.0 * c1)) + 90.0
        if angle > 90.0:
            angle -= 180.0
    return "ellipse", (u0, v0, major, minor, angle)


