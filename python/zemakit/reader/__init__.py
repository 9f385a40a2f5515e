"""Decoding: the chunk reader, packed weights and chunk preparation."""

__all__ = ["ZEMAReader"]


def __getattr__(name):
    # Loaded on first use: importing the packed-weight module must not load the reader.
    if name == "ZEMAReader":
        from .reader import ZEMAReader

        return ZEMAReader
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
