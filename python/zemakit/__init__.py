"""zemakit: neural-field compression of geospatial data cubes into .zema containers."""

from .dataset.dataset import open

__version__ = "0.1.0"

__all__ = ["open"]
