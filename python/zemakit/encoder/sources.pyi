"""The data-source layer: DataSource, the compound sources and their probe records."""

import datetime
import os
from typing import Any, List, Optional, Union

import numpy as np

from .inputscan import ProbeResult

PathLike = Union[str, os.PathLike]

class DataSource:
    """Base class of the training-data sources; holds no state and defines no operation."""

    def __init__(self) -> None: ...

class FolderLayoutSource(DataSource):
    """A HiGLASS product folder, or the LAI/FPAR pair of one tile, through the folder loader."""

    root: str
    dataset_mode: str
    tile_name: Optional[str]
    H: int
    W: int
    T: int
    C: int
    dates: List[datetime.datetime]
    def read_window(self, t: int, r0: int, r1: int, c0: int, c1: int) -> np.ndarray: ...

def open_source(path: PathLike, *, dataset_mode: Optional[str] = None,
                layout: Any = None) -> DataSource:
    """The data source of a compound input ("hls", "higlass", "higlass_lai_fpar")."""
def source_to_probe(source: DataSource, path: PathLike) -> ProbeResult:
    """The ProbeResult describing a compound source, for the estimator."""
