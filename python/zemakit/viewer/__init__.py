"""The desktop viewer and the tiled mosaic reader it paints multi-chunk containers through."""

from .tilemosaic import MultiChunkReaderShim

__all__ = ["MultiChunkReaderShim"]
