"""ZEMACompressor's out-of-core training from an xarray-written Zarr store: pools read by a
loader thread, batches gathered by a producer thread, resident pools on the simulated GPU."""

import contextlib
import io
import threading
from pathlib import Path

import numpy as np
import pytest

from compressor_fixtures import engine_threads, quiet_compressor, write_zarr_store
from model_configs import make_config

FRAMES, H, W = 50, 8, 9
LAT = list(50.0 - 0.25 * np.arange(H))
LON = list(10.0 + 0.25 * np.arange(W))
VALID_RANGE = (0.0, 10.0)


def gap_cube():
    """50 frames of 8 x 9 with no-data gaps: frame 7 entirely, pixel (2, 3) always, and
    a scatter of single pixels."""
    t, y, x = np.meshgrid(np.arange(FRAMES), np.arange(H), np.arange(W), indexing="ij")
    values = (2.0 + 0.5 * y + 0.3 * x + 0.05 * t).astype(np.float32)
    gaps = (t == 7) | ((y == 2) & (x == 3)) | ((t * 72 + y * 9 + x) % 11 == 0)
    values[gaps] = np.nan
    return values, gaps


@pytest.fixture
def store(tmp_path):
    values, gaps = gap_cube()
    path = write_zarr_store(tmp_path / "gaps.zarr", values, lat=LAT, lon=LON,
                            encoding={"chunks": (10, H, W)})
    return path, values, gaps


class WrappedSource:
    """A streaming source that hands everything to the real one; tests replace a read."""

    def __init__(self, real):
        self._real = real

    def __getattr__(self, name):
        return getattr(self._real, name)


def streaming_compressor(et, path, device="cpu", block=(1, 1), source=None):
    """A compressor set up as the streaming load and preparation leave it."""
    from zemakit.encoder.streamsrc import ZarrStreamingSource

    c = quiet_compressor(train_dtype="float32", train_mode=f"native_{device}")
    real = ZarrStreamingSource(zarr_path=path, variable=None, global_start_date=None,
                               global_end_date=None, scale_factor=None,
                               valid_range=VALID_RANGE, dtype_np=np.float32)
    c.streaming_source = real if source is None else source(real)
    info = real.build_meta_info()
    c.meta_info.update(info)
    bh, bw = block
    hg, wg = -(-H // bh), -(-W // bw)
    c.meta_info.update(height=hg, width=wg, use_log=False)
    xs = (np.arange(wg, dtype=np.float32) + np.float32(0.5)) / np.float32(wg)
    ys = (np.arange(hg, dtype=np.float32) + np.float32(0.5)) / np.float32(hg)
    c.xyz_cache = np.stack([np.tile(xs, hg), np.repeat(ys, wg)], axis=1)
    c.time_lut = np.asarray(info["t_norms"], dtype=np.float32)
    c.config = make_config(n_bands=1, block_size=[bh, bw])
    c.model = et.EngineTrainer(c.config, device)
    c.model.initialize_weights()
    c._streaming_chunk_size = 10
    c._streaming_chunks_in_pool = 2
    c._streaming_pool_refresh_every = 2
    return c


def fit_arguments(**overrides):
    kw = dict(epochs=2, batch_size=64, lr=0.01, lr_hash=None, loss_type="mse", early_stop=False,
              early_stop_patience=10, early_stop_min_delta_rel=1e-4, early_stop_warmup_epochs=5,
              early_stop_ema_alpha=0.3, importance_sampling=False, imp_warmup_frac=0.1,
              imp_alpha=1.0, imp_refresh_epochs=5)
    kw.update(overrides)
    return kw


def run(c, **overrides):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = c._fit_native_streaming(**fit_arguments(**overrides))
    return result, out.getvalue().splitlines()


def streaming_threads():
    """Threads of the streaming path still alive (the system keeps 15 characters of a name)."""
    return engine_threads("zema-native-str")


def recording_gpu(native, monkeypatch, storage_limit_bytes):
    """Simulated WGPU trainers that keep every host batch and resident upload."""
    from native_gpu_trainer import TrainerScript, make_gpu_trainer_class

    script = TrainerScript()
    base = make_gpu_trainer_class(script, storage_limit_bytes=storage_limit_bytes)

    class Recording(base):
        def __init__(self, config_json):
            super().__init__(config_json)
            self.rows = []

        def train_step_streaming(self, coords, targets, learning_rate, read_loss):
            self.rows.append((np.array(coords), np.array(targets, dtype=np.float32)))
            return super().train_step_streaming(coords, targets, learning_rate, read_loss)

        def upload_training_pool(self, coords, targets):
            self.rows.append((np.array(coords), np.array(targets, dtype=np.float32)))
            return super().upload_training_pool(coords, targets)

    monkeypatch.setattr(native, "NativeWgpuTrainer", Recording)
    return script


SIZES = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=2.0,
             xy_features_per_level=2, t_hash_size=10, t_base_resolution=2, t_n_levels=2,
             t_per_level_scale=2.0, t_features_per_level=2, spatial_scale=1.0,
             decoder_hidden=16, n_hidden_layers=1)


