"""The CPU trainer: loss and gradients against torch autograd and finite differences, Adam,
loss weights, initialisation and a small fit."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

GRIDS = dict(xy=(4, 2, 8, 16, 1.5), t=(3, 2, 9, 6, 2.0))


def torch_loss_and_grad(field, coords, targets, weights=None):
    """docs/field.md's weighted MSE over the rows whose targets are all finite."""
    field.zero_grad()
    pred = field(torch.from_numpy(coords))
    tgt = torch.from_numpy(targets)
    valid = torch.isfinite(tgt).all(dim=1)
    w = torch.ones(pred.shape[1]) if weights is None else torch.from_numpy(weights)
    diff = pred[valid] - torch.nan_to_num(tgt[valid])
    loss = (w * diff * diff).sum() / max(int(valid.sum()) * pred.shape[1], 1)
    loss.backward()
    grads = torch.cat([m.params.grad for m in field.modules_in_order()]).numpy()
    return float(loss), grads


@pytest.fixture(params=[False, True], ids=["3d", "2d-only"])
def setup(request, native, kit):
    config = kit.model_config(**GRIDS, n_bands=2, block=(1, 2), disable_temporal=request.param)
    field = kit.TorchField(config, seed=21)
    flat = field.flat()
    trainer = native.EngineTrainer(kit.dumps(config))
    trainer.load_weights(flat)
    coords = kit.coords(700, seed=4)
    rng = np.random.default_rng(8)
    targets = rng.normal(size=(700, field.output_dim)).astype(np.float32)
    targets[::7, 1] = np.nan  # rows that must take no part
    targets[3, 0] = np.inf
    return field, flat, trainer, coords, targets


def test_loss_and_gradients_match_torch_autograd(setup):
    field, flat, trainer, coords, targets = setup
    weights = np.array([0.5, 1.5, 1.25, 0.75], np.float32)
    for w in (None, weights):
        if w is not None:
            assert trainer.set_loss_weights(w) == 4
        expected_loss, expected_grads = torch_loss_and_grad(field, coords, targets, w)
        loss, grads = trainer.loss_and_gradients(coords, targets)
        assert isinstance(loss, float)
        assert grads.dtype == np.float32 and grads.shape == flat.shape
        assert loss == pytest.approx(expected_loss, rel=1e-5)
        assert trainer.mse_loss(coords, targets) == pytest.approx(loss, rel=1e-6)
        np.testing.assert_allclose(grads, expected_grads, rtol=1e-3, atol=1e-5 * np.abs(expected_grads).max())


def test_gradients_match_finite_differences_of_mse_loss(setup):
    _, flat, trainer, coords, targets = setup
    _, grads = trainer.loss_and_gradients(coords, targets)
    rng = np.random.default_rng(2)
    # The strongest few of every segment kind, plus random ones (most are zero).
    picks = np.concatenate([np.argsort(-np.abs(grads))[:12], rng.choice(flat.size, 12, replace=False)])
    h = 1e-2
    for k in picks:
        probe = flat.copy()
        probe[k] += h
        trainer.load_weights(probe)
        up = trainer.mse_loss(coords, targets)
        probe[k] -= 2 * h
        trainer.load_weights(probe)
        down = trainer.mse_loss(coords, targets)
        assert (up - down) / (2 * h) == pytest.approx(grads[k], rel=2e-2, abs=2e-4), k


def test_all_rows_invalid_gives_zero_loss_and_gradients(setup):
    _, _, trainer, coords, targets = setup
    loss, grads = trainer.loss_and_gradients(coords, np.full_like(targets, np.nan))
    assert loss == 0.0 and not grads.any()


def test_first_train_step_is_the_documented_adam_update(native, kit):
    config = kit.model_config(**GRIDS, n_bands=3)
    flat = kit.TorchField(config, seed=3).flat()
    trainer = native.EngineTrainer(kit.dumps(config))
    trainer.load_weights(flat)
    coords, targets = kit.coords(512, seed=6), np.random.default_rng(1).random((512, 3), np.float32)
    loss_before, g = trainer.loss_and_gradients(coords, targets)
    step0 = trainer.step
    lr = 1e-2
    assert trainer.train_step(coords, targets, lr) == pytest.approx(loss_before, rel=1e-6)
    assert trainer.step == step0 + 1
    g = g.astype(np.float64)
    m, v = 0.1 * g, 0.01 * g * g
    expected = flat - lr * np.sqrt(1 - 0.99) / (1 - 0.9) * m / (np.sqrt(v) + 1e-15)
    np.testing.assert_allclose(trainer.weights(), expected, rtol=1e-4, atol=1e-6 * lr)


def test_training_is_deterministic_and_weights_are_a_copy(native, kit):
    config = kit.model_config(**GRIDS, n_bands=2)
    coords, targets = kit.coords(4096, seed=2), np.random.default_rng(3).random((4096, 2), np.float32)
    runs = []
    for _ in range(2):
        trainer = native.EngineTrainer(kit.dumps(config))
        trainer.initialize_weights(5)
        for _ in range(5):
            trainer.train_step(coords, targets, 1e-2)
        runs.append(trainer.weights())
    np.testing.assert_array_equal(runs[0], runs[1])
    w = trainer.weights()
    w[:] = 0
    assert trainer.weights().any()


