"""ZEMACompressor.fit on the native engine over host-streamed batches, and the module functions
of batch sizing, streaming settings, batch fill, importance sampling and loss weights. The
compressors are prepared by hand: the fields a preparation would have set, and a trainer."""

import _thread
import concurrent.futures
import contextlib
import io
import os
import re
import types

import numpy as np
import pytest

from compressor_fixtures import engine_threads, quiet_compressor

cm = pytest.importorskip("zemakit.encoder.compressor")


def cube(frames=4, h=8, w=8, bands=2, every_invalid=5):
    """Smooth normalised values (frames*h*w, bands), a mask with every n-th row invalid."""
    t = np.linspace(0.0, 1.0, frames, dtype=np.float32)
    ys, xs = np.meshgrid((np.arange(h) + 0.5) / h, (np.arange(w) + 0.5) / w, indexing="ij")
    xy = np.stack([xs.ravel(), ys.ravel()], axis=1).astype(np.float32)
    x, y = xy[:, 0][None], xy[:, 1][None]
    cols = [0.5 + 0.3 * np.sin(3 * x + b) * np.cos(2 * y) + 0.2 * t[:, None] for b in range(bands)]
    values = np.stack([c.reshape(-1) for c in cols], axis=1).astype(np.float32)
    mask = np.ones(len(values), dtype=bool)
    if every_invalid:
        mask[::every_invalid] = False
    return values, mask, xy, t


@pytest.fixture
def prepared(config_factory):
    """Factory: a compressor with the fields of an in-memory preparation and a built trainer."""
    from zemakit.encoder.engine_trainer import EngineTrainer

    def make(device="cpu", frames=4, h=8, w=8, bands=2, every_invalid=5, seed=42):
        c = quiet_compressor(train_mode=f"native_{device}", train_dtype="float32")
        values, mask, xy, t = cube(frames, h, w, bands, every_invalid)
        c.cpu_values, c.cpu_mask, c.xyz_cache, c.time_lut = values, mask, xy, t
        c.channel_ranges = [[0.0, 100.0 * (b + 1)] for b in range(bands)]
        c.meta_info = {"height": h, "width": w, "data_range": c.channel_ranges, "use_log": False}
        c.config = config_factory(n_bands=bands)
        c.model = EngineTrainer(c.config, device)
        c.model.initialize_weights(seed)
        return c

    return make


def valid_mse(c):
    values, mask = c.cpu_values, c.cpu_mask
    p = np.flatnonzero(mask)
    s, f = p % len(c.xyz_cache), p // len(c.xyz_cache)
    coords = np.concatenate([c.xyz_cache[s], c.time_lut[f][:, None]], axis=1).astype(np.float32)
    return float(np.mean((c.model.forward(coords) - values[p]) ** 2))


def quiet_fit(c, **kw):
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        result = c.fit(**kw)
    return result, out.getvalue().splitlines()


@pytest.fixture(autouse=True)
def _clean_env(monkeypatch):
    for name in list(os.environ):
        if name.startswith("ZEMAKIT_"):
            monkeypatch.delenv(name)


# ---- training ----

