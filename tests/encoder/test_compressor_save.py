"""Saving a trained compressor: the one-chunk container and its rectified twin, the bare chunk
blob, what each chunk holds, the printed lines, and what a failed save leaves behind. The
compressor's fields are set by hand around a briefly trained EngineTrainer; every saved chunk
is decoded by ZEMAReader."""

import contextlib
import io
import os
import re

import numpy as np
import pytest

from compressor_fixtures import quiet_compressor
from model_configs import make_config

T, H, W, C = 4, 12, 10, 2


def _cube():
    """A smooth cube with texture, a pixel that never has data and a gap in frame 1."""
    t, y, x = np.meshgrid(np.arange(T), np.arange(H), np.arange(W), indexing="ij")
    bands = [40 + 10 * np.sin(x / 3 + t) + 0.4 * y + 5 * b + 2 * np.cos(x * y / 7.0)
             for b in range(C)]
    cube = np.stack(bands, axis=-1).astype(np.float32)
    valid = np.ones((T, H, W), dtype=bool)
    valid[:, 0, 0] = False
    valid[1, 3:6, 2:7] = False
    cube[~valid] = np.nan
    return cube, valid


@pytest.fixture(scope="module")
def trained():
    """(cube, valid, fields): a trainer fitted for a few hundred steps and the compressor
    fields that the preparation would have left for it."""
    from zemakit.encoder.engine_trainer import EngineTrainer

    cube, valid = _cube()
    lo = np.nanmin(cube, axis=(0, 1, 2))
    hi = np.nanmax(cube, axis=(0, 1, 2))
    norm = np.nan_to_num((cube - lo) / (hi - lo)).reshape(-1, C).astype(np.float32)
    xs, ys = (np.arange(W) + 0.5) / W, (np.arange(H) + 0.5) / H
    xyz = np.stack([np.tile(xs, H), np.repeat(ys, W)], axis=1).astype(np.float32)
    time_lut = (np.arange(T) / (T - 1)).astype(np.float32)
    coords = np.concatenate([np.column_stack([xyz, np.full(H * W, tv, np.float32)])
                             for tv in time_lut])
    mask = valid.reshape(-1)
    config = make_config(n_bands=C)
    trainer = EngineTrainer(config, "cpu")
    trainer.initialize_weights(7)
    for _ in range(400):
        trainer.train_step(coords[mask], norm[mask], 0.01)
    fields = dict(
        config=config, cpu_values=norm, cpu_mask=mask, _native_pixel_mask=mask, xyz_cache=xyz,
        time_lut=time_lut, global_start_date="2020-01-01", global_end_date="2020-01-04",
        meta_info=dict(
            n_bands=C, height=H, width=W, original_shape=[T, H, W, C], norm_mode=3,
            timestamps=[f"2020-01-0{i + 1}" for i in range(T)], crs="EPSG:4326",
            data_range=[[float(lo[b]), float(hi[b])] for b in range(C)],
            transform=[0.5, 0.0, 100.0, 0.0, -0.5, 50.0], band_names=["red", "nir"]))
    return cube, valid, trainer, fields


@pytest.fixture
def compressor(trained):
    """A native CPU compressor holding the trained model and its data."""
    _, _, trainer, fields = trained
    c = quiet_compressor(train_mode="native_cpu")
    c.model = trainer
    for name, value in fields.items():
        setattr(c, name, dict(value) if isinstance(value, dict) else value)
    return c


