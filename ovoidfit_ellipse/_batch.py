"""Many fits: the compiled core on several threads, or in chunks on an
executor (process pools, Dask); the results as columns."""

from __future__ import annotations

import importlib
import os
import sys
import time
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _core, _methods
from ._fit import _fit_method, _robust, check_tau, refusal_message
from ._input import Points, as_point_sets
from ._result import EllipseFit, EllipseFits

Progress = Union[bool, Callable[[int, int], Any]]

_COLUMNS = 13  # the core's columns before its list of refusals


def fit_ellipses(point_sets: Iterable[Union[Points, Tuple[Points, Points]]], *,
                 lengths: Optional[npt.ArrayLike] = None, order: str = "xy",
                 tau: Optional[float] = None, condition: bool = True,
                 workers: Optional[int] = 1, on_error: str = "raise",
                 progress: Progress = False, executor: Optional[Any] = None,
                 chunksize: Optional[int] = None, method: str = "auto",
                 weights: Optional[Any] = None, robust: Optional[str] = None,
                 threshold: Optional[float] = None, max_trials: int = 1000,
                 seed: int = 0) -> EllipseFits:
    """Fit every point set of a sequence; results in the same order.

    Parameters
    ----------
    point_sets : iterable, or array_like with ``lengths``
        Each item an (N, 2) array-like or a tuple ``(x, y)`` of two 1-D
        array-likes; the sizes may differ.  With ``lengths``, one (M, 2)
        array-like holding the sets one after another.
    lengths : sequence of int, optional
        The number of points of each set in ``point_sets``; they must add
        up to M.
    order, tau, condition, method, robust, threshold, max_trials, seed :
        As for :func:`fit_ellipse`, for every set (each set's fit is that
        of :func:`fit_ellipse` to the bit).  The conic fits of "conic" and
        "auto" run in the compiled core on ``workers`` threads; the
        geometric fits that "auto" needs, and every fit of the other
        methods and of ``robust``, run one set after another.
    weights : sequence of array_like, or array_like with ``lengths``
        One array of weights per set (as :func:`fit_ellipse` takes them),
        or with ``lengths`` one array of M weights.
    workers : int or None, default 1
        Threads of the compiled core that fit side by side, with the
        interpreter lock released; None for every core this process may
        use.  The results are the same bits for any number.
    on_error : {"raise", "mark"}, default "raise"
        "raise": a set that :func:`fit_ellipse` would refuse raises its
        ValueError, prefixed with the set's index.  "mark": the set is
        marked failed (``fits[i]`` is None, ``fits.errors[i]`` its message)
        and the others are fitted.
    progress : bool or callable, default False
        True shows a progress bar on stderr (tqdm when it is installed, a
        plain counter otherwise); a callable is called as
        ``progress(done, total)`` as sets are done.
    executor : concurrent.futures.Executor, optional
        Where to run the fits, in chunks of ``chunksize`` sets, each chunk
        fitted by the core in one task: a
        ``concurrent.futures.ProcessPoolExecutor``, or a Dask cluster's
        ``distributed.Client(...).get_executor()``.  Default: in this
        process, on ``workers`` threads.
    chunksize : int, optional
        Sets per task sent to the executor (default: enough for about 64
        tasks, at most 16384 sets each).

    Returns
    -------
    EllipseFits
        A sequence of :class:`EllipseFit` (None at a failed set) with every
        field also as a column.

    Raises
    ------
    ValueError
        With on_error="raise", what :func:`fit_ellipse` raises for the
        first set it refuses, prefixed with its index:
        ``"point set 17: ..."``; and for options that are not taken.
    KeyboardInterrupt
        Ctrl-C, seen between chunks of sets (every few hundred
        microseconds), stops the batch.

    Notes
    -----
    The core fits in rounds: each round's sets (about 2 MiB of points per
    thread) are copied out of the given arrays while the interpreter lock
    is held, then fitted with the lock released, so other Python threads
    run meanwhile and may even change the arrays between rounds without
    harm (a set that is no longer a float64 (N, 2) array stops the batch
    with ValueError).  Sets in other forms are first converted into one
    array.

    Examples
    --------
    >>> import numpy as np
    >>> from ovoidfit_ellipse import fit_ellipse, fit_ellipses
    >>> t = np.linspace(0, 2 * np.pi, 40)
    >>> sets = [np.c_[k + 2 * np.cos(t[:k]), np.sin(t[:k])] for k in range(8, 40)]
    >>> fits = fit_ellipses(sets, workers=4)
    >>> len(fits), set(fits.kind.tolist()), fits.semi_axes.max(axis=0).round(4).tolist()
    (32, {'ellipse'}, [2.0, 1.0])

    The same sets as one array and their lengths:

    >>> fits = fit_ellipses(np.concatenate(sets), lengths=[len(s) for s in sets])
    >>> fits[0].center == fit_ellipse(sets[0]).center
    True

    On a process pool (in a script, under ``if __name__ == "__main__":``,
    since the workers import the script where processes are spawned):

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
    options = _methods.Options(method, robust, threshold, max_trials, seed)
    tau = check_tau(tau)
    condition = bool(condition)
    threads = _check_workers(workers)
    if on_error not in ("raise", "mark"):
        raise ValueError(f'on_error must be "raise" or "mark", got {on_error!r}')
    if chunksize is not None and (isinstance(chunksize, bool) or not isinstance(chunksize, int)
                                  or chunksize < 1):
        raise ValueError(f"chunksize must be a positive integer, got {chunksize!r}")
    if progress is not True and progress is not False and not callable(progress):
        raise ValueError(f"progress must be True, False or a callable, got {progress!r}")

    auto = options.method == "auto" and options.robust is None and weights is None
    if not (auto or (options.plain and weights is None)):
        if executor is not None:
            raise ValueError('an executor takes the conic fit and method "auto" alone (no '
                             "weights or robust fit)")
        return _with_method(point_sets, lengths, order, tau, condition, threads, on_error,
                            progress, weights, options)
    columns: Optional[Sequence[Any]] = None
    conversion_errors: Dict[int, str] = {}
    report = _Reporter(progress)
    try:
        if executor is None and lengths is None and order == "xy" and (
                type(point_sets) is list or type(point_sets) is tuple):
            # The quick way: the core takes a list of (N, 2) float64
            # ndarrays as it is (None when an item is of another form).
            report.start(len(point_sets))
            columns = _core.fit_sets(point_sets, None, None, tau, condition, threads,
                                     report.callback)
        kept: Any = None
        if columns is not None:
            kept = point_sets  # each set converted when its fit is asked for
        if columns is None:
            points, offsets, conversion_errors = as_point_sets(
                point_sets, lengths=lengths, order=order, on_error=on_error)
            kept = (points, offsets)
            report.start(len(offsets) - 1)
            if executor is None:
                columns = _core.fit_sets(None, points, offsets, tau, condition, threads,
                                         report.callback)
            else:
                columns = _on_executor(executor, chunksize, points, offsets, tau, condition,
                                       threads, report)
        report.finish()
    finally:
        report.close()
    assert columns is not None
    fits = _results(columns, conversion_errors, on_error)
    listed = kept is point_sets  # the quick way: the caller's list or tuple of sets
    if not listed:
        points, offsets = kept
        fits.hold_points(points, offsets, None)
    else:
        fits.keep_sets(kept)
        if auto:  # one concatenation for the coverage tests, not kept
            points, offsets, _ = as_point_sets(kept, on_error="mark")
    if auto:
        _auto_sets(fits, points, offsets, kept if listed else None, tau, condition, on_error)
    return fits


def _auto_sets(fits: EllipseFits, points: np.ndarray, offsets: np.ndarray,
               sets: Optional[Sequence[Any]], tau: Optional[float], condition: bool,
               on_error: str) -> None:
    """Method "auto" over a batch of conic fits: the geometric fit, set by
    set, where the conic fit is no ellipse the points go round.  With the
    caller's list of arrays (sets), each such fit holds its own array."""
    covers = _core._sets_cover(points, offsets, fits.center, fits.semi_axes, fits.angle)

    def geometric(i: int, q: np.ndarray) -> EllipseFit:
        fit = _fit_method(q, None, tau, condition, "auto")
        if sets is not None:
            fit.__dict__["_points"] = sets[i]
        return fit

    _refit(fits, np.flatnonzero(fits.ok & ~covers).tolist(), points, offsets, geometric,
           on_error)