class TestHostStreaming:
    def test_a_tiny_cube_trains_to_a_small_loss(self, prepared):
        c = prepared()
        before = valid_mse(c)
        result, lines = quiet_fit(c, epochs=5, batch_size=64, early_stop=False)
        assert result is True
        assert lines == ["Native Training Start: backend=native_cpu, epochs=5, LR=0.01, batch=64"]
        assert c.model.step == 2005  # a small workload is stretched to 2005 steps
        assert valid_mse(c) < min(before / 20, 5e-4)
        assert engine_threads() == []

    def test_the_same_seed_gives_the_same_weights(self, prepared):
        runs = []
        for _ in range(2):
            c = prepared(seed=7)
            quiet_fit(c, epochs=2, batch_size=32, importance_sampling=True, imp_warmup_frac=0.2)
            runs.append(c.model.weights())
        np.testing.assert_array_equal(runs[0], runs[1])
        other = prepared(seed=8)
        quiet_fit(other, epochs=2, batch_size=32)
        assert not np.array_equal(other.model.weights(), runs[0])

    def test_an_error_in_the_producer_reaches_the_caller(self, prepared):
        c = prepared()
        c.time_lut = c.time_lut[:3]  # frame 3 has no time: the gather fails on the producer
        with pytest.raises(IndexError, match="out of bounds for axis 0 with size 3"):
            quiet_fit(c, epochs=3, batch_size=64)
        assert engine_threads() == []

    def test_early_stop_and_loss_lines(self, prepared):
        c = prepared()
        result, lines = quiet_fit(c, epochs=40, batch_size=64, loss_type="Mse_Rrmse",
                                  early_stop_patience=1, early_stop_warmup_epochs=0,
                                  early_stop_min_delta_rel=0.5, lr_hash=0.001)
        assert result is True
        assert lines[0] == "Native training uses one Adam learning rate; lr_hash is ignored."
        assert lines[1].startswith("Native loss: band-wise relative MSE (power=[")
        # Epochs of 50 steps; the second epoch end cannot halve the moving average.
        assert c.model.step == 100

    @pytest.mark.parametrize("loss_type, postfix", [
        ("mse", r"loss=\d\.\d\de[-+]\d\d, lr=\d\.\d\de[-+]\d\d"),
        ("mse_rrmse", r"loss=\d\.\d\de[-+]\d\d, rrmse=\d+\.\d\d%"),
    ])
    def test_progress_bar(self, prepared, monkeypatch, loss_type, postfix):
        import tqdm

        bars = []

        class Recording:
            def __init__(self, **kw):
                self.kw, self.steps, self.postfixes, self.closed = kw, 0, [], False
                bars.append(self)

            def update(self, n=1):
                self.steps += n

            def set_postfix_str(self, text):
                self.postfixes.append((self.steps, text))

            def close(self):
                self.closed = True

        monkeypatch.setattr(tqdm, "tqdm", Recording)
        c = prepared()
        quiet_fit(c, epochs=5, batch_size=64, early_stop=False, loss_type=loss_type)
        (bar,) = bars
        assert (bar.kw["total"], bar.kw["desc"]) == (2005, "Training native_cpu")
        assert bar.steps == 2005 and bar.closed
        # every 100 steps, in the order of the run
        assert [step for step, _ in bar.postfixes] == list(range(100, 2001, 100))
        assert all(re.fullmatch(postfix, text) for _, text in bar.postfixes)

    def test_importance_sampling_line(self, prepared):
        c = prepared()
        _, lines = quiet_fit(c, epochs=5, batch_size=64, importance_sampling=True,
                             imp_alpha=0.5, imp_refresh_epochs=2)
        assert "Native importance sampling: warmup=200 steps, error^0.5, refresh=802 steps" in lines

    def test_no_valid_sample_skips_training(self, prepared):
        c = prepared()
        c.cpu_mask = np.zeros_like(c.cpu_mask)
        result, lines = quiet_fit(c)
        assert result is False
        assert lines == ["Warning: No valid pixels found! Skipping training."]
        assert c.model.step == 0

    def test_values_of_another_width_never_reach_the_engine(self, prepared):
        c = prepared()
        c.cpu_values = np.concatenate([c.cpu_values, c.cpu_values], axis=1)
        with pytest.raises(ValueError, match="4 columns per sample but the model outputs 2"):
            quiet_fit(c, epochs=1)
        assert c.model.step == 0

    def test_ctrl_c_keeps_the_last_finished_step(self, prepared, monkeypatch):
        import tqdm

        class CtrlCAtStep50:
            """A progress bar whose 50th step presses Ctrl-C."""

            def __init__(self, **kw):
                self.steps = 0

            def update(self, n=1):
                self.steps += n
                if self.steps == 50:
                    _thread.interrupt_main()

            def set_postfix_str(self, text):
                pass

            def close(self):
                pass

        monkeypatch.setattr(tqdm, "tqdm", CtrlCAtStep50)
        c = prepared()
        with pytest.raises(KeyboardInterrupt):
            quiet_fit(c, epochs=20000, batch_size=64, early_stop=False)
        assert c.model.step == 50
        assert engine_threads() == []
        assert np.isfinite(c.model.weights()).all()

    def test_a_gpu_failure_mid_run_is_reported_once(self, prepared, wgpu, monkeypatch):
        monkeypatch.setenv("ZEMAKIT_NATIVE_RESIDENT_POOL", "0")
        c = prepared(device="wgpu")
        wgpu.fail_at("train_step_streaming", RuntimeError("device lost"))
        result, lines = quiet_fit(c, epochs=1, batch_size=64)
        assert result is True
        assert c.model.device == "cpu"
        warnings = [l for l in lines if l.startswith("Warning: native training continues")]
        assert warnings == [
            "Warning: native training continues on the CPU (runtime WGPU failure: device lost)."]

    @pytest.mark.parametrize("setting, fused", [("1", True), (" 1", False), ("true", False)])
    def test_the_fused_gather_needs_exactly_1(self, prepared, wgpu, monkeypatch, setting, fused):
        monkeypatch.setenv("ZEMAKIT_NATIVE_RESIDENT_POOL", "off")
        monkeypatch.setenv("ZEMAKIT_NATIVE_FUSED_GATHER", setting)
        monkeypatch.setenv("ZEMAKIT_NATIVE_STREAM_PREP_THREADS", "3")
        c = prepared(device="wgpu")
        result, lines = quiet_fit(c, epochs=1, batch_size=64)
        assert result is True and c.model.step == 2005
        assert ("Native fused host gather: 3 workers" in lines) is fused

    def test_cuda_batches_carry_float16_targets_from_a_mirror(self, prepared, cuda, monkeypatch):
        monkeypatch.setenv("ZEMAKIT_NATIVE_RESIDENT_POOL", "0")
        c = prepared(device="cuda")
        before = valid_mse(c)
        _, lines = quiet_fit(c, epochs=1, batch_size=64)
        assert ("Native CUDA host target mirror: FP16 0 MB (avoids per-batch FP32 conversion)"
                in lines)
        assert cuda.calls["train_step_streaming_f16"] == 2005
        words = cuda.args["train_step_streaming_f16"][1]
        assert words.dtype == np.uint32 and words.size == 64  # 64 rows x 2 halves
        assert valid_mse(c) < before / 10

    def test_a_failed_resident_run_is_continued_not_restarted(self, prepared, wgpu):
        c = prepared(device="wgpu")
        calls = []

        def resident(**kw):
            calls.append(kw)
            error = RuntimeError("pool upload failed")
            error.completed_steps, error.total_steps = 1000, 2000
            raise error

        c._fit_native_resident_pools = resident
        result, lines = quiet_fit(c, epochs=1, batch_size=64)
        assert result is True
        assert len(calls) == 1 and calls[0]["resident_capacity"] == 204
        assert list(calls[0]) == [
            "epochs", "batch_size", "lr", "values", "valid_positions", "spatial_coords",
            "time_values", "spatial_size", "resident_capacity", "early_stop",
            "early_stop_patience", "early_stop_min_delta_rel", "early_stop_warmup_epochs",
            "early_stop_ema_alpha", "importance_sampling", "imp_warmup_frac", "imp_alpha",
            "imp_refresh_epochs", "pool_bytes_per_sample", "rrmse_scale", "rotate_pools"]
        assert calls[0]["valid_positions"].dtype == np.uint32
        assert ("Native resident GPU pool unavailable; using CPU batches: pool upload failed"
                in lines)
        assert c.model.step == 2005 - 1002  # the second half of the schedule

    def test_a_resident_run_that_ends_returns_its_result(self, prepared, wgpu):
        c = prepared(device="wgpu")
        c._fit_native_resident_pools = lambda **kw: "resident result"
        assert quiet_fit(c, epochs=1, batch_size=64)[0] == "resident result"
        assert c.model.step == 0


