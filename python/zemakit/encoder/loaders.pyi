"""Folders of GeoTIFF frames read into memory as (T, H, W, C) arrays (C++ module)."""

from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

Loaded = Tuple[np.ndarray, np.ndarray, Dict[str, Any]]

class ZEMADatasetLoader:
    """Reads a folder of GeoTIFF frames into memory, in one of three layouts.

    Values stay in stored units (the scale factor is reported, not applied); no-data pixels
    hold 0 and are flagged in the (T, H, W) mask.
    """

    def __init__(self, dtype: Any = np.float32) -> None: ...
    @property
    def dtype(self) -> np.dtype: ...
    def load_folder(
        self,
        folder_path: Any,
        expected_bands: int = 1,
        scale_factor: Optional[float] = None,
        valid_range: Optional[Sequence[float]] = None,
        p99_removal: bool = False,
        global_start_date: Any = None,
        global_end_date: Any = None,
    ) -> Loaded:
        """Every top-level .tif/.tiff file is one frame of `expected_bands` bands."""
    def load_folder_HiGLASS(
        self,
        folder_path: Any,
        scale_factor: Optional[float] = None,
        valid_range: Optional[Sequence[float]] = None,
        p99_removal: bool = False,
        global_start_date: Any = None,
        global_end_date: Any = None,
    ) -> Loaded:
        """One HiGLASS product: single-band files, one per date."""
    def load_folder_HiGLASS_LAI_FPAR(
        self,
        folder_path: Any,
        tile_name: str,
        scale_factor: Optional[float] = None,
        valid_range: Optional[Sequence[float]] = None,
        p99_removal: bool = False,
        global_start_date: Any = None,
        global_end_date: Any = None,
        year_range: Optional[Sequence[int]] = None,
    ) -> Loaded:
        """The LAI and FPAR products of one tile, paired by date into (LAI, FPAR) frames."""
