"""The planner module: constants, cost model, estimate_params' arguments, Plan, configuration."""

import datetime
from pathlib import Path

import pytest

from zemakit.encoder import paramplan as pp
from zemakit.encoder.paramplan import Plan, estimate_params, plan_to_config_dict

from planner_fixtures import record


def test_constants():
    assert (pp.CLIFF_LOG2, pp.L_MAX_XY, pp.L_MAX_T, pp.HASH_MIN, pp.HASH_MAX_XY,
            pp.HASH_MAX_T) == (27, 10, 8, 16, 25, 24)
    assert pp.ACTIVATION_BUFFER_GB == 2.0 and isinstance(pp.ACTIVATION_BUFFER_GB, float)
    assert list(pp.DTYPE_SCALE.items()) == [
        ("uint8", 0.00392156862745098), ("uint16", 0.0001), ("int16", 0.0001),
        ("float32", 1.0), ("float64", 1.0)]


def count_reference(base_res, scale, n_levels, hash_size, features, dims):
    """The grid's count in Python's unbounded integers."""
    slots = 1 << hash_size
    return sum(min(max(1, round(base_res * scale ** i)) ** dims, slots) * features
               for i in range(n_levels))


@pytest.mark.parametrize("args", [
    (16, 2.0, 3, 8, 2, 2), (64, 1.5, 4, 16, 4, 2), (5, 0.5, 3, 10, 1, 2),
    (16, 1.4165, 8, 22, 4, 3), (64, 1.3967, 12, 40, 2, 3),  # 3-D levels of 2525^3 cells
    (1, 1.0, 3, 0, 7, 2),
])
def test_count_hash_params_against_python_integers(args):
    assert pp._count_hash_params(*args) == count_reference(*args)


def test_count_hash_params_saturates_and_bounds_the_hash_size():
    assert pp._count_hash_params(1 << 20, 2.0, 40, 62, 4, 3) == 2 ** 63 - 1
    with pytest.raises(ValueError, match="hash_size must be between 0 and 62, got 63"):
        pp._count_hash_params(16, 2.0, 3, 63, 2, 2)


def test_cost_model_worked_values():
    f = pp.solve_hash_size_for_collision_ratio
    assert f(64.0, 1.3967, 12, 2) == 23
    assert f(base_res=64, scale=1.3967, n_levels=12, dims=2, max_collision_ratio=2.0) == 22
    assert f(1.0, 1.0, 1, 2) == 16
    assert f(64.0, 1.3967, 12, 3, hard_cap=10) == 16
    with pytest.raises(ValueError, match=r"^max_collision_ratio must be >= 1.0$"):
        f(64.0, 1.5, 4, 2, 0.99)
    assert pp._decoder_params(64, 3, 48, 3) == 15811
    assert [pp._residual_threshold_for(n) for n in (100000000, 100000001, 5000000001)] == [
        0.005, 0.02, 0.1]
    assert pp._residual_threshold_for(10, base=0.5) == 0.5
    assert pp._estimate_gpu_mem_gb(0) == pytest.approx(2.15)
    assert pp._estimate_gpu_mem_gb(0, 1, 1) == pytest.approx(2.05)
    assert pp._estimate_gpu_mem_gb(total_params=0, block_pixels=16, n_bands=5) == 6.0
    assert pp._gpu_free_gb() is None