def _splitmix_uniform(seed, n):
    with np.errstate(over="ignore"):
        golden = np.uint64(0x9E3779B97F4A7C15)
        z = np.uint64(seed) + np.arange(1, n + 1, dtype=np.uint64) * golden + golden
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z ^= z >> np.uint64(31)
    return (z >> np.uint64(40)).astype(np.float64) * 2.0**-24


def test_initialize_weights_follows_the_seeded_rule(native, kit):
    config = kit.model_config(**GRIDS, n_bands=3, hidden=32, layers=2)
    field = kit.TorchField(config)
    trainer = native.EngineTrainer(kit.dumps(config))
    assert trainer.initialize_weights(42) == trainer.weight_count
    u = 2 * _splitmix_uniform(42, trainer.weight_count) - 1
    n_grid = sum(e.params.numel() for e in field.encodings())
    bounds = [np.full(n_grid, 1e-4)]
    for rows, cols in field.decoder.shapes:
        bounds.append(np.full(rows * cols, np.sqrt(6.0 / (rows + cols))))
    np.testing.assert_allclose(trainer.weights(), u * np.concatenate(bounds), rtol=1e-6, atol=1e-12)
    other = native.EngineTrainer(kit.dumps(config))
    other.initialize_weights(43)
    assert not np.array_equal(other.weights(), trainer.weights())


@pytest.mark.parametrize(
    "weights, error",
    [
        (np.ones(3, np.float32), ValueError),
        (np.array([1.0, np.nan], np.float32), ValueError),
        (np.array([1.0, -0.5], np.float32), ValueError),
    ],
)
def test_set_loss_weights_refuses_bad_weights(native, kit, weights, error):
    trainer = native.EngineTrainer(kit.dumps(kit.model_config(**GRIDS, n_bands=2)))
    with pytest.raises(error):
        trainer.set_loss_weights(weights)


def test_streaming_and_profiled_steps_train_like_train_step(native, kit):
    config = kit.model_config(**GRIDS, n_bands=2)
    coords, targets = kit.coords(1024, seed=12), np.random.default_rng(4).random((1024, 2), np.float32)
    trainers = []
    for _ in range(3):
        t = native.EngineTrainer(kit.dumps(config))
        t.initialize_weights(9)
        trainers.append(t)
    plain, streaming, profiled = trainers
    first = plain.train_step(coords, targets, 5e-3)
    second = plain.train_step(coords, targets, 5e-3)
    assert streaming.train_step_streaming(coords, targets, 5e-3, True) == pytest.approx(first, rel=1e-6)
    assert streaming.train_step_streaming(coords, targets, 5e-3, False) is None
    np.testing.assert_array_equal(streaming.weights(), plain.weights())
    profiled.train_step(coords, targets, 5e-3)
    record = profiled.profile_train_step(coords, targets, 5e-3)
    assert len(record) == 12 and all(isinstance(v, float) for v in record)
    assert record[0] == pytest.approx(second, rel=1e-6)
    assert all(v >= 0 for v in record[1:])
    np.testing.assert_array_equal(profiled.weights(), plain.weights())


def smooth_bands(coords):
    x, y, t = coords.T
    return np.stack(
        [
            0.5 + 0.3 * np.sin(2 * np.pi * x) * np.cos(np.pi * y) + 0.1 * t,
            0.4 * np.cos(2 * np.pi * (x + y)) * (0.5 + t),
        ],
        axis=1,
    ).astype(np.float32)


def test_tiny_field_fits_a_smooth_two_band_function(native, kit):
    config = kit.model_config(xy=(8, 2, 12, 4, 1.5), t=(4, 2, 12, 2, 2.0), n_bands=2, hidden=32, layers=2)
    trainer = native.EngineTrainer(kit.dumps(config))
    trainer.initialize_weights(42)
    rng = np.random.default_rng(0)
    held_out = kit.coords(4096, seed=99)
    variance = smooth_bands(held_out).var(axis=0).mean()
    for step in range(2000):
        coords = rng.random((2048, 3), np.float32)
        trainer.train_step(coords, smooth_bands(coords), 1e-2 if step < 1500 else 3e-3)
    assert trainer.mse_loss(held_out, smooth_bands(held_out)) < 1e-3 * variance


def _pair(native, kit, config, seed=4):
    trainers = []
    for _ in range(2):
        t = native.EngineTrainer(kit.dumps(config))
        t.initialize_weights(seed)
        trainers.append(t)
    return trainers