def valid_block_mse(c, values, gaps, block):
    """The model's mean squared error over the blocks with an observed pixel, on the observed
    pixels only, in the normalised units it trains on."""
    bh, bw = block
    hg, wg = -(-H // bh), -(-W // bw)
    vmin, vmax = VALID_RANGE
    norm = (np.clip(values, vmin, vmax) - np.float32(vmin)) / np.float32(vmax - vmin + 1e-6)
    t, r, q = np.meshgrid(np.arange(FRAMES), np.arange(hg), np.arange(wg), indexing="ij")
    coords = np.stack([c.xyz_cache[(r * wg + q).ravel(), 0], c.xyz_cache[(r * wg + q).ravel(), 1],
                       c.time_lut[t.ravel()]], axis=1).astype(np.float32)
    pred = c.model.forward(coords).reshape(FRAMES, hg, wg, bh, bw)
    err, n = 0.0, 0
    for i in range(bh):
        for j in range(bw):
            y, x = r * bh + i, q * bw + j
            inside = (y < H) & (x < W)
            yy, xx = np.minimum(y, H - 1), np.minimum(x, W - 1)
            ok = inside & ~gaps[t, yy, xx]
            diff = pred[..., i, j][ok] - norm[t, yy, xx][ok]
            err += float(np.sum(diff.astype(np.float64) ** 2))
            n += int(ok.sum())
    return err / n


class TestOutOfCore:
    def test_fit_of_a_loaded_store_learns_the_observed_pixels(self, store):
        path, values, gaps = store
        c = quiet_compressor(train_dtype="float32", train_mode="native_cpu")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            assert c.load_dataset_zarr_streaming(path, valid_range=VALID_RANGE) is None
            c.prepare_training_data_optimized(block_size=(2, 2))
            c.build_zema_model(**SIZES, block_size=(2, 2))
            before = valid_block_mse(c, values, gaps, (2, 2))
            assert c.fit(epochs=2, batch_size=64) is True
        assert "Native Streaming Start: backend=native_cpu, steps=2005, batch=64, " \
               "pool reuse=16 passes" in out.getvalue()
        assert c.model.step == 2005
        assert valid_block_mse(c, values, gaps, (2, 2)) < 0.05 * before
        assert streaming_threads() == []

    @pytest.mark.parametrize("storage, resident, importance", [
        (0, False, False),        # host-fed pools, uniform draws
        (0, False, True),         # host-fed pools drawn by the importance sampler
        (1 << 30, True, False),   # pools resident on the device
    ])
    def test_no_gap_row_is_ever_trained(self, et, native, monkeypatch, store, storage, resident,
                                        importance):
        path, values, gaps = store
        script = recording_gpu(native, monkeypatch, storage)
        c = streaming_compressor(et, path, device="wgpu")
        ran, lines = run(c, importance_sampling=importance, imp_warmup_frac=0.0)
        assert ran is True
        assert lines[-1].startswith("Native Streaming Start: backend=native_wgpu, steps=2005, ")
        device = c.model._trainer
        assert device.rows
        if resident:
            assert script.calls["upload_training_pool"] > 0
            assert script.calls["train_step_streaming"] == 0
        else:
            assert script.calls["train_step_streaming"] == 2005
        t_norms = c.time_lut
        vmin, vmax = VALID_RANGE
        for coords, targets in device.rows:
            col = np.floor(coords[:, 0] * W).astype(int)
            row = np.floor(coords[:, 1] * H).astype(int)
            frame = np.searchsorted(t_norms, coords[:, 2])
            np.testing.assert_array_equal(t_norms[frame], coords[:, 2])
            assert not gaps[frame, row, col].any()
            clipped = np.clip(values[frame, row, col], np.float32(vmin), np.float32(vmax))
            expected = (clipped - np.float32(vmin)) / np.float32(vmax - vmin + 1e-6)
            np.testing.assert_allclose(targets[:, 0], expected, rtol=1e-6)
        assert streaming_threads() == []

    def test_built_in_and_replaced_reads_train_the_same_weights(self, et, store):
        path, _, _ = store
        weights = []
        for replaced in (False, True):
            c = streaming_compressor(et, path, block=(2, 2))
            if replaced:  # the compressor's own method, looked up by name, as a caller may do
                c._transform_native_streaming_pool = c._transform_native_streaming_pool
            assert run(c, epochs=1)[0] is True
            weights.append(c.model.weights())
        np.testing.assert_array_equal(weights[0], weights[1])

    def test_a_read_error_in_a_later_pool_reaches_the_caller(self, et, store):
        path, _, _ = store
        failure = OSError("the disk went away")
        failure.__cause__ = ValueError("while reading chunk 3")
        reads = []

        class FailingSource(WrappedSource):
            def read_timesteps(self, time_indices):
                reads.append(np.array(time_indices))
                if len(reads) == 3:
                    raise failure
                return self._real.read_timesteps(time_indices)

        c = streaming_compressor(et, path, source=FailingSource)
        with pytest.raises(OSError) as e:
            run(c)
        assert e.value is failure and isinstance(e.value.__cause__, ValueError)
        assert len(reads) == 3
        assert c.model.step > 0  # the first two pools were trained
        assert streaming_threads() == []

    def test_a_corrupt_chunk_in_a_later_pool_reaches_the_caller(self, et, native, monkeypatch,
                                                                store):
        path, _, _ = store
        recording_gpu(native, monkeypatch, 0)
        c = streaming_compressor(et, path, device="wgpu")
        c._streaming_chunks_in_pool = 1
        assert run(c, epochs=1)[0] is True
        # The chunk of the first pool, from the times of the first batch.
        first = np.searchsorted(c.time_lut, c.model._trainer.rows[0][0][:, 2])
        assert len(set(first // 10)) == 1
        other = (int(first[0]) // 10 + 1) % 5
        chunk = Path(path, "ndvi", f"{other}.0.0")
        chunk.write_bytes(b"\x00 not a chunk \xff" * 8)

        c = streaming_compressor(et, path)
        c._streaming_chunks_in_pool = 1
        with pytest.raises(OSError, match=rf"ndvi/{other}\.0\.0"):
            run(c, epochs=1)
        assert c.model.step > 0
        assert streaming_threads() == []

    def test_a_gpu_failure_mid_run_is_printed_once(self, et, native, monkeypatch, store):
        path, _, _ = store
        script = recording_gpu(native, monkeypatch, 0)
        c = streaming_compressor(et, path, device="wgpu")
        script.fail_at("train_step_streaming")
        ran, lines = run(c)
        assert ran is True and c.model.device == "cpu" and c.model.step == 2005
        warnings = [x for x in lines if x.startswith("Warning: native training continues")]
        assert warnings == ["Warning: native training continues on the CPU (runtime WGPU failure: "
                            "simulated GPU failed at train_step_streaming)."]

    def test_early_stop_ends_the_run(self, et, store):
        path, _, _ = store
        c = streaming_compressor(et, path)
        ran, _ = run(c, early_stop=True, early_stop_patience=1, early_stop_warmup_epochs=0,
                     early_stop_min_delta_rel=0.99)
        assert ran is True
        assert 0 < c.model.step < 2005
        assert streaming_threads() == []

    def test_a_stop_during_a_read_joins_the_loader_after_it(self, et, monkeypatch, store):
        import tqdm

        path, _, _ = store
        closed = threading.Event()
        events = []

        class Bar:
            """The progress bar; it is closed once the steps are over, as the stop begins."""

            def __init__(self, **kw):
                pass

            def update(self, n=1):
                pass

            def close(self):
                closed.set()

        monkeypatch.setattr(tqdm, "tqdm", Bar)

        class HeldSource(WrappedSource):
            def read_timesteps(self, time_indices):
                events.append("read")
                if events.count("read") == 2:  # the prefetch of the next pool, held to the stop
                    assert closed.wait(timeout=60)
                values = self._real.read_timesteps(time_indices)
                events.append("read done")
                return values

        c = streaming_compressor(et, path, source=HeldSource)
        c._streaming_pool_refresh_every = 1000  # one pool serves every step
        ran, _ = run(c, early_stop=True, early_stop_patience=1, early_stop_warmup_epochs=0,
                     early_stop_min_delta_rel=0.99)
        events.append("returned")
        assert ran is True and 0 < c.model.step < 2005
        # the read in progress at the stop finished before the call returned; none followed
        assert events == ["read", "read done", "read", "read done", "returned"]
        assert streaming_threads() == []


class TestArguments:
    @pytest.mark.parametrize("overrides, message", [
        (dict(loss_type="MSE_RRMSE"), "native streaming currently supports loss_type='MSE' only"),
        (dict(epochs=0), "epochs and batch_size must be positive"),
        (dict(batch_size=-1), "epochs and batch_size must be positive"),
        (dict(imp_warmup_frac=1.5), "imp_warmup_frac must be between 0 and 1"),
        (dict(imp_warmup_frac=float("nan")), "imp_warmup_frac must be between 0 and 1"),
        (dict(imp_alpha=-0.1), "importance alpha must be non-negative and refresh positive"),
        (dict(imp_refresh_epochs=0), "importance alpha must be non-negative and refresh positive"),
    ])
    def test_refusals(self, et, store, overrides, message):
        c = streaming_compressor(et, store[0])
        with pytest.raises(ValueError) as e:
            run(c, **overrides)
        assert str(e.value) == message
        assert c.model.step == 0

    def test_pool_settings_must_be_positive(self, et, store):
        c = streaming_compressor(et, store[0])
        c._streaming_pool_refresh_every = 0
        with pytest.raises(ValueError, match="native streaming pool settings must be positive"):
            run(c)
        assert streaming_threads() == []

    def test_lr_hash_note_and_keyword_rules(self, et, store):
        c = streaming_compressor(et, store[0])
        c._streaming_chunks_in_pool = 32
        _, lines = run(c, epochs=1, lr_hash=0.001, loss_type="Mse")
        assert lines[0] == "Native training uses one Adam learning rate; lr_hash is ignored."
        _, lines = run(c, epochs=1, lr_hash=0.01)
        assert not lines[0].startswith("Native training uses one Adam")
        with pytest.raises(TypeError, match="incompatible function arguments"):
            c._fit_native_streaming(epochs=1)
