"""Pixels and geometry of the desktop viewer, computed by core.

Canvas points map to full-image pixels in two steps: rendered-image coordinates
u = (x - img_offset_x) / img_scale (v likewise), then column = x0 + u * (x1 - x0) /
max(1, columns) (row likewise) with (x0, y0, x1, y1) = `_render_extent` and (columns,
rows) = `_render_dims`; integers are truncated toward zero.
"""

from typing import Optional, Sequence, Tuple

import numpy as np

def pick_pixel(x: float, y: float, img_scale: float, img_offset_x: float,
               img_offset_y: float, render_extent: Optional[Sequence[int]],
               render_dims: Optional[Sequence[int]], W: int, H: int
               ) -> Optional[Tuple[int, int]]:
    """(row, column) of the full-image pixel under canvas point (x, y), or None when it lies
    outside the W x H image. With `render_extent` None (nothing rendered yet) the
    rendered-image coordinates are taken as pixels.

    Raises
    ------
    ZeroDivisionError
        `img_scale` is 0.
    """

def crop_from_drag(start: Tuple[float, float], end: Tuple[float, float], img_scale: float,
                   img_offset_x: float, img_offset_y: float,
                   render_extent: Optional[Sequence[int]],
                   render_dims: Optional[Sequence[int]], W: int, H: int
                   ) -> Tuple[str, Optional[Tuple[int, int, int, int]]]:
    """The crop a rubber-band drag from canvas point `start` to `end` selects, either way.

    Returns ("ignored", None) for a rectangle under 10 canvas pixels wide or high or with
    nothing rendered (`render_extent` None), ("empty", None) when it maps to no pixel, and
    ("applied", (column start, row start, column end, row end)) otherwise, ends exclusive,
    clamped to the full image only (a drag into the canvas margin reaches past the shown
    crop).
    """

def step_observation(times: np.ndarray, value: float, step: int) -> int:
    """Index of the observation `step` places from the one nearest to `value` (the lowest
    index among equal distances), clamped to the list.

    Raises
    ------
    ValueError
        `times` is not a non-empty 1-D array.
    """

def viewer_count_setting(name: str, fallback: int) -> int:
    """The integer that environment variable `name` holds, `fallback` when unset, raised to
    at least 1.

    Raises
    ------
    ValueError
        The variable holds a text that is no integer.
    """
