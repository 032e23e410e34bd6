"""The module rounds to nearest without flush-to-zero or denormals-are-zero
whatever the calling thread has set, and gives the thread its settings and
status flags back.

A few lines of C, compiled here with the system's C compiler and loaded with
ctypes, set the processor's floating-point modes right before a call and
read them right after; the call's result bits must be those of the default
modes.  All arguments are made beforehand and the results compared
afterwards, under the default modes, so that no Python or NumPy arithmetic
runs under the changed ones.
"""
import ctypes
import math
import os
import platform
import shutil
import subprocess

import numpy as np
import pytest

import ovoidfit
from support import noisy_ellipse

MACHINE = platform.machine().lower()
X86 = MACHINE in ("x86_64", "amd64", "i386", "i486", "i586", "i686", "x86")
ARM64 = MACHINE in ("aarch64", "arm64")

HELPER = r"""
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
unsigned long long get_modes(void) { return _mm_getcsr(); }
void set_modes(unsigned long long v) { _mm_setcsr((unsigned)v); }
#elif defined(__aarch64__)
unsigned long long get_modes(void) {
  unsigned long long v;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
  return v;
}
void set_modes(unsigned long long v) { __asm__ __volatile__("msr fpcr, %0" : : "r"(v)); }
unsigned long long get_flags(void) {
  unsigned long long v;
  __asm__ __volatile__("mrs %0, fpsr" : "=r"(v));
  return v;
}
void set_flags(unsigned long long v) { __asm__ __volatile__("msr fpsr, %0" : : "r"(v)); }
#endif
"""

if X86:
    # MXCSR: rounding control in bits 13-14, flush-to-zero bit 15,
    # denormals-are-zero bit 6; the status flags are bits 0-5.
    MODES = {
        "toward-zero": 3 << 13,
        "upward": 2 << 13,
        "downward": 1 << 13,
        "flush-to-zero": 1 << 15,
        "denormals-are-zero": 1 << 6,
        "all": (3 << 13) | (1 << 15) | (1 << 6),
    }
elif ARM64:
    # FPCR: rounding mode in bits 22-23, flush-to-zero bit 24, default-NaN
    # bit 25.
    MODES = {
        "toward-zero": 3 << 22,
        "upward": 1 << 22,
        "downward": 2 << 22,
        "flush-to-zero": 1 << 24,
        "default-nan": 1 << 25,
        "all": (3 << 22) | (1 << 24) | (1 << 25),
    }
else:
    MODES = {}


@pytest.fixture(scope="module")
def modes(tmp_path_factory):
    if not MODES:
        pytest.skip(f"no floating-point mode helper for {MACHINE}")
    compiler = next((c for c in ("cc", "gcc", "clang") if shutil.which(c)), None)
    if compiler is None:
        pytest.skip("no C compiler to build the floating-point mode helper")
    folder = tmp_path_factory.mktemp("fpmodes")
    source = folder / "fpmodes.c"
    source.write_text(HELPER)
    library = folder / "fpmodes.so"
    # The compiler runs without the sanitizer runtimes that a sanitized test
    # run preloads: they would check the compiler's own memory too.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([compiler, "-O1", "-shared", "-fPIC", str(source), "-o", str(library)],
                   check=True, capture_output=True, env=env)
    lib = ctypes.CDLL(str(library))
    lib.get_modes.restype = ctypes.c_ulonglong
    lib.set_modes.argtypes = [ctypes.c_ulonglong]
    return lib


def bits_of(result):
    """Every float of a result (arrays and scalars, nested in tuples) as
    float32 bit patterns; Python floats are the module's widened float32s."""
    if isinstance(result, tuple):
        return [b for item in result for b in bits_of(item)]
    if result is None:
        return []
    return np.asarray(result, dtype=np.float32).view(np.uint32).ravel().tolist()


