#!/usr/bin/env python3
"""Benchmark of ovoidfit against NumPy, SciPy, OpenCV and scikit-image.

    python -m pip install ".[bench]"
    python benchmarks/bench.py            # full run, under a minute
    python benchmarks/bench.py --quick    # shorter timing windows, about 15 s

It prints Markdown (machine info, then one table per measurement) that can
be pasted into benchmarks/README.md:

1. ``ovoidfit.ovoidfit`` on noisy ellipses of 10^2, 10^4 and 10^6 points,
   against the NumPy path (float64 design matrix + ``numpy.linalg.lstsq``),
   SciPy's ``lstsq`` with the ``gelsy`` driver on the float32 design matrix,
   ``cv2.fitEllipse``, scikit-image's ``EllipseModel`` and a memory floor
   (one NumPy pass reading x and y and writing one float64 array).
2. ``ovoidfit.hfti`` on random column-major float32 matrices against
   ``scipy.linalg.lstsq(..., lapack_driver='gelsy')``.
3. The peak extra resident memory of one ``ovoidfit.ovoidfit`` call on
   10^6 points, measured in a fresh subprocess from VmHWM.
4. The ellipse layer ``ovoidfit_ellipse``: ``fit_ellipse`` against the
   bare ``ovoidfit.ovoidfit`` on the same points (targets: at most 3× at
   10 points, 1.5× at 10^2), and fits per second for 10^5 sets of 100
   points with ``fit_ellipses`` on one and eight threads, in the list and
   the ``lengths`` forms, on a process pool, against Python loops over
   the bare routine and over ``cv2.fitEllipseDirect``, with the memory an
   ``EllipseFits`` holds per set (``--sets`` to change the count;
   ``--skip-many`` to leave it out).
5. The cost of a call: ``ovoidfit.ovoidfit`` at 10 points and
   ``ovoidfit.h12`` on 10 elements, whose time is mostly the bindings'
   own work (parsing, converting and checking the arguments, pinning the
   floating-point environment); ``--per-call-only`` runs this table alone.

``--baseline PATH`` loads a second build of the module from its shared
object (say, one installed from an earlier commit into another virtual
environment, or built there with ``meson setup build && meson compile -C
build``, which leaves it in ``build/binding/``) and times its
``ovoidfit``, ``hfti`` and the calls of the per-call table in the same
interleaved rounds, so that two builds are compared in one run.

For ``hfti`` the table also gives cycles per element and step: the time
times the clock rate (``--ghz``, or the "cpu MHz" of /proc/cpuinfo) over
the number of elements the triangularisation transforms, the sum over
steps j of (m - j + 1) * (n - j + nb) (rows j..m of columns j+1..n and of
the nb right-hand sides).

The whole run holds BLAS/LAPACK to one thread (threadpoolctl) and OpenCV to
one thread, because the module computes on the calling thread. Every figure
is the median over repeated calls on the same data; each timed sample is a
call (or a batch of calls, for calls under ~20 us) and nothing else: the
fresh copies that ``hfti`` needs are made before the clock starts.

Before timing, each call's result is checked (ovoidfit against the float64
NumPy solution, to 1e-3 relative; hfti against a float64 solve; the peers'
ellipse centres against ovoidfit's), and a ``WARNING`` line is printed when
a check fails, so that a broken call cannot be timed silently.

Profiling the fit (commands in benchmarks/profile_fit.sh):

    bash benchmarks/profile_fit.sh stat        # perf stat
    bash benchmarks/profile_fit.sh record      # perf record + perf report
    bash benchmarks/profile_fit.sh callgrind   # valgrind --tool=callgrind

The test suite never runs this script, and it is not needed to install or
test the module.
"""
from __future__ import annotations

import argparse
import gc
import hashlib
import importlib.metadata
import math
import os
import platform
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np

# A second build of the module (--baseline), timed beside this one.
BASELINE = None

SEED = 20240601
TAU_FIT = 1e-3
TAU_HFTI = 1e-4
FIT_SIZES = (10**2, 10**4, 10**6)
HFTI_SHAPES = ((10000, 5), (2000, 50), (1000, 200))
MEMORY_POINTS = 10**6
BYTES_PER_POINT_DESIGN = 24  # 5 float32 columns + 1 float32 right-hand side

# The ellipse the points are drawn from: centre, semi-axes, rotation, noise.
CENTRE = (3.0, -2.0)
SEMI_AXES = (5.0, 2.0)
ANGLE = math.radians(30.0)
NOISE = 0.02

warnings_seen: list[str] = []


def warn(message: str) -> None:
    warnings_seen.append(message)
    print(f"WARNING: {message}", flush=True)


# ---------------------------------------------------------------------------
# Data


def ellipse_points(n: int, seed: int = SEED) -> tuple[np.ndarray, np.ndarray]:
    """n points of a rotated, offset ellipse with Gaussian noise (float64)."""
    rng = np.random.default_rng(seed)
    t = rng.uniform(0.0, 2.0 * math.pi, n)
    a, b = SEMI_AXES
    u = a * np.cos(t)
    v = b * np.sin(t)
    c, s = math.cos(ANGLE), math.sin(ANGLE)
    x = CENTRE[0] + c * u - s * v + rng.normal(0.0, NOISE, n)
    y = CENTRE[1] + s * u + c * v + rng.normal(0.0, NOISE, n)
    return np.ascontiguousarray(x), np.ascontiguousarray(y)


def conic_centre(bb) -> tuple[float, float]:
    """Centre of (1+c1)x^2 + c2xy + (1-c1)y^2 + c3x + c4y + c5 = 0."""
    c1, c2, c3, c4, _ = (float(v) for v in bb)
    m = np.array([[2.0 * (1.0 + c1), c2], [c2, 2.0 * (1.0 - c1)]])
    cx, cy = np.linalg.solve(m, [-c3, -c4])
    return float(cx), float(cy)


# ---------------------------------------------------------------------------
# The calls


def numpy_path(x, y):
    """What a user would write: float64 design matrix, numpy.linalg.lstsq."""
    a = np.column_stack((x * x - y * y, x * y, x, y, np.ones_like(x)))
    rhs = -(x * x + y * y)
    return np.linalg.lstsq(a, rhs, rcond=None)[0]


