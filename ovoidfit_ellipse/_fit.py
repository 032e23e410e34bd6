"""One fit: the face of the compiled core's fit (conditioning, the solve
through the kernel, the rank, the kind and the geometry are the core's)."""

from __future__ import annotations

import math
from typing import Any, Optional, Tuple

import numpy as np

from . import _core
from ._input import Points, as_points
from ._result import EllipseFit

#: Default relative rank tolerance, chosen from the measurements of
#: benchmarks/accuracy.py (between the largest relative diagonal element
#: that float32 rounding leaves for points on a line and the smallest one
#: of any full ellipse; ellipse/conic_fit.h states the figures).
DEFAULT_TAU: float = _core.DEFAULT_TAU

_core_fit = _core.fit


def fit_ellipse(points: Points, y: Optional[Points] = None, *, order: str = "xy",
                tau: Optional[float] = None, condition: bool = True) -> EllipseFit:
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
        of two before the fit.  With False the fit is that of
        ``ovoidfit.ovoidfit(N, x, y, tau)`` to the bit; far from the origin
        or at large scales the solver then cuts the rank.

    Returns
    -------
    EllipseFit

    Raises
    ------
    ValueError
        Before any work: points of a form that is not taken, lengths that
        differ, fewer than 5 points, coordinates that are not finite, a
        ``tau`` that is not a finite number not below 0.  After the solve,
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
    if y is None and order == "xy":
        fit = _core_fit(points, tau, condition)
        if fit.__class__ is EllipseFit:
            return fit  # type: ignore[no-any-return]
        if fit is not None:
            raise ValueError(refusal_message(fit))
    tau = check_tau(tau)
    q = as_points(points, y, order=order)
    fit = _core_fit(q, tau, bool(condition))
    if fit is None:  # an array the core does not read as it is (byte order)
        fit = _core_fit(np.array(q, dtype=np.float64), tau, bool(condition))
    if fit.__class__ is not EllipseFit:
        raise ValueError(refusal_message(fit))
    return fit  # type: ignore[no-any-return]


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


def refusal_message(refusal: Tuple[int, int, int, int, float, float, float]) -> str:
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