def _save(c, method, *args, **kwargs):
    """Runs a save and returns (result, printed lines)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = getattr(c, method)(*args, **kwargs)
    return result, out.getvalue().splitlines()


def _decode(path):
    from zemakit.reader.reader import ZEMAReader

    with contextlib.redirect_stdout(io.StringIO()):
        r = ZEMAReader("native_cpu")
        r.load(str(path))
        return np.stack([r.reconstruct_window(t, 0, 0, H, W) for t in range(T)])


def _chunk(path):
    from zemakit.format.chunk_io import read_chunk_bytes
    from zemakit.format.container import Container

    with Container.open(str(path)) as ct:
        (entry,) = ct.manifest.chunks
        return read_chunk_bytes(ct.read_chunk(entry.file)), ct.meta, ct.manifest


def _band_max(metrics):
    return np.array([b["max"] for b in metrics["bands"]])


@pytest.mark.parametrize("mask_mode, bits", [("static", 16), ("dynamic", 8)])
def test_round_trip_standard_and_rectified(compressor, trained, tmp_path, mask_mode, bits):
    cube, valid, trainer, _ = trained
    r = 0.5
    target = tmp_path / "cube.zema"
    _, lines = _save(compressor, "save_zema", str(target), bits, mask_mode, True, r)
    assert sorted(os.listdir(tmp_path)) == ["cube-rectified.zema", "cube.zema"]
    assert compressor.model is trainer

    std, meta, manifest = _chunk(target)
    rect, _, _ = _chunk(tmp_path / "cube-rectified.zema")
    assert meta.shape == [T, H, W, C] and [b.name for b in meta.bands] == ["red", "nir"]
    assert manifest.chunks[0].file == "chunks/t0000_y0000_x0000.zemac"
    assert (std.weights_bytes, std.mask_bytes) == (rect.weights_bytes, rect.mask_bytes)
    assert std.residual_bytes == b"" and not std.chunk_meta.has_residuals
    assert rect.residual_bytes and rect.chunk_meta.has_residuals
    assert std.chunk_meta.quantization_info.mode == f"int{bits}_per_tensor_f16dec"
    base = std.chunk_meta.extras["quality_metrics"]
    assert (base["source"], rect.chunk_meta.extras["quality_metrics"]["source"]) == (
        "model", "residual")
    assert rect.chunk_meta.extras["quality_metrics_pre_residual"] == base
    info = rect.chunk_meta.residual_info.to_dict()
    assert info["outlier_count"] > 0 and info["threshold"] == r

    # The standard chunk decodes within the error its metrics store; the rectified one within
    # the threshold plus the stored step of its frame, and no-data comes back as NaN.
    plain, fixed = _decode(target), _decode(tmp_path / "cube-rectified.zema")
    err = np.abs(plain - cube)[valid].reshape(-1, C)
    assert np.all(err.max(axis=0) <= _band_max(base) + 1e-3)
    step = info["outlier_value_scale"]
    assert np.all(np.abs(fixed - cube)[valid] <= r + step)
    nodata = ~valid if mask_mode == "dynamic" else ~valid.any(axis=0, keepdims=True) & ~valid
    assert np.isnan(plain[nodata]).all() and np.isnan(fixed[nodata]).all()
    assert np.isfinite(plain[valid]).all()

    assert lines[0] == "Packaging ZEMA assets..."
    assert f"=== Saving Standard Version: {target} ===" in lines
    assert lines[-2:] == [f"=== Saving Rectified Version: {tmp_path / 'cube-rectified.zema'} ===",
                          "All Versions Saved."]


def test_saves_without_residuals_store_the_sampled_metrics(compressor, tmp_path):
    sampled = {"unit": "physical", "source": "sampled(4 frames, up to 8 spatial queries/frame)",
               "n_valid": 3, "bands": [{"rmse": 1.0, "mae": 0.5, "max": 2.0, "n_valid": 3}] * C}
    seen = []

    def metrics():
        seen.append(type(compressor.model).__name__)
        return sampled

    compressor.compute_quality_metrics = metrics
    art, _ = _save(compressor, "_build_v09_artifacts", quantization_bit=16, mask_mode="no")
    assert seen == ["EngineDecoder"]  # measured on the stored weights
    assert art["chunk_meta_rect"] is None and art["residual_outliers"] == 0
    assert art["residual_bytes"] == b"" and art["mask_bytes"] == b""
    assert art["chunk_meta_std"].extras["quality_metrics"] == sampled
    _, lines = _save(compressor, "save_zema", tmp_path / "plain")  # a path value, no suffix
    assert os.listdir(tmp_path) == ["plain"]
    assert lines[-1] == "All Versions Saved."


def test_no_outliers_skip_the_rectified_chunk(compressor, tmp_path):
    _, lines = _save(compressor, "save_zema", str(tmp_path / "a.zema"), save_residuals=True,
                     residual_threshold=1e6)
    assert os.listdir(tmp_path) == ["a.zema"]
    assert "=== 0 outliers: skipping rectified version (residuals correct nothing) ===" in lines
    std, _, _ = _chunk(tmp_path / "a.zema")
    assert std.chunk_meta.extras["quality_metrics"]["source"] == "model"

    (meta, cm, n), lines = _save(compressor, "save_chunk_blob", tmp_path / "b.zemac",
                                 save_residuals=True, residual_threshold=1e6)
    assert " -> 0 outliers: saved as no-residual chunk (has_residuals=False)" in lines
    assert not cm.has_residuals and cm.residual_info is None


def test_chunk_blob_framed_into_a_container(compressor, trained, tmp_path):
    from zemakit.format.chunk_io import read_chunk_bytes
    from zemakit.format.container import write_container
    from zemakit.format.manifest import AxisChunking, ChunkEntry, Manifest

    cube, valid, _, _ = trained
    target = tmp_path / "tiles" / "deep" / "t0.zemac"
    target.parent.mkdir(parents=True)
    target.write_bytes(b"old blob")
    (meta, cm, n), lines = _save(compressor, "save_chunk_blob", target, 16, "dynamic-xor", True,
                                 0.5)
    blob = target.read_bytes()
    assert n == len(blob) == os.path.getsize(target)
    assert os.listdir(target.parent) == ["t0.zemac"]  # replaced, no part file left
    assert lines[-1] == f" -> chunk blob written: {target}  ({n / 1048576:.2f} MB)"
    assert not any("dynamic-xor" in line for line in lines)
    sections = read_chunk_bytes(blob)
    assert cm.has_residuals and sections.chunk_meta.has_residuals and sections.residual_bytes
    assert sections.mask_bytes[0] == 1  # "dynamic-xor" saved as dynamic

    entry = ChunkEntry(id=[0, 0, 0], bounds={"time": [0, T], "y": [0, H], "x": [0, W]},
                       file="chunks/t0000_y0000_x0000.zemac", size_bytes=n)
    grid = {a: AxisChunking(n=1, size=s) for a, s in zip(("time", "y", "x"), (T, H, W))}
    manifest = Manifest(chunk_grid=grid, chunks=[entry])
    out = _decode(write_container(tmp_path / "framed.zema", meta, manifest, [(entry.file, blob)]))
    step = cm.residual_info.to_dict()["outlier_value_scale"]
    assert np.all(np.abs(out - cube)[valid] <= 0.5 + step)
    assert np.isnan(out[~valid]).all()


def test_chunk_blob_removes_what_killed_writes_left(compressor, tmp_path):
    import fcntl

    target = tmp_path / "t.zemac"
    for name in ["t.zemac.Ab12Cd.part", "t.zemac.part", "t.zemac.part.x9Y8z7"]:
        (tmp_path / name).write_bytes(b"left by a killed write")
    live = tmp_path / "t.zemac.Live00.part"
    with open(live, "wb") as held:  # a writer still at work holds its temporary locked
        fcntl.flock(held, fcntl.LOCK_EX)
        _save(compressor, "save_chunk_blob", target)
        assert sorted(os.listdir(tmp_path)) == ["t.zemac", live.name]
    _save(compressor, "save_chunk_blob", target)
    assert os.listdir(tmp_path) == ["t.zemac"]


def test_existing_targets_are_refused(compressor, tmp_path):
    target = tmp_path / "c.zema"
    target.write_bytes(b"keep")
    with pytest.raises(FileExistsError):
        _save(compressor, "save_zema", str(target))
    assert target.read_bytes() == b"keep"

    # A rectified target in the way: the standard container is written first and stays.
    (tmp_path / "d-rectified.zema").write_bytes(b"keep")
    with pytest.raises(FileExistsError):
        _save(compressor, "save_zema", str(tmp_path / "d.ZEMA"), save_residuals=True,
              residual_threshold=0.5)
    assert _chunk(tmp_path / "d.ZEMA")[0].residual_bytes == b""
    assert (tmp_path / "d-rectified.zema").read_bytes() == b"keep"
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".part")]


@pytest.mark.parametrize("method", ["save_zema", "save_chunk_blob"])
def test_nul_in_the_target_is_refused(compressor, tmp_path, method):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        _save(compressor, method, str(tmp_path / "d" / "x\x00y.zemac"))
    assert os.listdir(tmp_path) == []


def test_dynamic_xor_warns_once_in_save_zema(compressor, tmp_path):
    _, lines = _save(compressor, "save_zema", str(tmp_path / "x.zema"), mask_mode="dynamic-xor")
    warning = "Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'."
    assert lines.count(warning) == 1
    assert " -> Mask (Real): Dynamic" in lines


def test_failures_restore_the_model_and_write_nothing(compressor, trained, tmp_path):
    _, _, trainer, _ = trained

    def broken(**kwargs):
        assert type(compressor.model).__name__ == "EngineDecoder"
        raise RuntimeError("residual pass failed")

    compressor.compute_residuals = broken
    with pytest.raises(RuntimeError, match="residual pass failed"):
        _save(compressor, "save_zema", str(tmp_path / "e.zema"), save_residuals=True)
    assert compressor.model is trainer
    assert os.listdir(tmp_path) == []

    # A frame too large for 32-bit positions is refused before the residual pass runs.
    with pytest.raises(ValueError, match="fewer than 2\\^31 values"):
        _save(compressor, "_build_residual_bytes", 1, 65536, 16384, 2, residual_threshold=0.5,
              residual_dtype="int16")


# Errors raised in the core inside the model swap: they carry no Python traceback.
@pytest.mark.parametrize("method, target", [("save_zema", "f.zema"), ("save_chunk_blob", "f.zemac")])
@pytest.mark.parametrize("options, env, error, match", [
    (dict(save_residuals=True, residual_threshold=-1.0), {}, ValueError, "threshold"),
    (dict(save_residuals=True, residual_threshold=float("nan")), {}, ValueError, "threshold"),
    (dict(save_residuals=True, residual_threshold=[0.1, 0.2, 0.3]), {}, ValueError,
     "residual threshold has 3 values for 2 bands"),
    ({}, {"ZEMAKIT_NATIVE_QUALITY_BATCH_MAX": "0"}, ValueError,
     "ZEMAKIT_NATIVE_QUALITY_BATCH_MAX must be positive"),
])
def test_core_errors_in_the_swap_reach_the_caller(compressor, trained, tmp_path, monkeypatch,
                                                  method, target, options, env, error, match):
    _, _, trainer, _ = trained
    with monkeypatch.context() as m:
        for name, value in env.items():
            m.setenv(name, value)
        with pytest.raises(error, match=match):
            _save(compressor, method, str(tmp_path / target), **options)
    assert compressor.model is trainer
    assert os.listdir(tmp_path) == []
    _save(compressor, method, str(tmp_path / target))  # the next save works
    assert os.listdir(tmp_path) == [target]


def test_serialized_model_swaps_in_a_decoder_of_the_stored_weights(compressor, trained):
    _, _, trainer, _ = trained
    (payload, q), _ = _save(compressor, "_build_weights_bytes", 16)
    cleared = []

    class Pools:
        device = "cpu"

        def clear_training_pools(self):
            cleared.append(True)

    compressor.model = Pools()
    coords = np.array([[0.3, 0.6, 0.5]], dtype=np.float32)
    with compressor._serialized_model(payload, q):
        decoder = compressor.model
        assert type(decoder).__name__ == "EngineDecoder" and decoder.device == "cpu"
        assert np.allclose(decoder.forward(coords), trainer.forward(coords), atol=0.02)
    assert cleared == [True] and isinstance(compressor.model, Pools)
    with pytest.raises(KeyError):
        with compressor._serialized_model(payload, q):
            raise KeyError("body")
    assert isinstance(compressor.model, Pools)


def test_artifacts_shape_and_configuration(compressor):
    compressor.compute_quality_metrics = lambda: None
    compressor.config.pop("block_size", None)
    compressor.meta_info.pop("original_shape")
    art, _ = _save(compressor, "_build_v09_artifacts", quantization_bit=4, mask_mode="static")
    assert compressor.config["block_size"] == [1, 1]
    assert art["meta"].shape == [T, H, W, C]  # from timestamps, height, width and n_bands
    assert "quality_metrics" not in art["chunk_meta_std"].extras
    assert art["chunk_meta_std"].quantization_info.to_dict() == {"mode": "float16"}
    compressor.meta_info["original_shape"] = [T, H, W]
    with pytest.raises(ValueError, match="not enough values to unpack"):
        _save(compressor, "_build_v09_artifacts", quantization_bit=16, mask_mode="static")
    compressor.meta_info["original_shape"] = T
    with pytest.raises(TypeError, match="^cannot unpack non-iterable int object$"):
        _save(compressor, "_build_v09_artifacts", quantization_bit=16, mask_mode="static")
