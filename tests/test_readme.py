"""The README's code: every Python block runs and prints what the README
shows, and the recipes give right results."""
import contextlib
import io
import math

import numpy as np
import pytest

import ovoidfit
import readme_blocks
from support import CIRCLE_X, CIRCLE_Y, assert_same_bits, ellipse_coefficients, noisy_ellipse

BLOCKS = readme_blocks.blocks()
SHOWN = [block for block in BLOCKS if block.output is not None]


@pytest.fixture(scope="module")
def readme():
    """Runs the blocks in order in one namespace, as a reader would; returns
    the namespace and what each block printed, by README line."""
    namespace = {"__name__": "readme"}
    printed = {}
    for block in BLOCKS:
        # Padded so that a traceback names the line in the README.
        code = compile("\n" * (block.line - 1) + block.code, str(readme_blocks.README), "exec")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(code, namespace)
        printed[block.line] = out.getvalue()
    return namespace, printed


def test_readme_has_its_recipes(readme):
    namespace, _ = readme
    for name in ["ellipse_geometry", "used_in_place", "lstsq", "weighted_fit", "conditioned_fit"]:
        assert callable(namespace.get(name)), name
    assert len(SHOWN) >= 6


@pytest.mark.parametrize("block", SHOWN, ids=[f"README.md:{b.line}" for b in SHOWN])
def test_block_prints_what_the_readme_shows(readme, block):
    _, printed = readme
    assert printed[block.line] == block.output


def test_blocks_found_in_a_file(tmp_path):
    """Code blocks, outputs only where they directly follow, line numbers."""
    text = ("# t\n\n```python\nprint(1)\n```\n\n```text\n1\n```\n\n"
            "```sh\nls\n```\n\n```python\nx = 2\n```\nprose\n```text\nnot output\n```\n")
    path = tmp_path / "README.md"
    path.write_text(text)
    found = readme_blocks.blocks(path)
    assert [(b.line, b.code, b.output) for b in found] == [
        (4, "print(1)\n", "1\n"), (16, "x = 2\n", None)]
    module = readme_blocks.as_module(found).splitlines()
    assert module[3] == "print(1)" and module[15] == "x = 2"


# The ellipse's centre, axes and angle.

@pytest.mark.parametrize(
    "cx, cy, a, b, theta",
    [(0, 0, 2, 1, 0), (5, -3, 4, 1, 30), (-2, 7, 3, 2.5, -60), (1e3, 2e3, 10, 0.5, 89.5),
     (0.5, 0.25, 1e-2, 5e-3, -89.5), (3, 3, 5, 4.9, 90)],
)
def test_ellipse_geometry_recovers_the_ellipse(readme, cx, cy, a, b, theta):
    ellipse_geometry = readme[0]["ellipse_geometry"]
    (x0, y0), (major, minor), angle = ellipse_geometry(ellipse_coefficients(cx, cy, a, b, theta))
    scale = max(abs(cx), abs(cy), a)
    assert abs(x0 - cx) < 1e-9 * scale and abs(y0 - cy) < 1e-9 * scale
    assert major == pytest.approx(a, rel=1e-9) and minor == pytest.approx(b, rel=1e-9)
    assert -90 < angle <= 90 and angle == pytest.approx(theta, abs=1e-7)


def test_ellipse_geometry_of_a_fitted_circle(readme):
    ellipse_geometry = readme[0]["ellipse_geometry"]
    c, _ = ovoidfit.ovoidfit(len(CIRCLE_X), CIRCLE_X, CIRCLE_Y, 1e-3)
    (x0, y0), (major, minor), _ = ellipse_geometry(c)
    np.testing.assert_allclose([x0, y0, major, minor], [1, 2, 5, 5], rtol=1e-5)


@pytest.mark.parametrize(
    "c, reason",
    [([0, 3, 0, 0, -1], "hyperbola"), ([1, 0, 0, 1, 0], "hyperbola"),
     ([0, 0, 0, 0, 1], "no real points"), ([0, 0, -2, -4, 5], "no real points")],
    ids=["hyperbola", "parabola", "imaginary-circle", "single-point"],
)
def test_ellipse_geometry_rejects_other_conics(readme, c, reason):
    with pytest.raises(ValueError, match=reason):
        readme[0]["ellipse_geometry"](c)


# When the kernel works on the caller's array.

def unaligned(values):
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    arr = np.ndarray(values.shape, values.dtype, buffer=raw.data, offset=1, order="F")
    arr[...] = values
    return arr


def read_only(values):
    arr = values.copy(order="F")
    arr.flags.writeable = False
    return arr


