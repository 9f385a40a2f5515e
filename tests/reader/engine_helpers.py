"""Helpers of the engine adapter tests, importable by name from any test session (a module
called conftest is not: another folder's conftest may hold that name)."""

import json

import numpy as np


def weights_for(native, config, seed=0):
    """Random weights of the right count for `config`."""
    count = native.EngineDecoder(json.dumps(config)).weight_count
    return (np.random.default_rng(seed).normal(size=count) * 0.1).astype(np.float32)


def reference_forward(native, config, flat, coords):
    """What the CPU engine answers for `flat` weights."""
    dec = native.EngineDecoder(json.dumps(config))
    dec.load_weights(np.ascontiguousarray(flat, dtype=np.float32))
    return dec.forward(np.ascontiguousarray(coords, dtype=np.float32))
