"""GeoTIFF writing and geotransform shifts of the viewer's exports.

Transforms are six numbers a, b, c, d, e, f with x = a·column + b·row + c and
y = d·column + e·row + f. Writing releases the GIL.
"""

from os import PathLike
from typing import List, Optional, Sequence, Union

import numpy.typing as npt

def shift_transform(transform: Sequence[float], col_off: int, row_off: int) -> List[float]:
    """`transform` moved to the window whose pixel (0, 0) is (col_off, row_off)."""

def grid_transform(transform: Sequence[float], extent: Sequence[int],
                   dims: Sequence[int]) -> List[float]:
    """The transform of `dims` (columns, rows) samples spread over the pixel window
    `extent` (x0, y0, x1, y1): origin at its corner, pixel size scaled on each axis."""

def write_geotiff(data: npt.ArrayLike, path: Union[str, PathLike], *,
                  transform: Optional[Sequence[float]], crs: Optional[str] = None,
                  dtype: str = "float32", compress: str = "lzw", predictor: int = 0,
                  bigtiff: bool = False, band_names: Optional[Sequence[str]] = None) -> None:
    """Writes (height, width, bands) or (height, width) `data` as a GeoTIFF at `path`.

    The file is written as `path`.XXXXXX.part and renamed over `path`; a failure leaves an
    existing file as it was. Float types declare NaN as no-data, integer types none. `crs`
    is any CRS text GDAL reads without files or network access; None writes none.

    Raises
    ------
    ValueError
        `transform` None or not six numbers, an unknown dtype or compression, a predictor
        outside 0..3, an unreadable CRS, or no pixels.
    FileNotFoundError
        The folder of `path` does not exist.
    OSError
        GDAL cannot write the file.
    """
