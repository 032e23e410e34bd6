"""Fixtures of the test suite.  Shared helpers live in support.py; the
compiled module is imported only by the fixtures that need it, so that the
checks of the plain reference run without it."""
import pytest

import support


@pytest.fixture(scope="session")
def error_class():
    """The module's exception class, which is not a module attribute."""
    import ovoidfit

    with pytest.raises(Exception) as info:
        ovoidfit.ovoidfit(0, [1.0], [1.0], 1e-3)
    return type(info.value)


@pytest.fixture(params=["reference", "kernel"])
def impl(request):
    """Each implementation of the kernel routines in turn: the plain
    reference, then the compiled kernel called directly (skipped when the
    compiled module cannot be imported)."""
    if request.param == "kernel":
        pytest.importorskip("ovoidfit", reason="the compiled module is not importable")
    return support.implementation(request.param)

