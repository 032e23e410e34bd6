"""The command line's reading and writing: point files into columns (with
the line of every value, for the messages), fits into text, JSON or CSV."""

from __future__ import annotations

import csv
import io
import json
import math
import re
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ._result import EllipseFit

_SEPARATOR = re.compile(r"\s*,\s*|\s*\t\s*|\s+")

FORMATS = ("text", "json", "csv")


class InputError(Exception):
    """Input that cannot be read or fitted; the message is for the user."""


@dataclass(frozen=True)
class Table:
    """The fields of a point file: the header's names (None without one),
    the data lines split into fields, and each data line's number."""

    name: str
    header: Optional[List[str]]
    rows: List[List[str]]
    lines: List[int]
    texts: List[str]
    first_line: int  # of the header or the first data line; 0 in an empty file


@dataclass(frozen=True)
class Columns:
    """Which columns hold what, as indices into a row's fields."""

    x: int
    y: int
    group: Optional[int]


@dataclass(frozen=True)
class PointSet:
    """The points of one fit, and the file line of the first."""

    key: Optional[str]
    x: npt.NDArray[np.float64]
    y: npt.NDArray[np.float64]
    first_line: int


def split_lines(lines: Sequence[str], name: str = "<input>") -> Table:
    """The fields of each line with text; the first such line is a header
    if it names columns (no field is a number, and there are letters).
    Blank lines and lines starting with "#" are skipped; every data line
    must have as many fields as the first line (header or data)."""
    header: Optional[List[str]] = None
    rows: List[List[str]] = []
    numbers: List[int] = []
    texts: List[str] = []
    width = first_line = 0
    for number, raw in enumerate(lines, start=1):
        line = raw.strip()
        if number == 1:
            line = line.lstrip("\ufeff").strip()  # a byte-order mark read as text
        if not line or line.startswith("#"):
            continue
        if "," not in line:
            fields = line.split()  # spaces or tabs
        elif " " in line or "\t" in line:
            fields = _SEPARATOR.split(line)
        else:
            fields = line.split(",")  # the common case, without the expression
        if not width:
            width, first_line = len(fields), number
            if _is_header(fields):
                header = fields
                continue
        if len(fields) != width:
            if width == 2:
                raise InputError(f"{name}, line {number}: expected two numbers, x and y, "
                                 f"separated by a comma, a tab or spaces: {line!r}")
            first = "the header" if header is not None else "the first line"
            raise InputError(f"{name}, line {number}: expected {width} fields, as {first} has, "
                             f"got {len(fields)}: {line!r}")
        rows.append(fields)
        numbers.append(number)
        texts.append(line)
    return Table(name, header, rows, numbers, texts, first_line)


def _is_header(fields: Sequence[str]) -> bool:
    for field in fields:
        try:
            float(field)
            return False
        except ValueError:
            pass
    return any(re.search(r"[A-Za-z_]", field) for field in fields)


def choose_columns(table: Table, x: Optional[str], y: Optional[str], group: Optional[str],
                   order: str) -> Columns:
    """The columns of x, y and the group: those named or numbered, else the
    header's x and y, else the two columns that are not the group's (in
    the file's order: (x, y), or (row, column) for order "rc")."""
    width = len(table.header) if table.header is not None else (
        len(table.rows[0]) if table.rows else 2)
    g = _column(table, group, "--group", width) if group is not None else None
    if x is not None or y is not None:
        if x is None or y is None:
            raise InputError("--x and --y go together: name both coordinate columns")
        if order != "xy":
            raise InputError("--order rc takes the two coordinate columns as (row, column) in "
                             "the file's order; with --x and --y, name x (the column) and y "
                             "(the row) instead")
        cx, cy = _column(table, x, "--x", width), _column(table, y, "--y", width)
        if cx == cy:
            raise InputError(f"--x and --y name the same column, {x!r}")
        return Columns(cx, cy, _distinct_group(cx, cy, g))
    if table.header is not None and "x" in table.header and "y" in table.header:
        if order != "xy":
            raise InputError(f"{table.name}: the header names the columns x and y; --order rc "
                             "is for two columns of (row, column) points")
        cx, cy = table.header.index("x"), table.header.index("y")
        return Columns(cx, cy, _distinct_group(cx, cy, g))
    rest = [k for k in range(width) if k != g]
    if len(rest) != 2:
        where = f"{table.name}, line {table.first_line}"
        if width == 1:
            raise InputError(f"{where}: expected two numbers, x and y, separated by a comma, a "
                             f"tab or spaces: {(table.texts or [''])[0]!r}")
        besides = " besides the group column" if g is not None else ""
        raise InputError(f"{where}: {len(rest)} columns{besides}; say which two hold the "
                         "coordinates with --x and --y (names from the header, or numbers "
                         "from 1)")
    first, second = rest
    return Columns(second, first, g) if order == "rc" else Columns(first, second, g)


