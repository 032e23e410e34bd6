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

import contextlib
import dataclasses
import functools
import gc
import importlib.metadata
import math
import threading
import warnings
from dataclasses import dataclass
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Literal,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import numpy as np
import numpy.typing as npt

import ovoidfit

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
    "Kind",
    "__version__",
    "fit_ellipse",
    "fit_ellipses",
]

Kind = Literal["ellipse", "hyperbola", "parabola", "degenerate"]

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

_UNKNOWNS = 5
_MIN_POINTS = 5

# The reductions themselves, without the method wrappers' overhead.
_minimum = np.minimum.reduce
_maximum = np.maximum.reduce

Points = npt.ArrayLike
Coefficients = Tuple[float, float, float, float, float]


@dataclass(frozen=True)
class Conditioning:
    """The change of frame the fit was solved in.

    The solver saw ``u = (x - offset[0]) / scale`` and
    ``v = (y - offset[1]) / scale``.  ``offset`` is the midrange of the
    points, ``scale`` a power of two (so the division is exact); without
    conditioning they are (0.0, 0.0) and 1.0.
    """

    offset: Tuple[float, float]
    scale: float


@dataclass(frozen=True)
class EllipseFit:
    """The result of :func:`fit_ellipse`; immutable.

    Attributes
    ----------
    coefficients : tuple of 5 float
        c1..c5 of ``(1 + c1) x^2 + c2 xy + (1 - c1) y^2 + c3 x + c4 y + c5 = 0``
        in the caller's frame (float64, mapped back from the conditioned
        frame as the Notes say).
    residual_norm : float
        Euclidean norm of the left-hand side over the points, in the
        caller's units (the solver's float32 value times ``scale**2``).
    rank : int
        The pseudorank the solver used, 0 to 5.  Below 5 the tolerance cut
        the problem (``rank_cut`` is True), ``kind`` is "degenerate" and the
        coefficients are the solver's minimum-length solution.  No warning
        is issued: the result says it.
    kind : {"ellipse", "hyperbola", "parabola", "degenerate"}
        "degenerate" covers a cut rank, no real points, a single point and
        pairs of lines.
    center : (float, float) or None
        Centre (x0, y0) of an ellipse.
    semi_axes : (float, float) or None
        (major, minor) semi-axes of an ellipse.
    angle : float or None
        Of an ellipse: the major axis, degrees, counter-clockwise from +x,
        in (-90, 90].
    n_points : int
        Number of points fitted.
    tau : float
        The tolerance given (relative with conditioning, absolute without).
    conditioning : Conditioning
        The frame the solver worked in.
    conditioned_coefficients : tuple of 5 float
        c1..c5 as the solver returned them (float32 values), in that frame.

    Notes
    -----
    With offset (p, q) and scale s, the caller-frame coefficients are, in
    float64 and in this order of operations::

        c1, c2 unchanged
        c3 = s*k3 - (2*(1 + c1)*p + c2*q)
        c4 = s*k4 - (2*(1 - c1)*q + c2*p)
        c5 = (s*s)*k5 - s*(k3*p + k4*q) + (((1 + c1)*p*p + c2*p*q) + (1 - c1)*q*q)

    where k3..k5 are the conditioned ones.  Far from the origin these lose
    digits to cancellation (that is the conic's nature there); the geometry
    is computed in the conditioned frame and mapped back, so it does not.
    """

    coefficients: Coefficients
    residual_norm: float
    rank: int
    kind: Kind
    center: Optional[Tuple[float, float]]
    semi_axes: Optional[Tuple[float, float]]
    angle: Optional[float]
    n_points: int
    tau: float
    conditioning: Conditioning
    conditioned_coefficients: Coefficients

    @classmethod
    def _make(cls, *values: Any) -> EllipseFit:
        """The result with the fields in order, built without the frozen
        __init__'s per-field checks (a fit makes one for every call)."""
        self = object.__new__(cls)
        self.__dict__.update(zip(_FIELDS, values))
        return self

    @property
    def rank_cut(self) -> bool:
        """True when the solver's tolerance cut the rank below 5."""
        return self.rank < _UNKNOWNS

    def _ellipse(self) -> Tuple[float, float, float, float, float]:
        if self.center is None or self.semi_axes is None or self.angle is None:
            raise ValueError(f"the fit is a {self.kind} (rank {self.rank}), not an ellipse")
        return (self.center[0], self.center[1], self.semi_axes[0], self.semi_axes[1],
                self.angle)

    def to_opencv(self) -> Tuple[Tuple[float, float], Tuple[float, float], float]:
        """``((cx, cy), (width, height), angle)`` as ``cv2.fitEllipse`` returns.

        ``width`` is the full length of the major axis, ``height`` that of
        the minor axis, and ``angle`` the major axis's angle in degrees in
        [0, 180), so that ``cv2.ellipse(image, fit.to_opencv(), color)``
        draws this ellipse (OpenCV's y axis points down, so in the image the
        angle runs clockwise).  Raises ValueError unless ``kind`` is
        "ellipse".
        """
        x0, y0, major, minor, angle = self._ellipse()
        return (x0, y0), (2.0 * major, 2.0 * minor), angle + 180.0 if angle < 0.0 else angle

    def to_matplotlib(self) -> Dict[str, Any]:
        """Keyword arguments of ``matplotlib.patches.Ellipse``:
        ``Ellipse(**fit.to_matplotlib(), fill=False)``.  Raises ValueError
        unless ``kind`` is "ellipse"."""
        x0, y0, major, minor, angle = self._ellipse()
        return {"xy": (x0, y0), "width": 2.0 * major, "height": 2.0 * minor, "angle": angle}

    def to_skimage(self) -> Tuple[float, float, float, float, float]:
        """scikit-image's ellipse parameters ``(xc, yc, a, b, theta)``: the
        ``params`` of ``skimage.measure.EllipseModel``, with ``a`` the major
        semi-axis and ``theta`` its angle in radians (newer scikit-image:
        ``EllipseModel((xc, yc), (a, b), theta)``).  Raises ValueError
        unless ``kind`` is "ellipse"."""
        x0, y0, major, minor, angle = self._ellipse()
        return x0, y0, major, minor, math.radians(angle)

    def points(self, count: int = 100) -> npt.NDArray[np.float64]:
        """``count`` points on the ellipse, an array of shape (count, 2),
        evenly spaced in the parametric angle, starting at the end of the
        major axis.  Raises ValueError unless ``kind`` is "ellipse"."""
        if not isinstance(count, (int, np.integer)) or isinstance(count, bool) or count < 1:
            raise ValueError(f"count must be a positive integer, got {count!r}")
        x0, y0, major, minor, angle = self._ellipse()
        t = np.linspace(0.0, 2.0 * math.pi, int(count), endpoint=False)
        co, si = math.cos(math.radians(angle)), math.sin(math.radians(angle))
        u, v = major * np.cos(t), minor * np.sin(t)
        out = np.empty((int(count), 2))
        out[:, 0] = x0 + (co * u - si * v)
        out[:, 1] = y0 + (si * u + co * v)
        return out


