"""ZEMACompressor's resident-pool training on the simulated GPU trainer, and the block
transform of streamed frames."""

import contextlib
import io

import numpy as np
import pytest

from compressor_fixtures import quiet_compressor, zarr_store  # noqa: F401
from model_configs import make_config


def _recording_class(native, monkeypatch, storage_limit_bytes=1 << 30):
    """Simulated WGPU trainers that remember the sample positions of every range step."""
    from native_gpu_trainer import TrainerScript, make_gpu_trainer_class

    script = TrainerScript()
    base = make_gpu_trainer_class(script, storage_limit_bytes=storage_limit_bytes)

    class Recording(base):
        def __init__(self, config_json):
            super().__init__(config_json)
            self.visited = []

        def _record(self):
            pool = self._pools[self._selected]
            self.visited.append(pool.positions[self.last_rows])

        def train_step_from_pool_range(self, *args):
            loss = super().train_step_from_pool_range(*args)
            self._record()
            return loss

        def train_step_from_pool_range_async(self, *args):
            super().train_step_from_pool_range_async(*args)
            self._record()

    monkeypatch.setattr(native, "NativeWgpuTrainer", Recording)
    return script


@pytest.fixture
def recording(native, monkeypatch):
    return _recording_class(native, monkeypatch)


def _compressor(et, train_dtype="float32", n_bands=2, width=8):
    c = quiet_compressor(train_dtype=train_dtype, train_mode="native_wgpu")
    c.config = make_config(n_bands=n_bands)
    c.model = et.EngineTrainer(c.config, "wgpu")
    c.model.initialize_weights()
    c.meta_info["width"] = width
    return c


def _cube(frames=3, spatial=40, bands=2, dtype=np.float32, seed=0):
    values = np.random.default_rng(seed).random((frames * spatial, bands)).astype(dtype)
    positions = np.flatnonzero(np.arange(frames * spatial) % 3 != 1).astype(np.uint32)
    times = np.linspace(0.0, 1.0, frames, dtype=np.float32)
    return values, positions, times


def _arguments(values, positions, times, spatial=40, **overrides):
    kw = dict(epochs=2, batch_size=16, lr=0.01, values=values, valid_positions=positions,
              spatial_coords=None, time_values=times, spatial_size=spatial,
              resident_capacity=10**6, early_stop=False, early_stop_patience=10,
              early_stop_min_delta_rel=1e-4, early_stop_warmup_epochs=5,
              early_stop_ema_alpha=0.3, importance_sampling=False, imp_warmup_frac=0.1,
              imp_alpha=1.0, imp_refresh_epochs=5, pool_bytes_per_sample=20, rrmse_scale=None)
    kw.update(overrides)
    return kw


def _fit(c, **kw):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = c._fit_native_resident_pools(**kw)
    return result, out.getvalue().splitlines()


