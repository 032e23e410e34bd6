"""The command line of ovoidfit_ellipse: reading point files, refusing what
fit_ellipse refuses in its words, and checking the plot before the fit."""
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from ovoidfit_ellipse import __main__ as cli
from ovoidfit_ellipse import fit_ellipse
from support import without_matplotlib

PROG = "python -m ovoidfit_ellipse"


def run(*args, stdin=None, env=None):
    return subprocess.run([sys.executable, "-W", "error", "-m", "ovoidfit_ellipse",
                           *map(str, args)], input=stdin, capture_output=True, text=True,
                          env=env, timeout=60)


def printed(stdout):
    number = r"(-?[\d.]+(?:e[-+]\d+)?)"
    centre = re.search(rf"centre:\s+\({number}, {number}\)", stdout)
    axes = re.search(rf"semi-axes:\s+{number} \(major\), {number} \(minor\)", stdout)
    angle = re.search(rf"angle:\s+{number} degrees", stdout)
    assert centre and axes and angle, stdout
    return ((float(centre[1]), float(centre[2])), (float(axes[1]), float(axes[2])),
            float(angle[1]))


def ellipse_text(separator, header):
    t = np.linspace(0.0, 2 * np.pi, 16, endpoint=False)
    u, v = 4.0 * np.cos(t), 2.0 * np.sin(t)
    x, y = 510.0 + 0.8 * u - 0.6 * v, -300.0 + 0.6 * u + 0.8 * v
    rows = "".join(f"{xi!r}{separator}{yi!r}\n" for xi, yi in zip(x.tolist(), y.tolist()))
    return (header + "\n" if header else "") + "# a comment\n\n" + rows


def test_sample_fit():
    result = run()
    assert result.returncode == 0 and result.stderr == ""
    fit = fit_ellipse(cli.SAMPLE_X, cli.SAMPLE_Y, method="conic")  # what the command prints
    assert result.stdout == cli.report(fit)
    assert "kind:          ellipse\nrank:          5\n" in result.stdout
    centre, axes, angle = printed(result.stdout)
    assert centre == pytest.approx(fit.center, rel=1e-5)
    assert axes == pytest.approx(fit.semi_axes, rel=1e-5)
    assert angle == pytest.approx(fit.angle, abs=1e-4)


@pytest.mark.parametrize("separator", [",", ", ", "\t", " ", "   "],
                         ids=["comma", "comma-space", "tab", "space", "spaces"])
@pytest.mark.parametrize("header", ["", "x,y", "x\ty", "col_x col_y"])
def test_reads_separated_points_with_an_optional_header(separator, header):
    x, y = cli.parse_points(ellipse_text(separator, header).splitlines())
    fit = fit_ellipse(x, y)
    assert len(x) == 16
    assert fit.center == pytest.approx((510.0, -300.0), abs=1e-6)
    assert fit.semi_axes == pytest.approx((4.0, 2.0), rel=1e-6)


@pytest.mark.parametrize("via", ["file", "stdin"])
def test_file_or_stdin_end_to_end(tmp_path, via):
    text = ellipse_text(",", "x,y")
    if via == "file":
        path = tmp_path / "points.csv"
        path.write_text(text)
        result = run(path, "--tau", "1e-4")
    else:
        result = run("-", "--tau", "1e-4", stdin=text)
    assert result.returncode == 0, result.stderr
    assert "points:        16\n" in result.stdout and "tau:           0.0001" in result.stdout
    centre, axes, angle = printed(result.stdout)
    assert centre == pytest.approx((510.0, -300.0), rel=1e-6)
    assert axes == pytest.approx((4.0, 2.0), rel=1e-5)
    assert angle == pytest.approx(36.8699, abs=1e-3)


