"""One fit: the face of the compiled core's fit (conditioning, the solve
through the kernel, the rank, the kind and the geometry are the core's)."""

from __future__ import annotations

import math
from typing import Any, Optional, Tuple, cast

import numpy as np
import numpy.typing as npt

from . import _core, _methods
from ._input import Points, as_points
from ._result import EllipseFit

#: Default relative rank tolerance, chosen from the measurements of
#: benchmarks/accuracy.py (between the largest relative diagonal element
#: that float32 rounding leaves for points on a line and the smallest one
#: of any full ellipse; ellipse/conic_fit.h states the figures).
DEFAULT_TAU: float = _core.DEFAULT_TAU

_core_fit = _core.fit
_auto_test = _core._auto_test

# A refused set's numbers: (status, n_points, first, count, x, y, bound).
Refusal = Tuple[int, int, int, int, float, float, float]


def fit_ellipse(points: Points, y: Optional[Points] = None, *, order: str = "xy",
                tau: Optional[float] = None, condition: bool = True, method: str = "auto",
                weights: Optional[npt.ArrayLike] = None, robust: Optional[str] = None,
                threshold: Optional[float] = None, max_trials: int = 1000,
                seed: int = 0) -> EllipseFit:
    """Fit an ellipse (in general a conic) to points in the plane.

    Parameters
    ----------
    points : array_like
        An (N, 2) array of (x, y) rows, or, with ``y`` given, the N
        x-coordinates.
    y : array_like, optional
        The N y-coordinates.
    order : {"xy", "rc"}, default "xy"
        "rc" for (row, column) points, such as image coordinates; the result
        is in the (x, y) = (column, row) frame either way.
    tau : float, optional
        Rank tolerance, a finite number not below 0.  With
        ``condition=True``, relative: the solver's tolerance is
        ``tau * sqrt(N)`` on the conditioned design matrix (default
        :data:`DEFAULT_TAU`).  With ``condition=False``, absolute: handed
        unchanged to the solver, as ``ovoidfit.ovoidfit`` takes it (default
        ``DEFAULT_TAU * sqrt(N)``).
    condition : bool, default True
        Move the points to their midrange centre and scale them by a power
        of two before the conic fit.  With False (and method "conic") the
        fit is that of ``ovoidfit.ovoidfit(N, x, y, tau)`` to the bit; far
        from the origin or at large scales the solver then cuts the rank.
        The direct and geometric fits always condition.
    method : {"auto", "conic", "direct", "geometric"}, default "auto"
        "conic": the linear least-squares conic fit of the kernel (any
        conic; the only method that can say "hyperbola").  "direct": the
        ellipse-specific algebraic fit (under 4AC - B^2 = 1), an ellipse
        for any points not on a line.  "geometric": the ellipse that
        minimises the sum of squared orthogonal distances, by
        Levenberg-Marquardt from the direct fit (``converged`` and
        ``iterations`` tell how it ended).  "auto": the conic fit when it
        is an ellipse and the points go more than 270 degrees round it
        (:attr:`EllipseFit.arc_coverage`), else the geometric fit; the
        result's ``method`` says which ran.
    weights : array_like, optional
        N non-negative finite weights, one per point, multiplying its
        squared residual (for "conic", its algebraic one); a weight of 0
        leaves the point out.  At least 5 must be positive.
    robust : {None, "ransac"}, default None
        "ransac": minimal samples of 5 points from the core's seeded
        generator, consensus by orthogonal distance, then the method on the
        inliers (``fit.inliers`` marks them).
    threshold : float, optional
        RANSAC's inlier distance, in the caller's units; by default 2.5
        robust standard deviations of the distances (least median of
        squares, which needs at least half the points to be inliers).
    max_trials : int, default 1000
        RANSAC's most samples (it stops earlier when it is 99 % sure).
    seed : int, default 0
        RANSAC's seed, 0 to 2**64 - 1: the same seed gives the same bits
        everywhere.

    Returns
    -------
    EllipseFit

    Raises
    ------
    ValueError
        Before any work: points of a form that is not taken, lengths that
        differ, fewer than 5 points, coordinates that are not finite, a
        ``tau`` that is not a finite number not below 0, an unknown method
        or robust option, weights that are negative, not finite or not one
        per point, a threshold that is not positive, a max_trials or seed
        that is not an integer in range.  From the direct and geometric
        fits: points on a line.  After the solve,
        when its rank is below 5: fewer than 5 distinct points.  Without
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
    # The quick way: an (N, 2) float64 ndarray and plain options go to the
    # core as they are; it answers None when they are of another form.
    # (RANSAC's options are checked even where no robust fit asks for them.)
    plain = (weights is None and robust is None and threshold is None
             and seed.__class__ is int and max_trials.__class__ is int
             and 0 <= seed <= _methods.LARGEST_SEED and 1 <= max_trials <= 1_000_000_000)
    if plain and y is None and order == "xy" and (method == "conic" or method == "auto"):
        fit = _core_fit(points, tau, condition)
        if fit.__class__ is EllipseFit:
            if method == "conic":
                return _methods.attach(fit, points, None)  # type: ignore[arg-type]
            return _auto(fit, points, None, tau, condition)  # type: ignore[arg-type]
        if fit is not None:
            raise ValueError(refusal_message(cast(Refusal, fit)))
    # Every conversion that may run the caller's code (__float__, __bool__,
    # __array__) before the points are taken: the points may be a view of
    # the caller's memory, which that code could free or move.
    options = _methods.Options(method, robust, threshold, max_trials, seed)
    tau = check_tau(tau)
    condition = bool(condition)
    w = _methods.as_weights(weights)
    q = as_points(points, y, order=order)
    if q.dtype != np.float64 or not q.dtype.isnative:
        q = np.array(q, dtype=np.float64)
    _methods.checked_weights(w, q.shape[0])
    if options.method != "conic" or w is not None or options.robust is not None:
        _methods.check_points(q)
    if options.robust is not None:
        return _robust(q, w, tau, condition, options)
    return _fit_method(q, w, tau, condition, options.method)


def _conic(q: np.ndarray, w: Optional[np.ndarray], tau: Optional[float],
           condition: bool) -> EllipseFit:
    """The conic fit of the points (weighted where weights are given)."""
    if w is not None:
        return _methods.weighted_conic(q, w, tau, condition,
                                       DEFAULT_TAU * (1.0 if condition else math.sqrt(len(q))))
    fit = _core_fit(q, tau, condition)
    if fit.__class__ is not EllipseFit:
        raise ValueError(refusal_message(cast(Refusal, fit)))
    return fit


def _fit_method(q: np.ndarray, w: Optional[np.ndarray], tau: Optional[float], condition: bool,
                method: str) -> EllipseFit:
    """The fit of `method` ("auto" included), with the points attached."""
    if method == "conic":
        return _methods.attach(_conic(q, w, tau, condition), q, w)
    if method == "auto":
        return _auto(_conic(q, w, tau, condition), q, w, tau, condition)
    return _methods.attach(_methods.method_fit(q, w, method, _given_tau(tau, condition, q)),
                           q, w)


def _given_tau(tau: Optional[float], condition: bool, q: np.ndarray) -> float:
    """The tolerance a result reports: the one given, or the default."""
    if tau is not None:
        return tau
    return DEFAULT_TAU * (1.0 if condition else math.sqrt(q.shape[0]))


def _auto(fit: EllipseFit, q: np.ndarray, w: Optional[np.ndarray], tau: Optional[float],
          condition: bool) -> EllipseFit:
    """The conic fit when it is an ellipse the points go round, else the
    geometric fit (the conic fit when that finds none: points on a line)."""
    if fit.kind == "ellipse":
        if w is None:  # the common case, inline: one call of the core
            (cx, cy), (a, b) = fit.center, fit.semi_axes  # type: ignore[misc]
            keep = _auto_test(q, cx, cy, a, b, cast(float, fit.angle))
        else:
            keep = _methods.covers(fit, q, w)
        if keep:
            fit.__dict__["_points"] = q
            fit.__dict__["_weights"] = w
            return fit
    try:
        geometric = _methods.method_fit(q, w, "geometric", _given_tau(tau, condition, q))
    except ValueError:
        return _methods.attach(fit, q, w)
    return _methods.attach(geometric, q, w)


def _robust(q: np.ndarray, w: Optional[np.ndarray], tau: Optional[float], condition: bool,
            options: _methods.Options) -> EllipseFit:
    """RANSAC, then the method on its inliers; the result's inliers and
    points are over all the points given."""
    inliers, fit = _methods.ransac(q, w, options, options.method)
    if fit is None:
        used = q[inliers]
        fit = _fit_method(used, None if w is None else w[inliers], tau, condition,
                          options.method)
    elif fit.tau != fit.tau:  # the tolerance a direct or geometric fit reports
        fit.__dict__["tau"] = _given_tau(tau, condition, q)
    return _methods.attach(fit, q, w, inliers)


def check_tau(tau: Any) -> Optional[float]:
    """tau as a float, or ValueError unless it is None or a finite number
    not below 0."""
    if tau is None:
        return None
    if isinstance(tau, bool) or not isinstance(tau, (int, float, np.integer, np.floating)):
        raise ValueError(f"tau must be a number, got {tau!r}")
    try:
        with np.errstate(over="ignore"):  # an extended float beyond double: inf
            value = float(tau)
    except OverflowError:
        raise ValueError("tau must be finite and not negative, got an integer beyond the "
                         "float range") from None
    if not (math.isfinite(value) and value >= 0.0):
        raise ValueError(f"tau must be finite and not negative, got {value!r}")
    return value


def refusal_message(refusal: Refusal) -> str:
    """The message of a set the core refused, from its numbers."""
    status, n, first, count, x, y, bound = refusal
    if status == _core.TOO_FEW_POINTS:
        return (f"at least {_core.MIN_POINTS} points are needed to fit an ellipse; "
                f"got {n} point{'' if n == 1 else 's'}")
    if status == _core.NOT_FINITE:
        return (f"coordinates must be finite; {count} of the {n} points given are not, "
                f"the first is point {first}: ({x!r}, {y!r})")
    if status == _core.TOO_FEW_DISTINCT:
        return (f"at least {_core.MIN_POINTS} distinct points are needed to fit an ellipse; "
                f"got {n} points, {count} distinct")
    if status == _core.OVERFLOW:
        return (f"the fit of {n} points overflowed float32 (coordinates up to {bound!r}); "
                "fit with condition=True")
    if status == _core.TOO_MANY_POINTS:
        return f"at most {_core.MAX_POINTS} points can be fitted at once; got {n} points"
    raise AssertionError(f"unknown refusal {refusal!r}")
