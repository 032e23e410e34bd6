"""The result types of the ellipse fits, and the conventions their fields
follow (stated once, in the package docstring)."""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Any, Dict, Literal, Optional, Tuple

import numpy as np
import numpy.typing as npt

Kind = Literal["ellipse", "hyperbola", "parabola", "degenerate"]

Coefficients = Tuple[float, float, float, float, float]

_UNKNOWNS = 5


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

