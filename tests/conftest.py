import numpy as np
import pytest

import ovoidfit


@pytest.fixture(scope="session")
def error_class():
    """The module's exception class, which is not a module attribute."""
    with pytest.raises(Exception) as info:
        ovoidfit.ovoidfit(0, [1.0], [1.0], 1e-3)
    return type(info.value)


def bits(values):
    """The float32 bit patterns of values, for exact comparisons."""
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def assert_same_bits(got, want):
    np.testing.assert_array_equal(bits(got), bits(want))


# Twelve integer points of the circle with centre (1, 2) and radius 5.
CIRCLE_X = np.array([6, -4, 1, 1, 4, 4, -2, -2, 5, 5, -3, -3], dtype=np.float64)
CIRCLE_Y = np.array([2, 2, 7, -3, 6, -2, 6, -2, 5, -1, 5, -1], dtype=np.float64)


def noisy_ellipse(count, seed):
    """count points of a rotated, offset ellipse with a little noise."""
    rng = np.random.default_rng(seed)
    t = rng.uniform(0, 2 * np.pi, count)
    x = 3 + 7 * np.cos(t) * np.cos(0.4) - 2 * np.sin(t) * np.sin(0.4)
    y = -1 + 7 * np.cos(t) * np.sin(0.4) + 2 * np.sin(t) * np.cos(0.4)
    return x + rng.normal(0, 0.05, count), y + rng.normal(0, 0.05, count)
