from typing import List, Tuple

import numpy as np
from numpy.typing import ArrayLike

__all__: List[str]

def compute_ndvi(red: ArrayLike, nir: ArrayLike) -> np.ndarray:
    """(nir - red) / (nir + red + 1e-8) in the bands' precision; non-finite results are NaN."""

def compute_evi(
    blue: ArrayLike,
    red: ArrayLike,
    nir: ArrayLike,
    g: float = 2.5,
    c1: float = 6,
    c2: float = 7.5,
    l: float = 1,
) -> np.ndarray:
    """g (nir - red) / (nir + c1 red - c2 blue + l + 1e-8); non-finite results are NaN."""

def compute_ndwi(green: ArrayLike, nir: ArrayLike) -> np.ndarray:
    """(green - nir) / (green + nir + 1e-8); non-finite results are NaN."""

def compute_ndmi(nir: ArrayLike, swir: ArrayLike) -> np.ndarray:
    """(nir - swir) / (nir + swir + 1e-8); non-finite results are NaN."""

def compute_temporal_gradient(time_series_data: ArrayLike) -> np.ndarray:
    """Derivative along the first axis per frame step: (next - previous) / 2 inside,
    one-sided differences at both ends; the input's shape and dtype (integers give float64)."""

def compute_spatial_gradient(image_data: ArrayLike) -> Tuple[np.ndarray, np.ndarray]:
    """(grad_x, grad_y): 3 x 3 Sobel sums of an (H, W) image or of each channel of an
    (H, W, C) stack, edges replicated, not divided by 8."""

def _sobel_2d(img: ArrayLike) -> Tuple[np.ndarray, np.ndarray]:
    """(gx, gy) of one (H, W) image."""