def _refit(fits: EllipseFits, which: List[int], points: np.ndarray, offsets: np.ndarray,
           fit_one: Callable[[int, np.ndarray], EllipseFit], on_error: str) -> None:
    """Sets `which` of the batch fitted again by fit_one(i, points of set i),
    one after another; a refusal raised or marked as fit_ellipse's."""
    overrides: Dict[int, EllipseFit] = {}
    for i in which:
        try:
            overrides[i] = fit_one(i, points[offsets[i]:offsets[i + 1]])
        except ValueError as error:
            if on_error == "raise":
                raise ValueError(f"point set {i}: {error}") from None
            fits.errors[i] = str(error)
            fits.mark_failed(i)
    fits.override(overrides)


def _set_weights(weights: Any, lengths: Optional[npt.ArrayLike], offsets: np.ndarray
                 ) -> Optional[List[Optional[np.ndarray]]]:
    """Each set's weights, checked (before any fit), or None."""
    if weights is None:
        return None
    count = len(offsets) - 1
    if lengths is not None:
        flat = np.asarray(weights)
        if flat.ndim != 1 or flat.shape[0] != int(offsets[-1]):
            raise ValueError(f"weights must have one value per point ({int(offsets[-1])}); "
                             f"got an array of shape {flat.shape}")
        parts: List[Any] = [flat[offsets[i]:offsets[i + 1]] for i in range(count)]
    else:
        parts = list(weights)
        if len(parts) != count:
            raise ValueError(f"weights must have one array per point set ({count}); "
                             f"got {len(parts)}")
    checked: List[Optional[np.ndarray]] = []
    for i, part in enumerate(parts):
        size = int(offsets[i + 1] - offsets[i])
        try:
            checked.append(_methods.check_weights(part, size) if size else None)
        except ValueError as error:
            raise ValueError(f"point set {i}: {error}") from None
    return checked


