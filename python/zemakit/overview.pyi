"""The overview.tif sidecar of a container: a small picture of one frame, rendered through the
mosaic reader, stored as the container's last entry and read back for a viewer's first paint."""

import os
from typing import Any, Optional, Tuple, Union

import numpy as np
from affine import Affine

from zemakit.format.container import Container

SIDECAR_NAME: str

def render_overview(ds: Any, max_dim: int = 2048, t_idx: int = 0) -> Tuple[np.ndarray, Affine]:
    """Frame `t_idx` of an open dataset sampled at most `max_dim` pixels on each side.

    Returns the (oh, ow, C) float32 array (NaN where masked or uncovered) and its transform,
    a and e scaled by W / ow and H / oh (the identity when the dataset has none). Each chunk
    reader is released once drawn.

    Raises
    ------
    ValueError
        "max_dim must be positive", before anything is decoded.
    TypeError
        When max_dim or t_idx is not a number.
    """

def _overview_tif_bytes(arr: np.ndarray, transform: Optional[Affine], crs: Any) -> bytes:
    """The sidecar GeoTIFF of a (rows, columns, bands) array: float32, deflate, no no-data;
    NaN stored as 0.0 and infinities as the array type's finite ends."""

def read_overview(container: Container) -> Optional[Tuple[np.ndarray, Affine]]:
    """(float32 array, transform) of the container's sidecar, or None without one.

    Raises
    ------
    OSError
        When the sidecar is no GeoTIFF (only the GeoTIFF driver may read it).
    ValueError
        When it declares more pixels than a container entry may expand to.
    """

def _overview_frame(container: Container) -> int:
    """The frame the sidecar shows, as baked; 0 when it records none or there is none."""

def _overview_with_frame(container: Container) -> Optional[Tuple[np.ndarray, Affine, int]]:
    """read_overview's pair and _overview_frame's frame from one read of the sidecar, or None
    without one; raises as either does."""

def bake_overview(
    path: Union[str, os.PathLike], max_dim: int = 2048, t_idx: int = 0, verbose: Any = True
) -> bool:
    """Renders the overview of the container at `path` and stores it as its last entry,
    rewriting the container atomically; every other entry is copied as it is stored."""

def strip_overview(path: Union[str, os.PathLike], verbose: Any = True) -> bool:
    """Removes the sidecar, rewriting the container atomically; False (nothing written) when
    the container has none."""
