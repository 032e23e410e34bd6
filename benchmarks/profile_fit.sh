#!/usr/bin/env bash
# Profiles ovoidfit.ovoidfit on 10^6 points, called a few times, with perf or
# callgrind. Install the module first (python -m pip install .), then:
#
#   bash benchmarks/profile_fit.sh stat        # perf stat: counters of the whole run
#   bash benchmarks/profile_fit.sh record      # perf record -g, then perf report
#   bash benchmarks/profile_fit.sh callgrind   # valgrind --tool=callgrind, then callgrind_annotate
#
# Tools: Debian's linux-perf (perf) and valgrind (valgrind, callgrind_annotate):
#   apt-get install linux-perf valgrind
# Environment: CALLS (default 3), POINTS (default 1000000), PYTHON, and OUT, the
# folder for the profiles (default: a new temporary directory, printed first).
#
# Virtual machines often expose no hardware counters: there `perf stat -e
# instructions true` prints "<not supported>", so `stat` falls back to software
# events and `record` samples on the cpu-clock timer instead of cycles.
# Callgrind counts instructions itself and works everywhere (about 50x slower).
set -euo pipefail

mode="${1:-callgrind}"
case "$mode" in
stat | record | callgrind) ;;
*)
    echo "usage: $0 stat|record|callgrind   (env: CALLS, POINTS, OUT, PYTHON)" >&2
    exit 2
    ;;
esac
calls="${CALLS:-3}"
points="${POINTS:-1000000}"
OUT="${OUT:-$(mktemp -d -t ovoidfit-profile.XXXXXX)}"
# The interpreter itself, not a wrapper script (pyenv's shim, say), which
# valgrind would profile instead.
PYTHON=$("${PYTHON:-python}" -c 'import sys; print(sys.executable)')

# NumPy's OpenBLAS would otherwise start a spinning thread per core at import,
# which dwarfs the fit in a whole-process profile; the fit itself uses no BLAS.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1

# The profiled program: the points of benchmarks/bench.py (same ellipse, seed
# and draws), made once, then $calls fits of $points points.
driver="$OUT/fit_driver.py"
cat >"$driver" <<'EOF'
import math, sys
import numpy as np
import ovoidfit
n, calls = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(20240601)
t = rng.uniform(0.0, 2.0 * math.pi, n)
u, v = 5.0 * np.cos(t), 2.0 * np.sin(t)
c, s = math.cos(math.radians(30.0)), math.sin(math.radians(30.0))
x = 3.0 + c * u - s * v + rng.normal(0.0, 0.02, n)
y = -2.0 + s * u + c * v + rng.normal(0.0, 0.02, n)
for _ in range(calls):
    bb, rnorm = ovoidfit.ovoidfit(n, x, y, 1e-3)
print("coefficients", [float(c) for c in bb], "residual norm", float(rnorm))
EOF

so=$("$PYTHON" -c 'import ovoidfit; print(ovoidfit.__file__)')
so_name=$(basename "$so")
echo "module: $so"
echo "output: $OUT"

case "$mode" in
stat)
    if perf stat -e instructions true 2>&1 | grep -q "not supported"; then
        events="task-clock,context-switches,page-faults"
        echo "no hardware counters here; software events only: $events"
    else
        events="task-clock,cycles,instructions,branches,branch-misses,cache-references,cache-misses,page-faults"
    fi
    perf stat -e "$events" -o "$OUT/perf-stat.txt" -- \
        "$PYTHON" "$driver" "$points" "$calls"
    cat "$OUT/perf-stat.txt"
    ;;
record)
    if perf stat -e cycles true 2>&1 | grep -q "not supported"; then
        event="cpu-clock"
    else
        event="cycles"
    fi
    perf record -e "$event" -F 4999 -g -o "$OUT/perf.data" -- \
        "$PYTHON" "$driver" "$points" "$calls"
    # The module's functions only, as shares of the module's samples.
    perf report -i "$OUT/perf.data" --stdio --no-children --percentage relative -g none --dsos "$so_name" \
        --sort symbol 2>/dev/null | grep -v '^$' | sed -n '1,40p'
    echo "whole program: perf report -i $OUT/perf.data"
    ;;
callgrind)
    valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind.out" \
        "$PYTHON" "$driver" "$points" "$calls"
    echo
    echo "== inclusive instruction counts, functions in $so_name =="
    callgrind_annotate --threshold=100 --inclusive=yes "$OUT/callgrind.out" | grep -F "[$so]" | sed -n '1,20p'
    echo
    echo "== self instruction counts, functions in $so_name =="
    callgrind_annotate --threshold=100 --inclusive=no "$OUT/callgrind.out" | grep -F "[$so]" | sed -n '1,20p'
    echo
    echo "== program total =="
    callgrind_annotate "$OUT/callgrind.out" | grep "PROGRAM TOTALS"
    echo "browse: callgrind_annotate $OUT/callgrind.out (or kcachegrind)"
    ;;
esac
