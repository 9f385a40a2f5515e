"""Pixels and geometry of the desktop viewer, computed by core.

Kernels repeat numpy's, matplotlib's and Pillow's arithmetic bit for bit; frames are
rows x columns x bands float32 (a two-dimensional frame is one band); no-data flags are
rows x columns booleans or None. Outputs are new arrays. Each call releases the GIL.

Canvas points map to full-image pixels in two steps: rendered-image coordinates
u = (x - img_offset_x) / img_scale (v likewise), then column = x0 + u * (x1 - x0) /
max(1, columns) (row likewise) with (x0, y0, x1, y1) = `_render_extent` and (columns,
rows) = `_render_dims`; integers are truncated toward zero.
"""

from os import PathLike
from typing import Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

COLORBAR_TEXT_WIDTH: int

def percentile(values: npt.ArrayLike, q: float) -> float:
    """numpy.percentile(values, q) with the linear method, equal bit for bit."""

def stretch_sample(pixels: npt.ArrayLike) -> np.ndarray:
    """Values of the pixels (last axis: bands) that are all finite and not all zero."""

def strided_pixels(vals: npt.ArrayLike, bands: Sequence[int], nodata: Optional[np.ndarray],
                   step: int = 10) -> np.ndarray:
    """Every `step`-th row and column as (pixels, len(bands)), flagged pixels left out."""

def stretch_bounds(sample: npt.ArrayLike, mode: str,
                   low_pct: Optional[float]) -> Tuple[float, float]:
    """(vmin, vmax) of a stretch mode for a non-empty sample."""

def compose_rgb(vals: npt.ArrayLike, bands: Sequence[int],
                bounds: Optional[Tuple[float, float]],
                nodata: Optional[np.ndarray]) -> np.ndarray:
    """(h, w, 3) uint8: the bands stretched by `bounds` (None: as they are), black where
    flagged."""

def compose_grey(vals: npt.ArrayLike, nodata: Optional[np.ndarray]) -> np.ndarray:
    """(h, w) uint8 of band 0 between its own finite, unflagged minimum and maximum."""

def ndvi(vals: npt.ArrayLike, nodata: Optional[np.ndarray]) -> np.ndarray:
    """(h, w) float32 (b1 - b0) / (b1 + b0 + 1e-8), NaN where flagged."""

def colormap(arr: npt.ArrayLike, table: np.ndarray, vmin: float, vmax: float) -> np.ndarray:
    """(h, w, 3) uint8 through an (n, 3) table with matplotlib's clipping normalisation;
    NaN black. Raises ValueError when vmin > vmax."""

def colorbar_bucket(height: int) -> int: ...
def colorbar_strip_width(bucket: int) -> int: ...
def colorbar_gap(width: int) -> int: ...
def colorbar_layout(frame_w: int, frame_h: int, bar_w: int,
                    bar_h: int) -> Tuple[int, int, int, int]:
    """(out_w, out_h, bar_x, bar_y) of a frame with its bar."""

def colorbar_strip(table: np.ndarray, bucket: int, strip_width: int) -> np.ndarray:
    """The unlabelled bar: (bucket, strip_width + 120, 3) uint8, gradient 1 to 0 downwards."""

def colormap_with_colorbar(arr: npt.ArrayLike, table: np.ndarray, vmin: float, vmax: float,
                           bar: np.ndarray) -> np.ndarray:
    """The colour-mapped frame, the gap and `bar` on black, in one RGB array."""

def gather_grid(src: npt.ArrayLike, rows: npt.ArrayLike, cols: npt.ArrayLike) -> np.ndarray:
    """src at every (row, column) pair. Raises IndexError for an index outside."""

def invalid_at_grid(valid: npt.ArrayLike, rows: npt.ArrayLike,
                    cols: npt.ArrayLike) -> np.ndarray:
    """Negation of a validity mask at every (row, column) pair."""

def nonfinite_flags(vals: npt.ArrayLike) -> np.ndarray:
    """(h, w) bool: some band is NaN or infinite."""

def render_grid(W: int, H: int, cropped_region: Optional[Sequence[float]], max_dim: int
                ) -> Tuple[Tuple[int, int, int, int], Tuple[int, int], np.ndarray, np.ndarray]:
    """(extent, (cols, rows), row indices, column indices) of one render."""

def resample_nearest(src: npt.ArrayLike, rows: int, cols: int) -> np.ndarray:
    """The whole image at rows x cols evenly spaced positions, nearest neighbour."""

def resize_bilinear(picture: npt.ArrayLike, width: int, height: int) -> np.ndarray:
    """8-bit rows x columns (x 1 to 4 bands) resized as Pillow's BILINEAR resize does."""

def fit_to_canvas(canvas_w: int, canvas_h: int, image_w: int,
                  image_h: int) -> Tuple[float, int, int, int, int]:
    """(scale, shown width, shown height, x, y) of a picture on the canvas."""

def nearest_observation(times: npt.ArrayLike, value: float) -> int:
    """Index of the time nearest to `value`; the lowest on a tie."""

def read_validity_mask(path: Union[str, PathLike], h: int, w: int) -> np.ndarray:
    """(h, w) bool from band 1 of a raster, nearest resampled: value != no-data (0 when
    none; NaN cells invalid for a NaN no-data). Raises FileNotFoundError, OSError."""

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
