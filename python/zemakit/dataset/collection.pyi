"""Many .zema containers on one grid (CRS, pixel size, band names, time axis), queried as one
cube."""

import datetime
import os
from pathlib import Path
from types import TracebackType
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple, Type, Union

import numpy as np

from zemakit.dataset.cache import ChunkReaderPool
from zemakit.dataset.dataset import ZEMADataset
from zemakit.exceptions import QueryMemoryError as QueryMemoryError
from zemakit.format.meta import Meta

__all__ = ("ZEMACollection", "QueryBlock", "QueryMemoryError")

COLLECTION_FORMAT: str  # "zema_collection"
COLLECTION_VERSION: str  # "1.0"
_GIB: int  # 1073741824

PathLike = Union[str, os.PathLike]
MemoryLimit = Union[None, int, str]

class QueryBlock:
    """One block of a streamed query; every field is fixed at construction.

    A point block holds `data` (n, T, C) and `point_indices`; a window block holds `data`
    (T, height, width, C), `window` (col_off, row_off, width, height) and `bbox`
    (west, south, east, north)."""

    def __init__(
        self,
        data: np.ndarray,
        times: Tuple[str, ...],
        point_indices: Optional[np.ndarray] = None,
        window: Optional[Tuple[int, int, int, int]] = None,
        bbox: Optional[Tuple[float, float, float, float]] = None,
    ) -> None: ...
    @property
    def data(self) -> np.ndarray: ...
    @property
    def times(self) -> Tuple[str, ...]: ...
    @property
    def point_indices(self) -> Optional[np.ndarray]: ...
    @property
    def window(self) -> Optional[Tuple[int, int, int, int]]: ...
    @property
    def bbox(self) -> Optional[Tuple[float, float, float, float]]: ...

class _Member:
    """The collection's record of one member container."""

    id: str
    href: str  # absolute, resolved path of the container file
    bbox: List[float]  # west, south, east, north
    shape: List[int]
    size_bytes: int
    modified_ns: int
    def __init__(self, id: str, href: str, bbox: List[float], shape: List[int],
                 size_bytes: int, modified_ns: int) -> None: ...
    def to_dict(self) -> Dict[str, Any]:
        """{"id", "href", "bbox", "shape", "size_bytes", "modified_ns"}; lists are copies."""

