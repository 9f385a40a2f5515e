"""Datasets over .zema containers, and the chunk-reader pool they may share."""

from .cache import ChunkReaderPool
from .dataset import BoundingBox, ZEMADataset

__all__ = ["BoundingBox", "ChunkReaderPool", "ZEMADataset"]
