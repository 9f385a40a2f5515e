"""The chunk binary (.zemac) writer and reader and the chunk records.

The byte layout is in docs/chunk-binary.md.
"""

from typing import Any, Dict, Iterable, List, Optional, Union

BytesLike = Union[bytes, bytearray, memoryview]

class QuantizationInfo:
    """How a chunk's weights payload is quantised; keeps every key of its dictionary."""

    def __init__(self, **fields: Any) -> None: ...
    @staticmethod
    def from_dict(record: Dict[str, Any]) -> "QuantizationInfo":
        """Build from the weight-quantisation dictionary.

        Raises
        ------
        TypeError
            `record` is not a dict.
        ValueError
            A known key ("mode", "sizes", "decoder_size", "scale", "scales") has the wrong kind.
        """
    def to_dict(self) -> Dict[str, Any]:
        """A new dictionary with the same keys and values."""
    @property
    def mode(self) -> str:
        """The "mode" key; "float16" when absent."""
    @property
    def sizes(self) -> Optional[List[int]]: ...
    @property
    def decoder_size(self) -> Optional[int]: ...
    @property
    def scale(self) -> Optional[float]: ...
    @property
    def scales(self) -> Optional[List[float]]: ...

class ResidualInfo:
    """How a chunk's residual section is encoded; keeps every key of its dictionary."""

    def __init__(self, **fields: Any) -> None: ...
    @staticmethod
    def from_dict(record: Dict[str, Any]) -> "ResidualInfo": ...
    def to_dict(self) -> Dict[str, Any]: ...

class TrainTimeRange:
    """The global time span (ISO-8601 texts) and frame count a chunk was trained on."""

    start: str
    end: str
    n_frames: int
    def __init__(self, *, start: str, end: str, n_frames: int = 0) -> None: ...

class ChunkMeta:
    """The chunk-meta JSON of one chunk binary.

    `model_config` and `extras` are live dictionaries: keys added to them after
    construction are written by `write_chunk_bytes`.
    """

    model_config: Dict[str, Any]
    quantization_info: Optional[QuantizationInfo]
    train_data_range: Optional[List[Any]]
    train_time_range: Optional[TrainTimeRange]
    has_residuals: bool
    residual_info: Optional[ResidualInfo]
    extras: Dict[str, Any]
    def __init__(
        self,
        *,
        model_config: Optional[Dict[str, Any]] = None,
        quantization_info: Optional[QuantizationInfo] = None,
        train_data_range: Optional[Iterable[Any]] = None,
        train_time_range: Optional[TrainTimeRange] = None,
        has_residuals: Any = False,
        residual_info: Optional[ResidualInfo] = None,
        extras: Optional[Dict[str, Any]] = None,
    ) -> None: ...

class ChunkSections:
    """A chunk binary split into its parts; an empty section is b""."""

    @property
    def chunk_meta(self) -> ChunkMeta: ...
    @property
    def weights_bytes(self) -> bytes: ...
    @property
    def mask_bytes(self) -> bytes: ...
    @property
    def residual_bytes(self) -> bytes: ...
    def __init__(
        self,
        *,
        chunk_meta: ChunkMeta,
        weights_bytes: BytesLike = b"",
        mask_bytes: BytesLike = b"",
        residual_bytes: BytesLike = b"",
    ) -> None: ...

def write_chunk_bytes(
    chunk_meta: ChunkMeta, weights_bytes: BytesLike, mask_bytes: BytesLike, residual_bytes: BytesLike
) -> bytes:
    """Build a chunk binary.

    Raises
    ------
    ValueError
        A section does not fit its 32-bit length, or a dictionary value does not serialise.
    """

def read_chunk_bytes(blob: BytesLike) -> ChunkSections:
    """Split a chunk binary into its sections, byte for byte as written.

    Raises
    ------
    ValueError
        The head is truncated, a length exceeds the bytes that follow it (the message names
        the field and both sizes), or the chunk-meta JSON is unreadable.
    """

def encode_chunk_filename(id: Iterable[int], axes: Iterable[str]) -> str:
    """The entry name of a chunk, e.g. "chunks/t0000_y0000_x0000.zemac" for [0, 0, 0]."""
