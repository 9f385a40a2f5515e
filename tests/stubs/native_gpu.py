"""A stand-in for the native engine's GPU decoders, for a machine without a GPU.

Each stand-in decoder runs the real CPU engine (``zemakit._native.EngineDecoder``) underneath
and can be told to fail at construction, at an upload (float32 or packed) or at a query.
Install the class over ``zemakit._native.NativeWgpuDecoder`` (or ``NativeCudaDecoder``, or
even ``EngineDecoder``) with monkeypatch: the adapters look the class up there every time
they build a decoder.
"""

import collections

import numpy as np

import zemakit._native as _native

OPERATIONS = ("init", "load_weights", "load_weightpack", "forward", "forward_window",
              "forward_area")

_ELEMENT_DTYPES = {0: "<i1", 1: "<i2", 2: "<f2"}

# Bound now, so a stand-in may also replace the engine's CPU class without calling itself.
_CpuDecoder = _native.EngineDecoder


def dequantise(raw, recipe):
    """The float32 weights a dequantisation recipe describes: element times multiplier."""
    words = np.asarray(recipe, dtype=np.uint32).reshape(-1, 5)
    out = np.empty(int(words[:, 2].sum()), dtype=np.float32)
    for byte_off, elem_off, count, kind, mult in words:
        values = np.frombuffer(raw, dtype=_ELEMENT_DTYPES[int(kind)], count=int(count),
                               offset=int(byte_off)).astype(np.float32)
        out[elem_off:elem_off + count] = values * np.uint32(mult).view(np.float32)
    return out


class GpuScript:
    """What the stand-in decoders of one class do, and what happened to them.

    Attributes
    ----------
    fail : dict
        Operation name (one of ``OPERATIONS``) -> exception raised there, every time.
    packed : bool
        Whether the decoders offer ``load_weightpack`` (otherwise the attribute is None).
    calls : collections.Counter
        Calls per operation, failed ones included.
    decoders : list
        Every decoder built successfully, in order.
    """

    def __init__(self, area_query_limit=4096):
        self.fail = {}
        self.packed = True
        self.calls = collections.Counter()
        self.decoders = []
        self.area_query_limit = area_query_limit

    def fail_at(self, operation, error=None):
        """Make `operation` raise `error` (a RuntimeError naming it by default)."""
        if operation not in OPERATIONS:
            raise ValueError(f"unknown operation {operation!r}")
        self.fail[operation] = error or RuntimeError(f"stand-in GPU failed at {operation}")

    def recover(self, operation=None):
        """Stop failing at `operation` (every operation when None)."""
        if operation is None:
            self.fail.clear()
        else:
            self.fail.pop(operation, None)

    def _enter(self, operation):
        self.calls[operation] += 1
        if operation in self.fail:
            raise self.fail[operation]


def make_gpu_decoder_class(script, adapter_name="Stand-in WGPU adapter"):
    """A decoder class with the GPU decoders' interface, driven by `script`."""

    class StandInGpuDecoder:
        def __init__(self, config_json):
            script._enter("init")
            self._cpu = _CpuDecoder(config_json)
            self.config_json = config_json
            self.output_dim = self._cpu.output_dim
            self.decoder_in_dim = self._cpu.decoder_in_dim
            self.adapter_name = adapter_name
            self.area_query_limit = script.area_query_limit
            self.weight_buffer_count = 0
            self.cache_allocation_count = 0
            self.loaded_as = None
            self.area_args = None
            script.decoders.append(self)

        @property
        def load_weightpack(self):
            return self._load_weightpack if script.packed else None

        def _load_weightpack(self, raw, recipe):
            script._enter("load_weightpack")
            count = self._cpu.load_weightpack(raw, recipe)
            self.loaded_as, self.weight_buffer_count = "packed", 1
            return count

        def load_weights(self, weights):
            script._enter("load_weights")
            count = self._cpu.load_weights(weights)
            self.loaded_as, self.weight_buffer_count = "float32", 1
            return count

        def forward(self, coords):
            script._enter("forward")
            return self._cpu.forward(coords)

        def forward_window(self, off_c, off_r, divW, divH, width, n, t_val):
            script._enter("forward_window")
            return self._cpu.forward_window(off_c, off_r, divW, divH, width, n, t_val)

        def forward_area(self, coords, layout, areas, corrections):
            script._enter("forward_area")
            self.area_args = (coords, layout, areas, corrections)
            sums = self._cpu.forward(coords).sum(axis=0)
            return np.concatenate([sums, [float(len(coords))]]).astype(np.float32)

    return StandInGpuDecoder
