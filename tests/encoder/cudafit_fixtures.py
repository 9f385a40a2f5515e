"""The torch back end on the CPU: the tiny-cuda-nn stand-in of tests/stubs on sys.path, CUDA
probes that succeed, a settable GPU memory probe, and compressors whose tensors stay on the CPU.

Import the fixture (``from cudafit_fixtures import cuda_on_cpu  # noqa: F401``) and build
compressors with ``cuda_on_cpu.new()``; the helpers below need no fixture.
"""

import contextlib
import importlib
import io
import sys
import types
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")

STUBS = str(Path(__file__).resolve().parents[1] / "stubs")
GB = 1073741824


class GpuMemory:
    """The router's memory probe: (free, total) bytes, as a test sets them; counts its calls."""

    def __init__(self, free=24 * GB, total=24 * GB):
        self.free, self.total, self.calls = free, total, 0

    def __call__(self):
        self.calls += 1
        return self.free, self.total


def _tcnn_modules():
    return {name for name in sys.modules if name.split(".")[0] == "tinycudann"}


@pytest.fixture
def cuda_on_cpu(monkeypatch):
    """The stand-in importable as ``tinycudann``, ``torch.cuda.is_available()`` true and the
    router's memory probe replaced; ``new()`` builds a compressor whose ``device`` is "cpu".

    Yields a namespace: ``cudafit`` (the module), ``training`` (its training module),
    ``memory`` (the ``GpuMemory`` probe) and ``new(train_dtype="float32", quiet=True, **kw)``.
    """
    before = _tcnn_modules()
    monkeypatch.syspath_prepend(STUBS)
    network = importlib.import_module("zemakit.models.ZEMANetwork")
    if network.tcnn is None:  # imported before the stand-in was on the path
        importlib.reload(network)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    cudafit = importlib.import_module("zemakit.encoder.cudafit")
    training = importlib.import_module("zemakit.encoder.cudafit.training")
    memory = GpuMemory()
    monkeypatch.setattr(training, "cuda_mem_get_info", memory)

    def new(train_dtype="float32", quiet=True, **kwargs):
        sink = io.StringIO() if quiet else None
        with contextlib.redirect_stdout(sink) if quiet else contextlib.nullcontext():
            comp = cudafit.ZEMACompressor(train_dtype=train_dtype, **kwargs)
        comp.device = "cpu"  # the faked probe leaves every tensor on the CPU
        return comp

    yield types.SimpleNamespace(cudafit=cudafit, training=training, memory=memory, new=new)
    for name in _tcnn_modules() - before:
        del sys.modules[name]


# ---- small inputs ---------------------------------------------------------------------------

def smooth_cube(t=4, h=6, w=5, c=2, seed=0):
    """A (T, H, W, C) float32 cube of smooth values in [0.2, 0.9] (physical units)."""
    tt, yy, xx = np.meshgrid(np.linspace(0, 1, t), (np.arange(h) + 0.5) / h,
                             (np.arange(w) + 0.5) / w, indexing="ij")
    bands = [0.55 + 0.25 * np.sin(3 * xx + b + seed) * np.cos(2 * yy) + 0.1 * tt
             for b in range(c)]
    return np.stack(bands, axis=-1).astype(np.float32)


def daily(t, start="2020-01-01"):
    """``t`` daily timestamps as text, one per frame."""
    days = np.datetime64(start) + np.arange(t)
    return [str(d) for d in days]


def load_cube(comp, values, nodata=None, *, transform=(0.25, 0.0, 10.0, 0.0, -0.25, 50.0),
              extra=None):
    """The state the folder loader leaves: ``volume``, ``nodata_mask_vol`` and ``meta_info``."""
    t, h, w, c = values.shape
    comp.volume = np.array(values, dtype=comp.dtype_np)
    comp.nodata_mask_vol = (np.zeros((t, h, w), bool) if nodata is None
                            else np.array(nodata, dtype=bool))
    comp.trans_matrix = list(transform)
    ts = daily(t)
    comp.meta_info.update(
        timestamps=ts, t_norms=list(np.linspace(0.0, 1.0, t)) if t > 1 else [0.0],
        height=h, width=w, n_bands=c, transform=list(transform), crs="EPSG:4326",
        dtype="float32",
    )
    comp.meta_info.update(extra or {})
    return comp


SIZES = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=1.5,
             xy_features_per_level=2, t_hash_size=10, t_base_resolution=2, t_n_levels=2,
             t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0,
             decoder_hidden=16, n_hidden_layers=1)


def build_model(comp, block_size=(1, 1), seed=5, **overrides):
    """``build_zema_model`` with small sizes and a seeded draw of every weight, quietly."""
    torch.manual_seed(seed)
    with contextlib.redirect_stdout(io.StringIO()):
        comp.build_zema_model(**dict(SIZES, **overrides), block_size=block_size)
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for p in comp.model.parameters():
            p.copy_(torch.empty_like(p).uniform_(-0.5, 0.5, generator=gen))
    return comp


def residual_positions(payload):
    """The value indices a residual payload stores corrections for, read by its layout alone."""
    import struct

    import zstandard

    if payload[4] == 0:
        return np.empty(0, np.int64)
    T, H, W, C, count = struct.unpack_from("<iiiiI", payload, 5)
    offsets = struct.unpack_from(f"<{count}Q", payload, 25)
    area = payload[25 + 8 * count:]
    found = []
    for t in range(T):
        record = area[offsets[t]:offsets[t + 1]]
        (length,) = struct.unpack_from("<I", record, 4)
        if length:
            deltas = np.frombuffer(zstandard.ZstdDecompressor().decompress(record[8:8 + length]),
                                   "<i4")
            found.append(t * H * W * C + np.cumsum(deltas, dtype=np.int64))
    return np.concatenate(found) if found else np.empty(0, np.int64)