@pytest.mark.parametrize("call, name", [
    (lambda: pp._count_hash_params(16.0, 2.0, 3, 8, 2, 2), "base_res"),
    (lambda: pp._count_hash_params(16, "2", 3, 8, 2, 2), "scale"),
    (lambda: pp._count_hash_params(16, 2.0, 3, None, 2, 2), "hash_size"),
    (lambda: pp.solve_hash_size_for_collision_ratio(64.0, 1.5, 4, 2, hard_cap=20.0), "hard_cap"),
    (lambda: pp._decoder_params(64, 3, "48", 3), "input_dim"),
    (lambda: pp._residual_threshold_for(1e8), "total_values"),
    (lambda: pp._estimate_gpu_mem_gb(0, n_bands=1.5), "n_bands"),
    (lambda: estimate_params(object()), "probe"),
    (lambda: estimate_params(record(10, 10), gpu_mem_gb="8"), "gpu_mem_gb"),
    (lambda: estimate_params(record(10, 10), safety_factor=None), "safety_factor"),
    (lambda: estimate_params(record(10, 10), block_size_override=[2, 2]), "block_size_override"),
    (lambda: estimate_params(record(10, 10), xy_tile_size_override=100.0),
     "xy_tile_size_override"),
    (lambda: estimate_params(record(10, 10), t_tile_size_override="5"), "t_tile_size_override"),
    (lambda: plan_to_config_dict({"params": {}}, "in", "out"), "plan"),
])
def test_argument_kinds_are_refused_by_name(call, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()


def test_estimate_params_arguments():
    probe = record(4000, 4000, 10, 3)
    plan = estimate_params(probe, 4, 0.5, (4.9, 4, 99), 3000, 5)
    assert plan.estimated["gpu_mem_total_gb"] == 4.0
    assert isinstance(plan.estimated["gpu_mem_total_gb"], float)
    assert plan.estimated["gpu_mem_budget_gb"] == 2.0
    assert plan.params["block_size"] == [4, 4]  # truncated; extra elements ignored
    assert (plan.params["xy_tile_size"], plan.params["t_tile_size"]) == (3000, 5)
    assert "decoder outputs 48 channels per query" in plan.report
    with pytest.raises(IndexError):
        estimate_params(probe, block_size_override=(2,))
    with pytest.raises(ValueError, match="block_size must hold positive integers"):
        estimate_params(probe, block_size_override=(0, 3))


def test_estimate_params_reads_the_record():
    probe = record(300, 200, 3, 1, dtype="uint8", folder="/data/My Scene/")
    probe.dates = [datetime.datetime(2021, 5, 2), datetime.datetime(2019, 12, 31, 23, 59),
                   datetime.datetime(2020, 2, 28, 12)]
    p = estimate_params(probe).params
    assert p["project_name"] == "auto_My Scene"
    assert (p["global_start_date"], p["global_end_date"]) == ("2019-12-31", "2021-05-03")
    assert p["data_scale"] == 0.00392156862745098
    probe.dtype = "int32"
    assert estimate_params(probe).params["data_scale"] == 1.0
    probe.dates = []
    with pytest.raises(ValueError):
        estimate_params(probe)


def test_plan_record():
    a, b = Plan({}, {}), Plan(params={}, estimated={})
    assert a.downgrades == [] and a.downgrades is not b.downgrades
    assert (a.report, a.feasible) == ("", True)
    assert a == b and a != Plan({}, {}, feasible=False) and a != object()
    params, estimated, downgrades = {"k": [1]}, {"e": 1.0}, [{"rule": "WARN", "msg": "m"}]
    c = Plan(params, estimated, downgrades, "abc", False)
    assert c.params is params and c.estimated is estimated and c.downgrades is downgrades
    assert str(c) == "abc"
    assert repr(c) == ("Plan(params={'k': [1]}, estimated={'e': 1.0}, downgrades=[{'rule': "
                       "'WARN', 'msg': 'm'}], report='abc', feasible=False)")
    c.report = 5
    with pytest.raises(TypeError):
        str(c)
    with pytest.raises(TypeError):
        hash(a)


DESCRIPTION = ("Auto-generated by zemakit.encoder.autopilot.estimate_config (saved with "
               "ZEMAConfig.to_yaml). Edit freely, then run: python3 -c \"from "
               "zemakit.encoder.autopilot import compress; compress('<this file>')\"")


def test_config_of_an_empty_plan():
    assert plan_to_config_dict(Plan({}, {}), Path("/in/put"), "out.zema") == {
        "project": {"name": "auto", "description": DESCRIPTION},
        "paths": {"input_path": "/in/put", "output_model": "out.zema"},
        "data": {}, "train": {}, "output": {},
        "tiled": {"enabled": False, "xy_tile_size": -1, "t_tile_size": -1, "overlap": 0,
                  "t_overlap": 0}}


def test_config_of_an_estimated_plan():
    plan = estimate_params(record(5000, 4000, 300, 2, folder="/data/cube"))
    c = plan_to_config_dict(plan=plan, input_path="/data/cube", output_model=Path("o.zema"))
    assert list(c) == ["project", "paths", "data", "train", "output", "tiled"]
    assert c["project"]["name"] == "auto_cube"
    assert list(c["data"]) == ["dataset_mode", "n_bands", "global_start_date",
                               "global_end_date", "data_scale", "input_valid_range",
                               "input_p99_removal"]
    assert list(c["train"]) == [
        "epochs", "lr", "lr_hash", "cords_norm_mode", "mode", "train_dtype", "train_loss_type",
        "xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
        "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels",
        "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden",
        "n_hidden_layers", "disable_temporal", "block_size", "enable_deformation", "early_stop",
        "early_stop_patience", "early_stop_min_delta_rel", "early_stop_warmup_epochs",
        "early_stop_ema_alpha", "importance_sampling", "imp_alpha", "imp_warmup_frac",
        "imp_refresh_epochs"]
    assert list(c["output"]) == ["quantization_bit", "mask_mode", "out_dtype", "bake_preview",
                                 "save_residuals", "residual_threshold"]
    assert c["tiled"] == {"enabled": True, "xy_tile_size": 2500, "t_tile_size": 150,
                          "overlap": 0, "t_overlap": 0}
    assert c["paths"]["output_model"] == "o.zema"
    for section in ("data", "train", "output"):
        assert all(v is plan.params[k] for k, v in c[section].items())
    c["train"]["block_size"][0] = 7
    assert plan.params["block_size"] == [7, 1]


@pytest.mark.parametrize("params, section, expected", [
    ({"n_bands": 2, "dataset_mode": "x", "extra": 1, "project_name": "p"}, "data",
     {"dataset_mode": "x", "n_bands": 2}),
    ({"batch_size": None, "use_log": True}, "train", {"batch_size": None, "use_log": True}),
    ({"xy_tile_size": 1500.7, "tiled_enabled": 1, "t_overlap": "3"}, "tiled",
     {"enabled": True, "xy_tile_size": 1500, "t_tile_size": -1, "overlap": 0, "t_overlap": 3}),
    ({"tiled_enabled": None, "t_tile_size": True}, "tiled",
     {"enabled": False, "xy_tile_size": -1, "t_tile_size": 1, "overlap": 0, "t_overlap": 0}),
])
def test_config_sections(params, section, expected):
    c = plan_to_config_dict(Plan(params, {}), "i", "o")
    assert c[section] == expected and list(c[section]) == list(expected)


@pytest.mark.parametrize("value, error", [(None, TypeError), ("x1", ValueError), ([1], TypeError)])
def test_config_tile_sizes_that_are_no_integers(value, error):
    with pytest.raises(error):
        plan_to_config_dict(Plan({"overlap": value}, {}), "i", "o")