class TestEntryChecks:
    @pytest.mark.parametrize("kw, error, message", [
        ({"loss_type": "l1"}, ValueError,
         "native training currently supports loss_type='MSE' or 'MSE_RRMSE'"),
        ({"imp_warmup_frac": 1.5}, ValueError, "imp_warmup_frac must be between 0 and 1"),
        ({"imp_warmup_frac": -0.1}, ValueError, "imp_warmup_frac must be between 0 and 1"),
        ({"imp_warmup_frac": float("nan")}, ValueError, "imp_warmup_frac must be between 0 and 1"),
        ({"imp_alpha": -1}, ValueError, "imp_alpha must be non-negative"),
        ({"imp_refresh_epochs": 0}, ValueError, "imp_refresh_epochs must be positive"),
        ({"batch_size": 0}, ValueError, "batch_size must be positive"),
        ({"epochs": 0.5}, ValueError, "epochs must be positive"),
    ])
    def test_arguments_are_checked_before_training(self, prepared, kw, error, message):
        c = prepared()
        with pytest.raises(error) as e:
            quiet_fit(c, **kw)
        assert str(e.value) == message
        assert c.model.step == 0

    def test_missing_model_or_data(self, prepared):
        c = prepared()
        c.cpu_values = None
        with pytest.raises(RuntimeError, match=r"^Prepare in-memory training data before native"):
            c.fit()
        c.model = None
        with pytest.raises(RuntimeError, match=r"^Build the Native model before fit\(\)\.$"):
            c.fit()
        with pytest.raises(RuntimeError, match=r"^Build the model before calling fit\(\)\.$"):
            c._fit_native(epochs=1, batch_size=1, lr=0.01, lr_hash=None, loss_type="mse",
                          early_stop=True, early_stop_patience=1, early_stop_min_delta_rel=0.1,
                          early_stop_warmup_epochs=1, early_stop_ema_alpha=0.3,
                          importance_sampling=False, imp_warmup_frac=0.1, imp_alpha=1.0,
                          imp_refresh_epochs=1)

    def test_fit_hands_its_arguments_to_a_replaced_fit_native(self, prepared):
        c = prepared()
        seen = {}
        c._fit_native = lambda **kw: seen.update(kw) or "custom"
        assert c.fit(epochs=2, force_zero_training=True) == "custom"
        assert seen["epochs"] == 2 and len(seen) == 14 and "force_zero_training" not in seen
        assert c.model.step == 0

    def test_a_streaming_source_takes_the_out_of_core_path(self, prepared):
        c = prepared()
        c.streaming_source = object()
        seen = {}
        c._fit_native_streaming = lambda **kw: seen.update(kw) or "streamed"
        assert c.fit(epochs=3, loss_type="anything") == "streamed"
        assert seen["epochs"] == 3 and seen["loss_type"] == "anything" and len(seen) == 14

    @pytest.mark.parametrize("name, value, message", [
        ("ZEMAKIT_NATIVE_RESIDENT_POOL_FRACTION", "1.5",
         "ZEMAKIT_NATIVE_RESIDENT_POOL_FRACTION must be in (0, 1]"),
        ("ZEMAKIT_NATIVE_RESIDENT_POOL_MAX_MB", "-5",
         "ZEMAKIT_NATIVE_RESIDENT_POOL_MAX_MB must be a positive number of MiB"),
        ("ZEMAKIT_NATIVE_PERSISTENT_MAX_MB", "0",
         "ZEMAKIT_NATIVE_PERSISTENT_MAX_MB must be a positive number of MiB"),
    ])
    def test_resident_budget_settings_are_bounded(self, prepared, wgpu, monkeypatch, name, value,
                                                  message):
        monkeypatch.setenv(name, value)
        c = prepared(device="wgpu")
        with pytest.raises(ValueError) as e:
            quiet_fit(c, epochs=1, batch_size=64)
        assert str(e.value) == message
        assert engine_threads() == []


