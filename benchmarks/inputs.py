"""What turning users' point sets into the core's arrays costs.

    python benchmarks/inputs.py [--sets 100000] [--points 100] [--repeat 7]

Times, as interleaved medians of --repeat rounds (every case once per
round, so that a change in the machine's load touches all of them alike):
as_point_sets on a list of (N, 2) float64 arrays, with order="rc", on
OpenCV-style int32 contours (N, 1, 2), on one array with lengths, and
NumPy's bare concatenate of the same list as the floor; then as_points on
one small float64 array, against an empty call.
"""

import argparse
import statistics
import timeit

import numpy as np

from ovoidfit_ellipse._input import as_point_sets, as_points


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sets", type=int, default=100_000)
    parser.add_argument("--points", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    sets = [rng.standard_normal((args.points, 2)) for _ in range(args.sets)]
    contours = [(s * 100).astype(np.int32)[:, None, :] for s in sets]
    stacked = np.concatenate(sets)
    lengths = np.full(args.sets, args.points)
    batch_cases = {
        "np.concatenate(list)  (floor)": lambda: np.concatenate(sets),
        "as_point_sets(list)": lambda: as_point_sets(sets),
        'as_point_sets(list, order="rc")': lambda: as_point_sets(sets, order="rc"),
        "as_point_sets(int32 contours)": lambda: as_point_sets(contours),
        "as_point_sets(array, lengths=...)": lambda: as_point_sets(stacked, lengths=lengths),
    }
    times: dict = {name: [] for name in batch_cases}
    for _ in range(args.repeat):
        for name, case in batch_cases.items():
            times[name].append(timeit.timeit(case, number=1))
    print(f"{args.sets} sets of {args.points} points, median of {args.repeat} interleaved rounds")
    for name, values in times.items():
        median = statistics.median(values)
        print(f"  {name:36s} {median * 1e3:8.1f} ms  {median / args.sets * 1e9:7.0f} ns/set")

    one = rng.standard_normal((10, 2))

    def empty(points, y=None, *, order="xy"):
        return points

    calls = 200_000
    single = {"empty call (floor)": lambda: empty(one), "as_points((10, 2) float64)":
              lambda: as_points(one), 'as_points(..., order="rc")':
              lambda: as_points(one, order="rc")}
    times = {name: [] for name in single}
    for _ in range(args.repeat):
        for name, case in single.items():
            times[name].append(timeit.timeit(case, number=calls) / calls)
    print("one set")
    for name, values in times.items():
        print(f"  {name:36s} {statistics.median(values) * 1e9:8.0f} ns")


if __name__ == "__main__":
    main()
