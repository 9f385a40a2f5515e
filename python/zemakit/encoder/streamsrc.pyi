"""Training frames read out of core from a consolidated Zarr store."""

from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

class ZarrStreamingSource:
    """Frames of one variable (time, rows, columns) of a Zarr store, read on demand."""

    def __init__(
        self,
        zarr_path: str,
        variable: Optional[str],
        global_start_date: Any,
        global_end_date: Any,
        scale_factor: Optional[float] = None,
        valid_range: Optional[Sequence[float]] = None,
        dtype_np: Any = np.float16,
    ) -> None: ...
    @property
    def n_timesteps(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def width(self) -> int: ...
    @property
    def n_bands(self) -> int: ...
    @property
    def valid_range(self) -> Optional[Tuple[float, float]]: ...
    @property
    def scale_factor(self) -> float: ...
    def build_meta_info(self) -> Dict[str, Any]: ...
    def read_timesteps(self, time_indices: Sequence[int]) -> np.ndarray:
        """(K, height, width, 1) frames normalised to [0, 1] over valid_range."""