_FIELDS = tuple(field.name for field in dataclasses.fields(EllipseFit))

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


# ---------------------------------------------------------------------------
# Input


def _as_coordinates(points: Points, y: Optional[Points]) -> np.ndarray:
    """The points as a new (2, N) C-contiguous float64 array: row 0 the x,
    row 1 the y coordinates (a copy the fit may condition in place)."""
    if y is None:
        p = _as_real(points, "points")
        if p.ndim != 2 or p.shape[1] != 2:
            hint = (" (x and y as rows: pass them as two arrays, fit_ellipse(p[0], p[1]))"
                    if p.ndim == 2 and p.shape[0] == 2 else "")
            raise ValueError(
                "points must be an (N, 2) array of (x, y) rows or two 1-D arrays x and y; "
                f"got an array of shape {p.shape}{hint}")
        _check_count(p.shape[0])
        return np.array(p.T, dtype=np.float64, order="C")
    x = _as_real(points, "x")
    yy = _as_real(y, "y")
    if x.ndim != 1 or yy.ndim != 1:
        raise ValueError(
            "x and y must be 1-D arrays (or pass one (N, 2) array of points); "
            f"got x of shape {x.shape} and y of shape {yy.shape}")
    if x.shape[0] != yy.shape[0]:
        raise ValueError(
            f"x and y must have the same length; got {x.shape[0]} x values "
            f"and {yy.shape[0]} y values")
    _check_count(x.shape[0])
    q = np.empty((2, x.shape[0]), dtype=np.float64)
    q[0] = x
    q[1] = yy
    return q


def _check_count(n: int) -> None:
    if n < _MIN_POINTS:
        raise ValueError(f"at least {_MIN_POINTS} points are needed to fit an ellipse; "
                         f"got {n} point{'' if n == 1 else 's'}")


