"""The planner: compression parameters from the input's size, with a report."""

import os
from typing import Any, Dict, List, Optional, Tuple, Union

from zemakit.encoder.inputscan import ProbeResult

CLIFF_LOG2: int
L_MAX_XY: int
L_MAX_T: int
HASH_MIN: int
HASH_MAX_XY: int
HASH_MAX_T: int
ACTIVATION_BUFFER_GB: float
DTYPE_SCALE: Dict[str, float]

class Plan:
    """Output of estimate_params: the final params + the explanation + the budget."""

    params: Dict[str, Any]
    estimated: Dict[str, Any]
    downgrades: List[Dict[str, str]]
    report: str
    feasible: bool
    def __init__(
        self,
        params: Dict[str, Any],
        estimated: Dict[str, Any],
        downgrades: List[Dict[str, str]] = [],
        report: str = "",
        feasible: bool = True,
    ) -> None: ...

def _count_hash_params(
    base_res: int, scale: float, n_levels: int, hash_size: int, features: int, dims: int
) -> int: ...
def solve_hash_size_for_collision_ratio(
    base_res: float,
    scale: float,
    n_levels: int,
    dims: int,
    max_collision_ratio: float = 1.0,
    hard_cap: int = 25,
) -> int: ...
def _decoder_params(hidden: int, n_hidden_layers: int, input_dim: int, output_dim: int) -> int: ...
def _residual_threshold_for(total_values: int, base: float = 0.005) -> float: ...
def _estimate_gpu_mem_gb(total_params: int, block_pixels: int = 1, n_bands: int = 3) -> float: ...
def _gpu_free_gb() -> Optional[float]: ...
def estimate_params(
    probe: ProbeResult,
    gpu_mem_gb: Optional[float] = None,
    safety_factor: float = 0.85,
    block_size_override: Optional[Tuple[int, int]] = None,
    xy_tile_size_override: Optional[int] = None,
    t_tile_size_override: Optional[int] = None,
) -> Plan: ...
def build_report(probe: ProbeResult, plan: Plan) -> str: ...
def plan_to_config_dict(
    plan: Plan, input_path: Union[str, os.PathLike], output_model: Union[str, os.PathLike]
) -> Dict[str, Dict[str, Any]]: ...