def _hfti_call():
    rng = np.random.default_rng(5)
    a = np.asfortranarray(rng.standard_normal((30, 6)).astype(np.float32) * 1e-36)
    b = np.asfortranarray(rng.standard_normal((30, 2)).astype(np.float32))
    work = [np.zeros(2, np.float32), np.zeros(6, np.float32), np.zeros(6, np.float32),
            np.zeros(6, np.int32)]

    def call():
        a_, b_, w = a.copy(order="F"), b.copy(order="F"), [x.copy() for x in work]
        ovoidfit.hfti(a_, 30, b_, 1e-4, 0, *w)
        return (a_, b_, w[0], w[1], w[2])

    return call


def _h12_call():
    u0 = np.array([1.5e-39, 2e-39, -1e-39, 3e-39], dtype=np.float32)  # subnormal
    c0 = np.array([1.0, 1e-38, -2e-39, 0.3], dtype=np.float32)

    def call():
        u, c = u0.copy(), c0.copy()
        ovoidfit.h12(1, 1, 2, u.reshape(1, 4), 0.0, c, 1, 4, 1)
        return (u, c)

    return call


def _fit_call():
    x, y = noisy_ellipse(200, 3)

    def call():
        return ovoidfit.ovoidfit(200, x, y, 1e-3)

    return call


def _fitqdr_call():
    x, y = noisy_ellipse(40, 4)

    def call():
        a = np.zeros((40, 5), dtype=np.float32, order="F")
        b = np.zeros(40, dtype=np.float32)
        ovoidfit.fitqdr(40, a, b, x, y, 1e-3, 0, 0.0)
        return (a, b)

    return call


CALLS = {
    # A subnormal difference: flush-to-zero gives 0.
    "diff-subnormal": lambda: ovoidfit.diff(2e-38, 1.5e-38),
    # The arguments' rounding to float32: 0.1 and 1 + 2**-30 round
    # differently toward zero or downward than to nearest.
    "diff-argument-rounding": lambda: ovoidfit.diff(0.1, -(1.0 + 2.0 ** -30)),
    "diff-invalid": lambda: ovoidfit.diff(math.inf, math.inf),
    "h12-subnormal": _h12_call(),
    "hfti": _hfti_call(),
    "ovoidfit": _fit_call(),
    "fitqdr": _fitqdr_call(),
}


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("name", list(CALLS))
def test_results_and_caller_modes_whatever_the_modes(modes, name, mode):
    call = CALLS[name]
    want = bits_of(call())
    default = modes.get_modes()
    changed = default | MODES[mode]
    try:
        modes.set_modes(changed)
        result = call()
        after = modes.get_modes()
    finally:
        modes.set_modes(default)
    assert after == changed  # the modes, and on x86 the status flags too
    assert bits_of(result) == want


def test_the_modes_would_change_the_results(modes):
    """The helper really sets the modes: plain NumPy float32 arithmetic,
    which does not pin them, rounds differently under them."""
    x = np.array([2e-38], dtype=np.float32)
    y = np.array([1.5e-38], dtype=np.float32)
    third = np.array([1.0], dtype=np.float32)
    three = np.array([3.0], dtype=np.float32)
    default = modes.get_modes()
    try:
        modes.set_modes(default | MODES["flush-to-zero"])
        flushed = np.subtract(x, y)
        modes.set_modes(default | MODES["toward-zero"])
        truncated = np.divide(third, three)
    finally:
        modes.set_modes(default)
    assert flushed[0] == 0.0
    assert truncated.view(np.uint32)[0] != np.divide(third, three).view(np.uint32)[0]


def test_results_widen_exactly_to_python_floats():
    """The float32 results reach Python widened in integer arithmetic:
    every class of value, subnormals of every exponent included."""
    rng = np.random.default_rng(8)
    patterns = np.concatenate([
        np.array([0, 0x80000000, 1, 0x80000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF,
                  0x7F800000, 0xFF800000, 0x7FC00000], dtype=np.uint32),
        (np.uint32(1) << np.arange(23, dtype=np.uint32)),
        rng.integers(0, 2**32, 2000, dtype=np.uint64).astype(np.uint32),
    ])
    values = patterns.view(np.float32)
    values = values[~np.isnan(values)]
    got = np.array([ovoidfit.diff(float(v), 0.0) for v in values])
    want = (values - np.float32(0.0)).astype(np.float64)
    np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))
