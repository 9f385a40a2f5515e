"""HLS granules of one MGRS tile as training frames (ten canonical channels)."""

import datetime
import os
import re
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from ..format.meta import SensorInfo
from .sources import DataSource

PathLike = Union[str, os.PathLike]

SENSOR_L30: int
SENSOR_S30: int
SENSOR_NAME: Dict[int, str]
FMASK_INVALID_BITS: int
HLS_FILL: int
HLS_SCALE: float
GRANULE_RE: re.Pattern

class HlsBand:
    """One canonical channel and its asset name in each product (immutable, hashable)."""

    name: str
    common_name: str
    l30_asset: Optional[str]
    s30_asset: Optional[str]
    center_wavelength: float
    unit: str

    def __init__(
        self,
        name: str,
        common_name: str,
        l30_asset: Optional[str],
        s30_asset: Optional[str],
        center_wavelength: float,
        unit: str = "1",
    ) -> None: ...

HLS_BANDS: Tuple[HlsBand, ...]
CANONICAL_BAND_NAMES: List[str]
L30_BAND_NAMES: List[str]
S30_BAND_NAMES: List[str]
HLS_SENSORS: Tuple[SensorInfo, SensorInfo]

def _source_assets(attr: str) -> Dict[str, str]: ...
def channel_availability(sensor_id: float) -> np.ndarray: ...
def parse_hls_granule_id(name: str) -> Tuple[int, str, datetime.datetime]: ...
def _granule_complete(granule_dir: PathLike, sensor_id: float) -> bool: ...
def _asset_path(granule_dir: PathLike, asset: str) -> Path: ...

class HlsTileSource(DataSource):
    """Training-data source over the complete HLS granules of one MGRS tile."""

    name: str
    keep_channel_nan: bool
    C: int
    root: Path
    year: Optional[int]
    start: Optional[datetime.datetime]
    end: Optional[datetime.datetime]
    _window: Optional[Tuple[int, int, int, int]]
    dtype: str
    crs: Optional[str]
    nodata: None
    _row0: int
    _col0: int
    H: int
    W: int
    transform: List[float]
    T: int
    dates: List[datetime.datetime]
    sensor_ids: List[int]
    _granules: List[dict]
    band_names: List[str]
    scales: List[float]
    sensors: List[SensorInfo]
    tile: str

    def __init__(
        self,
        root: PathLike,
        *,
        year: Optional[float] = None,
        start: Optional[datetime.datetime] = None,
        end: Optional[datetime.datetime] = None,
        spatial_window: Optional[Sequence[float]] = None,
    ) -> None: ...
    @staticmethod
    def _scan_granules(
        root: PathLike,
        year: Optional[float],
        start: Optional[datetime.datetime] = None,
        end: Optional[datetime.datetime] = None,
    ) -> List[dict]: ...
    def read_window(self, t: float, r0: float, r1: float, c0: float, c1: float) -> np.ndarray:
        """Frame `t` over rows [r0, r1) and columns [c0, c1): float32 (rows, cols, 10)."""
