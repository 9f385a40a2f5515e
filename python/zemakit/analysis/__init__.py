"""Derived products of decoded frames: spectral indices of band planes and gradients."""

from .vegetation import (
    compute_evi,
    compute_ndmi,
    compute_ndvi,
    compute_ndwi,
    compute_spatial_gradient,
    compute_temporal_gradient,
)

__all__ = [
    "compute_ndvi",
    "compute_evi",
    "compute_ndwi",
    "compute_ndmi",
    "compute_temporal_gradient",
    "compute_spatial_gradient",
]
