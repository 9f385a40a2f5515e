"""Fixtures of the encoder tests: small model configurations, smooth training data, and the
simulated GPU trainers (and stand-in GPU decoders) of tests/stubs installed into
zemakit._native."""

import json
import sys
from pathlib import Path

import numpy as np
import pytest

from model_configs import make_config

_STUBS = str(Path(__file__).resolve().parents[1] / "stubs")
if _STUBS not in sys.path:
    sys.path.insert(0, _STUBS)


@pytest.fixture
def native():
    return pytest.importorskip("zemakit._native")


@pytest.fixture
def et(native):
    return pytest.importorskip("zemakit.encoder.engine_trainer")


@pytest.fixture
def model_config():
    return make_config()


@pytest.fixture
def config_factory():
    return make_config


def smooth_data(n=512, n_bands=3, seed=3):
    """Coordinates in [0, 1)^3 and a smooth field over them, one column per band."""
    rng = np.random.default_rng(seed)
    coords = rng.random((n, 3), dtype=np.float32)
    x, y, t = coords.T
    cols = [np.sin(3 * x + b) * np.cos(2 * y) + 0.5 * t for b in range(n_bands)]
    return coords, np.stack(cols, axis=1).astype(np.float32)


@pytest.fixture
def data():
    return smooth_data()


def _install(native, monkeypatch, device):
    from native_gpu_trainer import TrainerScript, make_gpu_trainer_class

    script = TrainerScript()
    name = "NativeCudaTrainer" if device == "cuda" else "NativeWgpuTrainer"
    monkeypatch.setattr(native, name, make_gpu_trainer_class(script, device=device))
    return script


@pytest.fixture
def wgpu(native, monkeypatch):
    """Simulated WGPU trainers; the returned script makes them fail on command."""
    return _install(native, monkeypatch, "wgpu")


@pytest.fixture
def cuda(native, monkeypatch):
    """Simulated CUDA trainers, like `wgpu`."""
    return _install(native, monkeypatch, "cuda")


@pytest.fixture
def gpu_decoders(native, monkeypatch):
    """Stand-in WGPU decoders (for forward on a trainer that cannot evaluate)."""
    from native_gpu import GpuScript, make_gpu_decoder_class

    script = GpuScript()
    monkeypatch.setattr(native, "NativeWgpuDecoder", make_gpu_decoder_class(script))
    return script


@pytest.fixture
def dumps():
    return json.dumps
