"""build_report: the plan explained, checked against whole texts and line by line."""

import datetime

import pytest

from zemakit.encoder.paramplan import Plan, build_report, estimate_params

from planner_fixtures import record

SINGLE_FRAME = """\
--- Auto-estimated params -------------------------
Input: /data/single
  Files:   1  (51.5 MB on disk)
  Frames:  1  (single frame, disable_temporal=ON)
  Shape:   3000 x 3000 x 3 bands  (uint16)
  Dates:   2021-03-01 -> 2021-03-01
  CRS:     EPSG:32633

Tiling:
  XY: off (image <= 3000 px) \u2014 full image, extent=3000

Spatial:
  finest 3032 px = 1.01x extent  (n_levels=12, base=64, scale=1.4201)
  hash_size=22 (4.0M slots, 0.47x extent\u00b2),  features_per_level=4

Decoder: 64 x 3  |  quant: int8  |  mask: dynamic  |  residuals: False

Estimated:
  total params:    51.5 M
  GPU memory:      3.3 GB  (budget 6.8 GB, free 8.0 GB)  [OK]
  file size:       ~49 MB
  wall time:       ~1 min (epochs=30, with early stop)

--- Phase 2 feasibility ---------------------------------
  no downgrades needed."""

TILED_SERIES = """\
--- Auto-estimated params -------------------------
Input: /data/series
  Files:   120  (3072.0 MB on disk)
  Frames:  120  (time-series)
  Shape:   5000 x 4000 x 6 bands  (int16)
  Dates:   2020-01-01 -> 2020-12-23
  CRS:     EPSG:4326
  Note:    Only 60/120 files had parseable dates; missing ones reuse the previous file's date.
  Note:    second note

Tiling:
  XY: xy_tile_size=2000  ->  3x2 spatial tiles (hyperparams sized per tile, extent=2000)
  T:  t_tile_size=100  ->  2 temporal segments (t-hyperparams sized per segment)
  => 6 x 2 = 12 total chunks

Spatial:
  block_size=(2, 2) (decoder outputs 24 channels per query)
  finest 1010 cells = 1.01x block grid (1000 cells/axis = extent / 2)  \
(n_levels=12, base=64, scale=1.2851)
  hash_size=18 (0.2M slots, 0.26x block grid\u00b2),  features_per_level=4

Temporal:
  finest 100 steps  (n_levels=8, base=16, scale=1.2993)
  hash_size=16, features_per_level=4, spatial_scale=0.1

Decoder: 64 x 3  |  quant: int8  |  mask: dynamic  |  residuals: False

Estimated:
  total params:    6.8 M
  GPU memory:      3.4 GB  (budget 1.7 GB, free 2.0 GB)  [OVER]
  file size:       ~6 MB
  wall time:       ~7 min (epochs=30, with early stop)

--- Phase 2 feasibility ---------------------------------
  [WARN] estimated GPU need 3.4 GB > budget 1.7 GB. Params kept as-is (size-driven). \
If training OOMs, lower tile_size or xy_hash_size."""


def single_frame():
    return record(3000, 3000, 1, 3, folder="/data/single", start=datetime.datetime(2021, 3, 1),
                  crs="EPSG:32633", file_size_total=54_000_000)


def tiled_series():
    notes = ["Only 60/120 files had parseable dates; missing ones reuse the previous file's "
             "date.", "second note"]
    return record(5000, 4000, 120, 6, dtype="int16", folder="/data/series", step_days=3,
                  crs="EPSG:4326", file_size_total=3221225472, notes=notes)


def tiled_plan(probe):
    return estimate_params(probe, gpu_mem_gb=2.0, block_size_override=(2, 2),
                           xy_tile_size_override=2000, t_tile_size_override=100)


def test_single_frame_untiled():
    plan = estimate_params(single_frame())
    assert plan.report == SINGLE_FRAME
    assert str(plan) == SINGLE_FRAME
    assert build_report(single_frame(), plan) == SINGLE_FRAME


def test_tiled_series_with_block_notes_and_warning():
    assert tiled_plan(tiled_series()).report == TILED_SERIES


def test_not_feasible_tail():
    probe = tiled_series()
    plan = tiled_plan(probe)
    plan.feasible = False
    lines = build_report(probe, plan).split("\n")
    assert lines[-4:] == [
        "--- Phase 2 feasibility ---------------------------------",
        TILED_SERIES.split("\n")[-1], "", "!! NOT FEASIBLE on this GPU with these inputs."]
    assert plan.report == TILED_SERIES  # the report of a plan is assigned, never rewritten


def lines_of(probe, **params):
    """The report of the single-frame plan with some params, estimates or fields changed."""
    plan = estimate_params(probe)
    for key, value in params.items():
        (plan.estimated if key in plan.estimated else plan.params)[key] = value
    return build_report(probe, plan).split("\n")


