"""A pure-torch stand-in for tiny-cuda-nn, for machines without CUDA.

It is never installed: tests and benchmarks put tests/stubs on sys.path. It follows the
field definition in docs/field.md (grid sizes, hashing, interpolation, MLP layout), so
flat parameter vectors move unchanged between it and zemakit._native.
"""

from .grid import Encoding
from .mlp import Network

__all__ = ["Encoding", "Network"]
