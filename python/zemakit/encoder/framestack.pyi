"""A dated GeoTIFF series converted into NPY frames (HWC) with metadata.json."""

import os
from pathlib import Path
from typing import Any, Optional, Union

METADATA_FILENAME: str
FORMAT_VERSION: int

def convert_tif_folder_to_npy(
    input_folder: Union[str, os.PathLike],
    output_folder: Union[str, os.PathLike],
    *,
    overwrite: bool = False,
) -> Path:
    """Converts a folder of dated GeoTIFF frames (or one .tif) into NPY frames."""

def _json_nodata(value: Any) -> Union[None, str, float]: ...
def _same_nodata(left: Any, right: Any) -> bool: ...
