"""Core's save for a back end whose steps are Python (C++ module zemakit.encoder._packaging),
over an object that supplies the steps by name, and the packaging pieces those steps use: the
residual section and its record, the "native" selection thresholds, the dataset and chunk
metadata and the one-chunk container. Every rule, printed line and write is core's."""

from os import PathLike
from typing import Any, Dict, List, Optional, Protocol, Sequence, Tuple, Union

import numpy.typing as npt

from zemakit.format.affine import Affine
from zemakit.format.chunk_io import ChunkMeta
from zemakit.format.meta import Meta

_Path = Union[str, PathLike]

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

def write_single_chunk_container(path: _Path, meta: Meta, blob: bytes) -> None:
    """Writes a new one-chunk container.

    Raises
    ------
    FileExistsError
        ``path`` exists.
    """

class EarlyStop:
    """The early-stop record of a training run over a moving average of the epoch loss."""

    def __init__(self, patience: float, min_delta_rel: float, warmup_epochs: float,
                 ema_alpha: float, warmup_tracks_low: bool = False) -> None: ...
    def end_epoch(self, epoch: int, epoch_loss: float) -> bool:
        """Takes the mean loss of epoch ``epoch`` (from 1); True when training must stop now."""
    @property
    def average(self) -> Optional[float]: ...
    @property
    def best(self) -> float: ...
    @property
    def bad_epochs(self) -> int: ...

class SaveSteps(Protocol):
    """What core's save asks of a back end, in the order it asks it."""

    def pixel_shape(self) -> Sequence[int]:
        """Brings the model configuration up to date; the unpadded (T, H, W, C)."""
    def weights(self, quantization_bit: int) -> Tuple[bytes, Dict[str, Any]]:
        """(weights payload, quantisation record); the bit count is 8, 16 or 0 (float16)."""
    def mask(self, mask_mode: str, T: int, H: int, W: int) -> bytes: ...
    def swap_in_decoder(self, weights: bytes, quantization: Dict[str, Any]) -> None:
        """Makes the model decode the stored weights; on failure the model stays as it was."""
    def restore_model(self) -> None:
        """Called after swap_in_decoder returned, on every path."""
    def residuals(self, T: int, H: int, W: int, C: int) -> Tuple[bytes, Optional[Dict[str, Any]]]:
        """Inside the swap: (residual payload, residual record)."""
    def sampled_metrics(self) -> Optional[Dict[str, Any]]:
        """Inside the swap, without residuals: the sampled quality figures."""
    def pass_metrics(self, after_correction: bool) -> Optional[Dict[str, Any]]:
        """After the residual pass: its figures before or after correction."""
    def dataset_meta(self, T: int, H: int, W: int, C: int) -> Meta: ...
    def chunk_meta(self, quantization: Dict[str, Any], has_residuals: bool,
                   residual_info: Optional[Dict[str, Any]]) -> ChunkMeta: ...

def save_artifacts(steps: SaveSteps, *, quantization_bit: Any, mask_mode: str,
                   save_residuals: Any) -> Dict[str, Any]:
    """Every artifact of one save: "meta", "chunk_meta_std", "chunk_meta_rect",
    "weights_bytes", "mask_bytes", "residual_bytes", "residual_outliers"."""

def save_container(steps: SaveSteps, filename: _Path, *, quantization_bit: Any, mask_mode: str,
                   save_residuals: Any) -> None:
    """The standard container and, with corrections, the rectified one beside it.

    Raises
    ------
    FileExistsError
        A target exists (the standard container stays when only the rectified one is).
    """

def save_chunk_blob(steps: SaveSteps, filename: _Path, *, quantization_bit: Any,
                    mask_mode: str, save_residuals: Any) -> Tuple[Meta, ChunkMeta, int]:
    """The rectified chunk when there are corrections, else the standard one, as one chunk
    binary replacing ``filename``; (Meta, ChunkMeta written, bytes written)."""
