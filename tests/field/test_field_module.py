"""Module surface: configuration refusal, the GPU classes, the batch gather and the residual
filter."""

import json
import sys
import threading

import numpy as np
import psutil
import pytest

GPU_CLASSES = ["NativeWgpuDecoder", "NativeCudaDecoder", "NativeWgpuTrainer", "NativeCudaTrainer"]


@pytest.mark.parametrize("name", GPU_CLASSES)
def test_gpu_classes_say_no_device(native, kit, name):
    with pytest.raises(RuntimeError, match="WGPU" if "Wgpu" in name else "CUDA"):
        getattr(native, name)(kit.dumps(kit.model_config()))


def test_no_wgpu_adapters(native):
    assert native.wgpu_adapters_json() == "[]"
    assert json.loads(native.wgpu_adapters_json()) == []


# Each case: the keys changed, and a word the refusal must contain.
ABSURD = {
    "table of 2^62 entries": ({"xy_hash_size": 62}, "xy_hash_size"),
    "a thousand levels": ({"xy_n_levels": 1000}, "xy_n_levels"),
    "negative levels": ({"t_n_levels": -3}, "t_n_levels"),
    "resolution 2^40": ({"xy_base_resolution": 2**40}, "xy_base_resolution"),
    "scale that overflows the resolution": ({"xy_n_levels": 32, "xy_per_level_scale": 1e9}, "resolution"),
    "non-finite scale": ({"t_per_level_scale": float("inf")}, "t_per_level_scale"),
    "zero scale": ({"xy_per_level_scale": 0.0}, "xy_per_level_scale"),
    "huge features": ({"xy_features_per_level": 1 << 40}, "xy_features_per_level"),
    "huge hidden width": ({"decoder_hidden": 1 << 30}, "decoder_hidden"),
    "hidden width not a multiple of 16": ({"decoder_hidden": 40}, "decoder_hidden"),
    "no hidden layer": ({"n_hidden_layers": 0}, "n_hidden_layers"),
    "a million bands": ({"n_bands": 10**6}, "n_bands"),
    "huge block": ({"block_size": [4096, 4096]}, "block_size"),
    "block with one side": ({"block_size": [2]}, "block_size"),
    # Every level dense at 4096^2 entries: 2^32 parameters, each single key in range.
    "2^32 parameters": (
        {"xy_n_levels": 32, "xy_hash_size": 30, "xy_features_per_level": 8, "xy_base_resolution": 4096,
         "xy_per_level_scale": 1.0},
        "parameters",
    ),
}


@pytest.mark.parametrize("cls", ["EngineDecoder", "EngineTrainer"])
@pytest.mark.parametrize("case", sorted(ABSURD))
def test_absurd_configuration_is_refused_before_allocating(native, kit, cls, case):
    changes, word = ABSURD[case]
    config = kit.model_config(xy=(4, 2, 10, 16, 2.0))
    config.update(changes)
    text = kit.dumps(config)
    before = psutil.Process().memory_info().rss
    with pytest.raises(ValueError, match=word):
        getattr(native, cls)(text)
    assert psutil.Process().memory_info().rss - before < 64 << 20


@pytest.mark.parametrize(
    "text, error",
    [
        ("{not json", ValueError),
        ("[1, 2]", (ValueError, TypeError)),
        (json.dumps({"xy_n_levels": 4}), KeyError),
    ],
)
def test_malformed_configuration(native, text, error):
    with pytest.raises(error):
        native.EngineDecoder(text)


def test_configuration_must_be_text(native, kit):
    with pytest.raises(TypeError, match="config_json"):
        native.EngineTrainer(kit.model_config())


