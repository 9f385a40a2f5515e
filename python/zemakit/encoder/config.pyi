"""ZEMAConfig: the encoder configuration, from the planner's dictionary or YAML (C++ module)."""

import os
from typing import Any, Dict, List, Optional, Sequence, Union

class ZEMAConfig:
    """The encoder configuration as flat, writable attributes.

    Built from the planner's configuration dictionary (``from_dict``) or its YAML form
    (``from_yaml``); ``to_yaml`` writes it back in the same layout. Keywords of the
    constructor set attributes by name over the defaults.
    """

    input_folder: Optional[str]
    output_model: Optional[str]
    dataset_mode: str
    data_scale: Any
    input_valid_range: Optional[List[float]]
    global_start_date: Any
    global_end_date: Any
    layout: Any
    tile_name: Optional[str]
    train_mode: str
    lr: float
    lr_hash: Optional[float]
    batch_size: Optional[int]
    block_size: Sequence[int]
    cords_norm_mode: Optional[int]
    quantization_bit: int
    mask_mode: str
    save_residuals: bool
    residual_threshold: Any
    bake_preview: bool
    tiled_enabled: bool
    xy_tile_size: int
    t_tile_size: int
    tile_overlap: int
    t_tile_overlap: int
    only_tiles: Optional[List[Sequence[int]]]
    prefetch_chunks: int
    # The optional model and training settings forwarded to every tile (None: not set).
    def __getattr__(self, name: str) -> Any: ...
    def __init__(self, **kwargs: Any) -> None: ...
    @staticmethod
    def from_dict(d: Dict[str, Any]) -> "ZEMAConfig": ...
    @staticmethod
    def from_yaml(path: Union[str, os.PathLike]) -> "ZEMAConfig":
        """The configuration of a YAML file laid out like the planner dictionary.

        Raises
        ------
        ValueError
            A file of more than 64 MiB (before it is read), or one holding no mapping.
        TypeError
            A value of the wrong kind, quoted in at most 200 characters.
        """
    def to_dict(self) -> Dict[str, Any]: ...
    def to_yaml(self, path: Optional[Union[str, os.PathLike]] = None) -> str: ...
