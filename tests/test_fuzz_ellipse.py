"""A short seeded run of the ellipse layer's random-call fuzzer
(tests/fuzz_ellipse.py); the long runs are under the sanitizers
(.ci/sanitize, .ci/tsan)."""
import pytest

import fuzz_ellipse

SEEDS = [1, 2]
CALLS = 1500


@pytest.fixture(scope="module")
def reports():
    return {seed: fuzz_ellipse.fuzz(seed, 0, CALLS) for seed in SEEDS}


@pytest.mark.parametrize("seed", SEEDS)
def test_random_calls_keep_the_promises(reports, seed):
    report = reports[seed]
    assert report.calls == CALLS
    # Each failure names the call; it is drawn again by
    #   python tests/fuzz_ellipse.py --seed SEED --start INDEX --calls 1 --show
    assert report.failures == []


def test_runs_reach_fits_refusals_and_the_reference(reports):
    outcomes = sum((r.outcomes for r in reports.values()), fuzz_ellipse.Counter())
    for outcome in ("single ok", "single ValueError", "batch ok", "batch ValueError"):
        assert outcomes[outcome] >= 0.03 * len(SEEDS) * CALLS, outcome
    assert sum(r.modelled for r in reports.values()) >= 0.1 * len(SEEDS) * CALLS


def test_any_call_can_be_drawn_again_on_its_own():
    whole = [fuzz_ellipse.describe(c) for c in fuzz_ellipse.calls(7, 0, 300)]
    single = [fuzz_ellipse.describe(c) for c in fuzz_ellipse.calls(7, 213, 1)]
    assert single == whole[213:214]
