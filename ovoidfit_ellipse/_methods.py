"""The fitting methods beyond the conic fit: their options, checked before
any work, and the results of the direct, geometric and robust fits (the
numerics are the compiled core's)."""

from __future__ import annotations

import math
from typing import Any, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _core
from ._result import Conditioning, EllipseFit, Method

METHODS = ("auto", "conic", "direct", "geometric")

#: The arc coverage in degrees above which method "auto" keeps the conic
#: fit (when it is an ellipse); below it the geometric fit runs.  Measured
#: by benchmarks/accuracy.py: over arcs of 270 degrees and more the conic
#: fit's median errors are within 1.12 times the geometric fit's; at 240
#: degrees up to 1.2 times, at 210 degrees 1.4 to 1.7 times.
AUTO_COVERAGE = 270.0

LARGEST_SEED = 2**64 - 1


class Options:
    """The checked options of one fit (shared by every set of a batch)."""

    __slots__ = ("method", "robust", "threshold", "max_trials", "seed")

    def __init__(self, method: Any, robust: Any, threshold: Any, max_trials: Any,
                 seed: Any) -> None:
        if not isinstance(method, str) or method not in METHODS:
            raise ValueError(f'method must be one of "auto", "conic", "direct", "geometric"; '
                             f"got {method!r}")
        if robust is not None and robust != "ransac":
            raise ValueError(f'robust must be None or "ransac", got {robust!r}')
        self.method: str = method
        self.robust: Optional[str] = robust
        self.threshold = _positive_threshold(threshold)
        self.max_trials = _integer(max_trials, "max_trials", 1, 1_000_000_000)
        self.seed = _integer(seed, "seed", 0, LARGEST_SEED)

    @property
    def plain(self) -> bool:
        """True for the conic fit alone, as fit_ellipse always made it."""
        return self.method == "conic" and self.robust is None


def _positive_threshold(threshold: Any) -> Optional[float]:
    if threshold is None:
        return None
    if isinstance(threshold, bool) or not isinstance(threshold, (int, float, np.integer,
                                                                 np.floating)):
        raise ValueError(f"threshold must be a positive number, got {threshold!r}")
    value = float(threshold)
    if not (math.isfinite(value) and value > 0.0):
        raise ValueError(f"threshold must be positive and finite, got {value!r}")
    return value


def _integer(value: Any, name: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} must be an integer, got {value!r}")
    if not low <= int(value) <= high:
        raise ValueError(f"{name} must be an integer from {low} to {high}, got {value!r}")
    return int(value)


def check_points(points: np.ndarray) -> None:
    """The refusals of the conic fit for the other methods too, with its
    messages: fewer than 5 points, more than MAX_POINTS, coordinates that
    are not finite."""
    from ._fit import refusal_message

    n = int(points.shape[0])
    if n < _core.MIN_POINTS:
        raise ValueError(refusal_message((_core.TOO_FEW_POINTS, n, -1, 0, 0.0, 0.0, 0.0)))
    if n > _core.MAX_POINTS:  # before reading them (a broadcast view, say)
        raise ValueError(refusal_message((_core.TOO_MANY_POINTS, n, -1, 0, 0.0, 0.0, 0.0)))
    with np.errstate(invalid="ignore"):
        good = np.isfinite(points).all(axis=1)
    if not good.all():
        bad = np.flatnonzero(~good)
        x, y = points[bad[0]].tolist()
        raise ValueError(refusal_message((_core.NOT_FINITE, n, int(bad[0]), len(bad), x, y,
                                          0.0)))


def refuse_indistinct(points: np.ndarray) -> None:
    """The conic fit's refusal of fewer than 5 distinct points, for the
    other methods' failures (+ 0.0 makes -0.0 and 0.0 the same point)."""
    from ._fit import refusal_message

    _core._check_memory(points, "points")  # the core's refusal may be of freed memory
    distinct = int(np.unique(points + 0.0, axis=0).shape[0])
    if distinct < _core.MIN_POINTS:
        raise ValueError(refusal_message((_core.TOO_FEW_DISTINCT, int(points.shape[0]), -1,
                                          distinct, 0.0, 0.0, 0.0)))


