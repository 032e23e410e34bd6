"""Accuracy of the fitting methods on arcs, outliers and pixel contours,
against OpenCV's and scikit-image's fits; the calibration of the standard
errors; the measurements behind method "auto"'s rule.

    python -m pip install ".[bench]"
    python benchmarks/accuracy.py --methods          # about 5 minutes on 6 cores
    python benchmarks/accuracy.py --methods --quick  # 200 trials a row

A true ellipse of semi-axes 30 and 18 px, its centre uniform in
[60, 140]^2 and its angle uniform, 100 points evenly spaced in the
parameter over an arc (over the full ellipse: uniform at random) with
Gaussian noise sigma on each coordinate; "10 % outliers" replaces 10 points
by points uniform in the square of side 4a round the centre, "sentinel" one
point by (0, 0); "contour" is the marching-squares contour (scikit-image's
find_contours at level 1/2) of the ellipse drawn into a 200 x 200 binary
image.  Errors: centre error / a, the worse of the two relative semi-axis
errors, the angle error in degrees; medians over the trials (a fit that
gives no ellipse counts as an infinite error).
"""
from __future__ import annotations

import math
import warnings
from concurrent.futures import ProcessPoolExecutor
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

A, B, N = 30.0, 18.0, 100

Ellipse = Tuple[float, float, float, float, float]  # cx, cy, a, b, angle in radians

ROWS: List[Dict[str, Any]] = [
    dict(name="full ellipse, σ = 0.5", kind="arc", span=360, sigma=0.5),
    dict(name="arc 180°, σ = 0.5", kind="arc", span=180, sigma=0.5),
    dict(name="arc 120°, σ = 0.5", kind="arc", span=120, sigma=0.5),
    dict(name="arc 90°, σ = 0.5", kind="arc", span=90, sigma=0.5),
    dict(name="arc 90°, σ = 0.1", kind="arc", span=90, sigma=0.1),
    dict(name="arc 60°, σ = 0.1", kind="arc", span=60, sigma=0.1),
    dict(name="arc 45°, σ = 0.1", kind="arc", span=45, sigma=0.1),
    dict(name="10 % uniform outliers", kind="outliers", span=360, sigma=0.5),
    dict(name="one (0, 0) sentinel point", kind="sentinel", span=360, sigma=0.5),
    dict(name="pixel contour", kind="contour"),
]

OURS = ["conic", "direct", "geometric", "auto"]
PEERS = ["cv2.fitEllipse", "cv2 Direct", "cv2 AMS", "skimage"]
ROBUST = ["geometric + ransac", "skimage ransac"]


def on_ellipse(g: Ellipse, t: np.ndarray) -> np.ndarray:
    cx, cy, a, b, th = g
    c, s = math.cos(th), math.sin(th)
    u, v = a * np.cos(t), b * np.sin(t)
    return np.column_stack([cx + c * u - s * v, cy + s * u + c * v])


def make(row: Dict[str, Any], seed: int) -> Tuple[np.ndarray, Ellipse]:
    p, g, _ = drawn(row, seed)
    return p, g


