"""High-level read API for v0.9 .zema containers: a container holds one or more chunks;
ZEMADataset opens chunk readers lazily as queries touch them.

Usage: ``ds = zemakit.open("data.zema")``; ``ds.shape`` is (T, H, W, C).
"""

import datetime
from types import TracebackType
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple, Type, Union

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
