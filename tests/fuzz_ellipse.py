"""Random calls of the ellipse layer (fit_ellipse, fit_ellipses): none may
crash, and every one must keep the layer's promises.

    python tests/fuzz_ellipse.py --calls 100000 --seed 1 [--jobs 8]

and under AddressSanitizer and UndefinedBehaviorSanitizer (.ci/sanitize
runs it), or ThreadSanitizer (.ci/tsan).  Each call is drawn from a
generator seeded by (seed, call index), so any call can be drawn again on
its own:

    python tests/fuzz_ellipse.py --seed 1 --start 41234 --calls 1 --show

The calls draw every input the layer takes and many it refuses: (N, 2)
arrays of every dtype (odd ones too: float16, bool, complex, unsigned,
big-endian, objects, strings), in every layout (Fortran order, strided,
reversed, broadcast, read-only, unaligned), lists of pairs, (x, y) pairs,
masked arrays, contours of shape (N, 1, 2), sets of 0 to 4 points, NaN,
infinite, subnormal and huge coordinates, repeated points and lines; and
batches of them (lists, tuples, generators, one array with `lengths`,
lengths that do not add up, empty and large batches), with odd options
(tau, condition, order, workers, on_error; the fitting methods' method,
weights, robust, threshold, max_trials and seed) and progress callables
that raise or change the sets while the batch runs.

The outcome of a call must be a result or a ValueError (TypeError for an
argument of a type the layer does not take at all, MemoryError for a
batch too large); a SystemError or any other exception is a failure, as is
a changed input.  A conic fit of a plain float64 set is also made by the
plain reference (tests/ellipse_reference.py) and must agree in every field
to the bit; an ellipse of any method must give one residual per point; a
batch's fits must be the single fits of its sets.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import time
import warnings
from collections import Counter
from dataclasses import dataclass, field

import numpy as np

import ellipse_reference
from ellipse_reference import bits
from ovoidfit_ellipse import fit_ellipse, fit_ellipses, set_seed

ALLOWED = (ValueError, TypeError, MemoryError)
# How the messages of the core's refusals of a set begin.
CORE_REFUSALS = ("at least 5 points", "at least 5 distinct points", "coordinates must be finite",
                 "the fit of", "at most")


class FuzzStop(Exception):
    """Raised by a hostile progress callable."""


# ---------------------------------------------------------------------------
# Inputs


def coordinates(rng, n):
    """n points of one of the kinds the layer meets, as (n, 2) float64."""
    kind = rng.integers(9)
    t = rng.uniform(0.0, 2.0 * math.pi, n)
    a, b = rng.uniform(0.1, 10.0, 2)
    if kind <= 2:  # ellipses and arcs, anywhere, any scale
        span = 2.0 * math.pi if kind == 0 else rng.uniform(0.2, 3.0)
        t = rng.uniform(0.0, span, n)
        p = np.column_stack([a * np.cos(t), b * np.sin(t)])
        p = p * 10.0 ** rng.uniform(-300, 300) + rng.normal(0, 10.0 ** rng.uniform(-5, 8), 2)
    elif kind == 3:  # a line
        s = rng.normal(size=n)
        p = np.column_stack([s, rng.normal() * s])
    elif kind == 4:  # few distinct points, repeated
        base = rng.normal(size=(int(rng.integers(1, 6)), 2))
        p = base[rng.integers(0, len(base), n)]
    elif kind == 5:  # integers
        p = rng.integers(-3, 4, (n, 2)).astype(float)
    elif kind == 6:  # specials sprinkled in
        p = rng.normal(size=(n, 2)) * 10.0 ** rng.uniform(-10, 10)
        specials = [np.nan, np.inf, -np.inf, 5e-324, -0.0, 1.7976931348623157e308, 1e-310]
        for _ in range(int(rng.integers(1, 4))):
            if n:
                p[rng.integers(n), rng.integers(2)] = specials[rng.integers(len(specials))]
    elif kind == 7:  # the ends of the range
        p = np.column_stack([a * np.cos(t), b * np.sin(t)]) * rng.choice([1e307, 1e-308])
    else:
        p = rng.normal(size=(n, 2))
    with np.errstate(all="ignore"):
        return np.ascontiguousarray(p, dtype=np.float64)


ODD_DTYPES = ["float32", "float16", "int8", "uint8", "int32", "uint64", "int64", "bool",
              "complex128", ">f8", "<f4", ">i4", "longdouble", "object", "U8"]


def in_dtype(rng, p):
    name = ODD_DTYPES[rng.integers(len(ODD_DTYPES))]
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if name == "U8":
            return p.astype(str)
        if name == "object":
            return p.astype(object)
        return p.astype(name)


def relayout(rng, p):
    """The same points in another memory layout."""
    how = rng.integers(7)
    if how == 0:
        return np.asfortranarray(p)
    if how == 1:  # every other row of a larger array
        big = np.empty((2 * len(p), 3), dtype=p.dtype)
        big[::2, :2] = p
        return big[::2, :2]
    if how == 2:  # columns reversed, then back: negative strides
        return p[::-1][::-1, ::-1][:, ::-1]
    if how == 3 and len(p):  # one point broadcast
        return np.broadcast_to(p[:1], (int(rng.integers(1, 50)), 2))
    if how == 4:
        q = p.copy()
        q.flags.writeable = False
        return q
    if how == 5 and p.dtype == np.float64:  # unaligned
        raw = np.zeros(p.nbytes + 1, dtype=np.uint8)
        q = raw[1:].view(np.float64).reshape(p.shape)
        q[...] = p
        return q
    return p


def point_input(rng):
    """(args, kwargs-free description) of one set in a form users hold, or
    one the layer must refuse."""
    n = int(rng.choice([0, 1, 2, 3, 4, 5, 6, 8, 13, 50, 200]))
    p = coordinates(rng, n)
    form = rng.integers(12)
    if form <= 3:
        return (relayout(rng, p),), True
    if form == 4:
        return (in_dtype(rng, p),), False
    if form == 5:
        return (p.tolist(),), False
    if form == 6:
        return (p[:, 0].copy(), p[:, 1].copy()), False
    if form == 7:  # x and y of different lengths or shapes
        return (p[:, 0], p[: max(n - 1, 0), 1].reshape(-1, 1) if rng.random() < 0.5
                else p[: max(n - 1, 0), 1]), False
    if form == 8:  # a masked array
        mask = rng.random((n, 2)) < 0.1
        return (np.ma.masked_array(p, mask=mask),), False
    if form == 9:  # an OpenCV contour
        with np.errstate(all="ignore"):
            contour = np.nan_to_num(np.round(p)).clip(-2**31, 2**31 - 1).astype(np.int32)
        return (contour.reshape(n, 1, 2),), False
    if form == 10:  # the wrong shape
        shapes = [(2, n), (n,), (n, 3), (n, 2, 1), ()]
        shape = shapes[rng.integers(len(shapes))]
        return (np.zeros(shape) if 0 not in shape or True else p,), False
    return ([[1.0, 2.0], [3.0]] * max(n, 1),), False  # ragged


def option_values(rng):
    kwargs = {}
    if rng.random() < 0.3:
        taus = [None, 0.0, 1e-7, 1e-3, 1.0, 1e45, -1e-3, math.nan, math.inf, 10**400, "0.1",
                True, np.float32(1e-3), np.int64(0)]
        kwargs["tau"] = taus[rng.integers(len(taus))]
    if rng.random() < 0.2:
        kwargs["condition"] = [True, False, 0, 1, np.bool_(False)][rng.integers(5)]
    if rng.random() < 0.1:
        kwargs["order"] = ["xy", "rc", "yx", None][rng.integers(4)]
    if rng.random() < 0.3:
        methods = ["conic", "direct", "geometric", "auto", "fast", None, 3]
        kwargs["method"] = methods[rng.integers(len(methods))]
    if rng.random() < 0.1:
        kwargs["robust"] = ["ransac", "ransac", "ransac", "lmeds", None][rng.integers(5)]
        if rng.random() < 0.5:
            thresholds = [None, 0.5, 1e-12, 0.0, -1.0, math.nan, math.inf, "1"]
            kwargs["threshold"] = thresholds[rng.integers(len(thresholds))]
        if rng.random() < 0.5:
            kwargs["max_trials"] = [1, 3, 50, 0, -1, 2.5, 10**10][rng.integers(7)]
        if rng.random() < 0.5:
            kwargs["seed"] = [0, 1, 2**64 - 1, -1, 2**64, 1.5, True, "1"][rng.integers(8)]
    return kwargs


def weight_values(rng, n):
    """Weights for n points: good ones, and every kind the layer refuses."""
    kinds = [np.ones(n), rng.uniform(0, 3, n), np.where(rng.random(n) < 0.3, 0.0, 1.0),
             -np.ones(n), np.full(n, math.nan), np.ones(n + 1), np.ones((n, 1)),
             list(np.ones(n)), np.zeros(n), np.full(n, 1e300)]
    return kinds[rng.integers(len(kinds))]


# ---------------------------------------------------------------------------
# Calls


@dataclass
class Call:
    index: int
    kind: str
    args: tuple
    kwargs: dict
    plain: bool = False  # a plain float64 set whose fit the reference makes


def draw_single(rng, index):
    args, plain = point_input(rng)
    kwargs = option_values(rng)
    if rng.random() < 0.15 and len(args) == 1 and isinstance(args[0], np.ndarray) and (
            args[0].ndim >= 1):
        kwargs["weights"] = weight_values(rng, len(args[0]))
    if plain and "method" not in kwargs:
        kwargs["method"] = "conic"  # the reference is of the conic fit
    plain = plain and kwargs.get("method") == "conic" and set(kwargs) <= {
        "tau", "condition", "method"} and isinstance(
        kwargs.get("tau"), (float, type(None))) and kwargs.get("condition", True) in (True, False)
    if plain and args[0].dtype != np.float64:
        plain = False
    return Call(index, "single", args, kwargs, plain)


def draw_batch(rng, index):
    k = int(rng.choice([0, 1, 2, 5, 20, 100, 600]))
    sets = []
    for _ in range(k):
        args, _ = point_input(rng)
        sets.append(args[0] if len(args) == 1 else tuple(args))
    kwargs = option_values(rng)
    kwargs["workers"] = [1, 1, 2, 3, 8, None, 0, 1.5][rng.integers(8)]
    kwargs["on_error"] = ["mark", "mark", "raise", "ignore"][rng.integers(4)]
    form = rng.integers(6)
    if form == 0:  # one array and lengths
        counts = rng.integers(0, 30, k)
        total = int(counts.sum())
        points = coordinates(rng, total)
        if rng.random() < 0.3:  # lengths that do not add up, or are not lengths
            bad = [counts + 1, counts[:-1], -counts - 1, counts.astype(float), [[1, 2]],
                   [2**62, 2**62], "abc"]
            counts = bad[rng.integers(len(bad))]
        kwargs["lengths"] = counts
        args = (points,)
    elif form == 1:
        args = (tuple(sets),)
    elif form == 2:
        args = (iter(sets),)
    elif form == 3 and k:  # a large batch of tiny sets
        counts = rng.integers(0, 7, 20000)
        args = (coordinates(rng, int(counts.sum())),)
        kwargs["lengths"] = counts
    else:
        args = (sets,)
    if rng.random() < 0.15:
        kwargs["progress"] = hostile_progress(rng, sets)
    return Call(index, "batch", args, kwargs)


def hostile_progress(rng, sets):
    """A progress callable that raises, or that changes the sets while the
    batch runs (resizes, retypes or replaces them)."""
    how = rng.integers(4)
    arrays = [s for s in sets if isinstance(s, np.ndarray) and s.flags.owndata
              and s.flags.writeable and s.ndim == 2]

    def progress(done, total):
        if how == 0:
            raise FuzzStop("stopped by progress")
        if how == 1 and arrays:
            arrays[done % len(arrays)].resize((3, 2), refcheck=False)
        if how == 2 and arrays and arrays[0].dtype == np.float64:
            arrays[0].dtype = np.int64
        if how == 3 and sets and isinstance(sets, list):
            sets[done % len(sets)] = None

    return progress


def calls(seed, start, count):
    for index in range(start, start + count):
        rng = np.random.default_rng([seed, index])
        # The drawing itself may warn (casts of NaN to integers): not a
        # call's outcome.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            call = (draw_single if rng.random() < 0.7 else draw_batch)(rng, index)
        yield call


def describe(call):
    def short(v):
        if isinstance(v, np.ndarray):
            return f"ndarray{v.shape}:{v.dtype}{'' if v.flags.writeable else ':ro'}"
        if isinstance(v, (list, tuple)):
            return f"{type(v).__name__}[{len(v)}]"
        return repr(v)[:40]

    args = ", ".join(short(a) for a in call.args)
    kwargs = ", ".join(f"{k}={short(v)}" for k, v in call.kwargs.items())
    return f"#{call.index} {call.kind}({args}{', ' if kwargs else ''}{kwargs})"


# ---------------------------------------------------------------------------
# Checks


@dataclass
class Report:
    calls: int = 0
    outcomes: Counter = field(default_factory=Counter)
    modelled: int = 0
    failures: list = field(default_factory=list)
    seconds: float = 0.0

    def merge(self, other):
        self.calls += other.calls
        self.outcomes += other.outcomes
        self.modelled += other.modelled
        self.failures += other.failures

    def as_json(self):
        return json.dumps({"calls": self.calls, "outcomes": dict(self.outcomes),
                           "modelled": self.modelled, "failures": self.failures})

    @classmethod
    def from_json(cls, text):
        data = json.loads(text)
        return cls(data["calls"], Counter(data["outcomes"]), data["modelled"], data["failures"])


def snapshot(value):
    """The bytes of every array among the arguments, to see that none
    changed."""
    if isinstance(value, np.ndarray) and value.dtype != object:
        return value.tobytes()
    if isinstance(value, (list, tuple)):
        return [snapshot(v) for v in value]
    return None


def field_bits(fit):
    return bits((fit.coefficients, fit.residual_norm, fit.rank, fit.kind, fit.center,
                 fit.semi_axes, fit.angle, fit.n_points, fit.tau, fit.conditioning.offset,
                 fit.conditioning.scale, fit.conditioned_coefficients))


def check_single(call, result, problems):
    if result.method not in ("conic", "direct", "geometric"):
        problems.append(f"method {result.method!r}")
    if result.kind == "ellipse":
        residuals = result.residuals()
        if residuals.shape != (result.n_points,):
            problems.append(f"{residuals.shape} residuals of {result.n_points} points")
        if result.inliers is not None and result.inliers.shape != (result.n_points,):
            problems.append(f"inliers of shape {result.inliers.shape}")
    if not call.plain:
        return
    p = call.args[0]
    options = {k: v for k, v in call.kwargs.items() if k != "method"}
    try:
        want = ellipse_reference.fit(p[:, 0], p[:, 1], **options)
    except ValueError as error:
        problems.append(f"the reference refused what the layer fitted: {error}")
        return
    for name, value in want.items():
        if name in ("offset", "scale"):
            got = getattr(result.conditioning, name)
        else:
            got = getattr(result, name)
        if bits(got) != bits(value):
            problems.append(f"{name} {got!r} against the reference's {value!r}")


def check_batch(call, result, problems):
    if not (isinstance(call.args[0], list) and "lengths" not in call.kwargs
            and call.kwargs.get("on_error") == "mark" and "progress" not in call.kwargs):
        return
    options = {k: v for k, v in call.kwargs.items()
               if k in ("tau", "condition", "order", "method", "robust", "threshold",
                        "max_trials", "seed")}
    for i, item in enumerate(call.args[0][:20]):
        args = item if isinstance(item, tuple) else (item,)
        if options.get("robust") is not None:  # each set's RANSAC seed is its own
            options["seed"] = set_seed(call.kwargs.get("seed", 0), i)
        try:
            single = fit_ellipse(*args, **options)
        except ValueError as error:
            # The core's refusals have the single fit's message; a form the
            # conversion refuses may be worded for a batch.
            core_refusal = str(error).startswith(CORE_REFUSALS)
            if result[i] is not None or (result.errors.get(i) != str(error) if core_refusal
                                         else i not in result.errors):
                problems.append(f"set {i}: the batch did not mark {error}")
            continue
        if result[i] is None or field_bits(result[i]) != field_bits(single):
            problems.append(f"set {i}: the batch's fit is not the single fit")


def run_call(call, report, show=False):
    if show:
        print(describe(call), flush=True)
    before = snapshot(call.args)
    problems = []
    result = exc = None
    try:
        if call.kind == "single":
            result = fit_ellipse(*call.args, **call.kwargs)
        else:
            result = fit_ellipses(*call.args, **call.kwargs)
    except ALLOWED as error:
        exc = error
    except FuzzStop as error:
        exc = error
    except Exception as error:  # noqa: BLE001 - any other exception is a failure
        exc = error
        problems.append(f"raised {type(error).__name__}: {error}")
    outcome = "ok" if exc is None else type(exc).__name__
    report.outcomes[f"{call.kind} {outcome}"] += 1
    report.calls += 1
    changed = "progress" in call.kwargs  # a progress callable changes the sets on purpose
    if not changed and snapshot(call.args) != before:
        problems.append("an input changed")
    if call.plain and isinstance(exc, ValueError) and not str(exc).startswith("tau must be"):
        try:
            ellipse_reference.fit(call.args[0][:, 0], call.args[0][:, 1],
                                  **{k: v for k, v in call.kwargs.items() if k != "method"})
            problems.append(f"the layer refused what the reference fits: {exc}")
        except ValueError as error:
            if str(error) != str(exc):
                problems.append(f"refused with {exc!r}, the reference with {error!r}")
        report.modelled += 1
    if exc is None:
        try:
            if call.kind == "single":
                check_single(call, result, problems)
                report.modelled += call.plain
            else:
                check_batch(call, result, problems)
        except Exception as error:  # noqa: BLE001
            problems.append(f"check failed: {type(error).__name__}: {error}")
    if show and exc is not None:
        print(f"  -> {type(exc).__name__}: {exc}", flush=True)
    for problem in problems:
        report.failures.append(f"{describe(call)}\n    {problem}")


def fuzz(seed, start, count, show=False, progress=None):
    report = Report()
    began = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for call in calls(seed, start, count):
            if progress is not None:
                os.pwrite(progress, b"%12d\n" % call.index, 0)
            run_call(call, report, show)
    report.seconds = time.perf_counter() - began
    return report


def run_jobs(args):
    per_job = -(-args.calls // args.jobs)
    jobs = []
    for job in range(args.jobs):
        start = args.start + job * per_job
        count = min(per_job, args.start + args.calls - start)
        if count <= 0:
            break
        progress = os.path.join(args.progress_dir, f"fuzz-ellipse-{os.getpid()}-{job}.progress")
        command = [sys.executable, os.path.abspath(__file__), "--seed", str(args.seed),
                   "--start", str(start), "--calls", str(count), "--json",
                   "--progress", progress]
        jobs.append((start, count, progress,
                     subprocess.Popen(command, stdout=subprocess.PIPE, text=True)))
    report, crashed = Report(), []
    for start, count, progress, process in jobs:
        out, _ = process.communicate()
        lines = out.strip().splitlines()
        if lines and lines[-1].startswith("{"):
            report.merge(Report.from_json(lines[-1]))
        if process.returncode != 0 and not (lines and lines[-1].startswith("{")):
            try:
                with open(progress) as f:
                    last = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                last = start
            crashed.append((process.returncode, start, count, last))
        try:
            os.unlink(progress)
        except OSError:
            pass
    return report, crashed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--start", type=int, default=0)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--show", action="store_true")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--progress", help=argparse.SUPPRESS)
    parser.add_argument("--progress-dir", default=os.environ.get("TMPDIR", "/tmp"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    began = time.perf_counter()
    crashed = []
    if args.jobs > 1:
        report, crashed = run_jobs(args)
    else:
        progress = None
        if args.progress:
            progress = os.open(args.progress, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        report = fuzz(args.seed, args.start, args.calls, args.show, progress)
    if args.json:
        print(report.as_json(), flush=True)
        return 1 if report.failures else 0
    elapsed = time.perf_counter() - began
    print(f"ovoidfit_ellipse fuzz: seed {args.seed}, calls {args.start}.."
          f"{args.start + args.calls - 1}, {args.jobs} process(es)")
    print(f"calls: {report.calls} in {elapsed:.1f} s; compared with the reference: "
          f"{report.modelled}")
    for name, count in sorted(report.outcomes.items()):
        print(f"  {name:28} {count}")
    for failure in report.failures[:20]:
        print("FAILURE " + failure)
    for code, start, count, last in crashed:
        print(f"CRASH: process for calls {start}..{start + count - 1} exited with {code} at "
              f"call {last}; again with: python tests/fuzz_ellipse.py --seed {args.seed} "
              f"--start {last} --calls 1 --show")
    print(f"crashes: {len(crashed)}, failures: {len(report.failures)}")
    return 1 if report.failures or crashed else 0


if __name__ == "__main__":
    sys.exit(main())