def scipy_gelsy_path(x, y):
    """float32 column-major design matrix built from x, y, then gelsy."""
    import scipy.linalg

    n = x.shape[0]
    a = np.empty((n, 5), dtype=np.float32, order="F")
    a[:, 0] = x * x - y * y
    a[:, 1] = x * y
    a[:, 2] = x
    a[:, 3] = y
    a[:, 4] = 1.0
    rhs = (-(x * x + y * y)).astype(np.float32)
    return scipy.linalg.lstsq(
        a, rhs, lapack_driver="gelsy", check_finite=False,
        overwrite_a=True, overwrite_b=True,
    )[0]


def cv2_path(points32):
    import cv2

    return cv2.fitEllipse(points32)


def skimage_path(points64):
    from skimage.measure import EllipseModel

    return EllipseModel.from_estimate(points64)


def memory_floor(x, y, out):
    return np.add(x, y, out=out)


# ---------------------------------------------------------------------------
# Timing

class Timing:
    def __init__(self, samples: list[float], per_sample: int):
        self.samples = samples  # seconds per call, one entry per sample
        self.per_sample = per_sample
        self.median = statistics.median(samples)
        if len(samples) >= 4:
            q = statistics.quantiles(samples, n=4)
            self.spread = (q[2] - q[0]) / self.median
        else:
            self.spread = float("nan")


class Timer:
    """Repeated timing of one call. ``fresh`` given, every call is
    fn(*fresh()), the fresh arguments (copies of in-place inputs) made
    before the clock starts; otherwise fn(*args), and calls shorter than
    ``batch_floor`` are timed in batches long enough to dwarf the timer's
    own cost."""

    def __init__(self, fn, args=(), *, fresh=None, batch_floor: float = 20e-6):
        self.fn, self.args, self.fresh = fn, args, fresh
        self.samples: list[float] = []
        clock = time.perf_counter_ns
        for _ in range(3):  # warm-up
            fn(*(fresh() if fresh else args))
        call_args = fresh() if fresh else args
        t0 = clock()
        fn(*call_args)
        one = (clock() - t0) * 1e-9
        if fresh or one >= batch_floor:
            self.per_sample = 1
        else:
            self.per_sample = math.ceil(10 * batch_floor / max(one, 1e-9))

    def run(self, budget: float, min_samples: int, max_samples: int) -> None:
        clock = time.perf_counter_ns
        fn, args, fresh = self.fn, self.args, self.fresh
        loop = range(self.per_sample)
        samples = self.samples
        taken = 0
        gc_was_enabled = gc.isenabled()
        gc.disable()
        try:
            start = time.perf_counter()
            while taken < max_samples:
                if fresh:
                    call_args = fresh()
                    t0 = clock()
                    fn(*call_args)
                    t1 = clock()
                    del call_args
                else:
                    t0 = clock()
                    for _ in loop:
                        fn(*args)
                    t1 = clock()
                samples.append((t1 - t0) * 1e-9 / self.per_sample)
                taken += 1
                if taken >= min_samples and time.perf_counter() - start >= budget:
                    break
        finally:
            if gc_was_enabled:
                gc.enable()


def time_interleaved(timers: dict, *, budget: float, min_samples: int, rounds: int,
                     max_samples: int = 5000) -> dict:
    """Times every call in ``rounds`` interleaved rounds (a load change on a
    shared machine then weighs on all of them alike, not on one) and returns
    the median over all of a call's samples."""
    per_round_min = max(1, math.ceil(min_samples / rounds))
    per_round_max = max(per_round_min, max_samples // rounds)
    for _ in range(rounds):
        for timer in timers.values():
            timer.run(budget / rounds, per_round_min, per_round_max)
    return {key: Timing(t.samples, t.per_sample) for key, t in timers.items()}


def fmt_time(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:.3g} µs"
    if seconds < 1.0:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds:.3g} s"


def fmt_ratio(r: float) -> str:
    if r >= 100:
        return f"{r:.0f}×"
    if r >= 10:
        return f"{r:.1f}×"
    return f"{r:.2f}×"


SUPERSCRIPT = str.maketrans("0123456789", "⁰¹²³⁴⁵⁶⁷⁸⁹")


def fmt_size(n: int) -> str:
    e = round(math.log10(n))
    return f"10{str(e).translate(SUPERSCRIPT)}" if 10**e == n else str(n)


# ---------------------------------------------------------------------------
# Machine info


