"""High-level read API for v0.9 .zema containers: a container holds one or more chunks;
ZEMADataset opens chunk readers lazily as queries touch them.

Usage: ``ds = zemakit.open("data.zema")``; ``ds.shape`` is (T, H, W, C).
"""

import datetime
from types import TracebackType
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple, Type, Union

import numpy as np
import numpy.typing as npt

from zemakit.dataset.cache import ChunkReaderPool
from zemakit.format.container import Container
from zemakit.format.manifest import ChunkEntry, Manifest
from zemakit.format.meta import Meta, SensorInfo
from zemakit.reader.reader import ZEMAReader

TimeSpec = Union[int, str, datetime.datetime]
ChunkKey = Tuple[int, ...]

class BoundingBox(NamedTuple):
    """A dataset's extent (left, bottom, right, top), ordered: left <= right, bottom <= top."""

    left: float
    bottom: float
    right: float
    top: float

def _parse_iso(s: str) -> datetime.datetime:
    """An ISO-8601 text as a zone-aware datetime (UTC when the text names no offset).

    Raises
    ------
    ValueError
        A text that is no ISO-8601 date-time.
    """

def _feather_1d(idx: Any, c_lo: float, c_hi: float, s_lo: float,
                s_hi: float) -> npt.NDArray[np.float64]:
    """Seam weights at pixel centres: 1 in the core [c_lo, c_hi), falling linearly across the
    halo of the stored extent [s_lo, s_hi), never below 1e-6; the shape of `idx`."""

def open(path: Any, **kwargs: Any) -> "ZEMADataset":
    """``ZEMADataset(str(path), **kwargs)``."""

class _ChunkReaderView:
    """The dataset's own chunk readers by chunk key, least recent first. Live: it shows the
    cache as it is at each call; popping or deleting an entry does not reset its reader."""

    def __len__(self) -> int: ...
    def __contains__(self, key: object) -> bool: ...
    def __getitem__(self, key: ChunkKey) -> ZEMAReader: ...
    def __delitem__(self, key: ChunkKey) -> None: ...
    def __iter__(self) -> Iterator[ChunkKey]: ...
    def get(self, key: ChunkKey, default: Any = None) -> Any: ...
    def pop(self, key: ChunkKey, *default: Any) -> Any: ...
    def keys(self) -> List[ChunkKey]: ...
    def values(self) -> List[ZEMAReader]: ...
    def items(self) -> List[Tuple[ChunkKey, ZEMAReader]]: ...

class _ReaderAcquisition:
    def __enter__(self) -> ZEMAReader: ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc_val: Optional[BaseException],
                 exc_tb: Optional[TracebackType]) -> bool: ...

class _ChunkReaderIteration:
    def __enter__(self) -> "_ChunkReaderIteration":
        """Raises ZEMAError "Dataset is closed." on a closed dataset."""
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc_val: Optional[BaseException],
                 exc_tb: Optional[TracebackType]) -> bool:
        """Stops the worker: reads not started are cancelled, a running one is awaited."""
    def __iter__(self) -> "_ChunkReaderIteration": ...
    def __next__(self) -> Tuple[ChunkEntry, ZEMAReader]: ...

