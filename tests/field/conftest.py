"""Fixtures for the field engine: model configurations and the torch field built from the
tiny-cuda-nn stand-in, composed the way docs/field.md composes the field."""

import importlib
import json
import sys
import types
from pathlib import Path

import numpy as np
import pytest
import torch

_STUBS = str(Path(__file__).resolve().parents[1] / "stubs")


@pytest.fixture(scope="module", autouse=True)
def tcnn_stub():
    """tests/stubs first on sys.path while a module of this folder runs; the stand-in's modules
    are dropped afterwards so other folders see the machine as it is."""
    before = {name for name in sys.modules if name.split(".")[0] == "tinycudann"}
    with pytest.MonkeyPatch.context() as mp:
        mp.syspath_prepend(_STUBS)
        yield importlib.import_module("tinycudann")
    for name in [n for n in sys.modules if n.split(".")[0] == "tinycudann"]:
        if name not in before:
            del sys.modules[name]


def model_config(
    xy=(4, 2, 10, 16, 2.0),
    t=(2, 2, 12, 4, 2.0),
    *,
    n_bands=3,
    hidden=32,
    layers=2,
    block=(1, 1),
    spatial_scale=0.5,
    disable_temporal=False,
):
    """A model configuration as the compressor writes it; grids as (levels, features,
    log2 table size, base resolution, per-level scale)."""
    config = {"type": "ZEMANetwork", "train_mode": "native_cpu", "n_bands": n_bands}
    for prefix, (levels, features, log2_size, base, scale) in (("xy", xy), ("t", t)):
        config[f"{prefix}_hash_size"] = log2_size
        config[f"{prefix}_base_resolution"] = base
        config[f"{prefix}_n_levels"] = levels
        config[f"{prefix}_per_level_scale"] = scale
        config[f"{prefix}_features_per_level"] = features
    config.update(
        spatial_scale=spatial_scale,
        decoder_hidden=hidden,
        n_hidden_layers=layers,
        spatial_dims=2,
        enable_deformation=False,
        ref_t_for_deformation=-1.0,
        disable_temporal=disable_temporal,
        block_size=list(block),
        temporal_mode="hash3d",
    )
    return config


def _grid_config(config, prefix):
    return {
        "otype": "HashGrid",
        "n_levels": config[f"{prefix}_n_levels"],
        "n_features_per_level": config[f"{prefix}_features_per_level"],
        "log2_hashmap_size": config[f"{prefix}_hash_size"],
        "base_resolution": config[f"{prefix}_base_resolution"],
        "per_level_scale": config[f"{prefix}_per_level_scale"],
    }


class TorchField(torch.nn.Module):
    """The field over the stand-in: spatial grid on (x, y), space-time grid on
    (s*x, s*y, t), concatenated into the decoder; flat parameters in that order."""

    def __init__(self, config, seed=7):
        super().__init__()
        tcnn = importlib.import_module("tinycudann")
        self.spatial_scale = float(config["spatial_scale"])
        bh, bw = config["block_size"]
        self.output_dim = int(config["n_bands"]) * int(bh) * int(bw)
        self.enc_spatial = tcnn.Encoding(
            n_input_dims=2, encoding_config=_grid_config(config, "xy"), seed=seed
        )
        width = self.enc_spatial.n_output_dims
        self.enc_phenology = None
        if not config.get("disable_temporal"):
            self.enc_phenology = tcnn.Encoding(
                n_input_dims=3, encoding_config=_grid_config(config, "t"), seed=seed + 1
            )
            width += self.enc_phenology.n_output_dims
        network = {
            "otype": "FullyFusedMLP",
            "activation": "ReLU",
            "output_activation": "None",
            "n_neurons": int(config["decoder_hidden"]),
            "n_hidden_layers": int(config["n_hidden_layers"]),
        }
        self.decoder = tcnn.Network(
            n_input_dims=width, n_output_dims=self.output_dim, network_config=network, seed=seed + 2
        )
        # Grid parameters are drawn far larger than a fresh grid's, so every term matters.
        with torch.no_grad():
            for enc in self.encodings():
                enc.params.uniform_(-1.0, 1.0, generator=torch.Generator().manual_seed(seed + 3))

    def encodings(self):
        return [e for e in (self.enc_spatial, self.enc_phenology) if e is not None]

    def modules_in_order(self):
        return self.encodings() + [self.decoder]

    def flat(self):
        return torch.cat([m.params.detach() for m in self.modules_in_order()]).numpy().copy()

    def load_flat(self, flat):
        flat = torch.as_tensor(np.asarray(flat, dtype=np.float32))
        start = 0
        with torch.no_grad():
            for m in self.modules_in_order():
                n = m.params.numel()
                m.params.copy_(flat[start : start + n])
                start += n
        assert start == flat.numel()

    def forward(self, coords):
        coords = torch.as_tensor(coords).to(torch.float32)
        features = [self.enc_spatial(coords[:, :2].contiguous())]
        if self.enc_phenology is not None:
            coarse = coords.clone()
            coarse[:, :2] *= self.spatial_scale
            features.append(self.enc_phenology(coarse))
        return self.decoder(torch.cat(features, dim=1))


def random_coords(n, seed=0):
    return np.random.default_rng(seed).random((n, 3), dtype=np.float32)


@pytest.fixture(scope="session")
def native():
    from zemakit import _native

    return _native


@pytest.fixture(scope="session")
def kit():
    """The helpers above, for tests (conftest modules are not importable by name)."""
    return types.SimpleNamespace(
        model_config=model_config, TorchField=TorchField, coords=random_coords, dumps=json.dumps
    )
