"""Model building and training of the torch back end, on the CPU: the tiny-cuda-nn stand-in of
tests/stubs, a faked CUDA probe and a settable GPU memory probe."""

import math
import threading
import types

import numpy as np
import pytest

torch = pytest.importorskip("torch")
training = pytest.importorskip("zemakit.encoder.cudafit.training")

from cudafit_fixtures import cuda_on_cpu  # noqa: E402,F401

GB = 1073741824

XY = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=4, xy_per_level_scale=1.5,
          xy_features_per_level=2)
TT = dict(t_hash_size=10, t_base_resolution=2, t_n_levels=3, t_per_level_scale=1.5,
          t_features_per_level=2)
SIZES = dict(XY, **TT, spatial_scale=1.0, decoder_hidden=16, n_hidden_layers=1)


@pytest.fixture
def cuda(cuda_on_cpu, monkeypatch):
    """Compressors on the CPU (``cuda.new()``) and the router's memory probe (``cuda.memory``),
    with the training settings of the environment cleared."""
    monkeypatch.delenv("ZEMAKIT_STREAM_THRESHOLD_GB", raising=False)
    monkeypatch.delenv("ZEMAKIT_IMPORTANCE_EXTRA_FRAC", raising=False)
    # Small batches gain nothing from intra-op threads, and the runs share the machine.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield cuda_on_cpu
    torch.set_num_threads(threads)


def smooth_cube(t=6, h=12, w=12, c=2):
    tt, yy, xx = np.meshgrid(np.linspace(0, 1, t), (np.arange(h) + 0.5) / h,
                             (np.arange(w) + 0.5) / w, indexing="ij")
    bands = [0.5 + 0.3 * np.sin(3 * xx + b) * np.cos(2 * yy) + 0.1 * tt for b in range(c)]
    return np.stack(bands, axis=-1).astype(np.float32)


def grid_coords(h, w):
    yy, xx = np.meshgrid((np.arange(h) + 0.5) / h, (np.arange(w) + 0.5) / w, indexing="ij")
    return torch.from_numpy(np.stack([xx.ravel(), yy.ravel()], axis=1).astype(np.float32))


def set_cube(comp, values, mask=None):
    """The fields that training-data preparation leaves for an in-memory cube."""
    t, h, w, c = values.shape
    comp.cpu_values = torch.from_numpy(np.ascontiguousarray(values.reshape(-1, c)))
    comp.cpu_mask = (torch.ones(t * h * w, dtype=torch.bool) if mask is None
                     else torch.from_numpy(np.asarray(mask, dtype=bool).reshape(-1)))
    comp.xyz_cache = grid_coords(h, w)
    comp.time_lut = torch.linspace(0, 1, t)
    comp.meta_info.update(n_bands=c, norm_mode=3, height=h, width=w,
                          timestamps=[f"2020-01-{d + 1:02d}" for d in range(t)],
                          data_range=[[0.0, 1.0]] * c)
    return comp


class FrameSource:
    """A streaming source over a (T, H, W) array that records its reads and can fail."""

    def __init__(self, frames, fail_on_read=None):
        self.frames = np.asarray(frames, dtype=np.float16)
        self.reads = []
        self.fail_on_read = fail_on_read

    @property
    def n_timesteps(self):
        return self.frames.shape[0]

    n_bands = 1

    def read_timesteps(self, time_indices):
        self.reads.append(np.asarray(time_indices).tolist())
        if self.fail_on_read is not None and len(self.reads) >= self.fail_on_read:
            raise OSError("store went away")
        return self.frames[np.asarray(time_indices, dtype=np.int64)][..., None]


def set_source(comp, source):
    t, h, w = source.frames.shape
    comp.streaming_source = source
    comp.cpu_values = comp.cpu_mask = None
    comp.xyz_cache = grid_coords(h, w)
    comp.time_lut = torch.linspace(0, 1, t)
    comp.meta_info.update(n_bands=1, norm_mode=3, timestamps=list(range(t)), height=h, width=w)
    return comp


def model_mse(comp, values, mask=None):
    t, h, w, c = values.shape
    coords = torch.cat([comp.xyz_cache.repeat(t, 1),
                        comp.time_lut.repeat_interleave(h * w).unsqueeze(1)], dim=1)
    with torch.no_grad():
        pred = comp.model(coords)[0].numpy().reshape(values.shape)
    err = (pred - values) ** 2
    keep = np.isfinite(err) if mask is None else np.isfinite(err) & mask[..., None]
    return float(err[keep].mean())


def other_threads():
    return [t for t in threading.enumerate()
            if t is not threading.main_thread() and type(t).__name__ != "TMonitor"]


class Recorder:
    """Replaces the run class to keep the last run for inspection."""

    def __init__(self, monkeypatch):
        self.runs = []
        recorder = self

        class Recorded(training.TrainingRun):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                recorder.runs.append(self)

        monkeypatch.setattr(training, "TrainingRun", Recorded)