def _column(table: Table, given: str, option: str, width: int) -> int:
    """The index of a column given by name (from the header) or by number
    (from 1)."""
    if given.isdigit():
        k = int(given)
        if not 1 <= k <= width:
            raise InputError(f"{option} {given}: no such column; {table.name} has {width} "
                             "columns, numbered from 1")
        return k - 1
    if table.header is None:
        raise InputError(f"{option} {given}: {table.name} has no header line naming its "
                         "columns; give the column's number (from 1)")
    if given not in table.header:
        raise InputError(f"{option} {given}: no such column; the header of {table.name} names "
                         f"{', '.join(table.header)}")
    return table.header.index(given)


def _distinct_group(x: int, y: int, group: Optional[int]) -> Optional[int]:
    if group is not None and group in (x, y):
        raise InputError("--group names a coordinate column")
    return group


def point_sets(table: Table, columns: Columns) -> List[PointSet]:
    """The points of each group in the order the groups first appear (one
    set without a group column).  Values that are not finite numbers are
    refused with their line."""
    xs, ys = _numbers(table, columns.x), _numbers(table, columns.y)
    if columns.group is None:
        return [PointSet(None, xs, ys, table.first_line)]
    # Each row's group as a number in the order the groups first appear;
    # a stable sort then puts each group's rows together, in file order.
    number: Dict[str, int] = {}
    codes = np.array([number.setdefault(row[columns.group], len(number))
                      for row in table.rows], dtype=np.intp)
    order = np.argsort(codes, kind="stable")
    bounds = np.cumsum(np.bincount(codes, minlength=len(number)))
    starts = np.concatenate([[0], bounds[:-1]])
    lines = np.asarray(table.lines)
    return [PointSet(key, xs[order[a:b]], ys[order[a:b]], int(lines[order[a]]))
            for key, a, b in zip(number, starts.tolist(), bounds.tolist())]


def _numbers(table: Table, column: int) -> npt.NDArray[np.float64]:
    """A column's values; the first that is not a finite number is
    refused with its line."""
    try:
        # NumPy parses text as float() does, in one call.
        values = np.array([row[column] for row in table.rows], dtype=np.float64)
        if np.isfinite(values).all():
            return values
    except ValueError:
        pass
    values = np.empty(len(table.rows), dtype=np.float64)
    for k, row in enumerate(table.rows):
        try:
            value = float(row[column])
        except ValueError:
            if len(row) == 2:
                raise InputError(f"{table.name}, line {table.lines[k]}: not a pair of numbers: "
                                 f"{table.texts[k]!r}") from None
            raise InputError(f"{table.name}, line {table.lines[k]}: {_label(table, column)} is "
                             f"not a number: {row[column]!r}") from None
        if not math.isfinite(value):
            raise InputError(f"{table.name}, line {table.lines[k]}: coordinates must be finite; "
                             f"{_label(table, column)} is {row[column]!r}")
        values[k] = value
    return values


def _label(table: Table, column: int) -> str:
    if table.header is not None:
        return f"column {table.header[column]!r}"
    return f"column {column + 1}"


# ---------------------------------------------------------------------------
# Output

