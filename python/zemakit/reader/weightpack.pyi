from typing import Any

import numpy as np
import numpy.typing as npt

class PackedWeights:
    def __init__(self, raw: bytes, info: dict[str, Any], recipe: list[int], count: int) -> None: ...
    @property
    def raw(self) -> bytes: ...
    @property
    def info(self) -> dict[str, Any]: ...
    @property
    def recipe(self) -> list[int]: ...
    @property
    def count(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    def decode(self) -> npt.NDArray[np.float32]: ...
    def __eq__(self, other: object) -> bool: ...

def packed_weights(raw: bytes, info: dict[str, Any]) -> PackedWeights:
    """Validates the quantisation info against the payload and packs it with its recipe.

    Raises
    ------
    ValueError
        The payload cannot be described by a recipe.
    KeyError
        A missing "sizes", "scales", "decoder_size" or, for "int8"/"int16", "scale".
    TypeError
        `raw` is not bytes or `info` is not a dict.
    """
