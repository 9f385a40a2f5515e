"""Decoding: the chunk reader, packed weights and chunk preparation."""

from .reader import ZEMAReader

__all__ = ["ZEMAReader"]
