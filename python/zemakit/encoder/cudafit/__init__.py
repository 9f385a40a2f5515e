"""The tiny-cuda-nn back end of the compressor (train mode "tcnn_cuda").

``ZEMACompressor`` here holds its training state as torch tensors: it loads and prepares a
cube (``data``), trains a ``ZEMANetwork`` (``training``, ``losses``, ``producer``), scans the
trained field for residual corrections and error figures (``residuals``) and saves a chunk
(``packaging``), whose payloads, records, containers and blob files core writes, as it does
for the native back end.

The package loads without tiny-cuda-nn and without a CUDA device; the constructor refuses the
back end when either is missing. One compressor is used by one thread at a time.
"""

import os

# Intel's OpenMP aborts when two copies of it load (torch brings one); allow that unless the
# user has decided otherwise.
os.environ.setdefault("KMP_DUPLICATE_LIB_OK", "TRUE")

import torch  # noqa: E402
import numpy as np  # noqa: E402,F401
from tqdm import tqdm  # noqa: E402,F401
import struct  # noqa: E402,F401
from torch import nn  # noqa: E402,F401

from zemakit.models.ZEMANetwork import ZEMANetwork  # noqa: E402,F401
from zemakit.encoder.loaders import ZEMADatasetLoader  # noqa: E402,F401
from zemakit.encoder.compression import fast_compress  # noqa: E402,F401
from pathlib import Path as _Path  # noqa: E402,F401

__all__ = ["ZEMACompressor"]


def _has_tinycudann():
    """Whether tiny-cuda-nn's torch bindings import as ``tinycudann``."""
    try:
        import tinycudann  # noqa: F401
    except Exception:
        return False
    return True


def _resolve_train_mode(train_mode="tcnn_cuda"):
    """The train mode of this back end, "tcnn_cuda", after checking the environment.

    Raises
    ------
    ValueError
        Any mode other than "tcnn" or "tcnn_cuda" (in any case).
    ImportError
        ``tinycudann`` cannot be imported.
    RuntimeError
        PyTorch sees no CUDA device.
    """
    mode = (str(train_mode) if train_mode else "tcnn_cuda").lower()
    if mode == "tcnn":
        mode = "tcnn_cuda"
    if mode != "tcnn_cuda":
        raise ValueError("tcnn compressor only supports train_mode='tcnn_cuda'")
    if not _has_tinycudann():
        raise ImportError(
            "train_mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as "
            "'tinycudann'. Build/install tiny-cuda-nn for your CUDA/PyTorch environment first."
        )
    if not torch.cuda.is_available():
        raise RuntimeError("train_mode='" + mode + "' requires torch.cuda.is_available().")
    return mode


from zemakit.encoder.cudafit.compressor import ZEMACompressor  # noqa: E402