def drawn(row: Dict[str, Any], seed: int) -> Tuple[np.ndarray, Ellipse, Optional[np.ndarray]]:
    """make()'s points and true ellipse, and the points' parameters t on
    it (None for the contour)."""
    from ovoidfit_ellipse import _core

    rng = np.random.default_rng(seed)
    g = (rng.uniform(60, 140), rng.uniform(60, 140), A, B, rng.uniform(-math.pi / 2, math.pi / 2))
    if row["kind"] == "contour":
        from skimage.measure import find_contours

        yy, xx = np.mgrid[0:200, 0:200].astype(float)
        inside = _core._distances(np.column_stack([xx.ravel(), yy.ravel()]), g) <= 0
        contour = max(find_contours(inside.reshape(200, 200).astype(float), 0.5), key=len)[:-1]
        return np.column_stack([contour[:, 1], contour[:, 0]]), g, None
    span = math.radians(row["span"])
    if row["span"] < 360:
        t = rng.uniform(0, 2 * math.pi) + span * (np.arange(N) + 0.5) / N
    else:
        t = rng.uniform(0, 2 * math.pi, N)
    p = on_ellipse(g, t) + rng.normal(0, row["sigma"], (N, 2))
    if row["kind"] == "outliers":
        bad = rng.choice(N, N // 10, replace=False)
        p[bad] = np.array(g[:2]) + rng.uniform(-2 * A, 2 * A, (len(bad), 2))
    elif row["kind"] == "sentinel":
        p[rng.integers(N)] = (0.0, 0.0)
    return p, g, t


def from_box(box: Any) -> Ellipse:
    (cx, cy), (w, h), angle = box
    th, a, b = math.radians(angle), w / 2, h / 2
    if b > a:
        a, b, th = b, a, th + math.pi / 2
    return cx, cy, a, b, th


def from_skimage(params: Sequence[float]) -> Ellipse:
    xc, yc, a, b, th = params
    if b > a:
        a, b, th = b, a, th + math.pi / 2
    return xc, yc, a, b, th


def skimage_model(p: np.ndarray) -> Optional[Ellipse]:
    from skimage.measure import EllipseModel

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = EllipseModel()
        if not model.estimate(p):
            return None
        return from_skimage(model.params)


def skimage_ransac(p: np.ndarray) -> Optional[Ellipse]:
    from skimage.measure import EllipseModel, ransac

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model, _ = ransac(p, EllipseModel, min_samples=5, residual_threshold=1.0,
                          max_trials=500, rng=0)
        return None if model is None else from_skimage(model.params)


def fit(name: str, p: np.ndarray) -> Optional[Ellipse]:
    """The ellipse of one method or peer, or None."""
    import cv2

    from ovoidfit_ellipse import fit_ellipse

    try:
        if name in OURS or name == "geometric + ransac":
            method, robust = (name, None) if name in OURS else ("geometric", "ransac")
            f = fit_ellipse(p, method=method, robust=robust)
            if f.center is None or f.semi_axes is None or f.angle is None:
                return None
            return (*f.center, *f.semi_axes, math.radians(f.angle))
        q = p.astype(np.float32)
        if name == "cv2.fitEllipse":
            return from_box(cv2.fitEllipse(q))
        if name == "cv2 Direct":
            return from_box(cv2.fitEllipseDirect(q))
        if name == "cv2 AMS":
            return from_box(cv2.fitEllipseAMS(q))
        if name == "skimage":
            return skimage_model(p)
        return skimage_ransac(p)
    except (ValueError, cv2.error):
        return None


def bound(g: Ellipse, t: np.ndarray, sigma: float) -> np.ndarray:
    """The KCR (Cramer-Rao) bound on the covariance of any unbiased fit of
    (cx, cy, a, b, angle) from points at parameters t with noise sigma:
    sigma^2 (J^T J)^-1, J the gradients of the orthogonal distances at the
    true ellipse and the true points (the points' own positions along the
    ellipse being nuisance parameters)."""
    cx, cy, a, b, th = g
    c, s = math.cos(th), math.sin(th)
    ct, st = np.cos(t), np.sin(t)
    nx, ny = b * ct, a * st
    norm = np.hypot(nx, ny)
    nx, ny = nx / norm, ny / norm
    j = np.column_stack([nx * c - ny * s, nx * s + ny * c, nx * ct, ny * st,
                         ny * a * ct - nx * b * st])
    covariance: np.ndarray = sigma**2 * np.linalg.inv(j.T @ j)
    return covariance


def signed(f: Optional[Ellipse], g: Ellipse) -> Tuple[float, float]:
    """Signed relative errors of the semi-axes (nan for no ellipse)."""
    if f is None or not all(math.isfinite(v) for v in f):
        return math.nan, math.nan
    return (f[2] - g[2]) / g[2], (f[3] - g[3]) / g[3]


def errors(f: Optional[Ellipse], g: Ellipse) -> Tuple[float, float, float]:
    if f is None or not all(math.isfinite(v) for v in f) or not f[3] > 0:
        return math.inf, math.inf, math.inf
    centre = math.hypot(f[0] - g[0], f[1] - g[1]) / g[2]
    axes = max(abs(f[2] - g[2]) / g[2], abs(f[3] - g[3]) / g[3])
    turn = (f[4] - g[4] + math.pi / 2) % math.pi - math.pi / 2
    return centre, axes, abs(math.degrees(turn))


BOUND_DRAWS = 20  # Gaussian draws at the bound per trial


def trial(args: Tuple[Dict[str, Any], int]) -> Dict[str, Any]:
    row, seed = args
    p, g, t = drawn(row, seed)
    names = OURS + PEERS + (ROBUST if row["kind"] in ("outliers", "sentinel") else [])
    fits = {name: fit(name, p) for name in names}
    out: Dict[str, Any] = {name: errors(f, g) for name, f in fits.items()}
    if row["kind"] == "arc" and row["span"] < 360:
        draws = np.random.default_rng(seed).multivariate_normal(
            np.zeros(5), bound(g, t, row["sigma"]), BOUND_DRAWS)
        out["bound"] = [errors(tuple(np.array(g) + z), g) for z in draws]
        out["signed"] = {name: signed(fits[name], g) for name in ("geometric", "cv2.fitEllipse")}
    if row["kind"] != "outliers":
        from ovoidfit_ellipse import fit_ellipse

        out["auto ran conic"] = fit_ellipse(p).method == "conic"
    return out


def fmt(m: Sequence[float]) -> str:
    if not math.isfinite(m[0]):
        return "no ellipse"
    return f"{m[0]:.3f} / {m[1]:.3f} / {m[2]:.2f}"


def best_peer_over_ours(results: Sequence[Dict[str, Any]], ours: str,
                        peers: Sequence[str]) -> np.ndarray:
    """The best peer's median errors over ours (centre, axes, angle)."""
    medians = {name: np.median(np.array([res[name] for res in results]), axis=0)
               for name in (ours, *peers)}
    best = np.min(np.array([medians[name] for name in peers]), axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio: np.ndarray = best / medians[ours]
    return ratio


def accuracy_table(pool: ProcessPoolExecutor, trials: int) -> List[List[Dict[str, Any]]]:
    print(f"\n### Arcs, outliers and contours (medians of {trials} trials: centre error ÷ a / "
          "worst relative axis error / angle error in degrees)\n")
    head = OURS + PEERS
    print("| data | " + " | ".join(f"`{h}`" if h in OURS else h for h in head)
          + " | robust: geometric + ransac | skimage ransac | best peer ÷ ours |")
    print("|---|" + "---|" * (len(head) + 3))
    every = []
    for r, row in enumerate(ROWS):
        results = list(pool.map(trial, [(row, 10_000 * r + i) for i in range(trials)],
                                chunksize=8))
        every.append(results)
        medians = {name: np.median(np.array([res[name] for res in results]), axis=0)
                   for name in names_of(results)}
        robust = row["kind"] in ("outliers", "sentinel")
        ratios = best_peer_over_ours(results, "geometric + ransac" if robust else "geometric",
                                     ["skimage ransac"] if robust else PEERS)
        ratio = " / ".join(f"{v:.2f}" if math.isfinite(v) else "-" for v in ratios)
        cells = [fmt(medians[name]) for name in head]
        cells += [fmt(medians[name]) if name in medians else "" for name in ROBUST]
        extra = ""
        if "auto ran conic" in results[0]:
            extra = f" (auto: conic in {np.mean([res['auto ran conic'] for res in results]):.0%})"
        print(f"| {row['name']}{extra} | " + " | ".join(cells) + f" | {ratio} |")
    return every


def names_of(results: Sequence[Dict[str, Any]]) -> List[str]:
    """The fits whose errors a trial holds."""
    return [name for name in results[0] if name not in ("auto ran conic", "bound", "signed")]


def bound_table(rows: Sequence[Dict[str, Any]], every: Sequence[Sequence[Dict[str, Any]]]) -> None:
    """The arcs' medians against the bound, and how far 200 trials move
    the ratio."""
    print("\n### The arcs against the bound (centre / axes / angle)\n")
    print("| data | `geometric` | cv2.fitEllipse | at the KCR bound | best peer ÷ ours: "
          "90 % bootstrap interval | the same over blocks of 200 trials: lowest – highest | "
          "median signed a, b error: geometric; cv2.fitEllipse |")
    print("|---|---|---|---|---|---|---|")
    rng = np.random.default_rng(0)
    for row, results in zip(rows, every):
        if "bound" not in results[0]:
            continue
        n = len(results)
        med = {name: np.median(np.array([res[name] for res in results]), axis=0)
               for name in ("geometric", "cv2.fitEllipse")}
        at_bound = np.median(np.array([e for res in results for e in res["bound"]]), axis=0)
        boot = np.array([best_peer_over_ours([results[i] for i in rng.integers(0, n, n)],
                                             "geometric", PEERS) for _ in range(200)])
        low, high = np.quantile(boot, [0.05, 0.95], axis=0)
        blocks = np.array([best_peer_over_ours(results[k:k + 200], "geometric", PEERS)
                           for k in range(0, n - 199, 200)])
        interval = " / ".join(f"{a:.2f}–{b:.2f}" for a, b in zip(low, high))
        spread = " / ".join(f"{a:.2f}–{b:.2f}" for a, b in zip(blocks.min(0), blocks.max(0)))
        bias = "; ".join(" / ".join(f"{v:+.3f}" for v in np.nanmedian(
            np.array([res["signed"][name] for res in results]), axis=0))
            for name in ("geometric", "cv2.fitEllipse"))
        print(f"| {row['name']} | {fmt(med['geometric'])} | {fmt(med['cv2.fitEllipse'])} | "
              f"{fmt(at_bound)} | {interval} | {spread} | {bias} |")


def coverage_trial(args: Tuple[float, float, int]) -> np.ndarray:
    from ovoidfit_ellipse import fit_ellipse

    span, sigma, seed = args
    p, g = make(dict(kind="arc", span=span, sigma=sigma), seed)
    f = fit_ellipse(p, method="geometric")
    if f.center is None or f.semi_axes is None or f.angle is None:
        return np.zeros(5, bool)
    e = np.array([*f.center, *f.semi_axes, math.radians(f.angle)]) - np.array(g)
    e[4] = (e[4] + math.pi / 2) % math.pi - math.pi / 2
    return np.abs(e) <= 1.96 * f.stderr


STDERR_BLOCKS = 4  # blocks of trials with seeds of their own


def stderr_table(pool: ProcessPoolExecutor, trials: int) -> None:
    print(f"\n### Standard errors: the true value within ±1.96 stderr ({trials} trials; "
          f"beside, the lowest and highest over {STDERR_BLOCKS} blocks of {trials})\n")
    print("| data | centre x | centre y | major | minor | angle | "
          f"{STDERR_BLOCKS} blocks: lowest – highest |")
    print("|---|---:|---:|---:|---:|---:|---|")
    for span, sigma in ((360, 0.5), (120, 0.1), (120, 0.25), (120, 0.5)):
        rates = []
        for block in range(STDERR_BLOCKS):
            hits = list(pool.map(coverage_trial, [(span, sigma, 50_000 + 10_000 * block + i)
                                                  for i in range(trials)], chunksize=16))
            rates.append(np.mean(np.array(hits), axis=0))
        rate = rates[0]
        name = "full ellipse" if span == 360 else f"arc {span}°"
        print(f"| {name}, σ = {sigma} | " + " | ".join(f"{v:.1%}" for v in rate)
              + f" | {np.min(rates):.1%} – {np.max(rates):.1%} |")


def rule_trial(args: Tuple[int, float, int, int]) -> Tuple[Any, ...]:
    from ovoidfit_ellipse import _core, fit_ellipse

    span, sigma, count, seed = args
    rng = np.random.default_rng(seed)
    g = (100.0, 80.0, A, B, rng.uniform(-math.pi / 2, math.pi / 2))
    t = rng.uniform(0, 2 * math.pi) + rng.uniform(0, math.radians(span), count)
    p = on_ellipse(g, t) + rng.normal(0, sigma, (count, 2))
    conic, geometric = fit_ellipse(p, method="conic"), fit_ellipse(p, method="geometric")
    if conic.kind != "ellipse" or conic.center is None or conic.semi_axes is None:
        return (math.inf,) * 3, errors((*geometric.center, *geometric.semi_axes,
                                        math.radians(geometric.angle)), g), -1.0, math.nan
    e = (*conic.center, *conic.semi_axes, math.radians(conic.angle or 0.0))
    cx, cy, a, b, th = e
    c, s = math.cos(th), math.sin(th)
    X, Y = c * (p[:, 0] - cx) + s * (p[:, 1] - cy), c * (p[:, 1] - cy) - s * (p[:, 0] - cx)
    spread = math.sqrt(np.mean((((X / a) ** 2 + (Y / b) ** 2 - 1) / 2) ** 2))
    return (errors(e, g), errors((*geometric.center, *geometric.semi_axes,
                                  math.radians(geometric.angle)), g),
            _core._arc_coverage(p, e), spread)


def rule_table(pool: ProcessPoolExecutor, trials: int) -> None:
    print(f"\n### Method \"auto\": the conic fit against the geometric one ({trials} trials; "
          "points uniform at random over the arc)\n")
    print("| arc | σ | points | conic ÷ geometric (centre / axes / angle) | conic's arc "
          "coverage: 5 % / median / 95 % | spread of points of a coverage above 270°: "
          "median / largest |")
    print("|---:|---:|---:|---|---|---|")
    cases = [(span, 0.5, 100) for span in (360, 330, 300, 270, 240, 210, 180, 120, 90)]
    cases += [(span, 0.1, 100) for span in (360, 270, 240, 180, 90, 60, 45)]
    cases += [(360, 2.0, 100), (360, 0.5, 20), (270, 0.5, 20)]
    for span, sigma, count in cases:
        res = list(pool.map(rule_trial, [(span, sigma, count, 90_000 + i) for i in range(trials)],
                            chunksize=16))
        conic = np.median(np.array([r[0] for r in res]), axis=0)
        geometric = np.median(np.array([r[1] for r in res]), axis=0)
        coverage = np.array([r[2] for r in res])
        spread = np.array([r[3] for r in res if r[2] > 270])
        ratio = " / ".join(f"{c / g:.2f}" for c, g in zip(conic, geometric))
        cov = " / ".join(f"{v:.0f}" for v in np.percentile(coverage, [5, 50, 95]))
        spr = f"{np.median(spread):.3f} / {spread.max():.3f}" if len(spread) else "-"
        print(f"| {span}° | {sigma} | {count} | {ratio} | {cov} | {spr} |")


def methods(quick: bool) -> None:
    """The tables of the fitting methods (--methods)."""
    trials = 200 if quick else 1000
    with ProcessPoolExecutor(max_workers=6) as pool:
        bound_table(ROWS, accuracy_table(pool, trials))
        stderr_table(pool, 250 if quick else 1000)
        rule_table(pool, 60 if quick else 300)


Runner = Callable[[bool], None]
