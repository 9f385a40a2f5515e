"""The .zema container format: containers, metadata records and geotransforms."""

from .affine import Affine, coerce_affine
from .container import Container, extract_container, is_zema_container, package_folder, write_container
from .meta import BandInfo, Meta, SensorInfo, TimeInfo

__all__ = [
    "Affine",
    "BandInfo",
    "Container",
    "Meta",
    "SensorInfo",
    "TimeInfo",
    "coerce_affine",
    "extract_container",
    "is_zema_container",
    "package_folder",
    "write_container",
]
