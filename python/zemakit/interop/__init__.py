"""Decoded frames to other tools: GeoTIFF files and xarray objects."""

from .interop import dataset_to_xarray, save_frame_as_tif

__all__ = ["dataset_to_xarray", "save_frame_as_tif"]
