from typing import Any, List, Optional, Sequence

import numpy as np
import xarray

def save_frame_as_tif(
    frame: np.ndarray,
    path: str,
    crs: Any,
    transform: Any,
    out_dtype: str,
    *,
    band_names: Optional[Sequence[str]] = None,
    nodata: Optional[float] = None,
) -> None:
    """Writes an (H, W, C) or (H, W) frame as a deflate-compressed GeoTIFF.

    Parameters
    ----------
    frame : (H, W, C) or (H, W) array, taken as float32.
    path : str or os.PathLike; an existing file is replaced.
    crs : rasterio CRS (written as its WKT) or None.
    transform : rasterio Affine (or six numbers a..f) or None.
    out_dtype : "uint8", "int16", "uint16", "int32", "uint32" (clipped to the type's range,
        rounded to nearest), "float32" or "float64".
    band_names : one description per band, or None.
    nodata : the value NaN pixels are written as and every band declares. None: float types
        keep NaN and declare it; integer types write NaN as 0 and declare nothing.

    Raises
    ------
    ValueError
        An unknown out_dtype, a nodata the pixel type cannot hold, a band_names list of the
        wrong length, unreadable CRS WKT or a frame without pixels.
    FileNotFoundError
        The parent folder does not exist.
    """

def dataset_to_xarray(dataset: Any, times: Optional[List[int]] = None) -> xarray.Dataset:
    """The frames `times` (all when None) as variable "data" over (time, y, x, band).

    Coordinates: time from `dataset.timestamps` (else frame indices), y and x at pixel centres
    through `dataset.transform` (else pixel indices), band from `dataset.band_names` (else
    indices). Attributes "crs" (WKT) and "transform" (a..f) when the dataset has them.
    """
