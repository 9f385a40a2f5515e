"""Decompression of one Zstandard frame that records its content size."""

from typing import Optional, Union

def fast_decompress(
    data: Union[bytes, bytearray, memoryview], *, max_size: Optional[int] = None
) -> bytes:
    """The content of one standard Zstandard frame.

    Parameters
    ----------
    max_size
        The most content the frame may declare; a caller that knows the size to expect
        passes it. None means 64 GiB.

    Raises
    ------
    ValueError
        The input is not exactly one frame, the frame records no content size, declares more
        than its blocks can hold, more than `max_size` or more than can be allocated, or is
        damaged.
    """
