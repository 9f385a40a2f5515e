"""Datasets over .zema containers, and the chunk-reader pool they may share."""

from .cache import ChunkReaderPool

__all__ = ["ChunkReaderPool"]
