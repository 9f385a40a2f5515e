"""The chunk payload writers of the packaging (C++ module): weights quantised and packed, mask
bits packed and framed, residual corrections framed. Arrays and bytes in, bytes out; the
lines a save prints are printed here too."""

from typing import Any, Dict, Iterable, Optional, Sequence, Tuple

import numpy.typing as npt

def weights_payload(
    components: Sequence[npt.ArrayLike], names: Sequence[str], quantization_bit: Any
) -> Tuple[bytes, Dict[str, Any]]:
    """The compressed weights payload and its quantisation record.

    Raises
    ------
    ValueError
        No components, a component without values in the integer modes, weights that are
        not finite there, or names and components of different lengths.
    """

def mask_payload(
    valid: Optional[npt.ArrayLike],
    mask_mode: Any,
    N: int,
    H: int,
    W: int,
    block_size: Iterable[int] = (1, 1),
) -> bytes:
    """The mask payload of N frames of H x W pixels from validity flags (True = valid).

    Raises
    ------
    ValueError
        Flags that do not fill N x H x W pixels (or N x ceil(H/bh) x ceil(W/bw) blocks).
    """

def check_outlier_layout(T: int, H: int, W: int, C: int) -> None:
    """Refuses a (T, H, W, C) cube whose corrections the residual payload cannot hold.

    Raises
    ------
    ValueError
        A size past the layout's int32 fields, or a frame of 2^31 values or more.
    """

def pack_bits(flags: npt.ArrayLike) -> bytes:
    """Flags packed eight to a byte, the first in the most significant bit; zero padded."""

def residual_payload(
    positions: npt.ArrayLike,
    values: npt.ArrayLike,
    T: int,
    H: int,
    W: int,
    C: int,
    band_scales: Optional[Sequence[float]] = None,
) -> Tuple[bytes, Dict[str, Any]]:
    """The residual payload of corrections at value indices ((t*H + y)*W + x)*C + c.

    Returns the payload and a dict with "dtype", "outlier_count", "outlier_value_scale",
    "position_bytes", "value_bytes", "clipped", the per-band quantisation error as
    "sq_error", "abs_error" and "max_error", and "errors", value minus stored correction of
    each correction in the order given.

    Raises
    ------
    ValueError
        A frame of 2^31 values or more, a position outside the cube or given twice, a value
        that is not finite, or band scales that are not C positive numbers.
    """
