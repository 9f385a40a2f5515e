"""build_zema_model: the configuration record with its exact keys and order, the trainer it
creates and the report it prints, on this machine's CPU engine and on simulated GPU trainers."""

import numpy as np
import pytest

from compressor_fixtures import quiet_compressor
from zemakit.encoder.compressor import ZEMACompressor
from zemakit.encoder.engine_trainer import EngineTrainer

KEYS = ["type", "train_mode", "n_bands", "xy_hash_size", "xy_base_resolution", "xy_n_levels",
        "xy_per_level_scale", "xy_features_per_level", "t_hash_size", "t_base_resolution",
        "t_n_levels", "t_per_level_scale", "t_features_per_level", "spatial_scale",
        "decoder_hidden", "n_hidden_layers", "spatial_dims", "enable_deformation",
        "ref_t_for_deformation", "disable_temporal", "block_size", "temporal_mode"]
# xy: hash 10, base 4, 3 levels, scale 2.0, 2 features; t: hash 9, base 2, 2 levels, 1.5, 2;
# spatial scale 1.0, 16 wide, 1 hidden layer.
SIZES = (10, 4, 3, 2.0, 2, 9, 2, 2, 1.5, 2, 1.0, 16, 1)


def compressor(mode="native_cpu", n_bands=2, **meta):
    c = quiet_compressor("float32", None, None, mode)
    c.meta_info.update({"n_bands": n_bands, **meta})
    return c


def build(capsys, c, *args, **kwargs):
    model = c.build_zema_model(*SIZES, *args, **kwargs)
    return model, capsys.readouterr().out.splitlines()


def test_configuration_keys_order_and_values(capsys):
    c = compressor(n_bands=3)
    model, lines = build(capsys, c)
    assert list(c.config) == KEYS
    assert c.config == {
        "type": "ZEMANetwork", "train_mode": "native_cpu", "n_bands": 3,
        "xy_hash_size": 10, "xy_base_resolution": 4, "xy_n_levels": 3, "xy_per_level_scale": 2.0,
        "xy_features_per_level": 2, "t_hash_size": 9, "t_base_resolution": 2, "t_n_levels": 2,
        "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
        "decoder_hidden": 16, "n_hidden_layers": 1, "spatial_dims": 2,
        "enable_deformation": False, "ref_t_for_deformation": -1.0, "disable_temporal": False,
        "block_size": [1, 1], "temporal_mode": "hash3d"}
    assert lines == ["Building ZEMA Model (Quality: xy=10, t=9, disable_temporal=False)...",
                     "Detected Spatial Dims: 2 (based on norm_mode=3)",
                     "Native trainer ready: native_cpu (CPU, portable f32)"]
    assert model is c.model and isinstance(model, EngineTrainer)
    assert model.device == "cpu" and model.output_dim == 3
    assert c.native_fallback_reason is None
    assert model._config == c.config and model._config is not c.config


@pytest.mark.parametrize("kwargs, entries", [
    ({"block_size": (2.9, 3)}, {"block_size": [2, 3]}),
    ({"block_size": [4, 2, 9]}, {"block_size": [4, 2]}),
    ({"block_size": ("2", np.int64(1))}, {"block_size": [2, 1]}),
    ({"ref_t_for_deformation": "0.5", "disable_temporal": 0},
     {"ref_t_for_deformation": 0.5, "disable_temporal": False}),
    ({"ref_t_for_deformation": 2}, {"ref_t_for_deformation": 2.0}),
    ({"code_hash_size": 12, "code_n_levels": 3, "t1d_hash_size": 7,
      "t1d_features_per_level": 4}, {}),
])
def test_converted_and_ignored_arguments(capsys, kwargs, entries):
    c = compressor()
    build(capsys, c, **kwargs)
    for key, value in entries.items():
        assert c.config[key] == value and type(c.config[key]) is type(value), key
    assert list(c.config) == KEYS
    bh, bw = c.config["block_size"]
    assert c.model.output_dim == 2 * bh * bw


def test_positional_arguments_and_the_ignored_sizes():
    c = compressor()
    ignored = (12, 16, 4, 1.5, 2, 10, 8, 2, 2.0, 2)
    c.build_zema_model(*SIZES, False, -1.0, True, (1, 2), "hash3d", *ignored)
    assert c.config["disable_temporal"] is True and c.config["block_size"] == [1, 2]
    with_ignored = dict(c.config)
    c.build_zema_model(*SIZES, False, -1.0, True, (1, 2), "hash3d")
    assert c.config == with_ignored


@pytest.mark.parametrize("mode", ["native_wgpu", "native_cuda"])
def test_gpu_request_on_this_machine_prints_the_cpu_fallback(capsys, mode):
    c = compressor(mode)
    model, lines = build(capsys, c)
    assert model.device == "cpu" and model.requested_device == mode[len("native_"):]
    assert c.native_fallback_reason == model.fallback_reason and model.fallback_reason
    assert c.config["train_mode"] == mode
    assert lines[2] == "Native trainer ready: native_cpu (CPU, portable f32)"
    assert lines[3] == "Native WGPU unavailable; using CPU fallback: " + model.fallback_reason
    assert len(lines) == 4