def _with_method(point_sets: Any, lengths: Optional[npt.ArrayLike], order: str,
                 tau: Optional[float], condition: bool, threads: int, on_error: str,
                 progress: Progress, weights: Any, options: _methods.Options) -> EllipseFits:
    """The batch of a method other than the plain conic fit: the conic fits
    (and the sets' refusals) from the core on its threads, then, set by
    set, the fits of the method where they differ from those."""
    points, offsets, conversion_errors = as_point_sets(point_sets, lengths=lengths, order=order,
                                                       on_error=on_error)
    set_weights = _set_weights(weights, lengths, offsets)
    report = _Reporter(progress)
    try:
        report.start(len(offsets) - 1)
        # The conic fits give the sets' refusals (conditioned: an overflow
        # without conditioning is the conic fit's alone).
        made = _core.fit_sets(None, points, offsets, tau, True, threads, report.callback)
        assert made is not None  # arrays of the plain form
        columns = list(made)
        report.finish()
    finally:
        report.close()
    # The progress callable may have freed the memory of the caller's
    # array (given with lengths), which the fits below read.
    _core._check_memory(points, "point_sets")
    fits = _results(columns, conversion_errors, on_error)
    # Every set its method's own fit ("auto" here has weights or a robust fit).
    def own(i: int, q: np.ndarray) -> EllipseFit:
        w = None if set_weights is None else set_weights[i]
        if options.robust is not None:
            return _robust(q, w, tau, condition, options)
        return _fit_method(q, w, tau, condition, options.method)

    fits.hold_points(points, offsets, set_weights)
    _refit(fits, np.flatnonzero(fits.ok).tolist(), points, offsets, own, on_error)
    return fits