def load_baseline(path: str):
    """The module built into the shared object at path, loaded beside the
    one that ``import ovoidfit`` finds (a different file is a different
    module object)."""
    import importlib.machinery
    import importlib.util

    import ovoidfit

    loader = importlib.machinery.ExtensionFileLoader("ovoidfit", path)
    module_spec = importlib.util.spec_from_file_location("ovoidfit", path, loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    # Initialising the module (one of single-phase initialisation) also put
    # it into sys.modules under its name, where every later `import
    # ovoidfit` would find it instead of this build.
    sys.modules["ovoidfit"] = ovoidfit
    if module.__file__ == ovoidfit.__file__:
        warn(f"the baseline build is the module under test itself: {path}")
    return module


def clock_ghz() -> float:
    """The clock rate the kernel runs at, from /proc/cpuinfo (nan when not known)."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("cpu MHz"):
                    return float(line.split(":", 1)[1]) / 1000.0
    except (OSError, ValueError):
        pass
    return float("nan")


def transformed_elements(m: int, n: int, nb: int = 1) -> int:
    """Elements the triangularisation transforms: rows j..m of columns
    j+1..n and of the nb right-hand sides, summed over the steps j."""
    return sum((m - j + 1) * (n - j + nb) for j in range(1, min(m, n) + 1))


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def version_of(dist: str) -> str:
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def print_machine_info(pools) -> None:
    import cv2
    import scipy
    import skimage

    import ovoidfit

    so = ovoidfit.__file__
    with open(so, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    built = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(os.path.getmtime(so)))
    print("## Machine and versions\n")
    print("| item | value |")
    print("|---|---|")
    print(f"| CPU | {cpu_model()} ({os.cpu_count()} logical CPUs, {platform.machine()}) |")
    print(f"| OS | {platform.system()} {platform.release()} |")
    print(f"| Python | {platform.python_version()} ({platform.python_implementation()}) |")
    print(f"| NumPy | {np.__version__} |")
    print(f"| SciPy | {scipy.__version__} |")
    print(f"| OpenCV | {cv2.__version__} (opencv-python-headless {version_of('opencv-python-headless')}) |")
    print(f"| scikit-image | {skimage.__version__} |")
    print(f"| threadpoolctl | {version_of('threadpoolctl')} |")
    print(f"| ovoidfit | {version_of('ovoidfit')} (shared object sha256 {digest}…, built {built}) |")
    if BASELINE is not None:
        with open(BASELINE.__file__, "rb") as f:
            base_digest = hashlib.sha256(f.read()).hexdigest()[:12]
        print(f"| baseline build | `{BASELINE.__file__}` (sha256 {base_digest}…) |")
    for lib in pools:
        path = lib["filepath"]
        owner = os.path.basename(os.path.dirname(path))
        arch = f", {lib['architecture']} kernels" if lib.get("architecture") else ""
        print(f"| {lib.get('user_api')} `{os.path.basename(path)}` ({owner}) | "
              f"{lib.get('internal_api')} {lib.get('version')}{arch}, "
              f"{lib.get('num_threads')} thread(s) during the run |")
    print(f"| OpenCV threads | {cv2.getNumThreads()} during the run |")
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "OMP_NUM_THREADS"):
        if os.environ.get(var):
            print(f"| ${var} | {os.environ[var]} |")
    print()


# ---------------------------------------------------------------------------
# Checks


def rel_err(got, want) -> float:
    got = np.asarray(got, dtype=np.float64).ravel()
    want = np.asarray(want, dtype=np.float64).ravel()
    return float(np.linalg.norm(got - want) / np.linalg.norm(want))


def max_coef_rel_err(got, want) -> float:
    got = np.asarray(got, dtype=np.float64).ravel()
    want = np.asarray(want, dtype=np.float64).ravel()
    return float(np.max(np.abs(got - want) / np.maximum(np.abs(want), 1e-300)))


def check_fit(n, x, y, points32, points64) -> list[str]:
    """Runs every call once and checks it; returns lines for the notes."""
    import ovoidfit

    lines = []
    bb, rnorm = ovoidfit.ovoidfit(n, x, y, TAU_FIT)
    ref = numpy_path(x, y)
    ref_rnorm = float(np.linalg.norm(
        np.column_stack((x * x - y * y, x * y, x, y, np.ones_like(x))) @ ref + (x * x + y * y)))
    e_norm = rel_err(bb, ref)
    e_max = max_coef_rel_err(bb, ref)
    e_rnorm = abs(float(rnorm) - ref_rnorm) / ref_rnorm
    if not (np.all(np.isfinite(bb)) and e_max <= 1e-3 and e_rnorm <= 1e-3):
        warn(f"ovoidfit on {n} points disagrees with the NumPy path: max coefficient "
             f"relative error {e_max:.2e}, residual-norm relative error {e_rnorm:.2e} "
             f"(bb={np.asarray(bb).tolist()}, NumPy={ref.tolist()})")
    lines.append(f"{fmt_size(n)} points: ovoidfit vs NumPy float64 — max coefficient relative "
                 f"error {e_max:.1e}, residual norm {float(rnorm):.6g} vs {ref_rnorm:.6g}")

    gelsy = scipy_gelsy_path(x, y)
    e_gelsy = max_coef_rel_err(gelsy, ref)
    if not e_gelsy <= 1e-2:
        warn(f"SciPy gelsy (float32) on {n} points is off the NumPy path by {e_gelsy:.2e}")

    centre = conic_centre(bb)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        (cx, cy), _, _ = cv2_path(points32)
        model = skimage_path(points64)
    for w in caught:
        warn(f"peer call emitted {w.category.__name__}: {w.message}")
    if not model:
        warn(f"skimage EllipseModel failed on {n} points: {model}")
        sk_centre = (float("nan"), float("nan"))
    else:
        sk_centre = tuple(float(v) for v in model.center)
    tol = 0.05
    for name, c in (("cv2.fitEllipse", (cx, cy)), ("skimage EllipseModel", sk_centre)):
        d = math.hypot(c[0] - centre[0], c[1] - centre[1])
        if not d <= tol:
            warn(f"{name} centre {c} is {d:.3g} from ovoidfit's {centre} on {n} points")
    lines.append(f"{fmt_size(n)} points: SciPy gelsy float32 vs NumPy max coefficient relative "
                 f"error {e_gelsy:.1e}; centres ovoidfit ({centre[0]:.4f}, {centre[1]:.4f}), "
                 f"cv2 ({cx:.4f}, {cy:.4f}), skimage ({sk_centre[0]:.4f}, {sk_centre[1]:.4f}), "
                 f"true ({CENTRE[0]:.4f}, {CENTRE[1]:.4f})")
    return lines


# ---------------------------------------------------------------------------
# 1. The fit


def bench_fit(budget: float, min_samples: int, rounds: int):
    import ovoidfit

    results = {}
    check_lines = []
    spreads = []
    for n in FIT_SIZES:
        x, y = ellipse_points(n)
        points64 = np.column_stack((x, y))
        points32 = points64.astype(np.float32)
        out = np.empty_like(x)
        check_lines += check_fit(n, x, y, points32, points64)
        calls = {
            "ovoidfit": (ovoidfit.ovoidfit, (n, x, y, TAU_FIT)),
            "numpy": (numpy_path, (x, y)),
            "gelsy": (scipy_gelsy_path, (x, y)),
            "cv2": (cv2_path, (points32,)),
            "skimage": (skimage_path, (points64,)),
            "floor": (memory_floor, (x, y, out)),
        }
        if BASELINE is not None:
            calls["baseline"] = (BASELINE.ovoidfit, (n, x, y, TAU_FIT))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # reported once by the checks above
            timers = {key: Timer(fn, args) for key, (fn, args) in calls.items()}
            row = time_interleaved(timers, budget=budget, min_samples=min_samples,
                                   rounds=rounds)
        for key, t in row.items():
            spreads.append((t.spread, key, f"{fmt_size(n)} points", len(t.samples),
                            t.per_sample))
        results[n] = row
        print(f"timed the fit on {fmt_size(n)} points", file=sys.stderr, flush=True)
    return results, check_lines, spreads


PEERS = (
    ("numpy", "NumPy: design matrix (float64) + `numpy.linalg.lstsq`"),
    ("gelsy", "SciPy: design matrix (float32) + `scipy.linalg.lstsq` gelsy"),
    ("cv2", "OpenCV: `cv2.fitEllipse` (float32 points)"),
    ("skimage", "scikit-image: `EllipseModel.from_estimate`"),
)
PEER_SHORT = {"numpy": "NumPy lstsq", "gelsy": "SciPy gelsy", "cv2": "cv2.fitEllipse",
              "skimage": "skimage"}


def print_fit_table(results) -> None:
    sizes = list(results)
    print("## `ovoidfit.ovoidfit` against the peers (noisy ellipse)\n")
    head = ["call"]
    for n in sizes:
        head += [f"{fmt_size(n)} pts: time", f"{fmt_size(n)} pts: ratio"]
    print("| " + " | ".join(head) + " |")
    print("|---|" + "---:|" * (2 * len(sizes)))

    def row(label, cells):
        print("| " + label + " | " + " | ".join(cells) + " |")

    row("**`ovoidfit.ovoidfit`**", sum(([fmt_time(results[n]["ovoidfit"].median), "1×"]
                                        for n in sizes), []))
    row("ovoidfit ns per point", sum(([f"{results[n]['ovoidfit'].median / n * 1e9:.3g} ns", ""]
                                     for n in sizes), []))
    for key, label in PEERS:
        cells = []
        for n in sizes:
            t = results[n][key].median
            cells += [fmt_time(t), fmt_ratio(t / results[n]["ovoidfit"].median)]
        row(label, cells)
    cells = []
    for n in sizes:
        key = min((k for k, _ in PEERS), key=lambda k: results[n][k].median)
        t = results[n][key].median
        cells += [PEER_SHORT[key], fmt_ratio(t / results[n]["ovoidfit"].median)]
    row("fastest peer", cells)
    if "baseline" in results[sizes[0]]:
        cells = []
        for n in sizes:
            t = results[n]["baseline"].median
            cells += [fmt_time(t), fmt_ratio(t / results[n]["ovoidfit"].median)]
        row("`ovoidfit` of the baseline build", cells)
    cells = []
    for n in sizes:
        cells += [fmt_time(results[n]["floor"].median), ""]
    row("memory floor: `np.add(x, y, out=…)`", cells)
    cells = []
    for n in sizes:
        cells += ["", fmt_ratio(results[n]["ovoidfit"].median / results[n]["floor"].median)]
    row("ovoidfit ÷ memory floor", cells)
    print()
    print("Ratios are peer time ÷ ovoidfit time (above 1× means ovoidfit is faster), "
          "except the last row, ovoidfit time ÷ floor time.\n")
    print("Notes:")
    print(f"- Data: one rotated (30°), offset ellipse (centre {CENTRE}, semi-axes {SEMI_AXES}) "
          f"with Gaussian noise σ = {NOISE}, seed {SEED}; x, y float64; every call gets the "
          f"same points. ovoidfit tau = {TAU_FIT}.")
    print("- Times are medians per call; one thread throughout (BLAS via "
          "`threadpool_limits(1)`, OpenCV via `cv2.setNumThreads(1)`).")
    print("- NumPy and SciPy times *include* building the design matrix and right-hand side "
          "from x, y (a user pays it); NumPy: `np.column_stack` in float64, then "
          "`numpy.linalg.lstsq(rcond=None)` (gelsd). SciPy: columns written into a float32 "
          "column-major array, then `lstsq(lapack_driver='gelsy', check_finite=False, "
          "overwrite_a=True, overwrite_b=True)` (the matrix is a fresh temporary, so "
          "overwriting it costs nothing).")
    print("- cv2 and scikit-image fit an ellipse by their own methods (not the same "
          "least-squares problem); their (N, 2) point arrays, float32 for cv2 and float64 "
          "for scikit-image, are made once, outside the timed region.")
    print("- Memory floor: one NumPy pass reading x and y (16 B/point) and writing one "
          "float64 array (8 B/point) into a preallocated output.\n")


# ---------------------------------------------------------------------------
# 2. The least-squares kernel


def bench_hfti(budget: float, min_samples: int, rounds: int):
    import scipy.linalg

    import ovoidfit

    rows = []
    spreads = []
    rng = np.random.default_rng(SEED + 1)
    for m, n in HFTI_SHAPES:
        a0 = np.asfortranarray(rng.standard_normal((m, n), dtype=np.float32))
        b0 = np.asfortranarray(rng.standard_normal((max(m, n), 1), dtype=np.float32))

        def fresh(a0=a0, b0=b0, m=m, n=n):
            return (a0.copy(order="F"), m, b0.copy(order="F"), TAU_HFTI, 0,
                    np.zeros(1, np.float32), np.zeros(n, np.float32),
                    np.zeros(n, np.float32), np.zeros(n, np.int32))

        def gelsy(a=a0, b=b0):
            return scipy.linalg.lstsq(a, b, lapack_driver="gelsy", check_finite=False)

        # Checks: both against a float64 solve of the same data.
        ref = np.linalg.lstsq(a0.astype(np.float64), b0[:m].astype(np.float64), rcond=None)[0]
        args = fresh()
        ovoidfit.hfti(*args)
        sol = args[2][:n, 0]
        e_hfti = rel_err(sol, ref)
        ref_res = float(np.linalg.norm(a0.astype(np.float64) @ ref[:, 0] - b0[:m, 0]))
        e_rnorm = abs(float(args[5][0]) - ref_res) / ref_res
        e_gelsy = rel_err(gelsy()[0], ref)
        if not (np.all(np.isfinite(sol)) and e_hfti <= 1e-3 and e_rnorm <= 1e-3):
            warn(f"hfti on {m}×{n} disagrees with a float64 solve: solution relative error "
                 f"{e_hfti:.2e}, residual-norm relative error {e_rnorm:.2e}")
        if not e_gelsy <= 1e-3:
            warn(f"gelsy on {m}×{n} disagrees with a float64 solve: {e_gelsy:.2e}")
        if BASELINE is not None:
            base_args = fresh()
            BASELINE.hfti(*base_args)
            same = all(p.tobytes() == q.tobytes()
                       for p, q in zip(args, base_args) if isinstance(p, np.ndarray))
            if not same:
                warn(f"hfti on {m}×{n}: the baseline build's results differ in their bits")

        timers = {"hfti": Timer(ovoidfit.hfti, fresh=fresh), "gelsy": Timer(gelsy),
                  "copies": Timer(fresh)}
        if BASELINE is not None:
            timers["baseline"] = Timer(BASELINE.hfti, fresh=fresh)
        timed = time_interleaved(timers, budget=budget, min_samples=min_samples,
                                 rounds=rounds)
        t_hfti, t_gelsy, t_copy = timed["hfti"], timed["gelsy"], timed["copies"]
        rows.append((m, n, t_hfti, t_gelsy, t_copy, e_hfti, e_gelsy, timed.get("baseline")))
        spreads.append((t_hfti.spread, "hfti", f"{m}×{n}", len(t_hfti.samples), 1))
        spreads.append((t_gelsy.spread, "gelsy", f"{m}×{n}", len(t_gelsy.samples),
                        t_gelsy.per_sample))
        print(f"timed hfti on {m}×{n}", file=sys.stderr, flush=True)
    return rows, spreads


def print_hfti_table(rows, ghz: float) -> None:
    print("## `ovoidfit.hfti` against SciPy `lstsq` (gelsy), float32, one right-hand side\n")
    baseline = rows[0][7] is not None
    extra_head = " baseline build | baseline ÷ hfti |" if baseline else ""
    print("| matrix (m×n) | hfti | gelsy | gelsy ÷ hfti | hfti cycles per element and step "
          "| hfti rel. error | gelsy rel. error | fresh copies (not in hfti's time) |"
          + extra_head)
    print("|---|---:|---:|---:|---:|---:|---:|---:|" + ("---:|---:|" if baseline else ""))
    for m, n, t_hfti, t_gelsy, t_copy, e_hfti, e_gelsy, t_base in rows:
        cycles = t_hfti.median * ghz * 1e9 / transformed_elements(m, n)
        extra = (f" {fmt_time(t_base.median)} | {fmt_ratio(t_base.median / t_hfti.median)} |"
                 if baseline else "")
        print(f"| {m}×{n} | {fmt_time(t_hfti.median)} | {fmt_time(t_gelsy.median)} | "
              f"{fmt_ratio(t_gelsy.median / t_hfti.median)} | {cycles:.2f} | "
              f"{e_hfti:.1e} | {e_gelsy:.1e} | {fmt_time(t_copy.median)} |" + extra)
    print()
    print("Notes:")
    print("- Random standard-normal float32 matrices, column-major (`order='F'`), seed "
          f"{SEED + 1}; hfti tau = {TAU_HFTI} (all are full rank).")
    print("- hfti works in place, so each timed call gets fresh copies of a, b and the work "
          "arrays, made *before* the clock starts (their cost is shown in the last column, "
          "not subtracted from anything); its time is the call alone.")
    print("- gelsy: `scipy.linalg.lstsq(a, b, lapack_driver='gelsy', check_finite=False)` with "
          "the default `overwrite_a=False, overwrite_b=False`, so SciPy's own copies (and its "
          "workspace query) are in its time, as a normal call pays them. "
          "`check_finite=False` skips SciPy's NaN/inf scan, which hfti does not do either.")
    print("- BLAS/LAPACK held to one thread by `threadpool_limits(1)` for the whole run.")
    print(f"- Cycles per element and step: hfti's time × {ghz:.2f} GHz over the elements its "
          "triangularisation transforms, Σ over steps j of (m − j + 1)(n − j + 1).")
    print("- Relative errors: ‖x − x₆₄‖ / ‖x₆₄‖ against `numpy.linalg.lstsq` on the same data "
          "in float64.\n")


# ---------------------------------------------------------------------------
# 3. Peak memory, in a fresh subprocess


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def memory_child(which: str, n: int) -> None:
    """Runs in a fresh interpreter: prints the peak extra RSS, in bytes, of
    one call on n points, the inputs allocated and touched beforehand."""
    import ovoidfit

    x, y = ellipse_points(n)
    x += 0.0  # touch every page of the inputs (they are written already)
    y += 0.0
    if which == "ovoidfit":
        call = lambda: ovoidfit.ovoidfit(n, x, y, TAU_FIT)  # noqa: E731
        ovoidfit.ovoidfit(100, x[:100].copy(), y[:100].copy(), TAU_FIT)
    elif which == "numpy":
        call = lambda: numpy_path(x, y)  # noqa: E731
        numpy_path(x[:100], y[:100])
    elif which == "gelsy":
        call = lambda: scipy_gelsy_path(x, y)  # noqa: E731
        scipy_gelsy_path(x[:100], y[:100])
    else:
        raise SystemExit(f"unknown call {which}")
    gc.collect()
    reset = True
    try:  # "5" resets the high-water mark to the current RSS
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        reset = False
    hwm0 = _status_kib("VmHWM")
    rss0 = _status_kib("VmRSS")
    result = call()
    hwm1 = _status_kib("VmHWM")
    del result
    base = hwm0 if reset else max(hwm0, rss0)
    print(f"{(hwm1 - base) * 1024} {int(reset)} {hwm0} {rss0} {hwm1}")


def measure_memory(which: str, n: int, runs: int = 3):
    values = []
    reset_ok = True
    for _ in range(runs):
        proc = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--memory-child", which, str(n)],
            capture_output=True, text=True, check=False,
            env={**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"},
        )
        if proc.returncode != 0:
            warn(f"memory subprocess for {which} failed: {proc.stderr.strip()[-400:]}")
            return None, False
        fields = proc.stdout.split()
        values.append(int(fields[0]))
        reset_ok &= fields[1] == "1"
    return values, reset_ok


def print_memory_table(n: int) -> None:
    print(f"## Peak extra memory at {fmt_size(n)} points\n")
    print("| call | peak extra RSS (median of 3 runs) | bytes per point | ÷ 24 B/point |")
    print("|---|---:|---:|---:|")
    reset_all = True
    for which, label in (("ovoidfit", "**`ovoidfit.ovoidfit`**"),
                         ("numpy", "NumPy: design matrix (float64) + `lstsq`"),
                         ("gelsy", "SciPy: design matrix (float32) + gelsy")):
        values, reset_ok = measure_memory(which, n)
        if values is None:
            continue
        reset_all &= reset_ok
        med = statistics.median(values)
        runs = ", ".join(f"{v / 2**20:.1f}" for v in values)
        print(f"| {label} | {med / 2**20:.2f} MiB (runs: {runs} MiB) | {med / n:.1f} | "
              f"{med / n / BYTES_PER_POINT_DESIGN:.2f} |")
    print()
    print("Notes:")
    print("- Each figure comes from a fresh interpreter: the points (x, y float64) are made "
          "and touched first, the call is warmed up on 100 points, then the resident-set "
          "high-water mark (VmHWM in /proc/self/status) is "
          + ("reset through /proc/self/clear_refs and " if reset_all else
             "(clear_refs could not reset it here, so the figure is above max(VmHWM, VmRSS)) ")
          + "read before and after one call. The difference is the call's peak extra "
          "memory, heap blocks of the compiled kernel included (tracemalloc would not see "
          "them); the Linux RSS counters are batched, so it is exact to about ±0.25 MiB.")
    print(f"- {BYTES_PER_POINT_DESIGN} B/point is a float32 design matrix (5 columns) plus "
          "a float32 right-hand side; the inputs themselves (16 B/point) are not counted.\n")


# ---------------------------------------------------------------------------
# 4. The ellipse layer


def contour_points(n: int, seed: int = SEED) -> tuple[np.ndarray, np.ndarray]:
    """n points of the ellipse of ellipse_points evenly spaced in the
    parametric angle (as a contour's are), with the same noise."""
    rng = np.random.default_rng(seed)
    t = 2.0 * math.pi * (np.arange(n) + rng.uniform()) / n
    a, b = SEMI_AXES
    u, v = a * np.cos(t), b * np.sin(t)
    c, s = math.cos(ANGLE), math.sin(ANGLE)
    x = CENTRE[0] + c * u - s * v + rng.normal(0.0, NOISE, n)
    y = CENTRE[1] + s * u + c * v + rng.normal(0.0, NOISE, n)
    return np.ascontiguousarray(x), np.ascontiguousarray(y)


def bench_ellipse_targets(budget: float, min_samples: int, rounds: int) -> None:
    import ovoidfit
    from ovoidfit_ellipse import fit_ellipse

    print("## The ellipse layer: one fit against the bare routine\n")
    print("Median time per call, interleaved as above: `fit_ellipse` (its default, method "
          "\"auto\") is given an (N, 2) float64 array, `ovoidfit.ovoidfit` contiguous x and y "
          f"arrays of the same points (tau = {TAU_FIT}).  \"contour\": points evenly spaced "
          "round the noisy ellipse, as a contour's are; \"random\": at angles uniform at "
          "random, as in the tables above, where a few points may leave gaps wide enough "
          "for \"auto\" to run the geometric fit.\n")
    print("| points | data | \"auto\" ran | `fit_ellipse` | `ovoidfit.ovoidfit` | ratio | "
          "target | met |")
    print("|---|---|---|---|---|---|---|---|")
    cases = [(10, "contour", 3.0), (10, "random", None), (10**2, "contour", 1.5),
             (10**2, "random", 1.5), (10**4, "random", None), (10**6, "random", None)]
    for n, data, limit in cases:
        x, y = (contour_points if data == "contour" else ellipse_points)(n)
        points64 = np.column_stack([x, y])
        fit = fit_ellipse(points64, method="conic")
        if fit.kind != "ellipse" or fit.center is None or max(
                abs(fit.center[0] - CENTRE[0]), abs(fit.center[1] - CENTRE[1])) > 0.05:
            warn(f"fit_ellipse at {n} points: {fit}")
        ran = fit_ellipse(points64).method
        timers = {"layer": Timer(fit_ellipse, (points64,)),
                  "bare": Timer(ovoidfit.ovoidfit, (n, x, y, TAU_FIT))}
        got = time_interleaved(timers, budget=budget, min_samples=min_samples, rounds=rounds)
        ratio = got["layer"].median / got["bare"].median
        target = f"≤ {limit:g}×" if limit else "–"
        met = ("yes" if ratio <= limit else "**no**") if limit else "–"
        print(f"| {fmt_size(n)} | {data} | {ran} | {fmt_time(got['layer'].median)} | "
              f"{fmt_time(got['bare'].median)} | {fmt_ratio(ratio)} | {target} | {met} |")
    print()


def bench_method_targets(budget: float, min_samples: int, rounds: int) -> None:
    import cv2

    from ovoidfit_ellipse import fit_ellipse

    print("## The fitting methods: speed targets\n")
    print("Median time per call, interleaved as above, on the noisy full ellipse of the "
          "tables above given as an (N, 2) float64 array; `residuals()` of a fit made "
          "beforehand.\n")
    print("| points | call | compared with | its time | other's time | ratio | target | met |")
    print("|---|---|---|---|---|---|---|---|")
    for n in (10**2, 10**6):
        x, y = ellipse_points(n)
        points = np.column_stack([x, y])
        fit = fit_ellipse(points, method="conic")
        if fit.kind != "ellipse":
            warn(f"fit_ellipse at {n} points: {fit}")
        timers = {"conic": Timer(lambda: fit_ellipse(points, method="conic"), ()),
                  "auto": Timer(lambda: fit_ellipse(points), ()),
                  "geometric": Timer(lambda: fit_ellipse(points, method="geometric"), ()),
                  "residuals": Timer(fit.residuals, ())}
        if n == 10**2:
            timers["cv2"] = Timer(cv2.fitEllipse, (points.astype(np.float32),))
        got = time_interleaved(timers, budget=budget, min_samples=min_samples, rounds=rounds)
        if fit_ellipse(points).method != "conic":
            warn(f"auto did not keep the conic fit of a full ellipse at {n} points")
        rows = [("`fit_ellipse` (auto)", "auto", "`method=\"conic\"`", "conic", 1.2)]
        if n == 10**2:
            rows.append(("`method=\"geometric\"`", "geometric", "`cv2.fitEllipse`", "cv2", 2.0))
        else:
            rows.append(("`method=\"geometric\"`", "geometric", "`method=\"conic\"`", "conic",
                         15.0))
            rows.append(("`fit.residuals()`", "residuals", "`method=\"conic\"`", "conic", 10.0))
        for label, key, other_label, other, limit in rows:
            ratio = got[key].median / got[other].median
            print(f"| {fmt_size(n)} | {label} | {other_label} | {fmt_time(got[key].median)} | "
                  f"{fmt_time(got[other].median)} | {fmt_ratio(ratio)} | ≤ {limit:g}× | "
                  f"{'yes' if ratio <= limit else '**no**'} |")
    print()


# ---------------------------------------------------------------------------
# 5. The cost of a call


def per_call_arguments():
    """The calls of the per-call table, each as a function of the module
    that makes it: ovoidfit on 10 points, and h12 applying (mode 2) a
    reflection of 10 elements to one vector, every argument already of the
    kernel's type.  Applying the reflection twice gives the vector back, so
    repeated calls keep its values in range."""
    x, y = ellipse_points(10)
    u = np.ones((1, 10), np.float32)
    norm = math.sqrt(10.0)
    u[0, 0] = -norm  # the pivot element and `up` of the reflection of (1, ..., 1)
    up = 1.0 + norm
    c = np.linspace(-1.0, 1.0, 10, dtype=np.float32)
    return {
        "`ovoidfit` at 10 points": lambda m: (m.ovoidfit, (10, x, y, TAU_FIT)),
        "`h12` on 10 elements": lambda m: (m.h12, (2, 1, 2, u, up, c, 1, 10, 1)),
    }


def bench_per_call(budget: float, min_samples: int, rounds: int):
    import ovoidfit

    rows = []
    for label, make in per_call_arguments().items():
        timers = {"this": Timer(*make(ovoidfit))}
        if BASELINE is not None:
            timers["baseline"] = Timer(*make(BASELINE))
        # Each sample is short (a batch of calls of about 200 µs): the budget,
        # not a count of samples, ends the timing.
        rows.append((label, time_interleaved(timers, budget=budget, min_samples=min_samples,
                                             rounds=rounds, max_samples=10**7)))
        print(f"timed {label}", file=sys.stderr, flush=True)
    return rows


def print_per_call_table(rows) -> None:
    baseline = "baseline" in rows[0][1]
    print("## The cost of a call\n")
    print("Median time per call, the calls of a sample batched, interleaved "
          "as above" + (" with the baseline build" if baseline else "") + ".\n")
    head = "| call | this build | spread |"
    rule = "|---|---:|---:|"
    if baseline:
        head += " baseline build | spread | this ÷ baseline |"
        rule += "---:|---:|---:|"
    print(head)
    print(rule)
    for label, timed in rows:
        this = timed["this"]
        line = f"| {label} | {fmt_time(this.median)} | {this.spread:.1%} |"
        if baseline:
            base = timed["baseline"]
            line += (f" {fmt_time(base.median)} | {base.spread:.1%} | "
                     f"{this.median / base.median:.3f} |")
        print(line)
    print()
    print("Spread: interquartile range of the samples ÷ median.\n")


def many_sets(count: int, size: int = 100) -> list:
    """count noisy ellipses of size points, each in its own place, size and
    orientation, as (size, 2) float64 arrays."""
    rng = np.random.default_rng(SEED + 1)
    sets = []
    for _ in range(count):
        t = rng.uniform(0.0, 2.0 * math.pi, size)
        cx, cy = rng.uniform(0.0, 2000.0, 2)
        a = rng.uniform(5.0, 200.0)
        b = a / rng.uniform(1.0, 5.0)
        th = rng.uniform(0.0, math.pi)
        u, v = a * np.cos(t), b * np.sin(t)
        sets.append(np.column_stack([cx + math.cos(th) * u - math.sin(th) * v,
                                     cy + math.sin(th) * u + math.cos(th) * v])
                    + rng.normal(0.0, 0.005 * b, (size, 2)))
    return sets


def held_bytes(make):
    """Bytes that the object make() returns still holds (tracemalloc sees
    NumPy's array data as well as Python's objects)."""
    import tracemalloc

    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        kept = make()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    del kept
    return after - before


def bench_many(count: int, rounds: int) -> None:
    import concurrent.futures

    import cv2

    import ovoidfit
    from ovoidfit_ellipse import fit_ellipses

    sets = many_sets(count)
    sets32 = [s.astype(np.float32) for s in sets]
    joined = np.concatenate(sets)
    lengths = [len(s) for s in sets]
    pool_size = os.cpu_count() or 1

    def bare_loop():
        fit = ovoidfit.ovoidfit
        for s in sets:
            fit(len(s), s[:, 0], s[:, 1], TAU_FIT)

    def cv2_loop():
        fit = cv2.fitEllipseDirect
        for s in sets32:
            fit(s)

    calls = {
        "bare": ("a Python loop over `ovoidfit.ovoidfit(100, s[:, 0], s[:, 1], tau)`",
                 bare_loop),
        "cv2": ("a Python loop over `cv2.fitEllipseDirect` (float32 copies made beforehand)",
                cv2_loop),
        "w1": ("`fit_ellipses(sets)` (workers=1)", lambda: fit_ellipses(sets)),
        "w8": ("`fit_ellipses(sets, workers=8)`", lambda: fit_ellipses(sets, workers=8)),
        "lengths": ("`fit_ellipses(joined, lengths=…)` (workers=1)",
                    lambda: fit_ellipses(joined, lengths=lengths)),
        "lengths8": ("`fit_ellipses(joined, lengths=…, workers=8)`",
                     lambda: fit_ellipses(joined, lengths=lengths, workers=8)),
    }
    serial = fit_ellipses(sets)
    if list(fit_ellipses(sets, workers=8)) != list(serial):
        warn("fit_ellipses with 8 workers differs from workers=1")
    load_before = os.getloadavg()
    times: dict = {key: [] for key in calls}
    for _ in range(rounds):
        for key, (_, fn) in calls.items():
            gc.collect()
            t0 = time.perf_counter()
            fn()
            times[key].append(time.perf_counter() - t0)
    pooled = None
    with concurrent.futures.ProcessPoolExecutor(pool_size) as pool:
        fit_ellipses(sets[: pool_size * 8], executor=pool, chunksize=8)  # start the workers
        t0 = time.perf_counter()
        pooled = fit_ellipses(sets, executor=pool)
        pool_time = time.perf_counter() - t0
    if list(pooled) != list(serial):
        warn("the process pool's fits differ from the serial ones")
    rate = {key: count / statistics.median(t) for key, t in times.items()}
    per_set = held_bytes(lambda: fit_ellipses(sets)) / count

    print(f"## The ellipse layer: {count:,} sets of 100 points\n")
    print(f"The same {count:,} noisy ellipses (each in its own place, size and orientation), "
          f"a list of (100, 2) float64 arrays; each way timed {rounds} times in interleaved "
          f"rounds, the median shown. Load average before the rounds "
          f"{', '.join(f'{v:.2f}' for v in load_before)}, after "
          f"{', '.join(f'{v:.2f}' for v in os.getloadavg())}, on {pool_size} logical CPUs "
          "shared with other work.\n")
    print("| how | time | fits per second |")
    print("|---|---|---|")
    for key, (label, _) in calls.items():
        print(f"| {label} | {fmt_time(statistics.median(times[key]))} | {rate[key]:,.0f} |")
    print(f"| `fit_ellipses(sets, executor=ProcessPoolExecutor({pool_size}))` | "
          f"{fmt_time(pool_time)} | {count / pool_time:,.0f} |")
    print()
    print("| target | measured | met |")
    print("|---|---|---|")
    for label, value, limit in (
            ("workers=1 ≥ 1.5× the loop over the bare routine", rate["w1"] / rate["bare"], 1.5),
            ("workers=1 ≥ 3× the loop over `cv2.fitEllipseDirect`", rate["w1"] / rate["cv2"],
             3.0),
            ("workers=8 ≥ 5× workers=1", rate["w8"] / rate["w1"], 5.0),
            ("`lengths` no slower than the list (workers=1)", rate["lengths"] / rate["w1"], 1.0),
            ("`lengths` no slower than the list (workers=8)", rate["lengths8"] / rate["w8"],
             1.0)):
        print(f"| {label} | {fmt_ratio(value)} | {'yes' if value >= limit else '**no**'} |")
    print(f"| an `EllipseFits` holds ≤ 200 bytes per set | {per_set:.0f} bytes | "
          f"{'yes' if per_set <= 200 else '**no**'} |")
    print()


# ---------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="short timing windows (about 15 s in all), for a smoke run")
    parser.add_argument("--budget", type=float, default=None,
                        help="seconds of samples per timed call (default 1.0, --quick 0.1)")
    parser.add_argument("--min-samples", type=int, default=None,
                        help="least number of samples per timed call (default 15, --quick 5)")
    parser.add_argument("--rounds", type=int, default=5,
                        help="interleaved rounds the budget is split into (default 5)")
    parser.add_argument("--cpu", type=int, default=None,
                        help="pin the run to this CPU (os.sched_setaffinity)")
    parser.add_argument("--skip-memory", action="store_true", help="leave out the memory table")
    parser.add_argument("--baseline", metavar="PATH", default=None,
                        help="shared object of a second build to time beside this one")
    parser.add_argument("--ghz", type=float, default=None,
                        help="clock rate for the cycle counts (default: /proc/cpuinfo)")
    parser.add_argument("--sets", type=int, default=None,
                        help="point sets of the many-fits table (default 10^5, --quick 10^4)")
    parser.add_argument("--skip-many", action="store_true", help="leave out the many-fits table")
    parser.add_argument("--per-call-only", action="store_true",
                        help="only the table of the cost of a call")
    parser.add_argument("--layer-only", action="store_true",
                        help="only the tables of the ellipse layer (section 4)")
    parser.add_argument("--memory-child", nargs=2, metavar=("CALL", "N"), help=argparse.SUPPRESS)
    opts = parser.parse_args()

    # Every library that loads a BLAS/LAPACK is imported before the thread
    # limit is set: threadpool_limits only reaches libraries already loaded.
    import cv2
    import scipy.linalg  # noqa: F401
    import skimage.measure  # noqa: F401
    from threadpoolctl import threadpool_info, threadpool_limits

    if opts.memory_child:

        with threadpool_limits(limits=1):
            memory_child(opts.memory_child[0], int(opts.memory_child[1]))
        return

    budget = opts.budget if opts.budget is not None else (0.1 if opts.quick else 1.0)
    min_samples = opts.min_samples if opts.min_samples is not None else (5 if opts.quick else 15)

    rounds = max(1, opts.rounds)
    global BASELINE
    if opts.baseline:
        BASELINE = load_baseline(opts.baseline)
    ghz = opts.ghz if opts.ghz is not None else clock_ghz()
    if opts.cpu is not None:
        os.sched_setaffinity(0, {opts.cpu})
    cv2.setNumThreads(1)
    started = time.perf_counter()
    load_before = ", ".join(f"{v:.2f}" for v in os.getloadavg())
    with threadpool_limits(limits=1):
        print("# ovoidfit benchmark\n")
        print_machine_info(threadpool_info())
        if opts.per_call_only:
            print_per_call_table(bench_per_call(budget, min_samples, rounds))
            print(f"Load average before the run {load_before}, after it "
                  + ", ".join(f"{v:.2f}" for v in os.getloadavg())
                  + f"; whole run {time.perf_counter() - started:.0f} s.")
            return
        fit_results, check_lines, spreads = {}, [], []
        if not opts.layer_only:
            fit_results, check_lines, spreads = bench_fit(budget, min_samples, rounds)
            print_fit_table(fit_results)
            hfti_rows, hfti_spreads = bench_hfti(budget, min_samples, rounds)
            print_hfti_table(hfti_rows, ghz)
            spreads += hfti_spreads
        bench_ellipse_targets(budget, min_samples, rounds)
        bench_method_targets(budget, min_samples, rounds)
        if not opts.layer_only:
            print_per_call_table(bench_per_call(budget, min_samples, rounds))
        unlimited = [lib for lib in threadpool_info() if lib.get("num_threads") != 1]
    if unlimited:
        warn("thread pools not held to one thread: "
             + ", ".join(f"{lib['filepath']} ({lib['num_threads']})" for lib in unlimited))
    if not opts.skip_memory and not opts.layer_only:
        print_memory_table(MEMORY_POINTS)
    if not opts.skip_many:
        bench_many(opts.sets if opts.sets is not None else (10**4 if opts.quick else 10**5),
                   3 if opts.quick else 5)

    print("## Checks and timing spread\n")
    for line in check_lines:
        print(f"- {line}")
    worst = sorted(spreads, key=lambda s: s[0] if s[0] == s[0] else -1.0, reverse=True)[:3]
    print("- largest relative spreads (interquartile range ÷ median) of the timed samples: "
          + "; ".join(f"{key} at {size}: {sp:.1%} over {k} samples"
                      + (f" of {per} calls" if per > 1 else "")
                      for sp, key, size, k, per in worst))
    print("- `ovoidfit.ovoidfit` fastest sample ÷ median: "
          + ", ".join(f"{fmt_size(n)} points {min(r['ovoidfit'].samples) / r['ovoidfit'].median:.2f}"
                      for n, r in fit_results.items())
          + " (on a shared machine the medians move with the other load; the calls are "
            "interleaved in rounds so that a change in load weighs on all of them)")
    pinned = f"pinned to CPU {opts.cpu}" if opts.cpu is not None else "not pinned to a CPU"
    print(f"- timing budget {budget} s and at least {min_samples} samples per call, in "
          f"{rounds} interleaved rounds; {pinned}; load average before the run "
          f"{load_before}; "
          f"whole run {time.perf_counter() - started:.0f} s")
    if warnings_seen:
        print(f"- **{len(warnings_seen)} warning(s)**, see the WARNING lines above")
    else:
        print("- all checks passed")


if __name__ == "__main__":
    main()