@pytest.mark.parametrize("device, line", [
    ("wgpu", "Native trainer ready: native_wgpu (Simulated WGPU adapter, cooperative matrix, "
             "fused MLP >= 4096)"),
    ("cuda", "Native trainer ready: native_cuda (Simulated CUDA adapter, CUDA f32, "
             "fused MLP >= 4096)"),
])
def test_report_of_a_gpu_trainer(capsys, request, device, line):
    script = request.getfixturevalue(device)
    c = compressor("native_" + device)
    model, lines = build(capsys, c)
    assert lines[2:] == [line]
    assert model.device == device and c.native_fallback_reason is None
    assert script.args["initialize_weights"] == (42,)


def test_report_without_optional_kernels(capsys, wgpu):
    wgpu.hide("cooperative_matrix_enabled", "fused_mlp_enabled", "fused_mlp_min_batch")
    _, lines = build(capsys, compressor("native_wgpu"))
    assert lines[2:] == ["Native trainer ready: native_wgpu (Simulated WGPU adapter, portable f32)"]


def test_failed_gpu_build_reports_the_engine_text(capsys, wgpu):
    wgpu.fail_at("init", OSError("adapter lost"))
    c = compressor("native_wgpu")
    model, lines = build(capsys, c)
    assert lines[2].startswith("Native trainer ready: native_cpu (")
    assert lines[3] == "Native WGPU unavailable; using CPU fallback: " + c.native_fallback_reason
    assert "adapter lost" in c.native_fallback_reason


def test_rebuild_replaces_the_trainer_with_the_same_seed(capsys):
    c = compressor()
    first, _ = build(capsys, c)
    config = c.config
    first.train_step(np.random.default_rng(0).random((64, 3), dtype=np.float32),
                     np.zeros((64, 2), np.float32), 0.01)
    second, _ = build(capsys, c)
    assert second is c.model and second is not first and c.config is not config
    fresh = EngineTrainer(dict(c.config), "cpu")
    fresh.initialize_weights(seed=42)
    np.testing.assert_array_equal(second.weights(), fresh.weights())
    assert not np.array_equal(first.weights(), second.weights())


@pytest.mark.parametrize("norm_mode, dims", [(2, 2), (1, 3), (3.0, 2)])
def test_normalisation_mode(capsys, norm_mode, dims):
    c = compressor(norm_mode=norm_mode)
    if norm_mode == 3.0:
        build(capsys, c)
        assert c.config["spatial_dims"] == 2 and "norm_mode" not in c.config
        return
    with pytest.raises(ValueError, match="^native training integration currently requires "
                                         "cords_norm_mode=3$"):
        build(capsys, c)
    assert capsys.readouterr().out.splitlines()[1] == (
        f"Detected Spatial Dims: {dims} (based on norm_mode={norm_mode})")
    assert not hasattr(c, "config") and c.model is None


def test_refusals_that_change_no_field(capsys):
    c = quiet_compressor("float32", None, None, "native_cpu")
    with pytest.raises(KeyError, match="n_bands"):
        build(capsys, c)
    assert capsys.readouterr().out.splitlines() == [
        "Building ZEMA Model (Quality: xy=10, t=9, disable_temporal=False)..."]
    c.meta_info["n_bands"] = 1
    for block, error in [((1,), IndexError), ((0, 1), ValueError), ((1, 17), ValueError),
                         ((-2, 2), ValueError), (("x", 1), ValueError), ((None, 1), TypeError)]:
        with pytest.raises(error):
            build(capsys, c, block_size=block)
    with pytest.raises(ValueError, match=r"block_size edges must lie in 1..16, got \(1, 17\)"):
        build(capsys, c, block_size=(1, 17))
    with pytest.raises(ValueError):
        build(capsys, c, ref_t_for_deformation="soon")
    assert not hasattr(c, "config") and c.model is None


def test_trainer_refusals_keep_the_new_record_only(capsys):
    c = compressor()
    model, _ = build(capsys, c)
    for kwargs, issue in [({"enable_deformation": 1}, "deformation network"),
                          ({"temporal_mode": "hash4d"}, "temporal_mode='hash4d'")]:
        with pytest.raises(ValueError, match=issue):
            build(capsys, c, **kwargs)
        assert c.config[list(kwargs)[0]] == (True if "enable_deformation" in kwargs else "hash4d")
        assert c.model is model and c.native_fallback_reason is None


def test_other_back_ends_build_nothing(capsys):
    class Derived(ZEMACompressor):
        pass

    c = Derived("auto", None, None, "tcnn_cuda")
    c.meta_info["n_bands"] = 1
    capsys.readouterr()
    model, lines = build(capsys, c)
    assert model is None and len(lines) == 2
    assert not hasattr(c, "config") and c.model is None
    assert not hasattr(c, "native_fallback_reason")


def test_works_after_a_streaming_load(capsys, tmp_path):
    from compressor_fixtures import ramp_cube, write_zarr_store

    c = quiet_compressor("float32", None, None, "native_cpu")
    c.load_dataset_zarr_streaming(write_zarr_store(tmp_path / "s.zarr", ramp_cube()),
                                  valid_range=(0, 100))
    model, _ = build(capsys, c)
    assert c.config["n_bands"] == 1 and model.output_dim == 1
