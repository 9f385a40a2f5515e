"""Datasets over .zema containers, the chunk-reader pool they may share, and collections of
containers queried as one cube."""

from .cache import ChunkReaderPool
from .collection import QueryBlock, QueryMemoryError, ZEMACollection
from .dataset import BoundingBox, ZEMADataset

__all__ = ["BoundingBox", "ChunkReaderPool", "QueryBlock", "QueryMemoryError", "ZEMACollection",
           "ZEMADataset"]