class ZEMADataset:
    """High-level dataset interface for v0.9 .zema containers.

    Opening reads the container's directory, meta.json, manifest.json and the file's status;
    chunk readers are made when a read touches their chunk. One thread at a time.

    Raises
    ------
    TypeError
        `path` or `mode` not a str, a count that is no number.
    ValueError
        "prefetch_bytes must be nonnegative and prefetch_depth positive",
        "prepare_bytes must be nonnegative",
        "decoder_pool is only supported by mode='native_wgpu'" (all before the file is
        opened), then the container's open errors, then "max_cached_readers must be positive".
    """

    supports_payload_prefetch: bool
    supports_prepared_prefetch: bool
    supports_quantized_upload: bool
    prefetch_stats: Dict[str, Union[int, float]]
    _chunk_readers: _ChunkReaderView
    _container: Container
    _meta: Meta
    _manifest: Manifest
    _path: str
    _mode: str
    _closed: bool
    _reader_pool: Optional[ChunkReaderPool]
    _decoder_pool: Any
    _max_cached_readers: Optional[int]
    _cache_source_key: str
    _cache_source_version: Tuple[int, int]
    _prefetch_bytes: int
    _prefetch_depth: int
    _prepare_bytes: int
    _prepare_quantized: bool
    def __init__(self, path: str, mode: str = "native_wgpu", *,
                 reader_pool: Optional[ChunkReaderPool] = None,
                 max_cached_readers: Optional[int] = None, decoder_pool: Any = None,
                 prefetch_bytes: int = 0, prefetch_depth: int = 2, prepare_bytes: int = 0,
                 gpu_quantized_upload: Any = True) -> None: ...
    def __enter__(self) -> "ZEMADataset": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc_val: Optional[BaseException],
                 exc_tb: Optional[TracebackType]) -> None: ...
    def metrics(self) -> Optional[Dict[str, Any]]:
        """metrics.json, else the chunks' quality records pooled per band, else None."""
    def close(self) -> None:
        """Release chunk-reader resources and the container."""
    def _check_open(self) -> None: ...
    @property
    def mode(self) -> str: ...
    @property
    def container(self) -> Container: ...
    @property
    def manifest(self) -> Manifest: ...
    @property
    def shape(self) -> Tuple[int, int, int, int]: ...
    @property
    def n_bands(self) -> int: ...
    @property
    def n_timestamps(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def width(self) -> int: ...
    @property
    def crs(self) -> Any:
        """rasterio's CRS of the stored value (read without files or network), or None."""
    @property
    def transform(self) -> Any: ...
    @property
    def bounds(self) -> BoundingBox: ...
    @property
    def resolution(self) -> Tuple[float, float]: ...
    @property
    def sensor_ids(self) -> Optional[List[int]]: ...
    @property
    def sensors(self) -> Optional[List[SensorInfo]]: ...
    def sensor_name(self, time: TimeSpec = 0) -> Optional[str]: ...
    def observed_bands(self, time: TimeSpec = 0) -> Optional[List[str]]: ...
    @property
    def timestamps(self) -> List[datetime.datetime]: ...
    @property
    def band_names(self) -> Optional[List[str]]: ...
    @property
    def band_wavelengths(self) -> Optional[List[Optional[float]]]: ...
    @property
    def nodata(self) -> Optional[float]: ...
    @property
    def has_residuals(self) -> bool:
        """Whether any chunk stores residuals, from the chunks' own flags."""
    @property
    def has_mask(self) -> bool: ...
    @property
    def meta(self) -> Dict[str, Any]: ...
    def _chunk_reader(self, entry: ChunkEntry, blob: Optional[bytes] = None) -> ZEMAReader: ...
    @property
    def max_cached_readers(self) -> Optional[int]: ...
    def set_max_cached_readers(self, value: int) -> int:
        """Sets the bound; returns how many readers were released."""
    def chunk_reader_cache_info(self) -> Dict[str, Any]: ...
    def _load_chunk_reader(self, entry: ChunkEntry,
                           blob: Optional[bytes] = None) -> ZEMAReader: ...
    def _shared_reader_key(self, entry: ChunkEntry) -> Tuple[str, Tuple[int, int], str,
                                                             ChunkKey]: ...
    def _acquire_chunk_reader(self, entry: ChunkEntry,
                              blob: Optional[bytes] = None) -> _ReaderAcquisition: ...
    def iter_chunk_readers(self, entries: Iterable[ChunkEntry]) -> _ChunkReaderIteration:
        """Each entry with its loaded reader, in order, while one "zema-payload" thread reads
        (and, with prepare_bytes, prepares) the next chunks within the prefetch budgets."""
    def _resolve_observed_time(self, time: TimeSpec) -> int: ...
    def _resolve_time_to_norm(self, time: Union[TimeSpec, float]) -> float: ...
    def _ensure_global_time_bounds(self) -> Tuple[datetime.datetime, datetime.datetime]: ...
    def _global_norm_to_chunk_norm(self, t_norm: float, chunk_reader: ZEMAReader) -> float: ...
    def info(self) -> str: ...
    # ---- reads ----
    def read(self, time: TimeSpec = 0, *, window: Any = None, bbox: Any = None,
             rowcol: Any = None, latlng: Any = None,
             bands: Optional[List[int]] = None) -> npt.NDArray[np.float32]:
        """Observed data of one stored frame: (h, w, C), or (C,) for a point. A point names
        the pixel that holds it; band positions count from the end when negative.

        Raises
        ------
        ZEMAError
            "Dataset is closed."
        ValueError
            A time that is no stored frame, several selectors, a window of negative size.
        IndexError
            A band position outside [-C, C).
        CoordinateError
            A world selector without a transform, or a bbox that maps to no pixel.
        """
    def interpolate(self, time: Union[TimeSpec, float], *, window: Any = None, bbox: Any = None,
                    rowcol: Any = None, latlng: Any = None,
                    bands: Optional[List[int]] = None) -> npt.NDArray[np.float32]:
        """Values synthesised at any time, routed by the stored frame nearest the instant."""
    def _extract(self, window: Any, bbox: Any, rowcol: Any, latlng: Any,
                 bands: Optional[List[int]], *, t_idx: Optional[int] = None,
                 t_norm: Optional[float] = None) -> npt.NDArray[np.float32]: ...
    def series(self, *, rowcol: Any = None, latlng: Any = None,
               bands: Optional[List[int]] = None) -> npt.NDArray[np.float32]:
        """The (T, C) series of one pixel, temporal seams blended."""
    def _tnorm_to_frame_index(self, t_norm: float) -> int: ...
    def _unobserved_flags(self, t_idx: int, band_indices: List[int]) -> Optional[List[bool]]: ...
    def _fill_unobserved_last_axis(self, arr: Any, t_idx: int, band_indices: List[int]) -> Any: ...
    def _resolve_spatial(self, window: Any, bbox: Any, rowcol: Any,
                         latlng: Any) -> Tuple[int, int, int, int, bool]: ...
    def _resolve_point(self, rowcol: Any, latlng: Any) -> Tuple[int, int]: ...
    def _bbox_to_pixel_window(self, bbox: Any) -> Tuple[int, int, int, int]: ...
    # ---- indices, gradient, exports ----
    def ndvi(self, t: TimeSpec = 0, *, red_band: int = 0, nir_band: int = 1, window: Any = None,
             bbox: Any = None) -> Any: ...
    def evi(self, t: TimeSpec = 0, *, blue_band: int = 0, red_band: int = 1, nir_band: int = 2,
            window: Any = None, bbox: Any = None) -> Any: ...
    def ndwi(self, t: TimeSpec = 0, *, green_band: int = 0, nir_band: int = 1,
             window: Any = None, bbox: Any = None) -> Any: ...
    def ndmi(self, t: TimeSpec = 0, *, nir_band: int = 0, swir_band: int = 1,
             window: Any = None, bbox: Any = None) -> Any: ...
    def gradient(self, t: Union[TimeSpec, float] = 0, *, mode: str = "spatial",
                 window: Any = None, bbox: Any = None) -> Any:
        """Central differences ("spatial" gives (dx, dy); "dx", "dy", "mag", "spatial_mag"),
        or the change to the next frame ("temporal")."""
    def to_numpy(self, t: TimeSpec = 0, *, window: Any = None, bbox: Any = None,
                 bands: Optional[List[int]] = None) -> npt.NDArray[np.float32]: ...
    def to_tif(self, path: str, t: TimeSpec = 0, *, out_dtype: str = "float32") -> None:
        """Frame `t` as a GeoTIFF of `out_dtype`, its no-data pixels written as the declared
        no-data value: the dataset's own `nodata` for float types, and for integer types when
        the type holds it; otherwise an integer type reserves its largest value (unsigned) or
        its smallest (signed), and valid values are clipped short of it."""
    def to_tifs(self, output_dir: str, *, out_dtype: str = "float32", progress: Any = True,
                name_prefix: str = "Frame") -> None:
        """One GeoTIFF per frame, "<name_prefix>_<date or index>.tif"; frames sharing a date
        get "_1", "_2", ....

        Raises
        ------
        ValueError
            A name_prefix with a path separator, or "." or "..".
        """
    def to_xarray(self, times: Optional[List[int]] = None) -> Any: ...
    # ---- queries ----
    def query(self, *, points: Any = None, bbox: Any = None, time: Any = None, bands: Any = None,
              interpolate: Any = False, resolution: Any = None,
              out_shape: Any = None) -> npt.NDArray[np.float32]:
        """Point values (N, T, C) -- (N, C) for one selected time, without N for one pair -- or
        bbox windows (T, H, W, C), (H, W, C) for one frame."""
    def prefetch(self, *, points: Any = None, bbox: Any = None, time: Any = 0,
                 interpolate: Any = False) -> int:
        """Loads the chunk readers such a query needs; the number of distinct chunks."""
    def _resolve_query_bands(self, bands: Any) -> List[int]: ...
    def _resolve_query_times(self, time: Any, *, interpolate: Any) -> List[Any]: ...
    def _has_single_temporal_chunk(self) -> bool: ...
    def _query_full_series_points(self, coordinates: Any,
                                  bands: List[int]) -> npt.NDArray[np.float32]:
        """Every stored frame at the (N, 2) points, (N, T, C)."""
    def _query_selected_point_times(self, coordinates: Any, times: List[Any], bands: List[int],
                                    *, interpolate: Any) -> npt.NDArray[np.float32]:
        """The points at the chosen times, (N, T, C)."""
    def _query_selected_observed_points_times(self, coordinates: Any, times: List[Any],
                                              bands: List[int]) -> npt.NDArray[np.float32]:
        """The points at observed frames, (N, T, C), one fused call per spatial chunk."""
