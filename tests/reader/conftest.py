"""Fixtures of the reader tests: small model configurations and weights, the stand-in GPU
decoders of tests/stubs installed into zemakit._native, and packed weight records."""

import dataclasses
import struct
import sys
from pathlib import Path

import numpy as np
import pytest

_STUBS = str(Path(__file__).resolve().parents[1] / "stubs")
if _STUBS not in sys.path:
    sys.path.insert(0, _STUBS)

from engine_helpers import weights_for  # noqa: E402


def _config(decoder_hidden=16):
    return {
        "type": "ZEMANetwork", "n_output_dims": 3,
        "xy_hash_size": 8, "xy_base_resolution": 4, "xy_n_levels": 2,
        "xy_per_level_scale": 2.0, "xy_features_per_level": 2,
        "t_hash_size": 8, "t_base_resolution": 2, "t_n_levels": 2,
        "t_per_level_scale": 2.0, "t_features_per_level": 2,
        "spatial_scale": 1.0, "decoder_hidden": decoder_hidden, "n_hidden_layers": 1,
        "norm_mode": 3,
    }


@pytest.fixture
def native():
    """The real engine module (its CPU decoder is the reference everywhere)."""
    return pytest.importorskip("zemakit._native")


@pytest.fixture
def ed(native):
    return pytest.importorskip("zemakit.reader.engine_decoder")


@pytest.fixture
def model_config():
    return _config()


@pytest.fixture
def other_config():
    """A second configuration, whose JSON text differs from model_config's."""
    return _config(decoder_hidden=32)




@pytest.fixture
def weights(native, model_config):
    return weights_for(native, model_config)


@pytest.fixture
def coords():
    rng = np.random.default_rng(7)
    return rng.random((37, 3), dtype=np.float32)


@pytest.fixture
def gpu(native, monkeypatch):
    """Stand-in WGPU decoders; the returned script makes them fail on command."""
    from native_gpu import GpuScript, make_gpu_decoder_class

    script = GpuScript()
    monkeypatch.setattr(native, "NativeWgpuDecoder", make_gpu_decoder_class(script))
    return script


@dataclasses.dataclass
class _PackedStandIn:
    """The packed weight record's shape, used only until zemakit.reader.weightpack exists."""

    raw: bytes
    info: dict
    recipe: list
    count: int

    @property
    def nbytes(self):
        return self.count * 4

    def decode(self):
        q = np.frombuffer(self.raw, dtype=np.int8).astype(np.float32)
        return q * np.float32(1.0 / self.info["scale"])


@pytest.fixture
def make_packed():
    """make_packed(weights, scale) -> packed int8 record whose decode() is q / scale."""
    try:
        from zemakit.reader.weightpack import packed_weights
    except ImportError:
        packed_weights = None

    def make(flat, scale=64.0):
        q = np.clip(np.rint(np.asarray(flat) * scale), -127, 127).astype(np.int8)
        raw = q.tobytes()
        info = {"mode": "int8", "scale": scale}
        if packed_weights is not None:
            return packed_weights(raw, info)
        mult = struct.unpack("<I", struct.pack("<f", np.float32(1.0 / scale)))[0]
        return _PackedStandIn(raw, info, [0, 0, q.size, 0, mult], q.size)

    return make