def test_plain_pool_range_step_equals_train_step_on_the_gathered_rows(native, kit):
    config = kit.model_config(**GRIDS, n_bands=2)
    coords, targets = kit.coords(300, seed=13), np.random.default_rng(5).random((300, 2), np.float32)
    pooled, direct = _pair(native, kit, config)
    assert pooled.upload_training_pool(coords, targets) == 300
    assert (pooled.resident_training_pool_count, pooled.resident_training_pool_total) == (1, 300)
    start, stride, batch = 250, 7, 120
    rows = (start + np.arange(batch) * stride) % 300
    loss = pooled.train_step_from_pool_range(start, stride, batch, 1e-2)
    assert loss == pytest.approx(direct.train_step(coords[rows], targets[rows], 1e-2), rel=1e-6)
    np.testing.assert_array_equal(pooled.weights(), direct.weights())
    pooled.clear_training_pools()
    assert pooled.resident_training_pool_count == 0


@pytest.mark.parametrize("half", [False, True], ids=["float32", "float16"])
def test_indexed_pool_generates_pixel_centre_queries(native, kit, half):
    config = kit.model_config(**GRIDS, n_bands=3)
    spatial_size, grid_width, frames = 7 * 5 - 2, 7, 4  # a ragged last row: height ceil(33 / 7) = 5
    rng = np.random.default_rng(6)
    positions = rng.choice(spatial_size * frames, 40, replace=False).astype(np.uint32)
    times = np.array([0.0, 0.2, 0.7, 1.0], np.float32)
    targets = rng.random((40, 3)).astype(np.float32)
    if half:
        halves = targets.astype(np.float16).ravel()
        halves = np.append(halves, np.float16(0)) if halves.size % 2 else halves
        words = halves.view(np.uint32)
        targets = targets.astype(np.float16).astype(np.float32)
    else:
        words = targets.ravel().view(np.uint32)
    pooled, direct = _pair(native, kit, config)
    pooled.append_indexed_training_pool(positions, words, half, times, spatial_size, grid_width)
    s = positions % spatial_size
    col, row = (s % grid_width).astype(np.float32), (s // grid_width).astype(np.float32)
    coords = np.stack([(col + np.float32(0.5)) / np.float32(7), (row + np.float32(0.5)) / np.float32(5),
                       times[positions // spatial_size]], axis=1).astype(np.float32)
    loss = pooled.train_step_from_pool_range(0, 1, 40, 1e-2)
    assert loss == pytest.approx(direct.train_step(coords, targets, 1e-2), rel=1e-5)
    np.testing.assert_allclose(pooled.weights(), direct.weights(), rtol=1e-5, atol=1e-7)


def test_random_pool_steps_and_their_profile(native, kit):
    config = kit.model_config(**GRIDS, n_bands=2)
    trainer = native.EngineTrainer(kit.dumps(config))
    trainer.initialize_weights(1)
    coords, targets = kit.coords(2000, seed=14), np.random.default_rng(7).random((2000, 2), np.float32)
    trainer.upload_training_pool(coords, targets)
    assert isinstance(trainer.train_step_from_pool(256, 1e-2, False), float)
    assert trainer.train_step_from_pool_async(256, 1e-2, False) is None
    record = trainer.profile_train_step_from_pool(256, 1e-2, False)
    assert len(record) == 12 and record[0] > 0
    assert trainer.step == 3


@pytest.mark.parametrize("call", ["mse_loss", "loss_and_gradients", "train_step", "upload_training_pool"])
@pytest.mark.parametrize("shape", [(10, 3), (9, 2), (20,)])
def test_targets_must_match_coords_and_outputs(native, kit, call, shape):
    trainer = native.EngineTrainer(kit.dumps(kit.model_config(**GRIDS, n_bands=2)))
    args = (kit.coords(10), np.zeros(shape, np.float32)) + ((1e-3,) if call == "train_step" else ())
    with pytest.raises(ValueError, match=r"targets must be a float32 array of shape \(10, 2\)"):
        getattr(trainer, call)(*args)
    assert trainer.step == 0


_PINNED_RUN = """
import os, sys, json
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
os.sched_setaffinity(0, {0})  # before the engine starts its thread pool
from zemakit import _native
config, out = json.loads(sys.argv[1]), sys.argv[2]
trainer = _native.EngineTrainer(json.dumps(config))
trainer.initialize_weights(17)
rng = np.random.default_rng(0)
for _ in range(3):
    coords = rng.random((5000, 3), np.float32)
    trainer.train_step(coords, rng.random((5000, 2), np.float32), 1e-2)
np.save(out, trainer.weights())
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two cores to compare")
def test_one_thread_trains_exactly_like_many(native, kit, tmp_path):
    config = kit.model_config(**GRIDS, n_bands=2)
    out = tmp_path / "pinned.npy"
    env = dict(os.environ, PYTHONPATH=str(Path(native.__file__).resolve().parents[1]))
    subprocess.run([sys.executable, "-c", _PINNED_RUN, json.dumps(config), str(out)], check=True, env=env)
    trainer = native.EngineTrainer(kit.dumps(config))
    trainer.initialize_weights(17)
    rng = np.random.default_rng(0)
    for _ in range(3):
        coords = rng.random((5000, 3), np.float32)
        trainer.train_step(coords, rng.random((5000, 2), np.float32), 1e-2)
    np.testing.assert_array_equal(np.load(out), trainer.weights())