def report(fit: EllipseFit) -> str:
    """The fit, as the command prints it in text."""
    c = fit.coefficients
    lines = [
        f"points:        {fit.n_points}",
        f"method:        {_method_text(fit)}",
        f"tau:           {fit.tau:g} (relative)",
        f"kind:          {fit.kind}",
        f"rank:          {fit.rank}" + (" (cut by the tolerance)" if fit.rank_cut else ""),
    ]
    if fit.center is not None and fit.semi_axes is not None and fit.angle is not None:
        lines += [
            f"centre:        ({fit.center[0]:.6g}, {fit.center[1]:.6g})",
            f"semi-axes:     {fit.semi_axes[0]:.6g} (major), {fit.semi_axes[1]:.6g} (minor)",
            f"angle:         {fit.angle:.6g} degrees (major axis, counter-clockwise from +x)",
        ]
    lines.append("conic:         (1 + c1) x^2 + c2 x y + (1 - c1) y^2 + c3 x + c4 y + c5 = 0")
    lines += [f"  c{i} = {v:.9g}" for i, v in enumerate(c, start=1)]
    lines.append(f"residual norm: {fit.residual_norm:.6g}")
    if fit.kind == "ellipse":
        lines.append(f"rms distance:  {fit.rms_distance:.6g} (of the points from the ellipse)")
    return "\n".join(lines) + "\n"


def _method_text(fit: EllipseFit) -> str:
    if fit.iterations is None:
        return fit.method
    state = "converged" if fit.converged else "not converged"
    return f"{fit.method} ({state}, {fit.iterations} iterations)"


# The names of EllipseFits.to_pandas() for the same fields.
CSV_COLUMNS = ("n_points", "method", "converged", "iterations", "tau", "kind", "rank",
               "center_x", "center_y", "major", "minor", "angle", "c1", "c2", "c3", "c4", "c5",
               "residual_norm", "rms_distance")


def _rms_distance(fit: EllipseFit) -> Optional[float]:
    return fit.rms_distance if fit.kind == "ellipse" else None


def as_record(fit: EllipseFit) -> Dict[str, Any]:
    """Every field of a fit, as JSON writes it (floats in full: Python's
    repr is the shortest text that reads back to the same double)."""
    return {
        "n_points": fit.n_points,
        "method": fit.method,
        "converged": fit.converged,
        "iterations": fit.iterations,
        "tau": fit.tau,
        "kind": fit.kind,
        "rank": fit.rank,
        "rank_cut": fit.rank_cut,
        "center": None if fit.center is None else list(fit.center),
        "semi_axes": None if fit.semi_axes is None else list(fit.semi_axes),
        "angle": fit.angle,
        "coefficients": list(fit.coefficients),
        "residual_norm": fit.residual_norm,
        "rms_distance": _rms_distance(fit),
        "conditioning": {"offset": list(fit.conditioning.offset),
                         "scale": fit.conditioning.scale},
        "conditioned_coefficients": list(fit.conditioned_coefficients),
    }


def _csv_fields(fit: EllipseFit) -> List[str]:
    center = fit.center if fit.center is not None else (None, None)
    axes = fit.semi_axes if fit.semi_axes is not None else (None, None)
    values = [fit.n_points, fit.method, fit.converged, fit.iterations, fit.tau, fit.kind,
              fit.rank, *center, *axes, fit.angle, *fit.coefficients, fit.residual_norm,
              _rms_distance(fit)]
    return ["" if v is None else repr(v) if isinstance(v, float) else str(v) for v in values]


def write(fits: Sequence[Tuple[Optional[str], Optional[EllipseFit], Optional[str]]],
          form: str) -> str:
    """The fits, each with its group's key (None for the one fit of a file
    without groups) and, for a group that could not be fitted, no fit but
    its message, in the form asked for."""
    grouped = bool(fits) and fits[0][0] is not None
    if form == "text":
        if not grouped:
            return "".join(report(fit) for _, fit, _ in fits if fit is not None)
        return "\n".join(f"group:         {key}\n" + (
            report(fit) if fit is not None else f"error:         {error}\n")
            for key, fit, error in fits)
    if form == "json":
        if not grouped:
            return _json(as_record(fits[0][1])) if fits[0][1] is not None else ""
        return _json([{"group": key, "error": error, **(as_record(fit) if fit is not None
                                                           else {})}
                      for key, fit, error in fits])
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow((["group"] if grouped else []) + list(CSV_COLUMNS)
                    + (["error"] if grouped else []))
    for key, fit, error in fits:
        fields = _csv_fields(fit) if fit is not None else [""] * len(CSV_COLUMNS)
        writer.writerow([key, *fields, error or ""] if grouped else fields)
    return out.getvalue()


def _json(document: Any) -> str:
    return json.dumps(document, indent=2, allow_nan=False) + "\n"
