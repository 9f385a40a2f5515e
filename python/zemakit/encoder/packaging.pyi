"""Core's packaging decisions and writers for a save written as Python glue (C++ module
zemakit.encoder._packaging): the residual section and its record, the "native" selection
thresholds, the dataset and chunk metadata, the rectified chunk's plan and name, the one-chunk
container and the chunk blob file. Every rule and printed line is core's."""

from os import PathLike
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy.typing as npt

from zemakit.format.affine import Affine
from zemakit.format.chunk_io import ChunkMeta
from zemakit.format.meta import Meta

_Path = Union[str, PathLike]

def mebibytes(bytes: int) -> str:
    """Bytes in mebibytes with two decimals."""

def default_weight_members(disable_temporal: bool, latent_time: bool) -> List[Tuple[str, str]]:
    """[(member, component name)] of a network's stored weights, the decoder last."""

def native_band_scales(band_scales: Any, C: int) -> Optional[List[float]]:
    """The C per-band digital-number steps of the "native" value mode, or None."""

def selection_threshold(threshold: Any, band_scales: Sequence[float], rule: str) -> List[float]:
    """Per-band "native" selection thresholds: rule "reserve_rounding" (thr - step / 2) or
    "as_given".

    Raises
    ------
    ValueError
        Neither one nor C thresholds; with "reserve_rounding" also one at or below half a step.
    """

def residual_section(
    positions: npt.ArrayLike,
    values: npt.ArrayLike,
    T: int,
    H: int,
    W: int,
    C: int,
    *,
    band_scales: Optional[Sequence[float]],
    threshold: Any,
    scale: Any,
    metrics: Optional[Dict[str, Any]],
    selection: Optional[Sequence[float]] = None,
) -> Tuple[bytes, Dict[str, Any], int]:
    """(payload, residual record, coarse count); folds the stored values' quantisation error
    into ``metrics`` in place.

    Raises
    ------
    ValueError
        A position outside the cube or given twice, a value that is not finite, bad band
        scales or thresholds, or a frame of 2^31 values or more.
    """

def dataset_meta(
    shape: Sequence[int],
    *,
    band_records: Optional[Sequence[Dict[str, Any]]] = None,
    band_names: Optional[Sequence[str]] = None,
    scale_factor: Any = 1.0,
    add_offset: Any = 0.0,
    data_range: Any = None,
    transform: Optional[Affine] = None,
    timestamps: Sequence[Any] = (),
    calendar: str = "gregorian",
    global_start: Optional[str] = None,
    global_end: Optional[str] = None,
    dtype: str = "uint8",
    crs: Any = None,
    pixel_anchor: str = "upper_left",
    missing_fill: Any = None,
    use_log: bool = False,
) -> Meta:
    """The dataset's Meta of axes ("time", "y", "x", "band").

    Raises
    ------
    IndexError
        Band names or per-band ranges for fewer than C bands.
    """

def chunk_meta(
    model_config: Dict[str, Any],
    quantization: Dict[str, Any],
    *,
    has_residuals: bool,
    residual_info: Optional[Dict[str, Any]],
    global_start: Optional[str] = None,
    global_end: Optional[str] = None,
    n_timestamps: int = 0,
    data_range: Any = None,
    n_bands: int = 1,
    norm_mode: Any = None,
    local_xyz_params: Any = None,
    local_planar_params: Any = None,
) -> ChunkMeta:
    """The ChunkMeta of a saved chunk; its ``extras`` take further keys."""

def warn_unusable_transform(shown: str, reason: str) -> None:
    """Prints the warning of a dataset transform that is no geotransform."""

def rectified_chunk(save_residuals: bool, built: bool, outliers: int) -> str:
    """"store", "nothing_to_store" or "not_asked"."""

def rectified_name(target: str) -> str:
    """The rectified container's name beside ``target``."""

def write_single_chunk_container(path: _Path, meta: Meta, blob: bytes) -> None:
    """Writes a new one-chunk container.

    Raises
    ------
    FileExistsError
        ``path`` exists.
    """

def write_chunk_blob(path: _Path, blob: bytes) -> int:
    """Replaces ``path`` with ``blob`` through a part file; returns the size written."""