@pytest.mark.parametrize("crs, line", [
    ("X" * 60, "  CRS:     " + "X" * 60),
    ("X" * 61, "  CRS:     " + "X" * 60 + "..."),
    ("\u00e9" * 61, "  CRS:     " + "\u00e9" * 60 + "..."),  # characters, not bytes
])
def test_crs_cut_at_sixty_characters(crs, line):
    assert line in lines_of(record(10, 10, crs=crs))


def test_no_crs_and_notes_in_order():
    text = lines_of(record(10, 10, notes=["one", "two", "three"]))
    assert not any(line.startswith("  CRS:") for line in text)
    assert text[6:9] == ["  Note:    one", "  Note:    two", "  Note:    three"]
    assert text[9] == ""
    assert not any(line.startswith("  Note:") for line in lines_of(record(10, 10, crs="")))


@pytest.mark.parametrize("changes, expected", [
    # extent 2000, base 64, scale 1.5, 8 levels: 1093.5 rounds to even
    (dict(xy_tile_size=2000, xy_per_level_scale=1.5, xy_n_levels=8, xy_hash_size=22),
     ["  finest 1094 px = 0.55x extent  (n_levels=8, base=64, scale=1.5)",
      "  hash_size=22 (4.0M slots, 1.05x extent\u00b2),  features_per_level=4"]),
    (dict(xy_tile_size=2000, xy_per_level_scale=1.5, xy_n_levels=8, xy_hash_size=22,
          block_size=[2, 2], n_bands=6),
     ["  block_size=(2, 2) (decoder outputs 24 channels per query)",
      "  finest 1094 cells = 1.09x block grid (1000 cells/axis = extent / 2)  "
      "(n_levels=8, base=64, scale=1.5)",
      "  hash_size=22 (4.0M slots, 4.19x block grid\u00b2),  features_per_level=4"]),
    (dict(xy_tile_size=0), ["  XY: off (image <= 3000 px) \u2014 full image, extent=5000"]),
    (dict(xy_tile_size=None), ["  XY: off (image <= 3000 px) \u2014 full image, extent=5000"]),
    (dict(disable_temporal=False, t_base_resolution=2, t_per_level_scale=1.5, t_n_levels=3,
          t_hash_size=16, t_features_per_level=4, spatial_scale=0.1),
     ["Temporal:", "  finest 4 steps  (n_levels=3, base=2, scale=1.5)",
      "  hash_size=16, features_per_level=4, spatial_scale=0.1"]),
    (dict(gpu_mem_gb=1.5, gpu_mem_budget_gb=1.5),
     ["  GPU memory:      1.5 GB  (budget 1.5 GB, free 8.0 GB)  [OK]"]),
    (dict(gpu_mem_gb=1.5000001, gpu_mem_budget_gb=1.5),
     ["  GPU memory:      1.5 GB  (budget 1.5 GB, free 8.0 GB)  [OVER]"]),
    (dict(quantization_bit=16, save_residuals=True, mask_mode="none", early_stop=False),
     ["Decoder: 64 x 3  |  quant: int16  |  mask: none  |  residuals: True",
      "  wall time:       ~1 min (epochs=30, with early stop)"]),
])
def test_lines(changes, expected):
    text = lines_of(record(5000, 4000), **changes)
    for line in expected:
        assert line in text


def test_time_series_untiled_line():
    text = lines_of(record(100, 100, 120), t_tile_size=-1)
    assert "  T:  off (<= 200 frames) \u2014 single time chunk over 120 frames" in text
    assert not any(line.startswith("  =>") for line in text)


def test_downgrades_in_order():
    probe = record(10, 10)
    plan = estimate_params(probe)
    plan.downgrades = [{"rule": "WARN", "msg": "a"}, {"rule": "CUT", "msg": "b"}]
    assert build_report(probe, plan).split("\n")[-2:] == ["  [WARN] a", "  [CUT] b"]


@pytest.mark.parametrize("change, error, message", [
    (lambda p: p.params.pop("xy_hash_size"), KeyError, "'xy_hash_size'"),
    (lambda p: p.estimated.pop("wall_min"), KeyError, "'wall_min'"),
    (lambda p: p.downgrades.append({"rule": "WARN"}), KeyError, "'msg'"),
    (lambda p: p.params.update(block_size=[0, 0]), ValueError,
     "block_size must hold positive integers"),
    (lambda p: p.params.update(block_size=[2]), IndexError, "list index out of range"),
])
def test_failures_leave_the_plan_alone(change, error, message):
    probe = record(10, 10)
    plan = estimate_params(probe)
    before = plan.report
    change(plan)
    with pytest.raises(error, match=message):
        build_report(probe, plan)
    assert plan.report == before


def test_argument_kinds():
    probe = record(10, 10)
    plan = estimate_params(probe)
    with pytest.raises(TypeError, match="'probe'"):
        build_report(plan, plan)
    with pytest.raises(TypeError, match="'plan'"):
        build_report(probe, probe)
    with pytest.raises(TypeError):
        build_report(probe)
    assert build_report(plan=plan, probe=probe) == plan.report