def test_batch_gather_follows_the_strided_pass_rule(native):
    rng = np.random.default_rng(0)
    spatial_size, frames, bands, batch = 30, 4, 3, 17
    values = rng.random((spatial_size * frames, bands), np.float32)
    valid = rng.choice(spatial_size * frames, 50, replace=False).astype(np.uint32)
    xy = rng.random((spatial_size, 2), np.float32)
    times = np.linspace(0, 1, frames, dtype=np.float32)
    first, stride, offset = 34, 7, 45
    coords = np.empty((batch, 3), np.float32)
    targets = np.empty((batch, bands), np.float32)
    gather = native.NativeBatchGather(3)
    gather.fill(valid, values, xy, times, spatial_size, first, stride, offset, coords, targets)

    k = (offset + (first + np.arange(batch, dtype=np.uint64)) * stride) % valid.size
    p = valid[k].astype(np.int64)
    expected = np.column_stack([xy[p % spatial_size], times[p // spatial_size]])
    np.testing.assert_array_equal(coords, expected)
    np.testing.assert_array_equal(targets, values[p])


@pytest.mark.parametrize(
    "fault",
    ["coords not float32", "targets wrong width", "coords read-only", "position past values"],
)
def test_batch_gather_refuses_bad_buffers(native, fault):
    values = np.zeros((8, 2), np.float32)
    valid = np.arange(8, dtype=np.uint32)
    xy, times = np.zeros((4, 2), np.float32), np.zeros(2, np.float32)
    coords, targets = np.zeros((5, 3), np.float32), np.zeros((5, 2), np.float32)
    if fault == "coords not float32":
        coords = coords.astype(np.float64)
    elif fault == "targets wrong width":
        targets = np.zeros((5, 3), np.float32)
    elif fault == "coords read-only":
        coords.setflags(write=False)
    else:
        valid[3] = 8
    with pytest.raises(ValueError):
        native.NativeBatchGather(1).fill(valid, values, xy, times, 4, 0, 1, 0, coords, targets)


def test_residual_filter_matches_numpy(native):
    rng = np.random.default_rng(3)
    n, bands = 500, 4
    positions = rng.choice(10**6, n, replace=False).astype(np.int64)
    residuals = rng.normal(scale=0.1, size=(n, bands)).astype(np.float32)
    thresholds = np.array([0.05, 0.1, 0.2, 10.0], np.float32)
    residuals[0, 1] = 0.1  # exactly at the threshold: corrected
    out = native.native_residual_filter_1x1(positions, residuals, thresholds)
    assert len(out) == 8
    keep = ~(np.abs(residuals) < thresholds)
    rows, cols = np.nonzero(keep)
    expected_index = positions[rows] * bands + cols
    order = np.argsort(out[0])
    np.testing.assert_array_equal(np.asarray(out[0])[order], np.sort(expected_index))
    lookup = dict(zip(expected_index.tolist(), residuals[rows, cols].tolist()))
    np.testing.assert_array_equal(np.asarray(out[1], np.float32), np.float32([lookup[i] for i in out[0]]))
    r64 = residuals.astype(np.float64)
    after = np.where(keep, 0.0, r64)
    for got, want in zip(out[2:], [(r64**2).sum(0), np.abs(r64).sum(0), np.abs(r64).max(0),
                                   (after**2).sum(0), np.abs(after).sum(0), np.abs(after).max(0)]):
        np.testing.assert_allclose(np.asarray(got, np.float64), want, rtol=1e-6, atol=1e-12)


def test_residual_filter_refuses_mismatched_shapes(native):
    with pytest.raises(ValueError, match="residuals"):
        native.native_residual_filter_1x1(
            np.arange(3, dtype=np.int64), np.zeros((3, 2), np.float32), np.zeros(3, np.float32)
        )


def test_computing_calls_release_the_gil(native, kit):
    config = kit.model_config(xy=(8, 2, 16, 16, 1.5), t=(8, 2, 16, 4, 1.5), hidden=64, n_bands=4)
    trainer = native.EngineTrainer(kit.dumps(config))
    trainer.initialize_weights(3)
    coords = kit.coords(1 << 16, seed=1)
    targets = np.zeros((1 << 16, 4), np.float32)
    # With no forced switches, the other thread can run only where a call lets go of the GIL:
    # a step that held it would leave the thread waiting through every step of the loop.
    ready, go, ran = threading.Event(), threading.Event(), threading.Event()

    def other():
        ready.set()
        go.wait()
        ran.set()

    thread = threading.Thread(target=other)
    thread.start()
    assert ready.wait(timeout=60)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        go.set()
        for _ in range(100):
            trainer.train_step(coords, targets, 1e-3)
            if ran.is_set():
                break
        overlapped = ran.is_set()
    finally:
        sys.setswitchinterval(interval)
        go.set()
        thread.join(timeout=60)
    assert overlapped


def test_a_decoder_shared_by_threads_serves_every_query_from_whole_weights(native, kit):
    config = kit.model_config(xy=(8, 2, 14, 16, 1.5), t=(4, 2, 12, 4, 2.0), hidden=64, n_bands=4)
    decoder = native.EngineDecoder(kit.dumps(config))
    rng = np.random.default_rng(0)
    weights = [rng.random(decoder.weight_count).astype(np.float32) for _ in range(2)]
    coords = kit.coords(50_000, seed=1)
    expected = []
    for w in weights:
        decoder.load_weights(w)
        expected.append(decoder.forward(coords))
    stop = threading.Event()

    def reload():
        k = 0
        while not stop.is_set():
            decoder.load_weights(weights[k % 2])
            k += 1

    loaders = [threading.Thread(target=reload) for _ in range(2)]
    for t in loaders:
        t.start()
    try:
        results = [decoder.forward(coords) for _ in range(30)]
    finally:
        stop.set()
        for t in loaders:
            t.join()
    for got in results:
        assert any(np.array_equal(got, e) for e in expected)


def test_a_trainer_shared_by_threads_applies_every_step(native, kit):
    config = kit.model_config(hidden=32, n_bands=2)
    trainer = native.EngineTrainer(kit.dumps(config))
    trainer.initialize_weights(1)
    errors = []

    def work(seed):
        rng = np.random.default_rng(seed)
        try:
            for _ in range(10):
                n = int(rng.integers(500, 20_000))  # batch sizes that resize the step's buffers
                trainer.train_step(rng.random((n, 3), np.float32), rng.random((n, 2), np.float32), 1e-3)
                trainer.forward(rng.random((n, 3), np.float32))
                trainer.weights()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    workers = [threading.Thread(target=work, args=(s,)) for s in range(4)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert not errors
    assert trainer.step == 40