@pytest.mark.parametrize(
    "text, message",
    [
        ("1,2\n3\n", "line 2: expected two numbers"),
        ("1,2\n\n# note\n3,abc\n", "line 4: not a pair of numbers: '3,abc'"),
        ("1,2,3\n", "line 1: expected two numbers"),
        ("1;2\n", "line 1: expected two numbers"),
        ("1,x\n2,3\n", "line 1: not a pair of numbers"),  # half a header is data
        ("x,y\n1,2\nx,y\n", "line 3: not a pair of numbers"),  # a header comes first
    ],
)
def test_malformed_lines_are_named(tmp_path, capsys, text, message):
    path = tmp_path / "points.csv"
    path.write_text(text)
    assert cli.main([str(path)]) == 1
    out, err = capsys.readouterr()
    assert out == "" and err.startswith(f"{PROG}: error: {path}, {message}")


@pytest.mark.parametrize(
    "text",
    ["x,y\n", "1,2\n3,4\n5,6\n", "1,2\n1,2\n1,2\n1,2\n1,2\n1,2\n", "nan,1\n" + "1,2\n" * 5,
     "1 2\n2 3\n3 4\n4 5\n" + "4 5\n" * 3],
    ids=["no-points", "three", "six-identical", "nan", "four-distinct"],
)
def test_refuses_what_fit_ellipse_refuses_in_its_words(tmp_path, capsys, text):
    path = tmp_path / "points.txt"
    path.write_text(text)
    x, y = cli.parse_points(text.splitlines())
    with pytest.raises(ValueError) as info:
        fit_ellipse(x, y)
    assert cli.main([str(path)]) == 1
    out, err = capsys.readouterr()
    assert out == "" and err == f"{PROG}: error: {info.value}\n"


def test_missing_file(tmp_path):
    result = run(tmp_path / "nothing.csv")
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr == (f"{PROG}: error: cannot read {tmp_path / 'nothing.csv'}: "
                             "No such file or directory\n")


@pytest.mark.parametrize("tau", ["-1", "nan", "abc"])
def test_bad_tau_is_a_usage_error(capsys, tau):
    with pytest.raises(SystemExit) as info:
        cli.main(["--tau", tau])
    assert info.value.code == 2 and "argument --tau" in capsys.readouterr().err


def test_plot_is_written(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "fit.png"
    result = run("--plot", png)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(f"plot written to {png}\n")
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("where, message", [
    ("missing/fit.png", "no folder"), ("fit.nosuchformat", "unknown image format"),
    ("readonly/fit.png", "permission denied")])
def test_plot_destination_is_checked_before_the_fit(tmp_path, capsys, where, message):
    pytest.importorskip("matplotlib")
    (tmp_path / "readonly").mkdir()
    os.chmod(tmp_path / "readonly", 0o500)
    if os.access(tmp_path / "readonly", os.W_OK) and where.startswith("readonly"):
        pytest.skip("running as a user that may write anywhere")
    bad_points = tmp_path / "points.csv"
    bad_points.write_text("1,2\n")  # would be refused, but the plot check comes first
    assert cli.main([str(bad_points), "--plot", str(tmp_path / where)]) == 1
    out, err = capsys.readouterr()
    assert out == "" and f"cannot write the plot {tmp_path / where}: {message}" in err


def test_plot_without_matplotlib(tmp_path):
    result = run("--plot", tmp_path / "fit.png", env=without_matplotlib(tmp_path))
    assert result.returncode == 1 and result.stdout == ""
    assert 'pip install ".[plot]"' in result.stderr and "Traceback" not in result.stderr


def test_readme_shows_what_the_first_command_prints(tmp_path):
    pytest.importorskip("matplotlib")
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    command = re.search(r"```sh\n(.*?)\n", readme).group(1)
    assert command.endswith("&& python -m ovoidfit_ellipse --plot fit.png")
    shown = re.search(r"```text\n(.*?)```", readme, re.DOTALL).group(1)
    result = subprocess.run([sys.executable, "-W", "error", "-m", "ovoidfit_ellipse", "--plot",
                             "fit.png"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == shown
