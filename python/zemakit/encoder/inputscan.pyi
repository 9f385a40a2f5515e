"""The input scan of a GeoTIFF series: its frame files and a date for each."""

import datetime
import os
from pathlib import Path
from typing import List, Union

class ProbeResult:
    """Metadata of an input dataset (single TIF or folder of TIFs)."""

    input_folder: Path
    input_files: List[Path]
    dates: List[datetime.datetime]
    def __init__(self, input_folder: Path, input_files: List[Path], dates: List[datetime.datetime]) -> None: ...
    @property
    def T(self) -> int: ...

def probe(input_path: Union[str, os.PathLike]) -> ProbeResult: ...
