"""ZEMACompressor: encodes one chunk of a geospatial data cube on the native engine (C++ module).

The steps (load, prepare, build the model, fit, residuals and metrics, save) talk only
through the compressor's fields, all of them plain attributes.
"""

from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from zemakit.encoder.engine_trainer import EngineTrainer
from zemakit.encoder.loaders import ZEMADatasetLoader
from zemakit.encoder.streamsrc import ZarrStreamingSource

def _as_numpy(value: Any) -> np.ndarray:
    """The array itself, or a tensor detached, copied to the host and seen as numpy."""

def _resolve_train_mode(train_mode: Any = "native_wgpu") -> str:
    """The lower-cased mode; null or empty is "native_wgpu", "tcnn" is "tcnn_cuda"."""

def _load_dataset_folder(comp: Any, folder_path: Any, mode: Any, tile_name: Any,
                         expected_bands: Any, scale_factor: Any, valid_range: Any,
                         p99_removal: Any, year_range: Any) -> Tuple[np.ndarray, np.ndarray]:
    """The folder loader's checked arrays for ``comp``, its metadata merged into comp.meta_info."""

def _native_stream_prep_threads() -> int:
    """Gather workers of one host batch: ZEMAKIT_NATIVE_STREAM_PREP_THREADS (min(CPUs, 4))."""

def _native_stream_buffer_count() -> int:
    """Host batches kept ahead of the device: ZEMAKIT_NATIVE_STREAM_BUFFERS, default 3."""

def _available_memory_bytes() -> Optional[int]:
    """Available physical memory (psutil), or None when it cannot be told."""

def _native_stream_values(values: np.ndarray, target_dtype: Any) -> np.ndarray:
    """The table batch targets come from: the values, or their float16 mirror."""

def _fill_native_stream_batch(
    selected: np.ndarray,
    values: np.ndarray,
    spatial_coords: np.ndarray,
    time_values: np.ndarray,
    spatial_size: int,
    coords: np.ndarray,
    targets: np.ndarray,
    executor: Any = None,
    workers: int = 1,
) -> None:
    """Gathers the batch of the positions `selected` into coords and targets in place."""

def _sample_hierarchical_cdf(
    rng: Any, sampler: Tuple[np.ndarray, np.ndarray, np.ndarray, int], sample_count: int,
    valid_count: int,
) -> np.ndarray:
    """sample_count sample indices (int64, non-decreasing) drawn from a sampler record."""

def _flatten_hierarchical_cdf(
    sampler: Tuple[np.ndarray, np.ndarray, np.ndarray, int], valid_count: int
) -> np.ndarray:
    """A sampler record's distribution as one float32 cumulative array."""

def _floor_multiple(value: Any, multiple: Any) -> int: ...
def _format_mb(byte_count: Any) -> str: ...
def _native_rrmse_loss_weights(
    values: np.ndarray, valid_positions: np.ndarray, data_range: Any, use_log: bool = False
) -> Tuple[np.ndarray, np.ndarray, float]:
    """(weights, band_power, relative_scale) of the band-wise relative MSE loss."""

def _native_training_batch_size(model: Any, requested_batch_size: Any) -> Tuple[int, Optional[str]]:
    """Choose a WGPU-safe batch size from adapter limits, with env override."""

def _native_workload_batch_size(
    batch_size: Any, sample_count: Any, epochs: Any, min_steps: int = 2005
) -> Tuple[int, Optional[str]]: ...

class _SerializedModel:
    """The scope of a save in which `model` decodes the stored weights; leaving it restores
    the trained model."""
    def __enter__(self) -> "_SerializedModel": ...
    def __exit__(self, *exc: Any) -> bool: ...

