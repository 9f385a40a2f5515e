"""The data side of the tiled encoder: tiles, windowed reads, the container (C++ module).

A tile is a plain dict {"id": (t, y, x), "core": ((t0, t1), (y0, y1), (x0, x1)),
"stored": (...)}: the cells it owns and the window it reads and trains on.
"""

import os
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

PathLike = Union[str, os.PathLike]
Tile = Dict[str, Any]

def plan_input(input_path: PathLike, dataset_mode: Optional[str], tile_name: Optional[str],
               data_scale: Optional[float], valid_range: Optional[Sequence[float]],
               xy_tile_size: int, t_tile_size: int, overlap: int, t_overlap: int,
               only_tiles: Optional[Sequence[Sequence[int]]]) -> Dict[str, Any]:
    """Plans the input's frames and tiles and checks the whole input."""
def layout_settings(dataset_mode: str, layout: Any,
                    data_scale: Any) -> Tuple[Optional[str], Any]:
    """The (tile_name, data_scale) a tiled encode reads the folder with."""
def read_tile(input_path: PathLike, dataset_mode: Optional[str], tile_name: Optional[str],
              data_scale: Optional[float], valid_range: Optional[Sequence[float]], tile: Tile,
              dtype: Any) -> Tuple[np.ndarray, np.ndarray, Dict[str, Any]]:
    """The tile's stored window as (volume in physical values, no-data mask, meta_info)."""
def tile_batch_size(batch_size: Optional[int], valid_samples: int,
                    epochs: Optional[int] = None) -> int:
    """The batch a tile's fit takes: at most one pass over its valid samples, and about
    `epochs` passes over the fit's minimum steps (never below the engine's multiple)."""
def check_empty_tile(input_path: PathLike, dataset_mode: Optional[str], tile_name: Optional[str],
                     data_scale: Optional[float], valid_range: Optional[Sequence[float]],
                     tile: Tile) -> None:
    """ValueError when valid_range made every valid pixel of the tile no data."""
def write_container(output_path: PathLike, meta_json: str, extent: Sequence[int],
                    xy_tile_size: int, t_tile_size: int, overlap: int, t_overlap: int,
                    trained: List[Tuple[Tile, bytes, str]], not_trained: List[Tile],
                    timestamps: List[str], transform: Optional[Sequence[float]],
                    global_start_date: Optional[str], global_end_date: Optional[str]) -> str:
    """Writes one container of the trained tiles' chunk binaries; returns its path."""
def tiled_workers(workers: Optional[int] = None) -> int: ...
def threads_per_worker(workers: int) -> int: ...
def limit_process_threads(threads: int) -> None: ...
def end_with_parent(parent_pid: int) -> None:
    """Ends this worker process when its parent dies (now, when it is already gone)."""
def target_exists(output_path: PathLike) -> bool: ...
