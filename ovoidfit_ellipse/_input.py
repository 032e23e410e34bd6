"""What users hold, turned into the arrays the fit works on, with every
refusal saying what was given."""

from __future__ import annotations

import warnings
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

Points = npt.ArrayLike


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


# ---------------------------------------------------------------------------
# The interface the fits take their points through (the general forms of
# input are to come; these take the forms above).

_ORDERS = ("xy", "rc")


def as_points(points: Points, y: Optional[Points] = None, *, order: str = "xy") -> np.ndarray:
    """The points as a float64 array of shape (N, 2), column 0 the x and
    column 1 the y coordinates in the caller's frame (for order="rc" the
    columns of (row, column) points swapped).  It may be a view of the
    caller's array; the fits never write it.  Counts, finiteness and
    distinctness are the fit's to check."""
    if order not in _ORDERS:
        raise ValueError(f'order must be "xy" or "rc", got {order!r}')
    if y is None:
        p = _as_real(points, "points")
        if p.ndim != 2 or p.shape[1] != 2:
            hint = (" (x and y as rows: pass them as two arrays, fit_ellipse(p[0], p[1]))"
                    if p.ndim == 2 and p.shape[0] == 2 else "")
            raise ValueError(
                "points must be an (N, 2) array of (x, y) rows or two 1-D arrays x and y; "
                f"got an array of shape {p.shape}{hint}")
        q = np.asarray(p, dtype=np.float64)
    else:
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
        q = np.empty((x.shape[0], 2), dtype=np.float64)
        q[:, 0] = x
        q[:, 1] = yy
    return q[:, ::-1] if order == "rc" else q


_NO_POINTS = np.empty((0, 2), dtype=np.float64)


def as_point_sets(point_sets: Any, *, lengths: Optional[npt.ArrayLike] = None,
                  order: str = "xy", on_error: str = "raise"
                  ) -> Tuple[np.ndarray, np.ndarray, Dict[int, str]]:
    """The sets one after another in one C-contiguous float64 (M, 2) array,
    the int64 offsets of set i's rows offsets[i]:offsets[i+1], and the
    messages of the sets that could not be converted (with
    on_error="mark"; they have no rows).  With lengths, point_sets is one
    (M, 2) array-like holding lengths[i] points for set i."""
    if lengths is not None:
        points = as_points(point_sets, order=order)
        sizes = np.asarray(lengths)
        if sizes.size == 0:
            sizes = sizes.astype(np.int64)
        if sizes.ndim != 1 or sizes.dtype.kind not in "iu" or (sizes < 0).any():
            raise ValueError("lengths must be a 1-D sequence of non-negative integers; got "
                             f"an array of shape {sizes.shape} and dtype {sizes.dtype}")
        offsets = np.zeros(sizes.shape[0] + 1, dtype=np.int64)
        np.cumsum(sizes, out=offsets[1:])
        if offsets[-1] != points.shape[0]:
            raise ValueError(f"lengths must add up to the {points.shape[0]} points given; "
                             f"they add up to {int(offsets[-1])}")
        return np.ascontiguousarray(points), offsets, {}
    if isinstance(point_sets, (list, tuple)) and all(
            type(a) is np.ndarray and a.dtype == np.float64 and a.ndim == 2 and a.shape[1] == 2
            for a in point_sets):
        # The common case at the speed of one concatenation.
        if order not in _ORDERS:
            raise ValueError(f'order must be "xy" or "rc", got {order!r}')
        offsets = np.zeros(len(point_sets) + 1, dtype=np.int64)
        np.cumsum([a.shape[0] for a in point_sets], out=offsets[1:])
        points = np.concatenate(point_sets, axis=0) if point_sets else _NO_POINTS
        return np.ascontiguousarray(points[:, ::-1] if order == "rc" else points), offsets, {}
    arrays: List[np.ndarray] = []
    errors: Dict[int, str] = {}
    for i, item in enumerate(point_sets):
        try:
            if isinstance(item, tuple) and len(item) == 2:
                arrays.append(as_points(item[0], item[1], order=order))
            else:
                arrays.append(as_points(item, order=order))
        except ValueError as error:
            if on_error == "raise":
                raise ValueError(f"point set {i}: {error}") from None
            errors[i] = str(error)
            arrays.append(_NO_POINTS)
    offsets = np.zeros(len(arrays) + 1, dtype=np.int64)
    np.cumsum([a.shape[0] for a in arrays], out=offsets[1:])
    points = np.concatenate(arrays, axis=0) if arrays else _NO_POINTS
    return np.ascontiguousarray(points, dtype=np.float64), offsets, errors