class TestResidentPools:
    @pytest.mark.parametrize("capacity, rotate, uploads", [
        (10**6, False, 1),   # all samples in one pool
        (32, False, 3),      # pools of 32, 32 and 16, uploaded once
        (32, True, None),    # the same shards rotating through the device
    ])
    def test_every_pool_position_once_per_pass(self, et, recording, capacity, rotate, uploads):
        values, positions, times = _cube()
        c = _compressor(et)
        ran, lines = _fit(c, **_arguments(values, positions, times, resident_capacity=capacity,
                                          rotate_pools=rotate))
        assert ran is True
        device = c.model._trainer
        per_pass = -(-len(positions) // 16)  # 80 samples, 16 per step
        steps = device.visited
        assert len(steps) % per_pass == 0 and len(steps) >= 2005
        orders = []
        for first in range(0, len(steps), per_pass):
            seen = np.concatenate(steps[first:first + per_pass])
            orders.append(seen)
            np.testing.assert_array_equal(np.sort(seen), positions)
        assert not np.array_equal(orders[0], orders[1])  # a new order every pass
        upload_lines = [x for x in lines if x.startswith("  Persistent pool ")]
        if uploads is not None:
            assert len(upload_lines) == uploads
        else:
            passes = len(steps) // per_pass
            assert len(upload_lines) == 3 * passes
            assert all(x.endswith(", rotating)") for x in upload_lines)

    # float64 values are read as float32: the pools never hold float64 targets.
    @pytest.mark.parametrize("source, train", [(np.float32, "float16"), (np.float64, "float32"),
                                               (np.float16, "float32")])
    def test_pool_targets_travel_in_the_training_type(self, et, recording, source, train):
        values, positions, times = _cube(dtype=source)
        c = _compressor(et, train_dtype=train)
        _fit(c, **_arguments(values, positions, times, epochs=1))
        pool = c.model._trainer._pools[0]
        assert recording.args["append_indexed_training_pool"][2] is (train == "float16")
        rows = pool.positions
        np.testing.assert_array_equal(pool.targets,
                                      values[rows].astype(train).astype(np.float32))
        np.testing.assert_array_equal(np.sort(rows), positions)

    def test_printed_plan(self, et, recording, monkeypatch):
        monkeypatch.delenv("ZEMAKIT_IMPORTANCE_EXTRA_FRAC", raising=False)
        values, positions, times = _cube()
        c = _compressor(et)
        _, lines = _fit(c, **_arguments(values, positions, times, epochs=1, resident_capacity=32,
                                        importance_sampling=True, imp_warmup_frac=0.0,
                                        pool_bytes_per_sample=65536))
        assert lines[:5] == [
            "Native resident GPU passes: 32 of 80 samples per pool, 2 MB, 3 pool(s)/pass",
            "Native epoch coverage: 401 complete pass(es), 2005 uniform steps/epoch",
            "Native importance correction: starts after 0 epoch(s), +12.5% weighted steps per "
            "resident pool",
            "Native optimizer steps: 2005 uniform + 1203 importance",
            "  Persistent pool 1/3 uploaded (32 samples)",
        ]
        assert recording.calls["train_step_from_pool_async"] == 1203
        assert recording.calls["refresh_training_pool_cdf"] >= 3

    def test_negative_extra_fraction_refused_before_anything_happens(self, et, recording,
                                                                     monkeypatch):
        monkeypatch.setenv("ZEMAKIT_IMPORTANCE_EXTRA_FRAC", "-0.1")
        values, positions, times = _cube()
        c = _compressor(et)
        out = io.StringIO()
        with contextlib.redirect_stdout(out), pytest.raises(ValueError) as e:
            c._fit_native_resident_pools(**_arguments(values, positions, times,
                                                      importance_sampling=True))
        assert str(e.value) == "ZEMAKIT_IMPORTANCE_EXTRA_FRAC must be non-negative"
        assert out.getvalue() == "" and recording.calls["append_indexed_training_pool"] == 0
        assert (e.value.completed_steps, e.value.total_steps) == (0, 0)
        monkeypatch.setenv("ZEMAKIT_IMPORTANCE_EXTRA_FRAC", "inf")
        with pytest.raises(OverflowError):
            c._fit_native_resident_pools(**_arguments(values, positions, times,
                                                      importance_sampling=True))
        ran, lines = _fit(c, **_arguments(values, positions, times, epochs=1))  # ignored when off
        assert ran and not any("importance correction" in x for x in lines)

    def test_a_device_failure_leaves_how_far_the_run_got(self, et, recording):
        values, positions, times = _cube()
        c = _compressor(et)
        recording.fail_at("train_step_from_pool_range")  # the first read: step 100
        with pytest.raises(RuntimeError, match="simulated GPU failed") as e:
            _fit(c, **_arguments(values, positions, times))
        assert e.value is recording.fail["train_step_from_pool_range"]  # the device's own error
        assert (e.value.completed_steps, e.value.total_steps, e.value.epochs_done) == (99, 2010, 0)
        assert c.model.step == 99
        assert c.model.resident_training_pool_count == 1  # left resident for the caller

    def test_keyword_only_arguments(self, et, recording):
        values, positions, times = _cube()
        c = _compressor(et)
        kw = _arguments(values, positions, times)
        positional = dict(kw)
        del positional["epochs"]
        missing = dict(kw)
        del missing["lr"], missing["rrmse_scale"]
        for args, kwargs in [((1,), positional), ((), dict(kw, loss_type="MSE")), ((), missing)]:
            with pytest.raises(TypeError, match="incompatible function arguments"):
                c._fit_native_resident_pools(*args, **kwargs)
        assert c.model.step == 0

    def test_positions_beyond_32_bits_are_refused(self, et, recording):
        values, _, times = _cube()
        c = _compressor(et)
        with pytest.raises(ValueError, match=r"\[0, 2\^32\)"):
            _fit(c, **_arguments(values, np.array([0, 2**32], np.int64), times))


class TestStreamingTransform:
    def _compressor(self, block=None, use_log=False, valid_range=(0.0, 100.0)):
        c = quiet_compressor(train_mode="native_cpu")
        c.config = {} if block is None else {"block_size": list(block)}
        c.meta_info["use_log"] = use_log
        c.streaming_source = type("Source", (), {"valid_range": valid_range})()
        return c

    def test_one_pixel_blocks_keep_the_array(self):
        c = self._compressor()
        pool = np.random.default_rng(1).random((2, 3, 4, 1)).astype(np.float32)
        assert c._transform_native_streaming_pool(pool) is pool
        half = pool.astype(np.float16)
        out = c._transform_native_streaming_pool(half)
        assert out.dtype == np.float32 and out.shape == half.shape
        np.testing.assert_array_equal(out, half.astype(np.float32))

    def test_log_renormalisation(self):
        c = self._compressor(use_log=True)
        top = np.float32(100.0 / (100.0 + 1e-6))
        pool = np.array([0.0, top, np.nan], np.float32).reshape(1, 1, 3, 1)
        out = c._transform_native_streaming_pool(pool)
        assert out is pool and out[0, 0, 0, 0] == 0.0 and np.isnan(out[0, 0, 2, 0])
        expected = np.log1p(100.0) / (np.log1p(100.0) + 1e-6)
        assert out[0, 0, 1, 0] == pytest.approx(expected, abs=1e-6) and out[0, 0, 1, 0] < 1.0
        # The same arithmetic as numpy's, step by step in float32.
        x = np.random.default_rng(2).random((2, 4, 4, 1)).astype(np.float32)
        ref = x * np.float32((100.0 - 0.0) + 1e-6) + np.float32(0.0)
        ref = np.log1p(ref)
        lmin, lmax = np.log1p(np.float32(0.0)), np.log1p(np.float32(100.0))
        ref = (ref - lmin) / np.float32((lmax - lmin) + 1e-6)
        np.testing.assert_allclose(c._transform_native_streaming_pool(x.copy()), ref,
                                   rtol=3e-7, atol=1e-7)

    @pytest.mark.parametrize("block", [(2, 2), (1, 2), (3, 1)])
    def test_block_layout(self, block):
        c = self._compressor(block=block)
        k, h, w = 2, 5, 7
        pool = np.arange(k * h * w, dtype=np.float32).reshape(k, h, w, 1) + 1
        pool[1, 0, 0, 0] = np.nan
        out = c._transform_native_streaming_pool(pool)
        bh, bw = block
        hg, wg = -(-h // bh), -(-w // bw)
        assert out.shape == (k, hg, wg, bh * bw) and out.flags.c_contiguous
        padded = np.zeros((k, hg * bh, wg * bw, 1), np.float32)
        padded[:, :h, :w] = pool
        ref = padded.reshape(k, hg, bh, wg, bw, 1).transpose(0, 1, 3, 2, 4, 5)
        np.testing.assert_array_equal(out, ref.reshape(k, hg, wg, bh * bw))

    def test_cell_at_the_corner_of_a_padded_frame(self):
        out = self._compressor(block=(2, 2))._transform_native_streaming_pool(
            np.arange(35, dtype=np.float32).reshape(1, 5, 7, 1))
        assert out.shape == (1, 3, 4, 4)
        assert list(out[0, 2, 3]) == [34.0, 0.0, 0.0, 0.0]


class TestThroughFit:
    def _loaded(self, zarr_store):
        from compressor_fixtures import ramp_cube

        values = ramp_cube(t=4, h=6, w=8, start=1.0, step=0.1)
        values[1, 2, 3] = np.nan
        c = quiet_compressor(train_dtype="float32", train_mode="native_wgpu")
        with contextlib.redirect_stdout(io.StringIO()):
            c.load_dataset_zarr(zarr_store(values), valid_range=(0.0, 25.0))
            c.prepare_training_data_optimized()
            c.build_zema_model(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=3,
                               xy_per_level_scale=2.0, xy_features_per_level=2, t_hash_size=10,
                               t_base_resolution=2, t_n_levels=2, t_per_level_scale=2.0,
                               t_features_per_level=2, spatial_scale=1.0, decoder_hidden=16,
                               n_hidden_layers=1)
        return c

    def test_fit_trains_from_resident_pools(self, recording, zarr_store):
        c = self._loaded(zarr_store)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            assert c.fit(epochs=2, batch_size=64) is True
        assert "Native resident GPU passes: all 191 samples, 0 MB, 1 pool(s)/pass" in out.getvalue()
        assert recording.calls["train_step_streaming"] == 0
        device = c.model._trainer
        assert len(device.visited) == c.model.step == 2 * 3 * 335

    def test_a_resident_failure_goes_on_with_the_rest_of_the_schedule(self, recording,
                                                                       zarr_store):
        c = self._loaded(zarr_store)
        recording.fail_at("train_step_from_pool_range")  # the first read, at step 100
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            assert c.fit(epochs=2, batch_size=64) is True
        assert ("Native resident GPU pool unavailable; using CPU batches: simulated GPU failed at "
                "train_step_from_pool_range") in out.getvalue()
        resident_total = 2 * 3 * 335
        host_total = 2005
        rest = host_total - int(99 / resident_total * host_total)
        assert recording.calls["train_step_streaming"] == rest
        assert c.model.step == 99 + rest
