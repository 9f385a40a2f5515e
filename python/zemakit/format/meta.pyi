"""Metadata records of a .zema container: BandInfo, TimeInfo, SensorInfo, Meta.

The band, time and sensor records a Meta holds are live: ``meta.bands[0].name = "x"``
and ``meta.sensor_by_id(1).name = "x"`` change ``meta``. List fields and ``extras`` are
new on every read, so assign the field to add or remove members
(``meta.bands = meta.bands + [band]``).
"""

from typing import Any, ClassVar, Dict, Iterable, List, Optional, Union

from .affine import Affine

class BandInfo:
    name: str
    description: Any
    unit: Any
    scale_factor: float
    add_offset: float
    valid_range: Optional[List[Any]]
    fill_value: Any
    center_wavelength: Any
    common_name: Any
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __init__(
        self,
        name: str,
        description: Any = None,
        unit: Any = None,
        scale_factor: float = 1.0,
        add_offset: float = 0.0,
        valid_range: Optional[Iterable[Any]] = None,
        fill_value: Any = None,
        center_wavelength: Any = None,
        common_name: Any = None,
    ) -> None: ...
    @staticmethod
    def from_dict(d: Dict[str, Any]) -> BandInfo: ...
    def to_dict(self) -> Dict[str, Any]: ...

class TimeInfo:
    values: Optional[List[Any]]
    calendar: str
    global_start: Any
    global_end: Any
    units: Any
    sensor_id: Optional[List[int]]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __init__(
        self,
        values: Optional[Iterable[Any]] = None,
        calendar: str = "gregorian",
        global_start: Any = None,
        global_end: Any = None,
        units: Any = None,
        sensor_id: Optional[Iterable[int]] = None,
    ) -> None: ...
    def n_frames(self) -> int: ...
    @staticmethod
    def from_dict(d: Dict[str, Any]) -> TimeInfo: ...
    def to_dict(self) -> Dict[str, Any]: ...

class SensorInfo:
    id: int
    name: str
    bands: List[str]
    platform: Any
    instrument: Any
    product: Any
    source_assets: Optional[Dict[str, Any]]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __init__(
        self,
        id: int,
        name: str,
        bands: Iterable[str],
        platform: Any = None,
        instrument: Any = None,
        product: Any = None,
        source_assets: Optional[Dict[str, Any]] = None,
    ) -> None: ...
    def observes(self, band_name: str) -> bool: ...
    @staticmethod
    def from_dict(d: Dict[str, Any]) -> SensorInfo: ...
    def to_dict(self) -> Dict[str, Any]: ...

class Meta:
    shape: List[int]
    axes: List[str]
    dtype: str
    bands: List[BandInfo]
    crs: Any
    transform: Optional[Affine]
    pixel_anchor: str
    missing_fill: Any
    use_log: bool
    time: Optional[TimeInfo]
    sensors: Optional[List[SensorInfo]]
    extras: Dict[str, Any]
    format: str
    version: str
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __init__(
        self,
        shape: Iterable[int],
        axes: Iterable[str],
        dtype: str,
        bands: Iterable[BandInfo] = ...,
        crs: Any = None,
        transform: Optional[Affine] = None,
        pixel_anchor: str = "upper_left",
        missing_fill: Any = None,
        use_log: bool = False,
        time: Optional[TimeInfo] = None,
        sensors: Optional[Iterable[SensorInfo]] = None,
        extras: Dict[str, Any] = ...,
        format: str = ...,
        version: str = ...,
    ) -> None: ...
    @property
    def n_bands(self) -> int: ...
    @property
    def n_frames(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def width(self) -> int: ...
    @staticmethod
    def from_dict(d: Dict[str, Any]) -> Meta: ...
    def to_dict(self) -> Dict[str, Any]: ...
    @staticmethod
    def from_json(blob: Union[bytes, bytearray, memoryview, str]) -> Meta: ...
    def to_json(self, *, indent: Optional[int] = 2) -> bytes: ...
    def sensor_by_id(self, sensor_id: int) -> Optional[SensorInfo]: ...
    def observed_band_mask(self, sensor_id: int) -> Optional[List[bool]]: ...
