"""Decoding adapters over the native engine (C++ module).

``EngineDecoder`` holds one chunk's network on the CPU, on WGPU (its own decoder or a slot
of a shared ``NativeWgpuDecoderPool``) or on CUDA. A WGPU decoder that fails at
construction, upload, pool preparation or a point/window query switches to the CPU for good,
keeping the error's message in ``fallback_reason``. With the engine's own classes the work
runs without the GIL; a stand-in put in place of an engine class is called with it.
"""

from types import ModuleType
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from zemakit.exceptions import NativeCapabilityError as NativeCapabilityError

HAS_NATIVE: bool
_native: Optional[ModuleType]

OwnerKey = Any
WeightSource = Union[Callable[[], Any], Any]

def validate_native_config(model_config: Dict[str, Any]) -> None:
    """Raise NativeCapabilityError listing every way the configuration leaves Native V1.

    Raises
    ------
    TypeError
        `model_config` is not a dict (subclasses included).
    NativeCapabilityError
        The configuration is outside the profile.
    """

def list_wgpu_adapters() -> List[Dict[str, Any]]:
    """The WGPU adapters the engine sees; empty without the engine."""

def get_wgpu_adapter_index() -> Optional[int]:
    """The adapter index (position in `list_wgpu_adapters`) that WGPU devices created later
    ask for; None by default."""

def set_wgpu_adapter_index(index: Optional[int]) -> None:
    """Store the adapter index for WGPU devices created later; None clears it. Devices that
    exist keep their adapter.

    Raises
    ------
    ValueError
        A negative index.
    """

def get_wgpu_adapter() -> Optional[str]:
    """The adapter name filter (part of "backend: name", any case); None by default."""

def set_wgpu_adapter(name: Optional[str]) -> None:
    """Store the adapter name filter for WGPU devices created later; None clears it."""

def _upload_native_weights(decoder: Any, values: Any) -> Tuple[int, bool, int]:
    """Load weights into an engine decoder: (count, quantized, nbytes)."""

class _WgpuDecoderSlot:
    """A pool slot, read-only (decoder is None for a built-in engine decoder)."""

    @property
    def config_json(self) -> str: ...
    @property
    def decoder(self) -> Any: ...
    @property
    def owner_key(self) -> Optional[OwnerKey]: ...
    @property
    def last_used(self) -> int: ...
    @property
    def weight_count(self) -> int: ...
    @property
    def weight_bytes(self) -> int: ...
    def __init__(self, config_json: str, decoder: Any) -> None: ...

class NativeWgpuDecoderPool:
    """A bounded set of WGPU decoders shared by many engine decoders, under one re-entrant
    lock held for the whole of every operation (queries through one pool are serialised)."""

    @property
    def max_slots(self) -> int: ...
    def __init__(self, max_slots: int = 2) -> None: ...
    @property
    def _slots(self) -> List[_WgpuDecoderSlot]: ...
    def new_owner(self) -> int: ...
    def prepare(self, owner_key: OwnerKey, config_json: str,
                weights: WeightSource) -> Dict[str, Any]: ...
    def forward(self, owner_key: OwnerKey, config_json: str, weights: WeightSource,
                coords: npt.NDArray[np.float32]) -> np.ndarray: ...
    def forward_window(self, owner_key: OwnerKey, config_json: str, weights: WeightSource,
                       off_c: int, off_r: int, divW: float, divH: float, width: int, n: int,
                       t_val: float) -> np.ndarray: ...
    def owner_info(self, owner_key: OwnerKey) -> Dict[str, Any]: ...
    def cache_info(self) -> Dict[str, int]: ...
    def clear(self) -> int: ...
    def _acquire_slot(self, owner_key: OwnerKey, config_json: str,
                      weights: WeightSource) -> _WgpuDecoderSlot: ...

class EngineDecoder:
    """One chunk's network on the native engine.

    Raises
    ------
    NativeCapabilityError
        The configuration is outside the native profile.
    ValueError
        Unknown device, or a pool with a device other than "wgpu".
    RuntimeError
        The native engine is not part of this build.
    """

    @property
    def _config_json(self) -> str: ...
    @property
    def _requested_device(self) -> str: ...
    @property
    def device(self) -> str: ...
    @property
    def last_device(self) -> str: ...
    @property
    def _decoder(self) -> Any:
        """The active stand-in decoder; None in pool mode and for the engine's own classes."""
    @property
    def _decoder_pool(self) -> Any: ...
    @property
    def _pool_owner(self) -> Optional[int]: ...
    @property
    def _pool_generation(self) -> int: ...
    @property
    def _weights(self) -> Any:
        """The kept weights: the object loaded, or a read-only view of the decoder's copy."""
    @property
    def _weight_loader(self) -> Optional[Callable[[], Any]]: ...
    @property
    def fallback_reason(self) -> Optional[str]: ...
    @property
    def out_dim(self) -> int: ...
    @property
    def decoder_in_dim(self) -> int: ...
    @property
    def adapter_name(self) -> str: ...
    def __init__(self, model_config: Dict[str, Any], device: str = "cpu",
                 decoder_pool: Any = None) -> None: ...
    def _set_decoder(self, decoder: Any, device: str) -> None: ...
    def load_weights(self, flat: Any, *, copy_fallback: bool = True,
                     reload_callback: Optional[Callable[[], Any]] = None) -> int: ...
    def _decoder_for_query(self, query_count: int) -> Any: ...
    def _retry_on_cpu(self, error: BaseException) -> None: ...
    @property
    def uses_shared_wgpu_pool(self) -> bool: ...
    def _pool_owner_key(self) -> Tuple[Optional[int], int]: ...
    def _pool_weights(self) -> Any: ...
    def _pool_info(self) -> Dict[str, Any]: ...
    @property
    def cache_allocation_count(self) -> int: ...
    @property
    def weight_buffer_count(self) -> int: ...
    @property
    def cooperative_decode_enabled(self) -> bool: ...
    @property
    def fused_decode_enabled(self) -> bool: ...
    @property
    def fused_decode_min_batch(self) -> int: ...
    @property
    def area_query_limit(self) -> int: ...
    def forward(self, coords: npt.ArrayLike) -> np.ndarray:
        """Decode N points of (x, y, t).

        Raises
        ------
        ValueError
            `coords` is not N rows of three real numbers (refused before any dispatch).
        """
    def forward_window(self, off_c: int, off_r: int, divW: float, divH: float, width: int,
                       n: int, t_val: float) -> np.ndarray: ...
    def forward_area(self, coords: npt.ArrayLike, layout: npt.ArrayLike, areas: npt.ArrayLike,
                     corrections: npt.ArrayLike) -> np.ndarray: ...
