"""The tiled mosaic reader: a multi-chunk ZEMADataset with the surface of a loaded ZEMAReader.

Construction reads each chunk's flags header only; queries route through the dataset, its
chunk readers and the mosaic renderer, which decodes only the requested pixels.
"""

from typing import Any, Dict, Iterator, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from zemakit.dataset.dataset import ZEMADataset

class _CompositeMaskSentinel:
    """The value of `mask_vol` when some chunk has a no-data mask; true, text "<composite-mask>"."""

    def __bool__(self) -> bool: ...

class _CompositeModelSentinel:
    """The value of `model`: accepts eval() and parameters() and refuses inference."""

    def eval(self) -> "_CompositeModelSentinel": ...
    def parameters(self) -> Iterator[Any]: ...
    def __bool__(self) -> bool: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        """Raises NotImplementedError: decode through the shim's reconstruct_window."""

class MultiChunkReaderShim:
    """One reader surface over a multi-chunk dataset; the dataset stays the caller's until
    `reset` closes it.

    Raises
    ------
    TypeError
        `dataset` is no ZEMADataset.
    """

    is_composite: bool
    _ds: ZEMADataset
    mode: Any
    device: str
    has_residuals: bool
    mask_vol: Optional[_CompositeMaskSentinel]
    mask_is_static: bool
    quant_mode: None
    model: _CompositeModelSentinel
    dataset_meta: Dict[str, Any]
    def __init__(self, dataset: ZEMADataset) -> None: ...
    def reset(self) -> None:
        """Closes the dataset, ignoring any error; the shim is spent afterwards."""
    def render_decimated_window(self, t_norm: Optional[float], t_idx: Optional[int],
                                row_idx_np: Sequence[int], col_idx_np: Sequence[int], *,
                                apply_mask: bool = True, add_residuals: bool = True,
                                retain_readers: bool = True) -> npt.NDArray[np.float32]:
        """(rows, cols, bands) float32 at the global rows crossed with the global columns,
        NaN where nothing valid covers a pixel; overlapping chunks blend with feathered seams.

        Raises
        ------
        RuntimeError
            "Unsupported viewer decode backend: ..." for a chunk reader of another back end.
        ValueError
            A manifest whose bounds do not fit the dataset or the chunk.
        """
    def _decode_grid_native(self, cr: Any, local_rows: Sequence[int], local_cols: Sequence[int],
                            t_val_f: float, bh: int, bw: int) -> npt.NDArray[np.float32]:
        """A native chunk's physical values at its rows crossed with its columns.

        Raises
        ------
        NotImplementedError
            "native viewer render supports norm_mode=3 only".
        """
    def _decode_grid_tcnn(self, cr: Any, local_rows: Sequence[int], local_cols: Sequence[int],
                          t_val_f: float, bh: int, bw: int) -> npt.NDArray[np.float32]:
        """A torch chunk's physical values on the grid, in any of the four norm modes.

        Raises
        ------
        RuntimeError
            "GeoTransform is required for tcnn norm_mode 0, 1, or 2",
            "local_planar_params are required for norm_mode=2".
        """
    def _chunk_t_val(self, chunk_reader: Any, t_idx: Optional[int], t_norm: Optional[float],
                     tb: Sequence[int]) -> float: ...
    def get_mask(self, t_idx: int) -> npt.NDArray[np.bool_]: ...
    def get_mask_decimated(self, t_idx: Optional[int], row_idx_np: Sequence[int],
                           col_idx_np: Sequence[int]) -> npt.NDArray[np.bool_]: ...
    def get_pixel_mask_series(self, row: int, col: int) -> npt.NDArray[np.bool_]: ...
    def get_residual(self, t_idx: int) -> Optional[npt.NDArray[np.float32]]: ...
    def reconstruct_window(self, t_idx: Optional[int] = None, t_norm: Optional[float] = None,
                           row_off: int = 0, col_off: int = 0, height: int = 0, width: int = 0,
                           band_idx: Optional[int] = -1) -> npt.NDArray[np.float32]: ...
    def reconstruct_single_frame(self, t_idx: int, band_idx: Optional[int] = -1,
                                 chunk_size: int = 262144, apply_mask: bool = True,
                                 add_residuals: bool = True) -> npt.NDArray[np.float32]: ...
    def reconstruct_pixel_series(self, row: int, col: int) -> npt.NDArray[np.float32]: ...
    def _lonlat_to_rowcol(self, lon: float, lat: float) -> Tuple[int, int]:
        """The pixel that holds map position (lon, lat); not clipped to the raster.

        Raises
        ------
        ValueError
            "dataset has no transform; lonlat unavailable".
        """
    def _coords_from_rowcol(self, *args: Any, **kwargs: Any) -> Any:
        """Raises NotImplementedError: each chunk has its own coordinate space."""