A_FORMS = {
    "column-major": (lambda a: np.asfortranarray(a), True),
    "row-major": (lambda a: np.ascontiguousarray(a), False),
    "float64": (lambda a: np.asfortranarray(a, dtype=np.float64), False),
    "read-only": (read_only, False),
    "unaligned": (unaligned, False),
    "byte-swapped": (lambda a: np.asfortranarray(a, dtype=">f4"), False),
    "non-contiguous": (lambda a: np.asfortranarray(np.repeat(a, 2, axis=0))[::2], False),
    "list": (lambda a: a.tolist(), False),
}


@pytest.mark.parametrize("form", list(A_FORMS))
def test_used_in_place_tells_whether_hfti_writes_a(readme, form):
    make, want = A_FORMS[form]
    a = make(np.array([[1.0, 0.0], [0.0, 2.0], [1.0, 1.0]], dtype=np.float32))
    before = np.array(a, dtype=np.float64)
    b = np.ones((3, 1), np.float32, order="F")
    work = [np.zeros(1, np.float32), np.zeros(2, np.float32), np.zeros(2, np.float32),
            np.zeros(2, np.int32)]
    assert readme[0]["used_in_place"](a) is want
    ovoidfit.hfti(a, 3, b, 1e-3, 0, *work)
    assert (not np.array_equal(np.array(a, dtype=np.float64), before)) is want
    np.testing.assert_allclose(b[:2, 0], [7 / 9, 4 / 9], rtol=1e-6)  # solved either way


@pytest.mark.parametrize("dtype, want", [(np.int32, True), (np.int64, False), (np.float32, False)])
def test_used_in_place_for_the_pivots(readme, dtype, want):
    ip = np.zeros(2, dtype)
    assert readme[0]["used_in_place"](ip, np.int32) is want
    ovoidfit.hfti(np.asfortranarray(np.diag([1.0, 2.0]).astype(np.float32)), 2,
                  np.ones(2, np.float32), 1e-3, 0, np.zeros(1, np.float32),
                  np.zeros(2, np.float32), np.zeros(2, np.float32), ip)
    assert ip.tolist() == ([2, 2] if want else [0, 0])


# Several right-hand sides with hfti.

