"""The one-call front end: estimate_config, compress (with tiled_arguments) and autopilot (C++
module)."""

import os
from typing import Any, Dict, Optional, Sequence, Tuple, Union

from .config import ZEMAConfig

PathLike = Union[str, os.PathLike]

_TILED_PARAM_KEYS: Tuple[str, ...]

def _normalize_block_size(block_size: Any) -> Optional[Tuple[int, int]]: ...
def _resolve_compound_layout(cfg: ZEMAConfig) -> Any: ...
def estimate_config(
    input_path: PathLike,
    output_path: Optional[PathLike] = None,
    *,
    gpu_mem_gb: Optional[float] = None,
    dataset_mode: Optional[str] = None,
    layout: Any = None,
    xy_tile_size: Optional[int] = None,
    t_tile_size: Optional[int] = None,
    block_size: Union[None, int, Sequence[int]] = None,
) -> ZEMAConfig:
    """Probes and plans an input, prints the plan report and returns its ZEMAConfig."""
def tiled_arguments(config: Union[ZEMAConfig, PathLike]) -> Dict[str, Any]:
    """The 22 keywords compress hands ``zemakit.tiled.encode_tiled`` for a configuration (or
    its YAML file), as a new dict in encode_tiled's order; e.g.
    ``encode_tiled(**tiled_arguments(cfg), executor=client.get_executor())``."""
def compress(config: Union[ZEMAConfig, PathLike]) -> str:
    """Encodes by a ZEMAConfig (or its YAML file) through the tiled encoder."""
def autopilot(
    input_path: PathLike,
    output_path: Optional[PathLike] = None,
    *,
    gpu_mem_gb: Optional[float] = None,
    dry_run: bool = False,
    xy_tile_size: Optional[int] = None,
    t_tile_size: Optional[int] = None,
    block_size: Union[None, int, Sequence[int]] = None,
) -> Optional[str]:
    """Probe, plan, then train and write the container; a dry run stops after the plan."""
