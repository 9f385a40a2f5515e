"""Decompression of one Zstandard frame that records its content size."""

from typing import Union

def fast_decompress(data: Union[bytes, bytearray, memoryview]) -> bytes:
    """The content of one standard Zstandard frame.

    Raises
    ------
    ValueError
        The input is not exactly one frame, the frame records no content size, declares more
        than its blocks can hold or more than 64 GiB, or is damaged.
    """
