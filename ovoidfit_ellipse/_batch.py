"""Many fits: serially, or in chunks on an executor (process pools, Dask)."""

from __future__ import annotations

import contextlib
import gc
from typing import Any, Callable, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from ._fit import fit_ellipse
from ._input import Points, _check_tau
from ._result import Conditioning, EllipseFit, Kind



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
