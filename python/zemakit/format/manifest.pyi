"""The chunk index of a container (manifest.json, layout in docs/manifest.md)."""

from typing import Dict, Iterable, List, Optional, Sequence, Tuple, Union

class AxisChunking:
    """How one axis is divided: `n` chunks, `regular` (all of one size), that `size`."""

    n: int
    regular: bool
    size: int
    def __init__(self, *, n: int, regular: bool = True, size: Optional[int] = 0) -> None: ...

class ChunkEntry:
    """One chunk: `id` per axis (time, y, x), core `bounds` axis -> [first, end), entry
    name `file` and the chunk binary's `size_bytes`."""

    id: List[int]
    bounds: Dict[str, List[int]]
    file: str
    size_bytes: int
    def __init__(
        self,
        *,
        id: Iterable[int],
        bounds: Optional[Dict[str, Sequence[int]]] = None,
        file: str = "",
        size_bytes: int = 0,
    ) -> None: ...

class MissingCells(Sequence[ChunkEntry]):
    """The grid cells a manifest lacks, derived from its grid and chunks: a read-only
    sequence of ChunkEntry (id only, row-major grid order) computed on access, however large
    the grid. Equal to a list or tuple of equal entries."""

    def __len__(self) -> int: ...
    def __getitem__(self, index): ...

class Manifest:
    """The chunk index. Built from `chunk_grid` and `chunks` alone it has overlap 0,
    `total_size_bytes` the sum of the entries' sizes and `missing` the grid cells without
    an entry. `chunk_grid` and `chunks` are views into the manifest; so is `missing` when
    listed (given here or in manifest.json), else it is a MissingCells sequence derived from
    the grid, which to_json leaves out of the file."""

    overlap: int
    t_overlap: int
    total_size_bytes: int
    def __init__(
        self,
        *,
        chunk_grid: Optional[Dict[str, AxisChunking]] = None,
        chunks: Optional[Iterable[ChunkEntry]] = None,
        overlap: int = 0,
        t_overlap: int = 0,
        total_size_bytes: Optional[int] = None,
        missing: Optional[Iterable[ChunkEntry]] = None,
    ) -> None: ...
    @property
    def chunk_grid(self) -> Dict[str, AxisChunking]: ...
    @property
    def chunks(self) -> List[ChunkEntry]: ...
    @property
    def missing(self) -> Union[List[ChunkEntry], MissingCells]: ...
    @staticmethod
    def from_json(data: Union[bytes, bytearray, memoryview, str]) -> "Manifest":
        """Parse manifest.json.

        Raises
        ------
        ValueError
            Invalid JSON, a value of the wrong kind (the message names its path), or a
            manifest_version newer than this package reads.
        """
    def to_json(self, indent: Optional[int] = 2) -> bytes:
        """UTF-8 JSON text that `from_json` reads back equal."""
    def chunks_intersecting(self, ranges: Dict[str, Tuple[int, int]]) -> List[ChunkEntry]:
        """Entries whose cores overlap every half-open (first, end) range, in manifest order."""
    def chunks_for_point(self, position: Dict[str, int]) -> List[ChunkEntry]:
        """Entries whose stored extent (core widened by the overlaps, clipped to the grid)
        holds the position ("y", "x" and optionally "time"), in manifest order."""