def _as_real(values: Points, name: str) -> np.ndarray:
    if isinstance(values, np.ndarray):
        arr = values
    else:
        try:
            # Ragged nested sequences: NumPy 2 raises, older ones warn and
            # make an array of objects, refused below.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                arr = np.asarray(values)
        except ValueError as error:
            raise ValueError(f"{name} must be an array of numbers: {error}") from None
    if arr.dtype.kind == "O":
        raise ValueError(f"{name} must be an array of numbers; got an array of Python "
                         "objects (a ragged or mixed sequence?)")
    if arr.dtype.kind not in "iuf":
        raise ValueError(f"{name} must hold real numbers; got an array of dtype {arr.dtype}")
    return arr


def _check_tau(tau: Optional[float]) -> Optional[float]:
    if tau is None:
        return None
    if isinstance(tau, bool) or not isinstance(tau, (int, float, np.integer, np.floating)):
        raise ValueError(f"tau must be a number, got {tau!r}")
    value = float(tau)
    if not (math.isfinite(value) and value >= 0.0):
        raise ValueError(f"tau must be finite and not negative, got {value!r}")
    return value


def _first_bad(x: np.ndarray, y: np.ndarray) -> str:
    bad = np.flatnonzero(~(np.isfinite(x) & np.isfinite(y)))
    i = int(bad[0])
    return (f"coordinates must be finite; {len(bad)} of the {len(x)} points given are not, "
            f"the first is point {i}: ({float(x[i])!r}, {float(y[i])!r})")


# ---------------------------------------------------------------------------
# The fit


