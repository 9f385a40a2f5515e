"""zemakit.models: the torch network of the tiny-cuda-nn back end."""

from .ZEMANetwork import ZEMANetwork

__all__ = ["ZEMANetwork"]