def as_weights(weights: Optional[npt.ArrayLike]) -> Optional[np.ndarray]:
    """weights as a new float64 array, or None; ValueError when they are
    not numbers.  (The conversion may run the caller's code, so it comes
    before the points are taken.)"""
    if weights is None:
        return None
    try:
        return np.array(weights, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(f"weights must be an array of numbers: {error}") from None


def check_weights(weights: Optional[npt.ArrayLike], count: int) -> Optional[np.ndarray]:
    """weights as a new float64 array of count finite values >= 0, or None;
    ValueError otherwise (before any work)."""
    return checked_weights(as_weights(weights), count)


def checked_weights(w: Optional[np.ndarray], count: int) -> Optional[np.ndarray]:
    """Weights converted by as_weights, w, when they are count finite values
    >= 0 (or None); ValueError otherwise."""
    if w is None:
        return None
    if w.ndim != 1 or w.shape[0] != count:
        raise ValueError(f"weights must have one value per point ({count}); "
                         f"got an array of shape {w.shape}")
    bad = np.flatnonzero(~(np.isfinite(w) & (w >= 0.0)))
    if len(bad):
        raise ValueError(f"weights must be finite and not negative; weight {bad[0]} is "
                         f"{w[bad[0]]!r}")
    if np.count_nonzero(w) < _core.MIN_POINTS:
        raise ValueError(f"at least {_core.MIN_POINTS} points of positive weight are needed; "
                         f"got {np.count_nonzero(w)}")
    return w


def _scaled(v: float, k: int) -> float:
    """v * 2**k rounded once, inf beyond the range (math.ldexp would raise)."""
    with np.errstate(over="ignore"):
        return float(np.ldexp(v, k))


def weighted_conic(points: np.ndarray, weights: np.ndarray, tau: Optional[float],
                   condition: bool, default_tau: float) -> EllipseFit:
    """The conic fit with weights: each row of the design matrix (and of its
    right-hand side) of the conditioned points times the root of its weight,
    solved by the kernel's hfti.  Every step is one IEEE operation per
    element (NumPy's elementwise operations, exact scalings by powers of
    two, the kernel's solve; the only sum, of the weights, is math.fsum's
    exactly rounded one), so it is the same bits everywhere; with all
    weights 1 it is the unweighted fit of the same frame."""
    import ovoidfit

    n = int(points.shape[0])
    x, y = points[:, 0], points[:, 1]
    px = py = 0.0
    e = 0
    if condition:
        xlo, xhi, ylo, yhi = (float(v) for v in (x.min(), x.max(), y.min(), y.max()))
        px, py = (0.5 * xlo + 0.5 * xhi) + 0.0, (0.5 * ylo + 0.5 * yhi) + 0.0
        half = max(px - xlo, xhi - px, py - ylo, yhi - py)
        e = min(math.frexp(half)[1], 1023) if half > 0.0 else 0
        u, v = np.ldexp(x - px, -e), np.ldexp(y - py, -e)
    else:
        u, v = np.array(x), np.array(y)
    root = np.sqrt(weights)
    a = np.empty((n, 5), dtype=np.float32, order="F")
    b = np.zeros((max(n, 5), 1), dtype=np.float32, order="F")
    # Unconditioned huge coordinates overflow (to inf in float32): the
    # solve's result then is not finite, refused below.
    with np.errstate(over="ignore", invalid="ignore"):
        a[:, 0] = root * (u * u - v * v)
        a[:, 1] = root * (u * v)
        a[:, 2] = root * u
        a[:, 3] = root * v
        a[:, 4] = root
        b[:n, 0] = -(root * (u * u + v * v))
    # The relative tolerance against the longest column, the weights' root
    # (sqrt(n) without weights).
    given = default_tau if tau is None else tau
    solver_tau = given * math.sqrt(math.fsum(weights.tolist())) if condition else given
    rnorm = np.zeros(1, np.float32)
    work = np.zeros(5, np.float32), np.zeros(5, np.float32), np.zeros(5, np.int32)
    ovoidfit.hfti(a, n, b, solver_tau, 0, rnorm, *work)
    with np.errstate(over="ignore"):
        cut = float(np.float32(solver_tau))
    rank = 0
    for d in a.diagonal().tolist():
        if not abs(d) > cut:
            break
        rank += 1
    k = tuple(float(c) for c in b[:5, 0])
    if not all(math.isfinite(c) for c in k + (float(rnorm[0]),)):
        raise ValueError(f"the weighted fit of {n} points overflowed float32; fit with "
                         "condition=True")
    s = math.ldexp(1.0, e)  # e <= 1023: a double
    c1, c2, k3, k4, k5 = k
    aa, cc = 1.0 + c1, 1.0 - c1
    # The caller-frame coefficients, as EllipseFit's Notes state them.
    coefficients = (c1, c2, s * k3 - (2.0 * aa * px + c2 * py),
                    s * k4 - (2.0 * cc * py + c2 * px),
                    (s * s) * k5 - s * (k3 * px + k4 * py)
                    + ((aa * px * px + c2 * px * py) + cc * py * py))
    solved = (k[0], k[1], k[2], k[3], k[4])
    kind, geometry = _core._classify(solved) if rank == 5 else ("degenerate", None)
    center = axes = angle = None
    if geometry is not None:
        u0, v0, major, minor, angle = geometry
        center = (px + _scaled(u0, e), py + _scaled(v0, e))
        axes = (_scaled(major, e), _scaled(minor, e))
    frame = object.__new__(Conditioning)
    frame.__dict__.update(offset=(px, py), scale=s)
    return EllipseFit._make(coefficients, _scaled(float(rnorm[0]), 2 * e), rank, kind, center,
                            axes, angle, n, given, frame, solved)


def covers(fit: EllipseFit, points: np.ndarray, weights: Optional[np.ndarray]) -> bool:
    """Whether method "auto" keeps the conic fit: its ellipse's arc coverage
    above AUTO_COVERAGE and the points near it (ellipse/arc_coverage.h
    states the rule and its measurements)."""
    assert fit.center is not None and fit.semi_axes is not None and fit.angle is not None
    (cx, cy), (a, b) = fit.center, fit.semi_axes
    if weights is None:
        return bool(_auto_test(points, cx, cy, a, b, fit.angle))
    return bool(_core._auto_keeps_conic(points, (cx, cy, a, b, math.radians(fit.angle)),
                                        weights))


_auto_test = _core._auto_test


def method_fit(points: np.ndarray, weights: Optional[np.ndarray], method: str, tau: float
               ) -> EllipseFit:
    """The direct or geometric fit of the points as an EllipseFit."""
    try:
        (ellipse, coefficients, conditioned, offset, scale, residual_norm, iterations,
         converged) = _core._method_fit(points, weights, method)
    except ValueError:
        refuse_indistinct(points)
        raise
    cx, cy, major, minor, radians = ellipse
    angle = math.degrees(radians)
    if angle > 90.0:  # pi/2 rounded, in degrees, may round above 90
        angle -= 180.0
    frame = object.__new__(Conditioning)
    frame.__dict__.update(offset=offset, scale=scale)
    fit = EllipseFit._make(coefficients, residual_norm, 5, "ellipse", (cx, cy), (major, minor),
                           angle, int(points.shape[0]), tau, frame, conditioned, method,
                           None if iterations < 0 else converged,
                           None if iterations < 0 else iterations)
    return fit


def ransac(points: np.ndarray, weights: Optional[np.ndarray], options: Options,
           method: str) -> Tuple[npt.NDArray[np.bool_], Optional[EllipseFit]]:
    """The inliers of RANSAC, and for the direct or geometric method its fit
    of them (None for the others, which the caller fits to the inliers)."""
    inner = method if method in ("direct", "geometric") else "direct"
    try:
        _, inliers, _, _ = _core._ransac(points, weights, options.threshold,
                                         options.max_trials, options.seed, inner)
    except ValueError:
        refuse_indistinct(points)
        raise
    if inner != method:
        return inliers, None
    used = points[inliers]
    return inliers, method_fit(used, None if weights is None else weights[inliers],
                               method, math.nan)


def attach(fit: EllipseFit, points: np.ndarray, weights: Optional[np.ndarray],
           inliers: Optional[npt.NDArray[np.bool_]] = None) -> EllipseFit:
    """fit with the points it was made from (for residuals, coverage and
    uncertainties: the caller's float64 (N, 2) array itself where it was
    one, else the layer's own conversion) and, of a robust fit, its inliers
    over them."""
    fit.__dict__["_points"] = points
    fit.__dict__["_weights"] = weights
    if inliers is not None:
        fit.__dict__["inliers"] = inliers
        fit.__dict__["n_points"] = int(points.shape[0])
    return fit