def count_training_calls(model, fail_at=None):
    """Counts the network calls that record gradients; raises out-of-memory at call ``fail_at``."""
    calls = {"n": 0}
    forward = model.forward

    def counted(x):
        if torch.is_grad_enabled():
            calls["n"] += 1
            if calls["n"] == fail_at:
                raise torch.cuda.OutOfMemoryError("CUDA out of memory (simulated)")
        return forward(x)

    model.forward = counted
    return calls


# ---- model building ---------------------------------------------------------------------


@pytest.mark.parametrize("norm_mode,dims", [(None, 2), (0, 3), (1, 3), (2, 2), (3, 2), (3.0, 2)])
def test_build_model_spatial_dims_and_record(cuda, norm_mode, dims, monkeypatch, capsys):
    seen = {}
    real = training.ZEMANetwork

    def recording(**kwargs):
        seen.update(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(training, "ZEMANetwork", recording)
    comp = cuda.new()
    comp.meta_info["n_bands"] = 3
    if norm_mode is not None:
        comp.meta_info["norm_mode"] = norm_mode
    capsys.readouterr()
    comp.build_zema_model(*SIZES.values(), disable_temporal=1, block_size=[2.9, 2, 7],
                          code_hash_size=12, t1d_n_levels=4)
    out = capsys.readouterr().out.splitlines()
    shown = 3 if norm_mode is None else norm_mode
    assert out[:2] == [
        "Building ZEMA Model (Quality: xy=10, t=10, disable_temporal=1)...",
        f"Detected Spatial Dims: {dims} (based on norm_mode={shown})",
    ]
    assert list(comp.config) == [
        "type", "train_mode", "n_bands", *XY, *TT, "spatial_scale", "decoder_hidden",
        "n_hidden_layers", "spatial_dims", "disable_temporal", "block_size", "temporal_mode"]
    assert comp.config["type"] == "ZEMANetwork" and comp.config["train_mode"] == "tcnn_cuda"
    assert comp.config["spatial_dims"] == dims and comp.config["disable_temporal"] is True
    assert comp.config["block_size"] == [2, 2] and comp.config["temporal_mode"] == "hash3d"
    assert seen["block_size"] == (2, 2) and seen["disable_temporal"] == 1
    assert seen["n_output_dims"] == 3 and seen["code_hash_size"] == 12 and len(seen) == 30
    assert isinstance(comp.model, real)


def test_build_model_replaces_and_refuses(cuda):
    comp = cuda.new()
    with pytest.raises(KeyError):
        comp.build_zema_model(*SIZES.values())
    assert comp.model is None
    comp.meta_info["n_bands"] = 2
    comp.build_zema_model(*SIZES.values())
    first = comp.model
    with pytest.raises(IndexError):
        comp.build_zema_model(*SIZES.values(), block_size=[3])
    assert comp.model is first
    comp.build_zema_model(**dict(SIZES, decoder_hidden=32))
    assert comp.model is not first and comp.config["decoder_hidden"] == 32


def test_parameter_groups(cuda, capsys):
    comp = set_cube(cuda.new(), smooth_cube())
    comp.build_zema_model(*SIZES.values())
    hash_params, mlp_params = comp._split_optimizer_params()
    model = comp.model
    assert len(hash_params) == 2 and len(mlp_params) == 1
    assert hash_params[0] is model.enc_spatial.params
    assert hash_params[1] is model.enc_phenology.params and mlp_params[0] is model.decoder.params
    lin = torch.nn.Linear(2, 3)
    assert type(comp)._trainable_params(lin) == [lin.weight, lin.bias]
    capsys.readouterr()
    comp.fit(epochs=0, batch_size=64, lr=0.01, lr_hash=0.05)
    out = capsys.readouterr().out
    assert "Training Start: epochs=0, LR_hash=0.05 / LR_mlp=0.01 (Device: cpu)" in out
    comp.fit(epochs=0, batch_size=64, lr=0.01, lr_hash=0.01)
    assert "Training Start: epochs=0, LR=0.01 (Device: cpu)" in capsys.readouterr().out


# ---- set-up -----------------------------------------------------------------------------


def budget_run(monkeypatch, n_valid, batch_size=524288, epochs=100, importance=False, env=None,
               **kw):
    if env is not None:
        monkeypatch.setenv("ZEMAKIT_IMPORTANCE_EXTRA_FRAC", env)
    comp = types.SimpleNamespace(
        device="cpu", use_amp=False, streaming_source=None, model=torch.nn.Linear(1, 1),
        meta_info={"timestamps": [0] * n_valid, "height": 1, "width": 1})
    run = training.TrainingRun(comp, **dict(
        epochs=epochs, batch_size=batch_size, lr=0.01, lr_hash=None, loss_type="MSE",
        force_zero_training=True, early_stop=False, early_stop_patience=8,
        early_stop_min_delta_rel=0.005, early_stop_warmup_epochs=20, early_stop_ema_alpha=0.3,
        importance_sampling=importance, imp_warmup_frac=0.5, imp_alpha=1.0, imp_refresh_epochs=3,
        **kw))
    assert run.set_up()
    return run


@pytest.mark.parametrize(
    "n_valid,batch,epochs,importance,expect",
    [
        (500000, 524288, 100, False, dict(passes_per_epoch=21, es_steps_per_epoch=21, steps=2100,
                                          importance_extra_steps=0, optimizer_steps=2100)),
        (500000, 524288, 100, True, dict(imp_warmup_steps=1050, importance_extra_steps=131,
                                         optimizer_steps=2231)),
        (2000000, 524288, 100, False, dict(passes_per_epoch=1, es_steps_per_epoch=4, steps=400)),
        (1000000, 524288, 100, False, dict(passes_per_epoch=1, es_steps_per_epoch=2)),
        (999999, 100000, 100, False, dict(passes_per_epoch=3, es_steps_per_epoch=30, steps=3000)),
        (100, 524288, 0, False, dict(steps=0, optimizer_steps=0)),
    ],
    ids=["small", "small-importance", "large", "one-million", "stretched", "zero-epochs"],
)
def test_step_budget(monkeypatch, capsys, n_valid, batch, epochs, importance, expect):
    run = budget_run(monkeypatch, n_valid, batch, epochs, importance)
    for name, value in expect.items():
        assert getattr(run, name) == value, name
    assert run.scheduler.T_max == max(1, run.optimizer_steps)
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == (
        f"Total Steps: {run.steps} uniform + {run.importance_extra_steps} importance "
        f"(Batch Size: {batch}, {run.passes_per_epoch} complete pass(es)/epoch)")
    assert "Counting valid pixels" not in "\n".join(out)


def test_importance_fraction_setting(monkeypatch):
    assert budget_run(monkeypatch, 10, env="-0.1").importance_extra_frac == 0.0
    with pytest.raises(ValueError, match="^ZEMAKIT_IMPORTANCE_EXTRA_FRAC must be non-negative$"):
        budget_run(monkeypatch, 10, importance=True, env="-0.1")
    with pytest.raises(ValueError):
        budget_run(monkeypatch, 10, env="lots")
    with pytest.raises(ZeroDivisionError):
        budget_run(monkeypatch, 10, batch_size=0)


def test_s2_sr_batch_rule(monkeypatch, capsys):
    comp = types.SimpleNamespace(device="cpu", use_amp=False, streaming_source=None,
                                 model=torch.nn.Linear(1, 1),
                                 meta_info={"timestamps": [0] * 10, "height": 1, "width": 1})
    base = dict(epochs=1, lr=0.01, lr_hash=None, loss_type="S2_SR", force_zero_training=True,
                early_stop=False, importance_sampling=False, imp_warmup_frac=0.5)
    run = training.TrainingRun(comp, batch_size=1000001, **base)
    run.set_up()
    assert run.batch_size == 1000000
    assert "Warning: Batch size adjusted to 1000000 for S2_SR mode." in capsys.readouterr().out
    run = training.TrainingRun(comp, batch_size=524288, **base)
    run.set_up()
    assert "Warning" not in capsys.readouterr().out


def test_rand_coprime_stride():
    assert training._rand_coprime_stride(2) == 1 and training._rand_coprime_stride(0) == 1
    assert {training._rand_coprime_stride(4) for _ in range(50)} <= {1, 3}
    for n in (3, 10, 97, 1000, 2**20):
        for _ in range(20):
            s = training._rand_coprime_stride(n)
            assert s == 1 or (n // 4 + 1 <= s <= n - 1 and math.gcd(s, n) == 1)


# ---- router -----------------------------------------------------------------------------


ROUTES = [
    # env, (free, total) GB, data bytes, source, importance, loss, expected, lines
    ("0", (24, 24), 4, False, False, "MSE", True,
     ["  [router] in-memory cutoff 0.0 GB  (this chunk 0.00 GB)"]),
    ("1e9", (24, 24), 4, False, False, "MSE", False, None),
    (None, (24, 24), 4, False, False, "MSE", False,
     ["  [router] in-memory cutoff 12.0 GB  (this chunk 0.00 GB)"]),
    (None, (3, 3), 4, False, False, "MSE", False,
     ["  [router] in-memory cutoff 2.0 GB  (this chunk 0.00 GB)"]),
    ("1", (24, 24), GB, False, False, "MSE", False, None),
    ("1", (24, 24), GB + 4, False, False, "MSE", True, None),
    ("1e9", (24, 24), 4, True, False, "MSE", True,
     ["  [router] in-memory cutoff 1000000000.0 GB  (this chunk 0.00 GB)",
      "Force Streaming Mode: zarr_streaming source detected."]),
    ("0", (24, 24), 4, False, True, "MSE", True, None),
    ("1e9", (24, 24), 4, False, False, "S2_SR", True,
     ["  [router] in-memory cutoff 1000000000.0 GB  (this chunk 0.00 GB)",
      "Force Streaming Mode for S2_SR to ensure structured batch sampling."]),
]


@pytest.mark.parametrize("env,mem,size,source,importance,loss,expected,lines", ROUTES)
def test_router(cuda, monkeypatch, capsys, env, mem, size, source, importance, loss, expected,
                lines):
    if env is not None:
        monkeypatch.setenv("ZEMAKIT_STREAM_THRESHOLD_GB", env)
    cuda.memory.free, cuda.memory.total = mem[0] * GB, mem[1] * GB
    n = size // 4
    comp = types.SimpleNamespace(
        cpu_values=None if source else torch.zeros(1, 1).expand(n, 1),  # n values, unallocated
        streaming_source=object() if source else None,
        meta_info={"n_bands": 1}, bytes_per_pixel=4)
    run = training.TrainingRun(comp, loss_type=loss, importance_sampling=importance)
    run.total_pixels, run.num_valid_pixels = n, n
    assert run._route() is expected
    out = capsys.readouterr().out.splitlines()
    if lines is not None:
        assert out == lines
    # The memory is probed only without the override, and for importance only while in memory.
    probes = (0 if env is not None else 1) + (1 if importance and not expected else 0)
    assert cuda.memory.calls == probes


@pytest.mark.parametrize("free_gb,streams", [(None, False), (0.5, True)])
def test_router_importance_footprint(cuda, monkeypatch, capsys, free_gb, streams):
    monkeypatch.setenv("ZEMAKIT_STREAM_THRESHOLD_GB", "1e9")
    n = 1000
    est_peak = n * 4 + n + 16 * n + GB
    cuda.memory.free = int(est_peak / 0.9) + 1 if free_gb is None else int(free_gb * GB)
    comp = types.SimpleNamespace(cpu_values=torch.zeros(n, 1), streaming_source=None,
                                 meta_info={"n_bands": 1}, bytes_per_pixel=4)
    run = training.TrainingRun(comp, loss_type="MSE", importance_sampling=True)
    run.total_pixels = run.num_valid_pixels = n
    assert run._route() is streams
    out = capsys.readouterr().out.splitlines()
    if streams:
        assert out[-1] == ("  [importance] Full-GPU footprint ~1.0 GB > 0.5 GB free -> routing to "
                           "streaming (per-pool importance, works at any size)")
    else:
        assert len(out) == 1


# ---- training end to end ----------------------------------------------------------------


@pytest.mark.parametrize("env,mode",
                         [("1e9", "[Mode: In-Memory]"), ("0", "[Mode: Threaded Streaming]")],
                         ids=["in-memory", "streaming"])
def test_small_cube_trains(cuda, monkeypatch, capsys, env, mode):
    monkeypatch.setenv("ZEMAKIT_STREAM_THRESHOLD_GB", env)
    values = smooth_cube()
    mask = np.ones(values.shape[:3], dtype=bool)
    mask[:, :3, :3] = False
    values[:, :3, :3] = np.nan  # outside the mask
    comp = set_cube(cuda.new(), values, mask)
    comp.build_zema_model(*SIZES.values())
    before = model_mse(comp, values, mask)
    threads = other_threads()
    assert comp.fit(epochs=1, batch_size=256, lr=0.02) is True
    out = capsys.readouterr().out
    assert mode in out and out.rstrip().endswith("Training Done.")
    assert model_mse(comp, values, mask) < min(1e-4, before / 100)
    assert other_threads() == threads
    training.require_completed_fit(comp)


@pytest.mark.parametrize("env", ["1e9", "0"], ids=["in-memory", "streaming"])
def test_importance_steps_are_counted(cuda, monkeypatch, capsys, env):
    monkeypatch.setenv("ZEMAKIT_STREAM_THRESHOLD_GB", env)
    recorder = Recorder(monkeypatch)
    comp = set_cube(cuda.new(), smooth_cube(t=3, h=8, w=8))
    comp.build_zema_model(*SIZES.values())
    calls = count_training_calls(comp.model)
    assert comp.fit(epochs=1, batch_size=128, importance_sampling=True, imp_warmup_frac=0.25)
    run = recorder.runs[-1]
    out = capsys.readouterr().out
    assert run.importance_extra_steps == int((run.steps - run.imp_warmup_steps) * 0.125)
    if env == "1e9":
        # One correction step after every eighth uniform step from the warm-up on.
        assert calls["n"] == run.optimizer_steps == run.optimizer_step
        assert (f"  [importance] ON: uniform warmup {run.imp_warmup_steps} steps (25%), then "
                "+12.5% error^1.0 correction steps; refresh every "
                f"{run.es_steps_per_epoch * 3} uniform steps") in out
    else:
        # Per pool: scoring starts at the first super batch at or after the warm-up.
        assert run.steps < calls["n"] == run.optimizer_step <= run.optimizer_steps
        assert ("  [importance] ON (streaming, per-pool): uniform warmup "
                f"{run.imp_warmup_steps} steps (25%), then error^1.0 correction within each pool "
                "(+12.5% steps)") in out


@pytest.mark.parametrize("fail_at", [1, 40], ids=["first-step", "mid-run"])
def test_out_of_memory_hand_over_continues_the_run(cuda, monkeypatch, capsys, fail_at):
    monkeypatch.setenv("ZEMAKIT_STREAM_THRESHOLD_GB", "1e9")
    recorder = Recorder(monkeypatch)
    comp = set_cube(cuda.new(), smooth_cube(t=3, h=8, w=8))
    comp.build_zema_model(*SIZES.values())
    calls = count_training_calls(comp.model, fail_at=fail_at)
    assert comp.fit(epochs=1, batch_size=128, lr=0.01)
    run = recorder.runs[-1]
    out = capsys.readouterr().out
    oom = out.index("OOM in in-memory mode! Falling back to Streaming...")
    assert out.index("[Mode: In-Memory]") < oom
    assert oom < out.index("[Mode: Threaded Streaming]")
    # The streaming mode takes the remaining budget only: one schedule over the whole run.
    assert calls["n"] == run.steps + 1
    assert run.uniform_done == run.optimizer_step == run.steps
    assert run.scheduler.last_epoch == run.steps
    assert run.optimizer.param_groups[0]["lr"] == pytest.approx(1e-4)


@pytest.mark.parametrize("env", ["1e9", "0"], ids=["in-memory", "streaming"])
def test_early_stop_closing_line(cuda, monkeypatch, capsys, env):
    monkeypatch.setenv("ZEMAKIT_STREAM_THRESHOLD_GB", env)
    recorder = Recorder(monkeypatch)
    comp = set_cube(cuda.new(), smooth_cube(t=2, h=8, w=8))
    comp.build_zema_model(*SIZES.values())
    calls = count_training_calls(comp.model)
    # No epoch can improve by 100 %: the second epoch boundary after warm-up 0 stops the run.
    assert comp.fit(epochs=10, batch_size=64, early_stop=True, early_stop_patience=2,
                    early_stop_warmup_epochs=0, early_stop_min_delta_rel=1.0)
    run = recorder.runs[-1]
    out = capsys.readouterr().out
    assert run.es_stopped_at == 2 and calls["n"] == 2 * run.es_steps_per_epoch
    assert out.rstrip().endswith("Training Done (early stopped at epoch 2 of 10).")
    assert (f"Early stop ON: patience=2 epochs, min_delta_rel=1.0, ema_alpha=0.3, warmup=0 epochs "
            f"(1 epoch = {run.es_steps_per_epoch} steps).") in out


@pytest.mark.parametrize("losses,stops_at", [
    # A low in warm-up that beats the best by less than min_delta_rel still becomes the best,
    # so 0.88 (not 10 % below 0.95) is the first bad epoch.
    ([1.0, 0.95, 0.88], 3),
    ([1.0, 0.95, 0.85], None),
    ([1.0, 1.0, 1.0, 1.0], 3),
])
def test_early_stop_rule(cuda, losses, stops_at):
    run = training.TrainingRun(cuda.new(), early_stop=True, early_stop_patience=1,
                               early_stop_min_delta_rel=0.1, early_stop_warmup_epochs=3,
                               early_stop_ema_alpha=1.0)
    run.es = run._early_stop_record()
    run.es_steps_per_epoch, run.es_stopped_at = 1, None
    run.es_epoch_loss_sum, run.es_epoch_loss_count = torch.zeros(()), 0
    bar = types.SimpleNamespace(set_description=lambda text: setattr(bar, "text", text))
    for epoch, loss in enumerate(losses, start=1):
        if run._early_stop_update(epoch, torch.tensor(loss), bar, "Training (Stream)"):
            break
    assert run.es_stopped_at == stops_at
    if stops_at:
        assert bar.text == (f"Training (Stream)  [early stop @ epoch {stops_at} "
                            f"ema={losses[-1]:.3e}]")
    assert run.es_ema == pytest.approx(losses[(stops_at or len(losses)) - 1])


@pytest.mark.parametrize("streamed", [False, True], ids=["all-masked", "empty-source-grid"])
def test_no_valid_pixels_returns_false_and_blocks_saving(cuda, capsys, tmp_path, streamed):
    comp = cuda.new()
    if streamed:
        set_source(comp, FrameSource(np.zeros((3, 0, 4))))
    else:
        set_cube(comp, smooth_cube(t=2, h=4, w=4), np.zeros((2, 4, 4), bool))
    comp.build_zema_model(*SIZES.values())
    capsys.readouterr()
    assert comp.fit(epochs=1) is False
    out = capsys.readouterr().out
    assert "Warning: No valid pixels found! Skipping training." in out and "Total Pixels" not in out
    with pytest.raises(RuntimeError, match="found no valid pixels"):
        training.require_completed_fit(comp)
    with pytest.raises(RuntimeError, match="found no valid pixels"):
        comp.save_zema(str(tmp_path / "never.zema"))
    assert not (tmp_path / "never.zema").exists()


def test_diverging_weights_stop_training(cuda, monkeypatch, capsys):
    monkeypatch.setenv("ZEMAKIT_STREAM_THRESHOLD_GB", "1e9")
    comp = set_cube(cuda.new(), smooth_cube(t=2, h=8, w=8))
    comp.build_zema_model(*SIZES.values())
    with pytest.raises(RuntimeError, match="weights became non-finite"):
        comp.fit(epochs=1, batch_size=64, lr=float("inf"))
    assert "Training Done" not in capsys.readouterr().out
    with pytest.raises(RuntimeError, match="the last fit\\(\\) failed"):
        training.require_completed_fit(comp)


@pytest.mark.parametrize("loss_type", ["mse", "S2_SR", "MSE_LAI_FPAR"])
def test_loss_refused_before_any_upload(cuda, monkeypatch, capsys, loss_type):
    comp = set_cube(cuda.new(), smooth_cube(c=1))
    comp.build_zema_model(*SIZES.values())
    with pytest.raises(ValueError):
        comp.fit(epochs=1, loss_type=loss_type)
    out = capsys.readouterr().out
    assert "[router]" not in out and "[Mode:" not in out


# ---- streaming source and producer -------------------------------------------------------


def fake_run(comp):
    run = training.TrainingRun(comp)
    run.cpu_time_lut = comp.time_lut
    return run


@pytest.mark.parametrize("n_frames,chunks", [(100, 5), (10, 1), (1000, 42)])
def test_pool_covers_every_frame(cuda, n_frames, chunks):
    comp = set_source(cuda.new(), FrameSource(np.zeros((n_frames, 2, 2))))
    run = fake_run(comp)
    seen = set()
    for _ in range(40):
        run._refresh_streaming_pool()
        frames = comp._streaming_pool_time_indices
        assert frames.dtype == np.int64
        # Whole runs of 24 frames, up to 32 distinct chunks, ascending within each chunk.
        pool_chunks = np.split(frames, np.flatnonzero(frames % 24 == 0)[1:])
        assert len(pool_chunks) == len({int(c[0]) for c in pool_chunks}) == min(32, chunks)
        assert all((np.diff(c) == 1).all() and len(c) <= 24 for c in pool_chunks)
        seen.update(frames.tolist())
    # The frames after the last whole chunk of 24 are drawn too.
    assert seen == set(range(n_frames))
    assert comp._streaming_pool_uses == 0


def test_pool_super_batches(cuda):
    frames = np.random.default_rng(0).random((30, 3, 5))
    source = FrameSource(frames)
    comp = set_source(cuda.new(), source)
    run = fake_run(comp)
    for call in range(1, 34):
        coords, targets = run.prepare_super_batch_streaming(50)
        assert coords.shape == (50, 3) and targets.shape == (50, 1)
        assert targets.dtype == torch.float16 and coords.dtype == torch.float32
        # Each row's target is the source value at the row's pixel and frame.
        t_idx = np.rint(coords[:, 2].numpy() * 29).astype(int)
        col = np.rint(coords[:, 0].numpy() * 5 - 0.5).astype(int)
        row = np.rint(coords[:, 1].numpy() * 3 - 0.5).astype(int)
        np.testing.assert_array_equal(targets[:, 0].numpy(), source.frames[t_idx, row, col])
    assert len(source.reads) == 3  # calls 1, 17 and 33 refresh the pool
    coords, _ = run.prepare_super_batch_streaming(10**6)
    assert coords.shape[0] == 30 * 15  # at most the pool's pixels


def test_pool_from_another_source_is_not_reused(cuda):
    first = FrameSource(np.zeros((5, 2, 2)))
    comp = set_source(cuda.new(), first)
    fake_run(comp).prepare_super_batch_streaming(8)
    second = FrameSource(np.ones((5, 2, 2)))
    set_source(comp, second)
    _, targets = fake_run(comp).prepare_super_batch_streaming(8)
    assert len(second.reads) == 1 and (targets.numpy() == 1).all()


def test_standard_sampler_passes(cuda):
    mask = np.zeros((1, 4, 5), bool)
    mask.reshape(-1)[[0, 3, 4, 7, 9, 11, 12, 15, 17, 19]] = True
    comp = set_cube(cuda.new(), np.arange(20, dtype=np.float32).reshape(1, 4, 5, 1), mask)
    run = fake_run(comp)
    run.total_pixels, run.spatial_size = 20, 20
    run._std = {"pos": None, "n": 0, "cur": 0, "offset": 0, "stride": 1, "fallback": False}
    sizes, drawn = [], []
    for _ in range(3):
        coords, targets = run.prepare_super_batch_standard(4)
        sizes.append(len(targets))
        drawn += targets[:, 0].int().tolist()
        np.testing.assert_array_equal(coords[:, :2].numpy(),
                                      comp.xyz_cache[targets[:, 0].long()].numpy())
    assert sizes == [4, 4, 2] and sorted(drawn) == [0, 3, 4, 7, 9, 11, 12, 15, 17, 19]
    assert len(run.prepare_super_batch_standard(100)[1]) == 10  # a new pass


def test_streaming_source_trains_and_producer_ends(cuda, capsys):
    frames = smooth_cube(t=30, h=6, w=6, c=1)[..., 0]
    frames[5, 2, :] = np.nan  # gaps stay out of every loss
    source = FrameSource(frames)
    comp = set_source(cuda.new(), source)
    comp.build_zema_model(*SIZES.values())
    threads = other_threads()
    assert comp.fit(epochs=1, batch_size=256, lr=0.02, importance_sampling=True)
    out = capsys.readouterr().out
    assert "Force Streaming Mode: zarr_streaming source detected." in out
    assert model_mse(comp, frames[..., None].astype(np.float32)) < 2e-4
    assert other_threads() == threads
    assert comp._streaming_pool_source is source
    assert set(np.concatenate(source.reads)) >= {24, 29}  # the trailing frames trained too


@pytest.mark.parametrize(
    "source,error,message",
    [
        (FrameSource(np.zeros((4, 2, 2)), fail_on_read=1), OSError, "store went away"),
        (FrameSource(np.zeros((4, 0, 3))), ValueError, "holds no pixel"),
    ],
    ids=["read-error", "empty-pool"],
)
def test_failing_producer_raises_in_the_loop(cuda, capsys, source, error, message):
    comp = set_source(cuda.new(), source)
    comp.meta_info.update(height=2, width=3)  # a grid that the frames do not have
    comp.build_zema_model(*SIZES.values())
    threads = other_threads()
    with pytest.raises(error, match=message):
        comp.fit(epochs=1, batch_size=64)
    out = capsys.readouterr().out
    assert "Producer Thread Error: " in out and "Training Done" not in out
    assert message in out.split("Producer Thread Error: ")[1]
    assert other_threads() == threads
    with pytest.raises(RuntimeError, match="Cannot save: the last fit\\(\\) failed"):
        training.require_completed_fit(comp)


def test_producer_stopped_when_the_loop_fails(cuda, monkeypatch):
    monkeypatch.setenv("ZEMAKIT_STREAM_THRESHOLD_GB", "0")
    comp = set_cube(cuda.new(), smooth_cube(t=3, h=8, w=8))
    comp.build_zema_model(*SIZES.values())
    count_training_calls(comp.model, fail_at=5)  # out of memory has no fallback in streaming
    threads = other_threads()
    with pytest.raises(torch.cuda.OutOfMemoryError):
        comp.fit(epochs=1, batch_size=64)
    assert other_threads() == threads


# ---- step, progress and importance weights -------------------------------------------------


def test_train_step_adds_anchor_and_regulariser(cuda):
    comp = set_cube(cuda.new(), smooth_cube(t=3, h=4, w=4, c=2))
    comp.build_zema_model(*SIZES.values(), enable_deformation=True, ref_t_for_deformation=0.0)
    run = training.TrainingRun(comp, loss_type="MSE")
    run.optimizer = torch.optim.Adam(comp.model.parameters(), lr=0.0)
    run.scaler = training._grad_scaler(False)
    run.scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(run.optimizer, T_max=10)
    run._set_up_loss()
    coords = torch.tensor([[0.2, 0.3, 0.0], [0.5, 0.5, 0.5], [0.7, 0.1, 0.00001]])
    targets = torch.tensor([[0.1, np.nan], [0.4, 0.6], [0.3, 0.2]])
    with torch.no_grad():
        preds, offsets = comp.model(coords)
    finite = torch.isfinite(targets)
    sq = torch.where(finite, preds - torch.nan_to_num(targets), torch.zeros(())) ** 2
    main = float((sq.sum(1) / finite.sum(1)).mean())
    anchor = float(sq[0].sum() / finite[0].sum())  # only row 0 lies within 1e-5 of t = 0
    reg = float((offsets**2).mean())
    loss, loss_main = run.train_step(coords, targets, 0)
    assert not loss.requires_grad and not loss_main.requires_grad
    assert float(loss_main) == pytest.approx(main, rel=1e-5)
    assert float(loss) == pytest.approx(main + anchor + reg, rel=1e-5)
    assert run.scheduler.last_epoch == 1


@pytest.mark.parametrize(
    "rrmse_scale,expected",
    [(4.0, {"loss": "2.50e-03", "rrmse": "10.00%"}),
     (None, {"loss": "5.00e-03", "mse": "2.50e-03", "lr": "1.00e-02"})],
)
def test_progress_postfix(rrmse_scale, expected):
    run = training.TrainingRun(None)
    run.rrmse_scale = rrmse_scale
    postfix = run.progress_postfix(torch.tensor(0.005), torch.tensor(0.0025), 0.01)
    assert postfix == expected and list(postfix) == list(expected)


@pytest.mark.parametrize("alpha", [1.0, 0.0, 2.0])
def test_importance_weights(cuda, alpha):
    values = smooth_cube(t=3, h=4, w=5, c=2).reshape(-1, 2)
    values[3, 1] = np.nan
    values[7, :] = np.nan
    comp = set_cube(cuda.new(), values.reshape(3, 4, 5, 2))
    comp.build_zema_model(*SIZES.values())
    pos = torch.tensor([0, 3, 7, 19, 25, 59, 33], dtype=torch.int64)
    coords = torch.cat([comp.xyz_cache[pos % 20], comp.time_lut[pos // 20].unsqueeze(1)], dim=1)
    with torch.no_grad():
        pred = comp.model(coords)[0].numpy()
    err = (pred - values[pos.numpy()]) ** 2
    finite = np.isfinite(err)
    mse = np.array([e[f].mean() if f.any() else 0.0 for e, f in zip(err, finite)])
    with torch.enable_grad():
        w = comp._importance_weights(pos, comp.cpu_values, comp.xyz_cache, comp.time_lut, 20, 3,
                                     alpha)
    assert w.dtype == torch.float32 and not w.requires_grad and comp.model.training
    np.testing.assert_allclose(w.numpy(), mse**alpha + 1e-8, rtol=1e-5)
    empty = comp._importance_weights(pos[:0], comp.cpu_values, comp.xyz_cache, comp.time_lut, 20,
                                     3, alpha)
    assert empty.shape == (0,) and comp.model.training


# ---- from a Zarr store to a decoded container -------------------------------------------------


def zarr_with_gaps(tmp_path, t=30, h=8, w=10):
    from compressor_fixtures import write_zarr_store

    values = smooth_cube(t=t, h=h, w=w, c=1)[..., 0] * 10.0  # physical units in [2, 9]
    values[3, 2, 4] = values[7, :, 0] = values[29, 5, :] = np.nan
    lat = list(50.0 - 0.25 * np.arange(h))
    lon = list(10.0 + 0.25 * np.arange(w))
    return write_zarr_store(tmp_path / "cube.zarr", values, lat=lat, lon=lon), values


@pytest.mark.parametrize(
    "loader,env,mode",
    [("load_dataset_zarr", "1e9", "[Mode: In-Memory]"),
     ("load_dataset_zarr", "0", "[Mode: Threaded Streaming]"),
     ("load_dataset_zarr_streaming", None,
      "Force Streaming Mode: zarr_streaming source detected.")],
    ids=["in-memory", "router-forced", "zarr-streaming"],
)
def test_zarr_cube_trains_and_decodes(cuda, monkeypatch, tmp_path, capsys, loader, env, mode):
    from zemakit.reader.reader import ZEMAReader

    if env is not None:
        monkeypatch.setenv("ZEMAKIT_STREAM_THRESHOLD_GB", env)
    path, values = zarr_with_gaps(tmp_path)
    # The reader places frames between the global dates, so the container needs them.
    comp = cuda.new(global_start_date="2020-01-01", global_end_date="2020-01-31")
    getattr(comp, loader)(path, "ndvi", None, (0.0, 10.0))
    comp.prepare_training_data_optimized()
    comp.build_zema_model(*SIZES.values())
    threads = other_threads()
    assert comp.fit(epochs=1, batch_size=256, lr=0.02) is True
    out = capsys.readouterr().out
    assert mode in out and out.rstrip().endswith("Training Done.")
    assert other_threads() == threads
    finite = np.isfinite(values)
    assert model_mse(comp, values[..., None] / 10.0) < 1e-5

    target = tmp_path / "cube.zema"
    comp.save_zema(str(target))
    reader = ZEMAReader("native_cpu")
    reader.load(str(target))
    decoded = np.stack([reader.reconstruct_single_frame(t)[..., 0] for t in range(values.shape[0])])
    err = decoded[finite] - values[finite]
    assert np.sqrt(np.mean(err**2)) < 0.05 and np.abs(err).max() < 0.3  # the range is 10
