from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from zemakit.format.chunk_io import ChunkSections

_Array = npt.NDArray[np.float32]
_Indices = Union[Sequence[int], npt.NDArray[np.integer]]

torch: Any  # the torch module, or None where it is not installed

class ZEMAReader:
    """The reader of one chunk: loads its weights, model, mask and residuals and
    reconstructs windows, frames, pixel series and points in physical units.

    Modes: "native_wgpu" (default), "native_cpu", "native_cuda" (the native engine) and
    "tcnn_cuda" (the torch network over tiny-cuda-nn). A reader decodes one chunk; call
    `reset` before loading another into it. One thread at a time.
    """

    _MODE_MAP: Dict[str, Tuple[str, str]]
    backend: str
    device: str
    mode: str
    model: Any
    model_config: Optional[Dict[str, Any]]
    dataset_meta: Optional[Dict[str, Any]]
    has_residuals: bool
    quant_mode: Optional[str]
    mask_vol: Any
    mask_is_static: bool
    residuals: Optional[_Array]
    _gpu_quantized_upload: bool
    _decoder_pool: Any
    _estimated_resident_bytes: int
    _mask_version: str
    def __init__(self, mode: str = "native_wgpu", *, decoder_pool: Any = None,
                 gpu_quantized_upload: Any = True) -> None:
        """
        Raises
        ------
        ValueError
            An unknown mode, or a decoder pool with a mode other than "native_wgpu".
        ImportError
            "tcnn_cuda" without PyTorch or tiny-cuda-nn.
        RuntimeError
            "tcnn_cuda" without a CUDA device.
        """
    @property
    def estimated_resident_bytes(self) -> int:
        """Bytes the loaded chunk holds, its caches counted at their bounds."""
    def load(self, zmc_path: Any) -> None:
        """Load the first chunk of a container file.

        The chunk's region is its manifest bounds widened by the manifest's ``overlap`` and
        ``t_overlap`` (clipped to the container), as it was stored.

        Raises
        ------
        FileNotFoundError
            Nothing at the path.
        ValueError
            A container without chunks.
        """
    def load_chunk_bytes(self, chunk_bytes: Optional[bytes], dataset_meta: Dict[str, Any], *,
                         _prefetched_sections: Optional[ChunkSections] = None,
                         _prepared_weights: Optional[Tuple[bytes, Any]] = None) -> None:
        """Load one chunk binary with its reader dataset metadata (kept, not copied).

        Raises
        ------
        DecompressionError
            A mask or residual section that does not decode (the cause is chained).
        ValueError
            Sizes out of range in the metadata or the model configuration.
        NativeCapabilityError
            A configuration the native engine cannot decode.
        """
    def _load_weights_from_raw(self, weights_raw: bytes, q_info: Dict[str, Any]) -> None: ...
    @staticmethod
    def _decode_weights_from_raw(weights_raw: bytes, q_info: Dict[str, Any]) -> _Array:
        """The flat float32 weight vector of a decompressed weights payload.

        Raises
        ------
        ValueError
            Unknown mode, or a payload whose length disagrees with the sizes.
        KeyError
            A missing "scale", "sizes", "scales" or "decoder_size".
        """
    def _init_model(self, reload_callback: Optional[Callable[[], Any]] = None) -> None:
        """Initialize the selected decoder from the container's flat weights."""
    def reset(self) -> None:
        """Release the model and the chunk's state; the reader can be loaded again."""
    def _lonlat_to_rowcol(self, lon: float, lat: float) -> Tuple[float, float]: ...
    def _denorm(self, arr: _Array, meta: Dict[str, Any]) -> _Array: ...
    def reconstruct_window(self, t_idx: Optional[int] = None, row_off: int = 0, col_off: int = 0,
                           height: int = 0, width: int = 0, band_idx: int = -1,
                           chunk_size: int = 262144, apply_mask: Any = True,
                           add_residuals: Any = True, t_norm: Optional[float] = None) -> _Array:
        """A window of one time, (height, width, C), or (height, width) for band_idx 1..C.

        Raises
        ------
        RuntimeError
            No model loaded.
        NotImplementedError
            A chunk whose norm_mode is not 3.
        ValueError
            A window outside the chunk, no time, band_idx 0 or below -1, chunk_size below 1.
        IndexError
            t_idx outside [0, T), band_idx above C.
        """
    def reconstruct_single_frame(self, t_idx: int, band_idx: int = -1,
                                 chunk_size: int = 262144, apply_mask: Any = True,
                                 add_residuals: Any = True) -> _Array: ...
    def get_residual(self, t_idx: int) -> Optional[_Array]:
        """Frame t_idx's residual corrections (H, W, C), or None without residuals."""
    def reconstruct_pixel_series(self, row: int, col: int, chunk_size: int = 65536,
                                 apply_mask: Any = True, add_residuals: Any = True) -> _Array:
        """The (T, C) series of one pixel.

        Raises
        ------
        IndexError
            A pixel outside the chunk.
        """
    def _forward_point_coords(self, coords: npt.ArrayLike, chunk_size: int) -> _Array: ...
    def reconstruct_points(self, rows: _Indices, cols: _Indices, *, t_idx: Optional[int] = None,
                           t_norm: Optional[float] = None, chunk_size: int = 262144,
                           apply_mask: Any = True, add_residuals: Any = True) -> _Array:
        """(N, C) values of paired pixels at one time."""
    def reconstruct_points_times(self, rows: _Indices, cols: _Indices, t_indices: _Indices, *,
                                 chunk_size: int = 262144, apply_mask: Any = True,
                                 add_residuals: Any = True) -> _Array:
        """(N, K, C) values of paired pixels at K frames, in one evaluation."""
    def reconstruct_point_series(self, rows: _Indices, cols: _Indices, *,
                                 chunk_size: int = 262144, apply_mask: Any = True,
                                 add_residuals: Any = True) -> _Array:
        """(N, T, C) values of paired pixels at every frame, in one evaluation."""