class ZEMACollection:
    """A set of .zema containers sharing one CRS, pixel size, band set and time axis.

    Members open lazily as datasets (at most `max_open`, least recently used closed first),
    all sharing one ChunkReaderPool of `cache_limit` bytes.

    Raises
    ------
    TypeError
        For a `mode` that is not a str, a boolean limit, or counts that are no numbers.
    ValueError
        For limits that do not parse or are not positive, and "max_open must be positive",
        "workers must be positive"; the collection file's errors when `path` is given.
    """

    def __init__(
        self,
        path: Optional[PathLike] = None,
        *,
        mode: str = "native_wgpu",
        memory_limit: MemoryLimit = None,
        cache_limit: MemoryLimit = None,
        max_open: Optional[int] = None,
        workers: Optional[int] = None,
    ) -> None: ...
    @staticmethod
    def load(
        path: PathLike,
        *,
        mode: str = "native_wgpu",
        memory_limit: MemoryLimit = None,
        cache_limit: MemoryLimit = None,
        max_open: Optional[int] = None,
        workers: Optional[int] = None,
    ) -> "ZEMACollection": ...
    def __enter__(self) -> "ZEMACollection": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_val: Optional[BaseException],
        exc_tb: Optional[TracebackType],
    ) -> None: ...
    mode: str
    memory_limit: int
    cache_limit: int
    max_open: int
    workers: int
    @property
    def members(self) -> List[Dict[str, Any]]: ...
    @property
    def crs(self) -> Optional[str]: ...
    @property
    def resolution(self) -> Optional[Tuple[float, float]]: ...
    @property
    def band_names(self) -> List[str]: ...
    @property
    def timestamps(self) -> List[str]: ...
    @property
    def bounds(self) -> Optional[Tuple[float, float, float, float]]: ...
    def add(self, paths: Union[PathLike, Iterable[PathLike]]) -> int:
        """Adds or refreshes container files, folders or shell patterns; returns how many.

        Raises
        ------
        FileNotFoundError
            When nothing matches, or a matched path is no regular file.
        ValueError, CoordinateError
            For a member off the collection grid, or a duplicate id.
        """
    def remove(self, member: Union[str, os.PathLike]) -> bool:
        """Removes the member with that id or file; False when none matches."""
    def save(self, path: Optional[PathLike] = None) -> Path:
        """Writes the collection file atomically and returns its resolved path."""
    def query(
        self,
        *,
        points: Any = None,
        bbox: Optional[Tuple[float, float, float, float]] = None,
        time: Any = None,
        bands: Any = None,
        interpolate: bool = False,
        resolution: Any = None,
        out_shape: Optional[Tuple[int, int]] = None,
        batch_size: int = 4096,
        workers: Optional[int] = None,
        stream: bool = False,
        out: Optional[PathLike] = None,
        chunk_shape: Tuple[int, int, int] = (8, 512, 512),
    ) -> Union[np.ndarray, Iterator[QueryBlock]]:
        """Values of the collection's cube, float32 in physical units, NaN where no member
        holds a point: for points (N, T, C), without the time axis for one time and without
        the point axis for one flat (x, y) pair; for a bbox (T, H, W, C) on a north-up grid
        evaluated at pixel centres, without the time axis for one time. With `stream` an
        iterator of QueryBlock records; with `out` the memory-mapped array of a new .npy file.

        Raises
        ------
        ValueError
            For the argument checks, in order: exactly one of points= or bbox=, stream with
            out, batch_size and workers positive, several workers only in mode "native_cpu",
            then the time and band selections and the point shapes.
        QueryMemoryError
            When an in-memory result would exceed `memory_limit`; nothing is opened.
        """
    def prefetch(
        self,
        *,
        points: Any = None,
        bbox: Optional[Tuple[float, float, float, float]] = None,
        time: Any = 0,
        interpolate: bool = False,
        workers: Optional[int] = None,
    ) -> int:
        """Loads into the shared reader pool the chunk readers a query of these points or this
        bbox would need, one dataset per touched member; returns the sum of their chunk counts."""
    def info(self) -> str: ...
    def cache_info(self) -> Dict[str, int]: ...
    def close(self) -> None:
        """Closes the open member datasets, then the reader pool; the collection stays usable."""
    _path: Optional[Path]
    _members: List[_Member]
    _member_lookup: Dict[str, _Member]
    _datasets: Dict[str, ZEMADataset]
    _reader_pool: ChunkReaderPool
    _crs: Optional[str]
    _resolution: Optional[Tuple[float, float]]
    _bands: List[Dict[str, Any]]
    _timestamps: List[str]
    _bbox_index: np.ndarray  # float64 (M, 4)
    def _open_dataset(self, member: _Member) -> ZEMADataset: ...
    def _accept_metadata(self, meta: Meta, path: PathLike) -> None: ...
    def _rebuild_index(self) -> None: ...
    def _member_indices_for_points(self, points: np.ndarray) -> np.ndarray: ...
    def _load_into(self, path: PathLike) -> None: ...
    @staticmethod
    def _normalize_points(points: Any) -> Tuple[np.ndarray, bool]: ...
    def _resolve_bands(self, bands: Any) -> List[int]: ...
    def _resolve_times(self, time: Any, *, interpolate: Any) -> List[Any]: ...
    def _timestamp_index(self, value: Any) -> int: ...
    def _time_labels(self, values: List[Any], interpolate: Any) -> Tuple[str, ...]: ...
    def _ensure_memory(self, output_bytes: int) -> None: ...
    def _query_points(self, points: Any, times: List[Any], bands: List[int], *,
                      interpolate: Any, batch_size: int, workers: int, stream: Any,
                      out: Optional[PathLike]) -> Union[np.ndarray, Iterator[QueryBlock]]: ...
    def _iter_point_blocks(self, points: np.ndarray, times: List[Any], bands: List[int], *,
                           interpolate: Any, batch_size: int,
                           workers: int) -> Iterator[QueryBlock]: ...
    def _query_member_points(self, member: _Member, points: np.ndarray, times: List[Any],
                             bands: List[int], interpolate: Any,
                             shared_handle: Any = False) -> np.ndarray: ...
    def _query_bbox(self, bbox: Any, times: List[Any], bands: List[int], *, interpolate: Any,
                    resolution: Any, out_shape: Any, stream: Any, out: Optional[PathLike],
                    chunk_shape: Tuple[int, int, int],
                    workers: int) -> Union[np.ndarray, Iterator[QueryBlock]]: ...
    def _output_grid(self, bbox: Tuple[float, float, float, float], resolution: Any,
                     out_shape: Any) -> Tuple[int, int, float, float]: ...
    def _iter_window_blocks(self, bbox: Tuple[float, float, float, float], times: List[Any],
                            bands: List[int], *, interpolate: Any,
                            grid: Tuple[int, int, float, float],
                            chunk_shape: Tuple[int, int, int],
                            workers: int) -> Iterator[QueryBlock]: ...
    @staticmethod
    def _create_output(path: PathLike, shape: Tuple[int, ...]) -> np.ndarray: ...
    @staticmethod
    def _path_key(path: PathLike) -> str: ...
    @staticmethod
    def _same_crs(left: Optional[str], right: Optional[str]) -> bool: ...
    @staticmethod
    def _serialize_href(path: PathLike, base: PathLike) -> str: ...

def _available_memory_bytes() -> int: ...
def _parse_memory_limit(value: Any) -> int: ...
def _format_bytes(value: Union[int, float]) -> str: ...
def _as_paths(paths: Union[PathLike, Iterable[PathLike]]) -> List[Path]: ...
def _meta_bbox(meta: Meta) -> Tuple[float, float, float, float]: ...
def _time_key(value: Union[datetime.datetime, Any]) -> str: ...
