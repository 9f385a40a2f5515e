from typing import Any

import numpy as np
import numpy.typing as npt

class ZEMAReader:
    @staticmethod
    def _decode_weights_from_raw(raw: bytes, info: dict[str, Any]) -> npt.NDArray[np.float32]:
        """The flat float32 weight vector of a decompressed weights payload.

        Raises
        ------
        ValueError
            Unknown mode, or a payload whose length disagrees with the sizes.
        KeyError
            A missing "scale", "sizes", "scales" or "decoder_size".
        """
