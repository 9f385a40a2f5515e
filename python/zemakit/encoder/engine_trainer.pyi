"""Training adapter over the native engine (C++ module).

``EngineTrainer`` owns one engine trainer for one model configuration, on the CPU, WGPU or
CUDA. A GPU trainer that cannot be built, or whose call fails later while its weights can
still be read, moves to the CPU for good, keeping the reason in ``fallback_reason``.
"""

from types import ModuleType
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

HAS_NATIVE: bool
_native: Optional[ModuleType]

def validate_native_config(model_config: Dict[str, Any]) -> None: ...

ArrayLike = npt.ArrayLike

def _trainer_provider() -> Any:
    """The engine as this module sees it, for a compressor that builds its trainer itself."""

class EngineTrainer:
    """The trainable network of one model configuration on the native engine.

    Every call holds the trainer's own lock, so threads may share one trainer; the GIL is
    released around the engine's work.
    """

    @property
    def _config(self) -> Dict[str, Any]:
        """A copy of the trainer's own configuration (changing it changes nothing)."""
    @property
    def _trainer(self) -> Any:
        """The Python stand-in behind the active engine trainer; None for a built-in one."""
    @property
    def fallback_reason(self) -> Optional[str]: ...
    @property
    def device(self) -> str: ...
    @property
    def requested_device(self) -> str: ...
    @property
    def output_dim(self) -> int: ...
    @property
    def weight_count(self) -> int: ...

    def __init__(self, model_config: Dict[str, Any], device: str = "cpu") -> None:
        """Build the engine trainer for `device` ("cpu", "wgpu" or "cuda").

        Raises
        ------
        TypeError
            `model_config` is not a dict itself, or `device` is not a str.
        NativeCapabilityError
            The configuration is outside the native profile (checked first).
        ValueError
            `device` is not exactly "cpu", "wgpu" or "cuda".
        RuntimeError
            The engine (or its CPU trainer) is missing.
        """
    @staticmethod
    def _validate_config(model_config: Dict[str, Any]) -> None: ...
    def _set_trainer(self, device: str) -> None: ...
    def _fallback_to_cpu(self, error: BaseException) -> bool:
        """Move a failing GPU trainer to the CPU with its weights; False when impossible."""

    @property
    def adapter_name(self) -> str: ...
    @property
    def step(self) -> int: ...
    @property
    def weight_buffer_count(self) -> int: ...
    @property
    def storage_limit_bytes(self) -> int: ...
    @property
    def training_scratch_bytes_per_query(self) -> int: ...
    @property
    def cooperative_matrix_enabled(self) -> bool: ...
    @property
    def fused_mlp_enabled(self) -> bool: ...
    @property
    def fused_mlp_min_batch(self) -> int: ...
    @property
    def resident_training_pool_count(self) -> int: ...
    @property
    def resident_training_pool_total(self) -> int: ...

    # Resident pools (GPU engine trainers).
    def upload_training_pool(self, coords: ArrayLike, targets: ArrayLike) -> int: ...
    def clear_training_pools(self) -> None: ...
    def select_training_pool(self, index: float) -> int: ...
    def append_indexed_training_pool(self, global_indices: ArrayLike, targets: ArrayLike,
                                     time_values: ArrayLike, spatial_size: int,
                                     grid_width: int, target_dtype: str) -> int:
        """Append an indexed pool; targets go as float16 pairs or float32 bits in uint32.

        Raises
        ------
        ValueError
            A position outside [0, 2^32), or `target_dtype` not "float16"/"float32".
        """
    def update_training_pool_cdf(self, cdf: ArrayLike) -> int: ...
    def set_training_pool_importance_alpha(self, alpha: float) -> None: ...
    def refresh_training_pool_cdf(self) -> int: ...
    def train_step_from_pool(self, batch_size: int, learning_rate: float,
                             importance: bool = False) -> float: ...
    def train_step_from_pool_async(self, batch_size: int, learning_rate: float,
                                   importance: bool = False) -> None: ...
    def train_step_from_pool_range(self, start: int, stride: int, batch_size: int,
                                   learning_rate: float) -> float: ...
    def train_step_from_pool_range_async(self, start: int, stride: int, batch_size: int,
                                         learning_rate: float) -> None: ...

    # Weights, inference and steps.
    def load_weights(self, weights: ArrayLike) -> int: ...
    def initialize_weights(self, seed: int = 42) -> int: ...
    def weights(self) -> npt.NDArray[np.float32]: ...
    def forward(self, coords: ArrayLike) -> npt.NDArray[np.float32]: ...
    def mse_loss(self, coords: ArrayLike, targets: ArrayLike) -> float: ...
    def loss_and_gradients(self, coords: ArrayLike,
                           targets: ArrayLike) -> Tuple[float, npt.NDArray[np.float32]]: ...
    def train_step(self, coords: ArrayLike, targets: ArrayLike, learning_rate: float) -> float:
        """One synchronous step; a failing GPU step is repeated once on the CPU.

        Raises
        ------
        ValueError
            coords not rows of three values, targets not one row of `output_dim` values per
            coordinate row, or a learning rate that is not finite (before the engine is asked,
            so a bad batch never moves the trainer to the CPU).
        """
    def train_step_streaming(self, coords: ArrayLike, targets: ArrayLike, learning_rate: float,
                             *, read_loss: bool = False) -> Optional[float]:
        """One streamed step: WGPU asynchronous, CUDA float16/float32 targets, else
        synchronous, as ZEMAKIT_WGPU_STREAM_ASYNC and ZEMAKIT_CUDA_STREAM_TARGET_DTYPE say."""

    # Loss weights, profiling and the weight layout.
    def set_loss_weights(self, weights: ArrayLike) -> int: ...
    def profile_train_step(self, coords: ArrayLike, targets: ArrayLike,
                           learning_rate: float) -> Dict[str, float]: ...
    def profile_train_step_from_pool(self, batch_size: int, learning_rate: float,
                                     importance: bool = False) -> Dict[str, float]: ...
    @staticmethod
    def _grid_weight_count(config: Dict[str, Any], prefix: str, dimensions: int) -> int:
        """Parameters of the hash grid of `prefix`'s five keys, as the engine lays it out.

        Raises
        ------
        KeyError
            A key of the grid is missing.
        ValueError
            A key outside the engine's bounds, or `dimensions` outside 1 .. 3.
        """
    def export_weight_components(self) -> Tuple[List[npt.NDArray[np.float32]], List[str]]:
        """(parts, names): "spatial", "phenology" unless disabled, "decoder".

        Raises
        ------
        ValueError
            The configuration's grids do not fit the trainer's weight vector.
        """