class ZEMACompressor:
    """Main compressor for geospatial time-series data.

    Handles data loading, model training, and model saving.
    Supports multiple data modes: standard, HiGLASS, HiGLASS LAI/FPAR.
    """

    train_mode: str
    train_backend: str
    native_device: Optional[str]
    device: str
    meta_info: Dict[str, Any]
    model: Optional[EngineTrainer]
    global_start_date: Any
    global_end_date: Any
    time_lut: Optional[np.ndarray]
    xyz_cache: Optional[np.ndarray]
    train_dtype_str: str
    @property
    def use_amp(self) -> bool: ...
    dtype_np: Any
    @property
    def bytes_per_pixel(self) -> int: ...
    cpu_values: Optional[np.ndarray]
    cpu_mask: Optional[np.ndarray]
    streaming_source: Optional[ZarrStreamingSource]
    loader: ZEMADatasetLoader
    volume: Optional[np.ndarray]
    nodata_mask_vol: Optional[np.ndarray]
    trans_matrix: List[float]
    channel_ranges: List[List[float]]
    _native_pixel_mask: Optional[np.ndarray]
    config: Dict[str, Any]
    native_fallback_reason: Optional[str]

    def __new__(cls, *args: Any, **kwargs: Any) -> Any:
        """A compressor of this class, or zemakit.encoder.cudafit's for "tcnn_cuda"."""
    def __init__(
        self,
        train_dtype: str = "auto",
        global_start_date: Any = None,
        global_end_date: Any = None,
        train_mode: str = "native_wgpu",
    ) -> None: ...
    def load_dataset_folder(
        self,
        folder_path: Any,
        mode: str = "standard",
        tile_name: Optional[str] = None,
        expected_bands: int = 1,
        scale_factor: Optional[float] = None,
        valid_range: Optional[Sequence[float]] = None,
        p99_removal: bool = False,
        year_range: Optional[Sequence[int]] = None,
    ) -> Tuple[np.ndarray, np.ndarray]: ...
    def load_dataset_zarr(
        self,
        zarr_path: str,
        variable: Optional[str] = None,
        scale_factor: Optional[float] = None,
        valid_range: Optional[Sequence[float]] = None,
    ) -> Tuple[np.ndarray, np.ndarray]:
        """Load a Zarr archive fully into RAM using the Native NumPy path."""
    def load_dataset_zarr_streaming(
        self,
        zarr_path: str,
        variable: Optional[str] = None,
        scale_factor: Optional[float] = None,
        valid_range: Optional[Sequence[float]] = None,
    ) -> None:
        """Keeps the store as an out-of-core source in `streaming_source`."""
    def _prepare_training_data_native(
        self, use_log: Any, norm_mode: Any, force_zero_training: Any, block_size: Sequence[int]
    ) -> None: ...
    def prepare_training_data_optimized(
        self,
        use_log: bool = False,
        norm_mode: int = 3,
        force_zero_training: bool = False,
        block_size: Sequence[int] = (1, 1),
    ) -> None:
        """Prepare normalised training data for native training."""
    def build_zema_model(
        self,
        xy_hash_size: int,
        xy_base_resolution: int,
        xy_n_levels: int,
        xy_per_level_scale: float,
        xy_features_per_level: int,
        t_hash_size: int,
        t_base_resolution: int,
        t_n_levels: int,
        t_per_level_scale: float,
        t_features_per_level: int,
        spatial_scale: float,
        decoder_hidden: int,
        n_hidden_layers: int,
        enable_deformation: bool = False,
        ref_t_for_deformation: float = -1.0,
        disable_temporal: bool = False,
        block_size: Sequence[int] = (1, 1),
        temporal_mode: str = "hash3d",
        code_hash_size: Optional[int] = None,
        code_base_resolution: Optional[int] = None,
        code_n_levels: Optional[int] = None,
        code_per_level_scale: Optional[float] = None,
        code_features_per_level: Optional[int] = None,
        t1d_hash_size: Optional[int] = None,
        t1d_base_resolution: Optional[int] = None,
        t1d_n_levels: Optional[int] = None,
        t1d_per_level_scale: Optional[float] = None,
        t1d_features_per_level: Optional[int] = None,
    ) -> Optional[EngineTrainer]:
        """Writes `config` and creates `model`, initialised with seed 42."""
    def _native_importance_sampler(
        self,
        values: np.ndarray,
        valid_positions: np.ndarray,
        spatial_coords: np.ndarray,
        time_values: np.ndarray,
        spatial_size: int,
        batch_size: int,
        alpha: float,
    ) -> Tuple[np.ndarray, np.ndarray, np.ndarray, int]:
        """The error-weighted sampler record of the current model over the valid samples."""
    def _fit_native(
        self,
        *,
        epochs: Any,
        batch_size: Any,
        lr: Any,
        lr_hash: Any,
        loss_type: Any,
        early_stop: Any,
        early_stop_patience: Any,
        early_stop_min_delta_rel: Any,
        early_stop_warmup_epochs: Any,
        early_stop_ema_alpha: Any,
        importance_sampling: Any,
        imp_warmup_frac: Any,
        imp_alpha: Any,
        imp_refresh_epochs: Any,
    ) -> Any: ...
    def fit(
        self,
        epochs: int = 100,
        batch_size: int = 524288,
        lr: float = 0.01,
        lr_hash: Optional[float] = None,
        loss_type: str = "mse",
        early_stop: bool = True,
        early_stop_patience: int = 10,
        early_stop_min_delta_rel: float = 1e-4,
        early_stop_warmup_epochs: int = 5,
        early_stop_ema_alpha: float = 0.3,
        importance_sampling: bool = False,
        imp_warmup_frac: float = 0.1,
        imp_alpha: float = 1.0,
        imp_refresh_epochs: int = 5,
        force_zero_training: Any = None,
    ) -> Any:
        """Trains the model on the native engine; True when a training step ran."""
    def _fit_native_resident_pools(
        self,
        *,
        epochs: int,
        batch_size: int,
        lr: float,
        values: np.ndarray,
        valid_positions: np.ndarray,
        spatial_coords: np.ndarray,
        time_values: np.ndarray,
        spatial_size: int,
        resident_capacity: int,
        early_stop: bool,
        early_stop_patience: int,
        early_stop_min_delta_rel: float,
        early_stop_warmup_epochs: int,
        early_stop_ema_alpha: float,
        importance_sampling: bool,
        imp_warmup_frac: float,
        imp_alpha: float,
        imp_refresh_epochs: int,
        pool_bytes_per_sample: int,
        rrmse_scale: Optional[float],
        rotate_pools: bool = False,
    ) -> Any:
        """Train from sample pools resident on the GPU (keyword arguments only)."""
    def _transform_native_streaming_pool(self, pool: Any) -> np.ndarray:
        """Apply the training-time log and block layout to a source pool."""
    def _fit_native_streaming(
        self,
        *,
        epochs: Any,
        batch_size: Any,
        lr: Any,
        lr_hash: Any,
        loss_type: Any,
        early_stop: Any,
        early_stop_patience: Any,
        early_stop_min_delta_rel: Any,
        early_stop_warmup_epochs: Any,
        early_stop_ema_alpha: Any,
        importance_sampling: Any,
        imp_warmup_frac: Any,
        imp_alpha: Any,
        imp_refresh_epochs: Any,
    ) -> Any:
        """Train out of core from the streaming source (keyword arguments only)."""
    def compute_residuals(
        self, threshold: Any = 0.005, batch_size: int = 1048576, quantize: str = "int8"
    ) -> Tuple[np.ndarray, np.ndarray]:
        """Sparse corrections where the model misses the training values."""
    def _compute_residuals_native(
        self, threshold: float, batch_size: int
    ) -> Tuple[np.ndarray, np.ndarray]:
        """The in-memory residual pass over the prepared training table."""
    def _compute_residuals_native_streaming(
        self, threshold: float, batch_size: int
    ) -> Tuple[np.ndarray, np.ndarray]:
        """The residual pass over the streaming source, one group of frames at a time."""
    def _native_block_slot_info(
        self, frame_indices: np.ndarray, block_spatial_indices: np.ndarray
    ) -> Tuple[np.ndarray, np.ndarray]:
        """The unpadded pixels of the block slots of grid positions."""
    def _finalize_numpy_metrics(
        self, sse: Any, sae: Any, max_error: Any, count: Any, source: str
    ) -> Optional[Dict[str, Any]]:
        """The quality-metrics record of per-band error sums over a shared count; None when
        the count is 0 or below."""
    def compute_quality_metrics(
        self, n_frames: int = 24, batch_size: int = 1048576
    ) -> Optional[Dict[str, Any]]:
        """Per-band errors of the model on frames sampled evenly over time."""
    def _compute_quality_metrics_native(
        self, n_frames: int, batch_size: int
    ) -> Optional[Dict[str, Any]]:
        """The sampled metrics over the prepared training table."""
    def _compute_quality_metrics_native_streaming(
        self, n_frames: int, batch_size: int
    ) -> Optional[Dict[str, Any]]:
        """The sampled metrics over the streaming source, one frame at a time."""
    def save_zema(
        self,
        filename: Any,
        quantization_bit: int = 16,
        mask_mode: str = "static",
        save_residuals: bool = False,
        residual_threshold: float = 0.005,
        residual_dtype: str = "int16",
    ) -> None:
        """Write the trained chunk as a one-chunk .zema container (and, with residuals that
        correct something, "<stem>-rectified.zema" beside it)."""
    def save_chunk_blob(
        self,
        filename: Any,
        quantization_bit: int = 16,
        mask_mode: str = "static",
        save_residuals: bool = False,
        residual_threshold: float = 0.005,
        residual_dtype: str = "int16",
    ) -> Tuple[Any, Any, bytes]:
        """Write the trained chunk as one bare chunk binary; returns (Meta, ChunkMeta, bytes)."""
    def _build_v09_artifacts(
        self,
        *,
        quantization_bit: int,
        mask_mode: str,
        save_residuals: bool = False,
        residual_threshold: float = 0.005,
        residual_dtype: str = "int16",
    ) -> Dict[str, Any]:
        """Every artifact of a save, as a dict (meta, both chunk metas, the three payloads,
        the outlier count)."""
    def _serialized_model(self, weights_bytes: bytes, quantization_info: Any) -> _SerializedModel:
        """A context manager in which `model` is an EngineDecoder over the stored weights."""
    def _build_weights_bytes(self, quantization_bit: int) -> Tuple[bytes, Dict[str, Any]]:
        """(weights payload, quantisation record) of `model`."""
    def _build_mask_bytes(self, mask_mode: str, N: int, H: int, W: int) -> bytes:
        """The mask payload of the training mask ("no", "static" or dynamic)."""
    def _build_residual_bytes(
        self,
        T_: int,
        H_: int,
        W_: int,
        C_: int,
        *,
        residual_threshold: float,
        residual_dtype: str,
    ) -> Tuple[bytes, Optional[Dict[str, Any]]]:
        """(residual payload, residual record) of the residual pass on the current model."""
    def _build_outer_meta(self, pixel_shape: Sequence[int]) -> Any:
        """The dataset's Meta for a (T, H, W, C) pixel shape."""
    def _build_chunk_meta(
        self, quant_info_dict: Dict[str, Any], *, has_residuals: bool, residual_info_dict: Any
    ) -> Any:
        """The ChunkMeta of a saved chunk."""
    def _write_v09_container(self, filename: Any, meta_obj: Any, chunk_blob: bytes) -> None:
        """Write `chunk_blob` as the one chunk of a container at `filename` (never overwrites)."""
