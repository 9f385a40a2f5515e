"""Derived products of decoded frames: spectral indices of band planes."""

from .vegetation import compute_evi, compute_ndmi, compute_ndvi, compute_ndwi

__all__ = ["compute_ndvi", "compute_evi", "compute_ndwi", "compute_ndmi"]
