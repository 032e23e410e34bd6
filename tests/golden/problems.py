"""A fixed set of problems for all five routines, and the digests of their
results.

The problems come from one seed through PCG64's raw 64-bit output
(``random_raw``), which is the generator's defined bit stream, and every
value is built from those integers here: no NumPy distribution function is
used, so NumPy 1.23 and 2.x produce the same problems byte for byte.  Nor
is the math library: values are made with exact or correctly rounded
operations only (integer conversion, ldexp, + - * /), whose results are
the same on every platform.  Each problem carries the digest of its own
inputs, so that a changed problem is reported as such and not as a changed
result.

A problem is the kernel call itself: its arguments in the kernel's order,
every array flat and column-major, plus the shapes under which the Python
bindings take them.  Its results are the arrays the call writes in place and
its scalar results, named as in the kernel's header; each is digested on its
own bytes, so a mismatch names the problem and the output.

The problems cover random shapes with padded leading dimensions,
rank-deficient matrices with tied, duplicated and zero columns, badly
scaled rows and columns, subnormal, zero, infinite and NaN data, and
tolerances from negative through huge to NaN.
"""
from __future__ import annotations

import hashlib
import math
import struct
from dataclasses import dataclass, field

import numpy as np

SEED = 20261221
DIGEST_CHARS = 12

ROUTINES = ("diff", "h12", "hfti", "fitqdr", "ovoidfit")

# The results of each routine, in the order the driver writes them.
OUTPUTS = {
    "diff": ("result",),
    "h12": ("u", "up", "c"),
    "hfti": ("a", "b", "krank", "rnorm", "h", "g", "ip"),
    "fitqdr": ("a", "b", "krank", "rnorm"),
    "ovoidfit": ("bb", "rnorm"),
}

# The kernel arguments of each routine in the kernel's order, with their
# element types: i = 32-bit int, f = float32, d = float64 (scalars are
# one-element arrays).
ARGUMENTS = {
    "diff": (("x", "f"), ("y", "f")),
    "h12": (("mode", "i"), ("lpivot", "i"), ("l1", "i"), ("m", "i"), ("u", "f"),
            ("iue", "i"), ("up", "f"), ("c", "f"), ("ice", "i"), ("icv", "i"),
            ("ncv", "i")),
    "hfti": (("a", "f"), ("mda", "i"), ("m", "i"), ("n", "i"), ("b", "f"), ("mdb", "i"),
             ("nb", "i"), ("tau", "f"), ("krank", "i"), ("rnorm", "f"), ("h", "f"),
             ("g", "f"), ("ip", "i")),
    "fitqdr": (("n", "i"), ("nmax", "i"), ("a", "f"), ("b", "f"), ("x", "d"), ("y", "d"),
               ("tau", "f"), ("krank", "i"), ("rnorm", "f")),
    "ovoidfit": (("nmax", "i"), ("x", "d"), ("y", "d"), ("bb", "f"), ("tau", "f"),
                 ("rnorm", "f")),
}
DTYPES = {"i": np.dtype("<i4"), "f": np.dtype("<f4"), "d": np.dtype("<f8")}

# Float32 bit patterns that the problems draw on.
QNAN = 0x7FC00000
F32_SPECIALS = [
    0x00000000, 0x80000000,  # +-0
    0x00000001, 0x80000001, 0x007FFFFF, 0x00400000,  # subnormals
    0x00800000, 0x80800000,  # smallest normals
    0x7F7FFFFF, 0xFF7FFFFF,  # largest finite
    0x7F800000, 0xFF800000,  # +-inf
    QNAN, 0xFFC00000, 0x7FC12345, 0xFFE00001,  # quiet NaNs, both signs, payloads
    0x3F800000, 0xBF800000, 0x3F800001, 0x3F7FFFFF,  # 1 and its neighbours
]
# Signalling NaNs; only in arrays, which reach the kernel untouched (a
# scalar argument goes through a Python float and would come back quiet).
F32_SIGNALLING = [0x7F800001, 0xFFA00000, 0x7FBFFFFF]


def _f32(bits):
    return np.array(bits, dtype=np.uint32).view(np.float32)


