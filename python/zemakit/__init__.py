"""zemakit: neural-field compression of geospatial data cubes into .zema containers."""

from .dataset.dataset import open

__version__ = "0.1.0"

__all__ = ["open"]

_WGPU_FUNCTIONS = ("list_wgpu_adapters", "get_wgpu_adapter_index", "set_wgpu_adapter_index",
                   "get_wgpu_adapter", "set_wgpu_adapter")


def __getattr__(name):
    # The WGPU adapter functions load the engine's decoder module only when first asked for.
    if name in _WGPU_FUNCTIONS:
        from .reader import engine_decoder
        return getattr(engine_decoder, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