# ---- module functions ----

class TestSizing:
    @pytest.mark.parametrize("value, multiple, want", [
        (5000, 4096, 4096), (4097, 4096, 4096), (8192, 4096, 8192), (4095, 4096, 4095),
        (3000, 4096, 3000), (0, 4096, 1), (-5, 10, 1), (12345, 1, 12345), ("77", "10", 70)])
    def test_floor_multiple(self, value, multiple, want):
        assert cm._floor_multiple(value, multiple) == want

    @pytest.mark.parametrize("count, text", [
        (1610612736, "1536 MB"), (0, "0 MB"), (524288, "0 MB"), (1572864, "2 MB"),
        (2621440, "2 MB")])
    def test_format_mb(self, count, text):
        assert cm._format_mb(count) == text

    def test_training_batch_size(self, monkeypatch):
        gpu = types.SimpleNamespace(device="wgpu", storage_limit_bytes=2147483648,
                                    training_scratch_bytes_per_query=16384)
        assert cm._native_training_batch_size(gpu, 524288) == (
            98304, "auto WGPU cap=98304 from storage limit 2048 MB at 75%, performance max=262144")
        assert cm._native_training_batch_size(gpu, 65536) == (65536, None)
        bare = types.SimpleNamespace(device="wgpu")
        assert cm._native_training_batch_size(bare, 524288) == (8192, "fallback portable WGPU cap")
        assert cm._native_training_batch_size(object(), 524288) == (524288, None)
        monkeypatch.setenv("ZEMAKIT_NATIVE_BATCH_FRACTION", "1.5")
        with pytest.raises(ValueError,
                           match=r"^ZEMAKIT_NATIVE_BATCH_FRACTION must be in \(0, 1\]$"):
            cm._native_training_batch_size(gpu, 524288)
        monkeypatch.setenv("ZEMAKIT_NATIVE_BATCH_CAP", "100000")
        assert cm._native_training_batch_size(object(), 524288) == (100000, "env cap=100000")
        with pytest.raises(ValueError, match="^batch_size must be positive$"):
            cm._native_training_batch_size(gpu, 0)

    def test_workload_batch_size(self, monkeypatch):
        assert cm._native_workload_batch_size(524288, 1000000, 100) == (524288, None)
        monkeypatch.setenv("ZEMAKIT_NATIVE_WORKLOAD_CAP", " Yes ")
        assert cm._native_workload_batch_size(524288, 1000000, 100) == (
            49152, "workload cap=49152 for 100 epochs/2005 min steps")
        assert cm._native_workload_batch_size(524288, 1000, 1) == (
            1, "workload cap=1 for 1 epochs/2005 min steps")

    def test_stream_settings(self, monkeypatch):
        assert cm._native_stream_buffer_count() == 3
        assert 1 <= cm._native_stream_prep_threads() <= 4
        monkeypatch.setenv("ZEMAKIT_NATIVE_STREAM_PREP_THREADS", " 16 ")
        monkeypatch.setenv("ZEMAKIT_NATIVE_STREAM_BUFFERS", "2")
        assert (cm._native_stream_prep_threads(), cm._native_stream_buffer_count()) == (16, 2)
        for name, value, read, message in [
                ("ZEMAKIT_NATIVE_STREAM_PREP_THREADS", "-3", cm._native_stream_prep_threads,
                 "ZEMAKIT_NATIVE_STREAM_PREP_THREADS must be positive"),
                ("ZEMAKIT_NATIVE_STREAM_BUFFERS", "1", cm._native_stream_buffer_count,
                 "ZEMAKIT_NATIVE_STREAM_BUFFERS must be at least 2")]:
            monkeypatch.setenv(name, value)
            with pytest.raises(ValueError) as e:
                read()
            assert str(e.value) == message

    def test_float16_mirror(self, monkeypatch, capsys):
        values = np.linspace(0, 1, 12, dtype=np.float32).reshape(6, 2)
        monkeypatch.setenv("ZEMAKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "0")
        assert cm._native_stream_values(values, np.float32) is values  # nothing is read
        with pytest.raises(ValueError, match="FP16_MIRROR_MAX_MB must be positive"):
            cm._native_stream_values(values, np.float16)
        monkeypatch.setenv("ZEMAKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "2048")
        mirror = cm._native_stream_values(values, np.float16)
        assert mirror.dtype == np.float16 and mirror.flags.c_contiguous
        np.testing.assert_array_equal(mirror, values.astype(np.float16))
        assert capsys.readouterr().out == (
            "Native CUDA host target mirror: FP16 0 MB (avoids per-batch FP32 conversion)\n")
        assert cm._native_stream_values(mirror, np.float16) is mirror
        monkeypatch.setenv("ZEMAKIT_NATIVE_STREAM_FP16_MIRROR", " OFF ")
        assert cm._native_stream_values(values, np.float16) is values
        monkeypatch.setenv("ZEMAKIT_NATIVE_STREAM_FP16_MIRROR", "auto")
        monkeypatch.setenv("ZEMAKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "0.00001")  # 10 bytes
        assert cm._native_stream_values(values, np.float16) is values
        monkeypatch.setenv("ZEMAKIT_NATIVE_STREAM_FP16_MIRROR", "force")
        assert cm._native_stream_values(values, np.float16).dtype == np.float16


class TestBatchFill:
    def reference(self, selected, values, xy, times, spatial, dtype):
        p = np.asarray(selected, dtype=np.uint64)
        s, f = (p % spatial).astype(np.intp), (p // spatial).astype(np.intp)
        coords = np.concatenate([xy[s], times[f][:, None]], axis=1)
        return coords.astype(np.float32), values[p.astype(np.intp)].astype(dtype)

    @pytest.mark.parametrize("values_dtype, target_dtype", [
        (np.float32, np.float32), (np.float32, np.float16), (np.float16, np.float32)])
    @pytest.mark.parametrize("workers", [1, 3, 50])
    def test_matches_the_numpy_gather(self, values_dtype, target_dtype, workers):
        values, _, xy, times = cube()
        values = values.astype(values_dtype)
        rng = np.random.default_rng(0)
        selected = rng.integers(0, len(values), size=37).astype(np.uint32)
        coords = np.full((40, 3), -1, np.float32)
        targets = np.full((40, 2), -1, target_dtype)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            cm._fill_native_stream_batch(selected, values, xy, times, 64, coords, targets,
                                         executor=pool, workers=workers)
        want_c, want_t = self.reference(selected, values, xy, times, 64, target_dtype)
        np.testing.assert_array_equal(coords[:37], want_c)
        np.testing.assert_array_equal(targets[:37], want_t)
        assert (coords[37:] == -1).all() and (targets[37:] == -1).all()

    def test_a_pool_gets_one_range_pair_per_task(self):
        class OneArgumentPool:
            """A pool whose submit takes a function and one argument, nothing more."""

            def __init__(self):
                self.ranges = []

            def submit(self, fn, arg):
                self.ranges.append(arg)
                future = concurrent.futures.Future()
                future.set_result(fn(arg))
                return future

        values, _, xy, times = cube()
        selected = np.arange(10, dtype=np.uint32)
        coords, targets = np.zeros((10, 3), np.float32), np.zeros((10, 2), np.float32)
        pool = OneArgumentPool()
        cm._fill_native_stream_batch(selected, values, xy, times, 64, coords, targets,
                                     executor=pool, workers=3)
        assert pool.ranges == [(0, 3), (3, 6), (6, 10)]
        want_c, want_t = self.reference(selected, values, xy, times, 64, np.float32)
        np.testing.assert_array_equal(coords, want_c)
        np.testing.assert_array_equal(targets, want_t)

    def test_a_bad_position_is_an_index_error(self):
        values, _, xy, times = cube()
        coords, targets = np.zeros((2, 3), np.float32), np.zeros((2, 2), np.float32)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            with pytest.raises(IndexError, match="out of bounds"):
                cm._fill_native_stream_batch(np.array([3, len(values)], np.int64), values, xy,
                                             times, 64, coords, targets, executor=pool, workers=2)


class RecordingRng:
    def __init__(self, seed=1):
        self.rng, self.calls = np.random.default_rng(seed), []

    def random(self, n):
        self.calls.append(n)
        return self.rng.random(n)


class TestImportance:
    def test_sampler_record_matches_the_model_error(self, prepared):
        c = prepared()
        values, mask, xy, t = c.cpu_values, c.cpu_mask, c.xyz_cache, c.time_lut
        valid = np.flatnonzero(mask).astype(np.uint32)
        local, block_cdf, totals, size = c._native_importance_sampler(
            values, valid, xy, t, 64, 1000, 1.0)
        assert size == 1048576 and local.dtype == np.float32 and block_cdf.dtype == np.float64
        s, f = valid % 64, valid // 64
        coords = np.concatenate([xy[s], t[f][:, None]], axis=1).astype(np.float32)
        mse = np.mean((c.model.forward(coords) - values[valid]) ** 2, axis=1, dtype=np.float32)
        np.testing.assert_allclose(local, np.cumsum(mse + np.float32(1e-8)), rtol=1e-5)
        assert totals[0] == local[-1] and block_cdf[0] == totals[0]

    def test_draws_take_the_generator_twice_and_come_out_sorted(self):
        rec = (np.array([1, 2, 4], np.float32), np.array([4.0]), np.array([4.0]), 1048576)
        rng = RecordingRng()
        out = cm._sample_hierarchical_cdf(rng, rec, 500, 3)
        assert rng.calls == [500, 500] and out.dtype == np.int64
        assert (np.diff(out) >= 0).all() and set(out) == {0, 1, 2}
        assert 0.4 < np.mean(out == 2) < 0.6
        empty = RecordingRng()
        assert cm._sample_hierarchical_cdf(empty, rec, 0, 3).size == 0 and empty.calls == [0, 0]
        with pytest.raises(ValueError, match="not enough values to unpack"):
            cm._sample_hierarchical_cdf(rng, rec[:3], 5, 3)

    def test_flatten(self):
        local = np.ones(1048577, np.float32).cumsum(dtype=np.float32)
        local[-1] = 5.0
        rec = (local, np.array([1048576.0, 1048581.0]), np.array([1048576.0, 5.0]), 1048576)
        flat = cm._flatten_hierarchical_cdf(rec, 1048577)
        assert flat.dtype == np.float32 and flat[-1] == np.float32(1048581.0)
        np.testing.assert_array_equal(flat[:-1], local[:-1])
        assert local[-1] == 5.0


class TestLossWeights:
    def test_weights_and_errors(self):
        values = np.array([[1, 2], [-1, -2]], np.float32)
        w, power, scale = cm._native_rrmse_loss_weights(values, [0, 1], [[0, 1], [0, 1]])
        np.testing.assert_allclose(w, [1.6, 0.4], rtol=1e-6)
        assert w.dtype == np.float32 and power.dtype == np.float64 and scale == pytest.approx(0.625)
        flat = cm._native_rrmse_loss_weights(np.full((3, 4), 0.5, np.float32), [0, 1, 2],
                                             (0.0, 10000.0))[0]
        np.testing.assert_allclose(flat, np.ones(4))
        for args, message in [
                ((values, [0], [[0, 1], [0, 1], [0, 1]]),
                 "MSE_RRMSE output dimension does not match band data ranges"),
                ((values, [0], "not a range", True),
                 "MSE_RRMSE is not supported together with use_log")]:
            with pytest.raises(ValueError) as e:
                cm._native_rrmse_loss_weights(*args)
            assert str(e.value) == message
        with pytest.raises(ValueError, match="positive span"):
            cm._native_rrmse_loss_weights(values, [0, 1], [[3, 3], [7, 7]])