def problem(m, n, nb, seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((m, n)), rng.standard_normal((m, nb))


@pytest.mark.parametrize("m, n, nb", [(9, 3, 4), (40, 7, 3), (5, 5, 2), (3, 6, 3)])
def test_lstsq_columns_have_the_bits_of_lone_solves(readme, m, n, nb):
    lstsq = readme[0]["lstsq"]
    a, b = problem(m, n, nb)
    x, rnorm = lstsq(a, b, 1e-6)
    assert x.shape == (n, nb) and rnorm.shape == (nb,)
    for j in range(nb):
        xj, rj = lstsq(a, b[:, j], 1e-6)
        assert_same_bits(x[:, j], xj[:, 0])
        assert_same_bits(rnorm[j], rj[0])


@pytest.mark.parametrize("m, n, nb", [(9, 3, 4), (40, 7, 3), (5, 5, 2), (3, 6, 3)])
def test_lstsq_solves_the_least_squares_problem(readme, m, n, nb):
    a, b = problem(m, n, nb, seed=1)
    x, rnorm = readme[0]["lstsq"](a, b, 1e-6)
    # Against float64 on the float32-rounded data; m < n: the minimum-norm solution.
    a32, b32 = a.astype(np.float32).astype(np.float64), b.astype(np.float32).astype(np.float64)
    want = np.linalg.lstsq(a32, b32, rcond=None)[0]
    np.testing.assert_allclose(x, want, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(rnorm, np.linalg.norm(a32 @ want - b32, axis=0), rtol=1e-3, atol=1e-5)


def test_lstsq_rank_deficient_gives_minimum_length_solution(readme):
    a, b = problem(12, 4, 2, seed=2)
    a[:, 3] = a[:, 0] + a[:, 1]  # rank 3
    x, _ = readme[0]["lstsq"](a, b, 1e-4)
    a32 = a.astype(np.float32).astype(np.float64)
    want = np.linalg.lstsq(a32, b.astype(np.float32), rcond=1e-5)[0]
    np.testing.assert_allclose(x, want, rtol=1e-4, atol=1e-5)


def test_lstsq_leaves_its_arguments_alone(readme):
    a = np.asfortranarray(problem(6, 3, 1)[0], dtype=np.float32)
    b = np.asfortranarray(problem(6, 3, 2)[1], dtype=np.float32)
    saved = a.copy(), b.copy()
    readme[0]["lstsq"](a, b, 1e-6)
    assert_same_bits(a, saved[0])
    assert_same_bits(b, saved[1])


# The weighted fit.

POINT_SETS = {
    "circle": (CIRCLE_X, CIRCLE_Y),
    "three-points": (CIRCLE_X[:3], CIRCLE_Y[:3]),
    "five-points": (CIRCLE_X[:5], CIRCLE_Y[:5] + 0.5),
    "noisy-200": noisy_ellipse(200, 3),
    "straight-line": (np.arange(8.0), 2 * np.arange(8.0) + 1),
}


@pytest.mark.parametrize("points", list(POINT_SETS))
@pytest.mark.parametrize("tau", [1e-3, 10.0])
def test_unit_weights_give_the_module_fit_to_the_bit(readme, points, tau):
    x, y = POINT_SETS[points]
    coefficients, rnorm = readme[0]["weighted_fit"](x, y, np.ones(len(x)), tau)
    bb, want_rnorm = ovoidfit.ovoidfit(len(x), x, y, tau)
    assert_same_bits(coefficients, bb)
    assert_same_bits(rnorm, want_rnorm)


def test_weighted_fit_minimises_the_weighted_residuals(readme):
    x, y = noisy_ellipse(60, 5)
    w = np.random.default_rng(6).uniform(0.2, 3.0, len(x))
    coefficients, rnorm = readme[0]["weighted_fit"](x, y, w, 1e-3)
    design = np.column_stack([x * x - y * y, x * y, x, y, np.ones_like(x)]) * w[:, None]
    rhs = -(x * x + y * y) * w
    want, residual = np.linalg.lstsq(design, rhs, rcond=None)[:2]
    np.testing.assert_allclose(coefficients, want, rtol=1e-4, atol=1e-4)
    assert rnorm == pytest.approx(math.sqrt(residual[0]), rel=1e-3)


def test_weights_scale_freely_and_zero_removes_a_point(readme):
    weighted_fit = readme[0]["weighted_fit"]
    x, y = noisy_ellipse(30, 8)
    base, _ = weighted_fit(x, y, np.ones(len(x)), 1e-3)
    scaled, _ = weighted_fit(x, y, np.full(len(x), 3.0), 1e-3)
    np.testing.assert_allclose(scaled, base, rtol=1e-5, atol=1e-5)
    stray_x, stray_y = np.append(x, 40.0), np.append(y, -9.0)
    dropped, _ = weighted_fit(stray_x, stray_y, np.append(np.ones(len(x)), 0.0), 1e-3)
    np.testing.assert_allclose(dropped, base, rtol=1e-6, atol=1e-6)


# Conditioning data far from the origin.

def far_ellipse(offset, count=24):
    t = np.linspace(0, 2 * np.pi, count, endpoint=False)
    u, v = 3.0 * np.cos(t), 2.0 * np.sin(t)
    return offset + 0.8 * u - 0.6 * v, -offset / 2 + 0.6 * u + 0.8 * v


# At 1e6 the float64 geometry of the mapped-back conic cancels digits itself.
@pytest.mark.parametrize("offset, rtol", [(0.0, 1e-6), (1e2, 1e-6), (1e4, 1e-6), (1e6, 1e-4)])
def test_conditioned_fit_recovers_the_ellipse(readme, offset, rtol):
    x, y = far_ellipse(offset)
    coefficients, rnorm = readme[0]["conditioned_fit"](x, y, 1e-3)
    assert coefficients.dtype == np.float64
    (x0, y0), (major, minor), angle = readme[0]["ellipse_geometry"](coefficients)
    assert abs(x0 - offset) < 1e-5 and abs(y0 + offset / 2) < 1e-5
    np.testing.assert_allclose([major, minor], [3, 2], rtol=rtol)
    assert angle == pytest.approx(math.degrees(math.atan2(3, 4)), abs=1e-4)


def test_direct_fit_far_from_the_origin_is_wrong(readme):
    namespace = readme[0]
    direct, _ = ovoidfit.ovoidfit(len(namespace["x_far"]), namespace["x_far"], namespace["y_far"], 1e-3)
    (x0, _), (major, _), _ = namespace["ellipse_geometry"](direct)
    assert abs(x0 - 1e4) > 1e3 and major > 100


def test_conditioned_residual_norm_is_that_of_the_returned_conic(readme):
    x, y = noisy_ellipse(50, 4)
    x, y = x + 1e3, y - 2e3
    c, rnorm = readme[0]["conditioned_fit"](x, y, 1e-3)
    p = (1 + c[0]) * x * x + c[1] * x * y + (1 - c[0]) * y * y + c[2] * x + c[3] * y + c[4]
    assert rnorm == pytest.approx(np.linalg.norm(p), rel=1e-4)
    assert rnorm > 1


def test_conditioning_changes_the_bits_not_the_conic(readme):
    """Near the origin both fits are accurate: they agree to float32 rounding."""
    x, y = noisy_ellipse(50, 9)
    conditioned, rnorm = readme[0]["conditioned_fit"](x, y, 1e-3)
    direct, direct_rnorm = ovoidfit.ovoidfit(len(x), x, y, 1e-3)
    np.testing.assert_allclose(conditioned, direct, rtol=1e-4, atol=1e-4)
    assert rnorm == pytest.approx(direct_rnorm, rel=1e-3)
