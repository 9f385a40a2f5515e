"""The input probe: a GeoTIFF file or folder of frames described from its headers."""

import datetime
import os
from pathlib import Path
from typing import List, Optional, Tuple, Union

class ProbeResult:
    """Metadata of an input dataset (single TIF or folder of TIFs)."""

    input_folder: Path
    input_files: List[Path]
    H: int
    W: int
    T: int
    n_bands: int
    dtype: str
    dates: List[datetime.datetime]
    has_nodata: bool
    crs: Optional[str]
    bounds: Optional[Tuple[float, float, float, float]]
    file_size_total: int
    notes: List[str]
    def __init__(
        self,
        input_folder: Path,
        input_files: List[Path],
        H: int,
        W: int,
        T: int,
        n_bands: int,
        dtype: str,
        dates: List[datetime.datetime],
        has_nodata: bool,
        crs: Optional[str] = None,
        bounds: Optional[Tuple[float, float, float, float]] = None,
        file_size_total: int = 0,
        notes: List[str] = [],
    ) -> None: ...

def probe(input_path: Union[str, os.PathLike]) -> ProbeResult: ...