class Bits:
    """Integers and values from PCG64's raw stream."""

    def __init__(self, seed):
        self._gen = np.random.PCG64(seed)
        self._buf = []

    def word(self):
        if not self._buf:
            self._buf = [int(w) for w in self._gen.random_raw(4096)][::-1]
        return self._buf.pop()

    def below(self, n):
        """Uniform in 0 .. n-1 (n <= 2**32; bias below 2**-32)."""
        return (self.word() * n) >> 64

    def between(self, lo, hi):
        return lo + self.below(hi - lo + 1)

    def chance(self, num, den):
        return self.below(den) < num

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def unit(self):
        """A double in [0, 1) with 53 random bits."""
        return math.ldexp(self.word() >> 11, -53)

    def signed(self):
        return 2.0 * self.unit() - 1.0

    def f32_bits(self, count, lo_exp, hi_exp):
        """count float32 bit patterns with random sign, significand and an
        unbiased exponent in lo_exp .. hi_exp (clamped to the finite range;
        below -126 the value is subnormal)."""
        out = np.empty(count, dtype=np.uint32)
        for k in range(count):
            w = self.word()
            e = lo_exp + (w % (hi_exp - lo_exp + 1))
            sign = (w >> 32) & 1
            mant = (w >> 33) & 0x7FFFFF
            if e < -126:
                shift = min(-126 - e, 23)
                biased, mant = 0, (mant | 0x800000) >> shift
            else:
                biased = min(e, 127) + 127
            out[k] = (sign << 31) | (biased << 23) | mant
        return out

    def f32(self, count, lo_exp=-2, hi_exp=2):
        return self.f32_bits(count, lo_exp, hi_exp).view(np.float32)


