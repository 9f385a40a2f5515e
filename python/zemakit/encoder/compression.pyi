"""Compression of payloads into one Zstandard frame."""

from typing import Union

def fast_compress(data: Union[bytes, bytearray, memoryview]) -> bytes:
    """One Zstandard frame (level 3) whose header records the decompressed size."""
