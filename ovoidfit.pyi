# Type stubs of the compiled module ovoidfit, installed beside it.
#
# The five routines are not Python functions but routine objects of NumPy's
# "fortran" type: callable, with their call form in __doc__.  Each is
# declared here as an instance of a class of its own whose __call__ has the
# routine's parameters, under the names that the routine takes as keywords.
# Those classes exist for type checkers only (@type_check_only).
#
# Array parameters take anything NumPy converts (npt.ArrayLike).  The
# routines that write their results into arrays do so only when the array
# is a writeable, aligned, native-byte-order, column-major ndarray of the
# routine's element type (float32, or int32 for the pivots of hfti); any
# other argument is converted into a copy, and what the kernel writes into
# the copy is lost.  See docs/in-place.md.
#
# The module's exception class ("ovoidfit.error", a direct subclass of
# Exception) is not a module attribute, so it is not declared here.

from typing import SupportsFloat, SupportsIndex, type_check_only

import numpy as np
import numpy.typing as npt

# A kernel real (converted to float64, then rounded to float32): any number
# with __float__ -- int, float, NumPy scalars, 0-d arrays.
_Real = SupportsFloat
# A kernel integer (32 bits).  The module also truncates floats and parses
# text, but only integers are declared, so that a type checker flags a
# float count or dimension before the module silently truncates it.
_Int = SupportsIndex

__version__: bytes

@type_check_only
class _Routine:
    # The address of the kernel routine, as a PyCapsule.
    _cpointer: object

@type_check_only
class _Ovoidfit(_Routine):
    def __call__(
        self, nmax: _Int, x: npt.ArrayLike, y: npt.ArrayLike, tau: _Real
    ) -> tuple[npt.NDArray[np.float32], float]:
        """bb, rnorm = ovoidfit(nmax, x, y, tau)

        Least-squares fit of the conic
        (1 + c1) x^2 + c2 x y + (1 - c1) y^2 + c3 x + c4 y + c5 = 0
        to the nmax points (x[i], y[i]) (float64, length nmax each, nmax >= 1)
        with rank tolerance tau.  Returns the five coefficients c1..c5 as a new
        float32 array and the residual norm.  Writes nothing.
        """

@type_check_only
class _Fitqdr(_Routine):
    def __call__(
        self,
        n: _Int,
        a: npt.ArrayLike,
        b: npt.ArrayLike,
        x: npt.ArrayLike,
        y: npt.ArrayLike,
        tau: _Real,
        krank: _Int,
        rnorm: _Real,
        nmax: _Int | None = ...,
    ) -> None:
        """fitqdr(n, a, b, x, y, tau, krank, rnorm, [nmax])

        The conic fit of points 0..n-1 of x and y into the caller's arrays:
        writes the design matrix (then its factorisation) into a (nmax x 5,
        float32) and the right-hand side into b (nmax, float32), whose first
        five elements then hold c1..c5.  krank and rnorm are accepted and
        ignored: the pseudorank and residual norm are not handed back.
        """

@type_check_only
class _Hfti(_Routine):
    def __call__(
        self,
        a: npt.ArrayLike,
        m: _Int,
        b: npt.ArrayLike,
        tau: _Real,
        krank: _Int,
        rnorm: npt.ArrayLike,
        h: npt.ArrayLike,
        g: npt.ArrayLike,
        ip: npt.ArrayLike,
        mda: _Int | None = ...,
        n: _Int | None = ...,
        mdb: _Int | None = ...,
        nb: _Int | None = ...,
    ) -> None:
        """hfti(a, m, b, tau, krank, rnorm, h, g, ip, [mda, n, mdb, nb])

        Least-squares solution of a[:m] x ~ b[:m] for the nb columns of b, with
        column pivoting and pseudorank tolerance tau.  Writes the factorisation
        into a (mda x n, float32), the minimum-length solutions into rows
        0..n-1 of b (mdb x nb, float32, mdb >= max(m, n)), the residual norms
        into rnorm (nb, float32) and work values into h, g (n, float32) and
        ip (n, int32).  krank is accepted and ignored: the pseudorank is not
        handed back.
        """

@type_check_only
class _H12(_Routine):
    def __call__(
        self,
        mode: _Int,
        lpivot: _Int,
        l1: _Int,
        u: npt.ArrayLike,
        up: _Real,
        c: npt.ArrayLike,
        ice: _Int,
        icv: _Int,
        ncv: _Int,
        m: _Int | None = ...,
        iue: _Int | None = ...,
    ) -> None:
        """h12(mode, lpivot, l1, u, up, c, ice, icv, ncv, [m, iue])

        Householder transformation.  The pivot vector is the first row of u
        (iue x m, float32), 1-based elements lpivot and l1..m.  Mode 2
        applies the reflection given by u and up; any other mode constructs
        it (writing u[0, lpivot-1]) and then applies it.  It transforms the ncv
        vectors of c (float32, flat in storage order), element e of vector q
        at flat 0-based position (q - 1) * icv + (e - 1) * ice.  The up that
        mode 1 computes is not handed back.
        """

@type_check_only
class _Diff(_Routine):
    def __call__(self, x: _Real, y: _Real) -> float:
        """diff = diff(x, y)

        x - y, with x, y and the result rounded to float32.
        """

ovoidfit: _Ovoidfit
fitqdr: _Fitqdr
hfti: _Hfti
h12: _H12
diff: _Diff