@dataclass
class Problem:
    name: str
    routine: str
    args: dict
    shapes: dict = field(default_factory=dict)  # array shapes for the bindings
    tags: tuple = ()

    def kernel_args(self):
        """The arguments as arrays of the kernel's element types, in order."""
        out = []
        for name, code in ARGUMENTS[self.routine]:
            out.append(np.ascontiguousarray(np.atleast_1d(self.args[name]), dtype=DTYPES[code]))
        return out

    def input_digest(self):
        h = hashlib.blake2b(self.routine.encode(), digest_size=DIGEST_CHARS // 2)
        for arr in self.kernel_args():
            h.update(struct.pack("<q", arr.nbytes))
            h.update(arr.tobytes())
        return h.hexdigest()

    def has_nan_input(self):
        return any(np.isnan(arr).any() for arr in self.kernel_args() if arr.dtype.kind == "f")


def digest(data):
    """Digest of one result's bytes (little-endian elements)."""
    return hashlib.blake2b(bytes(data), digest_size=DIGEST_CHARS // 2).hexdigest()


def output_digests(outputs):
    """{name: digest} of a routine's results given as {name: array or scalar}."""
    return {name: digest(np.ascontiguousarray(np.atleast_1d(value)).tobytes())
            for name, value in outputs.items()}


# ---------------------------------------------------------------------------
# Data


def special_f32(bits, count, signalling=True):
    pool = F32_SPECIALS + (F32_SIGNALLING if signalling else [])
    return _f32([bits.pick(pool) for _ in range(count)])


def matrix(bits, m, n, kind):
    """An m x n float32 matrix (as an (m, n) array) of the given kind."""
    if m == 0 or n == 0:
        return np.zeros((m, n), dtype=np.float32)
    if kind == "plain":
        return bits.f32(m * n).reshape(m, n)
    if kind == "integers":  # exact ties between column lengths and pivots
        return np.array([bits.between(-2, 2) for _ in range(m * n)],
                        dtype=np.float32).reshape(m, n)
    if kind == "scaled":  # rows and columns of very different magnitudes
        a = bits.f32(m * n, -1, 1).reshape(m, n).astype(np.float64)
        cols = np.array([math.ldexp(1.0, bits.between(-40, 40)) for _ in range(n)])
        rows = np.array([math.ldexp(1.0, bits.between(-20, 20)) for _ in range(m)])
        return (a * cols[None, :] * rows[:, None]).astype(np.float32)
    if kind == "deficient":  # duplicated, zero and combined columns
        a = bits.f32(m * n).reshape(m, n)
        if n >= 2:
            a[:, bits.below(n)] = a[:, bits.below(n)]
            a[:, bits.below(n)] = 0.0
        if n >= 3:
            with np.errstate(all="ignore"):
                a[:, bits.below(n)] = a[:, 0] - np.float32(0.5) * a[:, 1]
        if n >= 4 and bits.chance(1, 2):
            a[:, bits.below(n)] = -a[:, bits.below(n)]  # same length, a tie
        return a
    if kind == "low-rank":
        r = 1 + bits.below(max(1, min(m, n) // 2))
        left = bits.f32(m * r, -1, 1).reshape(m, r).astype(np.float64)
        right = bits.f32(r * n, -1, 1).reshape(r, n).astype(np.float64)
        prod = np.zeros((m, n))
        for k in range(r):  # fixed order: no library reduction
            prod = prod + left[:, k:k + 1] * right[k:k + 1, :]
        return prod.astype(np.float32)
    if kind == "tiny":  # subnormal and barely normal values
        return bits.f32(m * n, -150, -120).reshape(m, n)
    if kind == "huge":  # squares and sums overflow single precision
        return bits.f32(m * n, 60, 127).reshape(m, n)
    if kind == "zero":
        return _f32([bits.pick([0, 0x80000000]) for _ in range(m * n)]).reshape(m, n)
    if kind == "special":  # finite data with a few specials sprinkled in
        a = bits.f32(m * n).reshape(m, n)
        for _ in range(1 + bits.below(3)):
            a.flat[bits.below(m * n)] = special_f32(bits, 1)[0]
        return a
    if kind == "all-special":
        return special_f32(bits, m * n).reshape(m, n)
    raise ValueError(kind)


MATRIX_KINDS = ["plain", "integers", "scaled", "deficient", "low-rank", "tiny", "huge",
                "zero", "special", "all-special"]
MATRIX_WEIGHTS = [6, 3, 3, 4, 3, 2, 2, 1, 3, 1]

TAUS = [-1.0, -0.0, 0.0, 1e-30, 1e-7, 1e-4, 1e-3, 0.01, 0.5, 1.0, 3.0, 1e6, 1e30,
        3.4028234663852886e38, float("inf"), float("nan")]


def weighted(bits, kinds, weights):
    t = bits.below(sum(weights))
    for kind, w in zip(kinds, weights):
        if t < w:
            return kind
        t -= w
    raise AssertionError


def tau_value(bits):
    if bits.chance(1, 6):
        return np.float32(bits.f32(1, -30, 10)[0])
    return np.float32(bits.pick(TAUS))


def filler(bits, count):
    """Values a routine must overwrite or leave exactly as they are."""
    if bits.chance(1, 10):
        return special_f32(bits, count)
    return bits.f32(count, -3, 3)


# ---------------------------------------------------------------------------
# Problems, routine by routine


def diff_problems(bits, count):
    out = []
    for k in range(count):
        case = bits.below(6)
        if case == 0:  # specials against anything
            x, y = special_f32(bits, 2, signalling=False)
        elif case == 1:  # close values: exact cancellation, subnormal results
            x = bits.f32(1, -140, 20)[0]
            step = bits.between(-3, 3)
            y = _f32(int(x.view(np.uint32)) + step)
            if np.isnan(y) or np.isinf(y):
                y = x
        elif case == 2:  # beyond the range
            x, y = bits.f32(1, 120, 127)[0], -bits.f32(1, 120, 127)[0]
        elif case == 3:
            x, y = bits.f32(2, -150, -110)
        else:
            x, y = bits.f32(2, -30, 30)
        out.append(Problem(f"diff-{k:04d}", "diff", {"x": np.float32(x), "y": np.float32(y)}))
    return out


def h12_problems(bits, count):
    out = []
    for k in range(count):
        m = bits.pick([1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 31, 64, 65])
        iue = bits.between(1, 3)
        if bits.chance(5, 6):
            lpivot = bits.between(1, max(1, m - 1))
            l1 = bits.between(lpivot + 1, m + 1) if lpivot < m else m + 1
            l1 = min(l1, m) if bits.chance(9, 10) else l1
        else:  # out of range: nothing may change
            lpivot = bits.between(-1, m + 1)
            l1 = bits.between(lpivot - 1, m + 2)
        mode = bits.pick([1, 1, 1, 2, 2, 2, 0, 3, -1])
        ncv = bits.pick([0, 1, 1, 2, 3, 4, 5, 8, 9, -1])
        layout = bits.below(4)
        if layout == 0:  # vectors as columns of a padded matrix
            ice, icv = 1, m + bits.below(3)
        elif layout == 1:  # vectors as rows
            icv, ice = 1, max(ncv, 1) + bits.below(3)
        elif layout == 2:  # strided both ways
            ice, icv = bits.between(2, 3), bits.between(1, 5)
        else:  # overlapping: the same vector or element read more than once
            ice, icv = bits.between(0, 2), bits.between(0, 2)
        size = 1 + max(ncv - 1, 0) * icv + (m - 1) * ice + bits.below(3)
        kind = weighted(bits, MATRIX_KINDS, MATRIX_WEIGHTS)
        u = matrix(bits, iue, m, kind).ravel(order="F").copy()
        if bits.chance(1, 8) and m > 1:
            u[: iue * (m // 2)] = 0.0
        c = matrix(bits, 1, size, weighted(bits, MATRIX_KINDS, MATRIX_WEIGHTS))[0].copy()
        up = np.float32(special_f32(bits, 1, signalling=False)[0] if bits.chance(1, 8)
                        else bits.f32(1)[0])
        out.append(Problem(
            f"h12-{k:04d}", "h12",
            dict(mode=mode, lpivot=lpivot, l1=l1, m=m, u=u, iue=iue, up=up, c=c, ice=ice,
                 icv=icv, ncv=ncv),
            shapes={"u": (iue, m)}, tags=(kind,)))
    return out


def hfti_problems(bits, count):
    out = []
    for k in range(count):
        if bits.chance(1, 10):
            m, n = bits.between(40, 140), bits.between(1, 24)
        else:
            m, n = bits.between(0, 20), bits.between(0, 12)
        if bits.chance(1, 3):
            m, n = n, m  # a third of them with more columns than rows
        nb = bits.pick([0, 1, 1, 1, 2, 3, 5])
        mda = max(m, 1) + bits.below(4)
        mdb = max(m, n, 1) + bits.below(4)
        kind = weighted(bits, MATRIX_KINDS, MATRIX_WEIGHTS)
        a = filler(bits, mda * n).reshape(mda, n, order="F")
        a[:m, :n] = matrix(bits, m, n, kind)
        b = filler(bits, mdb * nb).reshape(mdb, nb, order="F")
        b_kind = "plain" if bits.chance(2, 3) else weighted(bits, MATRIX_KINDS, MATRIX_WEIGHTS)
        b[:m, :nb] = matrix(bits, m, nb, b_kind)
        if nb >= 2 and bits.chance(1, 5):
            b[:, bits.below(nb)] = 0.0  # a right-hand side no reflection moves
        args = dict(
            a=a.ravel(order="F").copy(), mda=mda, m=m, n=n, b=b.ravel(order="F").copy(),
            mdb=mdb, nb=nb, tau=tau_value(bits), krank=-1,
            # The bindings take work arrays of at least one element.
            rnorm=filler(bits, max(nb, 1)),
            h=filler(bits, max(n, 1)), g=filler(bits, max(n, 1)),
            ip=np.array([bits.between(-9, 9) for _ in range(max(n, 1))], dtype=np.int32))
        out.append(Problem(f"hfti-{k:04d}", "hfti", args,
                           shapes={"a": (mda, n), "b": (mdb, nb)},
                           tags=(kind, b_kind)))
    return out


def points(bits, count, kind):
    """count points (two float64 arrays) of the given kind."""
    x, y = np.zeros(count), np.zeros(count)
    cx, cy = bits.signed() * 10, bits.signed() * 10
    ra, rb, rot = 0.5 + 9 * bits.unit(), 0.5 + 9 * bits.unit(), 6.283185307179586 * bits.unit()
    for i in range(count):
        t = 6.283185307179586 * bits.unit()
        if kind == "ellipse":
            # A polynomial stand-in for cos and sin: the points need only
            # be near an ellipse, and must not depend on the math library.
            c, s = _cos_sin(t)
            cr, sr = _cos_sin(rot)
            x[i] = cx + ra * c * cr - rb * s * sr + 1e-3 * bits.signed()
            y[i] = cy + ra * c * sr + rb * s * cr + 1e-3 * bits.signed()
        elif kind == "far":
            c, s = _cos_sin(t)
            x[i], y[i] = 1e4 + c, -3e3 + 0.5 * s
        elif kind == "line":
            x[i] = 10 * bits.signed()
            y[i] = 0.25 * x[i] - 1
        elif kind == "cloud":
            x[i], y[i] = 5 * bits.signed(), 5 * bits.signed()
        elif kind == "integers":
            x[i], y[i] = bits.between(-3, 3), bits.between(-3, 3)
        elif kind == "huge":  # squares beyond single precision
            x[i], y[i] = bits.signed() * float(10 ** bits.between(15, 25)), bits.signed() * 1e20
        elif kind == "tiny":  # squares below the smallest subnormal
            x[i], y[i] = bits.signed() / float(10 ** bits.between(18, 50)), bits.signed() * 1e-25
        else:
            raise ValueError(kind)
    if count and bits.chance(1, 5):  # duplicated points
        j = bits.below(count)
        x[: j + 1], y[: j + 1] = x[0], y[0]
    if count and bits.chance(1, 6):  # a non-finite coordinate
        x[bits.below(count)] = bits.pick([np.inf, -np.inf, np.nan, 1e300])
    return x, y


def _cos_sin(t):
    """cos and sin of t in [0, 2 pi) by a fixed Taylor series about pi (plain
    IEEE double operations, so the points are the same on every platform)."""
    t = t - 3.141592653589793
    c, s, term = 0.0, 0.0, 1.0
    for k in range(30):
        sign = 1.0 if (k // 2) % 2 == 0 else -1.0
        if k % 2 == 0:
            c = c + sign * term
        else:
            s = s + sign * term
        term = term * t / (k + 1)
    return -c, -s


POINT_KINDS = ["ellipse", "far", "line", "cloud", "integers", "huge", "tiny"]
POINT_WEIGHTS = [6, 2, 2, 2, 2, 1, 1]


def fitqdr_problems(bits, count):
    out = []
    for k in range(count):
        n = bits.pick([0, 1, 3, 4, 5, 6, 7, 9, 12, 20, 33, 64, 65, 70])
        nmax = max(n, 5) + bits.below(4) if n else bits.between(1, 6)
        kind = weighted(bits, POINT_KINDS, POINT_WEIGHTS)
        x, y = np.zeros(nmax), np.zeros(nmax)
        x[:n], y[:n] = points(bits, n, kind)
        out.append(Problem(
            f"fitqdr-{k:04d}", "fitqdr",
            dict(n=n, nmax=nmax, a=filler(bits, nmax * 5), b=filler(bits, nmax), x=x, y=y,
                 tau=tau_value(bits), krank=-1, rnorm=np.float32(bits.f32(1)[0])),
            shapes={"a": (nmax, 5)}, tags=(kind,)))
    return out


def ovoidfit_problems(bits, count):
    out = []
    for k in range(count):
        nmax = bits.pick([1, 2, 4, 5, 6, 8, 12, 13, 30, 64, 65, 100])
        kind = weighted(bits, POINT_KINDS, POINT_WEIGHTS)
        x, y = points(bits, nmax, kind)
        out.append(Problem(
            f"ovoidfit-{k:04d}", "ovoidfit",
            dict(nmax=nmax, x=x, y=y, bb=np.zeros(5, dtype=np.float32), tau=tau_value(bits),
                 rnorm=np.float32(0.0)),
            tags=(kind,)))
    return out


COUNTS = {"diff": 600, "h12": 1200, "hfti": 1500, "fitqdr": 500, "ovoidfit": 400}


def generate(seed=SEED):
    """The whole problem set, the same on every platform and NumPy."""
    makers = {"diff": diff_problems, "h12": h12_problems, "hfti": hfti_problems,
              "fitqdr": fitqdr_problems, "ovoidfit": ovoidfit_problems}
    problems = []
    for index, routine in enumerate(ROUTINES):
        # One stream per routine, so that adding problems to one routine
        # leaves the others' problems as they are.
        problems += makers[routine](Bits([seed, index]), COUNTS[routine])
    return problems