def _check_workers(workers: Optional[int]) -> int:
    if workers is None:
        try:
            return len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            return os.cpu_count() or 1
    if isinstance(workers, bool) or not isinstance(workers, (int, np.integer)) or workers < 1:
        raise ValueError(f"workers must be a positive integer or None, got {workers!r}")
    return int(workers)


def _results(columns: Sequence[Any], conversion_errors: Dict[int, str],
             on_error: str) -> EllipseFits:
    """The EllipseFits of the core's columns; the first refusal raised, or
    every one marked."""
    errors = dict(conversion_errors)
    for index, refusal in columns[_COLUMNS]:
        if index not in errors:
            if on_error == "raise":
                raise ValueError(f"point set {index}: {refusal_message(refusal)}")
            errors[index] = refusal_message(refusal)
    return EllipseFits(columns[:_COLUMNS], dict(sorted(errors.items())))


# On an executor, each task is one chunk of sets fitted by the core: the
# sets travel as one array and its offsets, the results as the columns.

def _fit_chunk(points: np.ndarray, offsets: np.ndarray, tau: Optional[float], condition: bool,
               workers: int) -> Tuple[Any, ...]:
    columns = _core.fit_sets(None, points, offsets, tau, condition, workers, None)
    assert columns is not None  # plain options: the core takes them
    return tuple(columns)


def _on_executor(executor: Any, chunksize: Optional[int], points: np.ndarray,
                 offsets: np.ndarray, tau: Optional[float], condition: bool, workers: int,
                 report: _Reporter) -> List[Any]:
    count = len(offsets) - 1
    if chunksize is None:
        chunksize = max(1, min(16384, -(-count // 64)))
    starts = list(range(0, count, chunksize))
    futures = []
    for start in starts:
        stop = min(start + chunksize, count)
        first, last = int(offsets[start]), int(offsets[stop])
        futures.append(executor.submit(_fit_chunk, points[first:last],
                                       offsets[start:stop + 1] - first, tau, condition,
                                       workers))
    parts = []
    for start, future in zip(starts, futures):
        parts.append(future.result())
        if report.callback is not None:
            report.callback(min(start + chunksize, count))
    if not parts:
        empty = _core.fit_sets(None, points, offsets, tau, condition, 1, None)
        assert empty is not None
        return list(empty)
    columns: List[Any] = [np.concatenate([part[c] for part in parts])
                          for c in range(_COLUMNS)]
    columns.append([(start + index, refusal) for start, part in zip(starts, parts)
                    for index, refusal in part[_COLUMNS]])
    return columns


class _Reporter:
    """What progress asks for: nothing, a callable's progress(done, total), a
    tqdm bar or a plain counter on stderr; callback(done) for the core."""

    def __init__(self, progress: Progress) -> None:
        self._progress = progress
        self.total = 0
        self.callback: Optional[Callable[[int], None]] = None
        self._bar: Any = None
        self._shown = 0.0

    def start(self, total: int) -> None:
        """Reports on a batch of total sets (again, when the quick way gave
        the batch back)."""
        self.total = total
        progress = self._progress
        if callable(progress):
            self.callback = lambda done: progress(done, total)
        elif progress and self.callback is None:
            try:
                tqdm = importlib.import_module("tqdm").tqdm
            except ImportError:
                self.callback = self._count
            else:
                self._bar = tqdm(total=total, unit="sets", file=sys.stderr)
                self.callback = self._advance

    def _advance(self, done: int) -> None:
        self._bar.update(done - self._bar.n)

    def _count(self, done: int) -> None:
        now = time.monotonic()
        if now - self._shown >= 0.2 or done == self.total:
            self._shown = now
            sys.stderr.write(f"\rfitted {done:,} of {self.total:,} sets")
            sys.stderr.flush()

    def finish(self) -> None:
        if self.callback is not None:
            self.callback(self.total)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        elif self.callback == self._count:
            sys.stderr.write("\n")
