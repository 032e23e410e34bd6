# Types of the compiled core, ovoidfit_ellipse._core (binding/ellipse_coremodule.cpp).
from typing import Any, Callable, Literal, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

Refusal = Tuple[int, int, int, int, float, float, float]
Geometry = Tuple[float, float, float, float, float]

DEFAULT_TAU: float
KINDS: Tuple[Literal["ellipse"], Literal["hyperbola"], Literal["parabola"],
             Literal["degenerate"]]
FITTED: int
TOO_FEW_POINTS: int
NOT_FINITE: int
TOO_FEW_DISTINCT: int
OVERFLOW: int
TOO_MANY_POINTS: int
MIN_POINTS: int
MAX_POINTS: int

def fit(points: object, tau: object, condition: object, /) -> Union[Any, Refusal, None]: ...
def fit_sets(sets: Optional[Sequence[object]], points: Optional[npt.NDArray[np.float64]],
             offsets: Optional[npt.NDArray[np.int64]], tau: Optional[float], condition: bool,
             workers: int, progress: Optional[Callable[[int], object]], /
             ) -> Optional[Tuple[Any, ...]]: ...
def _set_result_types(fit: type, conditioning: type, /) -> None: ...
def _classify(k: Tuple[float, float, float, float, float], /
              ) -> Tuple[str, Optional[Geometry]]: ...
def _ellipse_points(x0: float, y0: float, major: float, minor: float, angle: float,
                    count: int, /) -> npt.NDArray[np.float64]: ...
def _elementary(name: str, a: npt.ArrayLike, b: npt.ArrayLike = ..., /
                ) -> npt.NDArray[np.float64]: ...