def fit_ellipse(points: Points, y: Optional[Points] = None, *,
                tau: Optional[float] = None, condition: bool = True) -> EllipseFit:
    """Fit an ellipse (in general a conic) to points in the plane.

    Parameters
    ----------
    points : array_like
        An (N, 2) array of (x, y) rows, or, with ``y`` given, the N
        x-coordinates.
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

    Returns
    -------
    EllipseFit

    Raises
    ------
    ValueError
        Before any work: a shape that is neither (N, 2) nor two 1-D arrays,
        lengths that differ, fewer than 5 points, coordinates that are not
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
    q = _as_coordinates(points, y)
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


# ---------------------------------------------------------------------------
# Many fits


def fit_ellipses(point_sets: Iterable[Union[Points, Tuple[Points, Points]]], *,
                 tau: Optional[float] = None, condition: bool = True,
                 executor: Optional[Any] = None,
                 chunksize: Optional[int] = None) -> List[EllipseFit]:
    """Fit every point set of a sequence; results in the same order.

    Parameters
    ----------
    point_sets : iterable
        Each item an (N, 2) array-like or a tuple ``(x, y)`` of two 1-D
        array-likes; the sizes may differ.
    tau, condition :
        As for :func:`fit_ellipse`, for every set.
    executor : concurrent.futures.Executor, optional
        Where to run the fits, in chunks of ``chunksize`` sets: a
        ``concurrent.futures.ProcessPoolExecutor`` to use several cores (the
        routines hold the interpreter lock for the whole call, so threads
        do not fit side by side), or a Dask cluster's
        ``distributed.Client(...).get_executor()``.  Default: serially, in
        this process.
    chunksize : int, optional
        Sets per task sent to the executor (default: enough for about 64
        tasks, at most 1024 sets each).

    Returns
    -------
    list of EllipseFit

    Raises
    ------
    ValueError
        What :func:`fit_ellipse` raises, prefixed with the set's index:
        ``"point set 17: ..."``.

    Examples
    --------
    >>> import numpy as np
    >>> from ovoidfit_ellipse import fit_ellipses
    >>> t = np.linspace(0, 2 * np.pi, 40)
    >>> sets = [np.c_[k + 2 * np.cos(t[:k]), np.sin(t[:k])] for k in range(8, 40)]
    >>> fits = fit_ellipses(sets)
    >>> len(fits), {f.kind for f in fits}
    (32, {'ellipse'})

    On every core (in a script, under ``if __name__ == "__main__":``, since
    the workers import the script where processes are spawned):

    >>> from concurrent.futures import ProcessPoolExecutor
    >>> with ProcessPoolExecutor() as pool:                # doctest: +SKIP
    ...     fits = fit_ellipses(sets, executor=pool)

    On a Dask cluster (``pip install ".[dask]"``; a ``LocalCluster`` here,
    any cluster's scheduler address in practice):

    >>> from distributed import Client, LocalCluster       # doctest: +SKIP
    >>> with LocalCluster(processes=True) as cluster:      # doctest: +SKIP
    ...     with Client(cluster) as client:
    ...         fits = fit_ellipses(sets, executor=client.get_executor())
    """
    sets = list(point_sets)
    tau = _check_tau(tau)
    if executor is None:
        return _fit_chunk(0, sets, tau, condition)
    if chunksize is None:
        chunksize = max(1, min(1024, -(-len(sets) // 64)))
    elif isinstance(chunksize, bool) or not isinstance(chunksize, int) or chunksize < 1:
        raise ValueError(f"chunksize must be a positive integer, got {chunksize!r}")
    futures = [executor.submit(_fit_packed, start, *_pack_sets(sets[start:start + chunksize]),
                               tau, condition)
               for start in range(0, len(sets), chunksize)]
    results: List[EllipseFit] = []
    for future in futures:
        results.extend(_unpack_results(future.result()))
    return results


# Between processes the sets of a chunk travel as one array and the results
# as one array of numbers: pickling thousands of small objects would cost the
# parent more than the fits cost the workers.

_KINDS: Tuple[Kind, ...] = ("ellipse", "hyperbola", "parabola", "degenerate")
_PACKED = 24  # numbers per result


def _pack_sets(sets: Sequence[Any]) -> Tuple[Any, Optional[List[int]]]:
    """One (sum N, 2) float64 array and the sizes, when every set is an
    (N, 2) array of real numbers; otherwise the sets as they are."""
    if all(isinstance(item, np.ndarray) and item.ndim == 2 and item.shape[1] == 2
           and item.dtype.kind in "iuf" for item in sets) and sets:
        return np.concatenate(sets, axis=0, dtype=np.float64), [len(item) for item in sets]
    return list(sets), None


def _fit_packed(start: int, sets: Any, sizes: Optional[List[int]], tau: Optional[float],
                condition: bool) -> np.ndarray:
    if sizes is not None:
        bounds = np.cumsum([0, *sizes]).tolist()
        sets = [sets[bounds[i]:bounds[i + 1]] for i in range(len(sizes))]
    fits = _fit_chunk(start, sets, tau, condition)
    out = np.full((len(fits), _PACKED), np.nan)
    for row, fit in zip(out, fits):
        row[0:5] = fit.coefficients
        row[5:8] = fit.residual_norm, fit.rank, _KINDS.index(fit.kind)
        if fit.center is not None and fit.semi_axes is not None and fit.angle is not None:
            row[8:13] = (*fit.center, *fit.semi_axes, fit.angle)
        row[13:15] = fit.n_points, fit.tau
        row[15:18] = (*fit.conditioning.offset, fit.conditioning.scale)
        row[18:23] = fit.conditioned_coefficients
    return out


def _unpack_results(packed: np.ndarray) -> List[EllipseFit]:
    fits: List[EllipseFit] = []
    with _no_collection():
        fits.extend(_unpacked(packed.tolist(), object.__new__))
    return fits


def _unpacked(rows: List[List[float]], new: Callable[..., Any]) -> Iterator[EllipseFit]:
    for r in rows:
        kind = _KINDS[int(r[7])]
        if kind == "ellipse":
            center: Optional[Tuple[float, float]] = (r[8], r[9])
            axes: Optional[Tuple[float, float]] = (r[10], r[11])
            angle: Optional[float] = r[12]
        else:
            center = axes = angle = None
        frame = new(Conditioning)
        frame.__dict__.update(offset=(r[15], r[16]), scale=r[17])
        fit = new(EllipseFit)
        fit.__dict__.update(
            coefficients=(r[0], r[1], r[2], r[3], r[4]), residual_norm=r[5], rank=int(r[6]),
            kind=kind, center=center, semi_axes=axes, angle=angle, n_points=int(r[13]),
            tau=r[14], conditioning=frame, conditioned_coefficients=(r[18], r[19], r[20], r[21],
                                                                     r[22]))
        yield fit


def _fit_chunk(start: int, sets: Sequence[Union[Points, Tuple[Points, Points]]],
               tau: Optional[float], condition: bool) -> List[EllipseFit]:
    fit: Callable[..., EllipseFit] = fit_ellipse
    out = []
    with _no_collection():
        for i, item in enumerate(sets, start):
            try:
                if isinstance(item, tuple) and len(item) == 2:
                    out.append(fit(item[0], item[1], tau=tau, condition=condition))
                else:
                    out.append(fit(item, tau=tau, condition=condition))
            except ValueError as error:
                raise ValueError(f"point set {i}: {error}") from None
    return out


@contextlib.contextmanager
def _no_collection() -> Iterator[None]:
    """The cyclic garbage collector paused while a batch of results is
    built: they hold no reference cycles, and the collections that their
    allocations would set off (over the growing list of them) take about a
    third of the time of a long serial batch.  The previous state comes
    back on the way out, also on an error."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()
