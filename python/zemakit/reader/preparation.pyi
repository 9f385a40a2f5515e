import numpy as np
import numpy.typing as npt

from zemakit.format.chunk_io import ChunkSections
from zemakit.reader.weightpack import PackedWeights

class PreparedChunk:
    def __init__(
        self,
        sections: ChunkSections,
        weights_raw: bytes,
        weights: npt.NDArray[np.float32] | PackedWeights,
        payload_bytes: int,
        estimated_peak_bytes: int,
    ) -> None: ...
    @property
    def sections(self) -> ChunkSections: ...
    @property
    def weights_raw(self) -> bytes: ...
    @property
    def weights(self) -> npt.NDArray[np.float32] | PackedWeights: ...
    @property
    def payload_bytes(self) -> int: ...
    @property
    def estimated_peak_bytes(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...

def prepare_chunk(blob: bytes, budget: int, *, quantized: bool = False) -> bytes | PreparedChunk:
    """The chunk prepared when its memory estimate fits `budget`, otherwise `blob` itself."""
