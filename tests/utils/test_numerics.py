"""Sizing helpers: the worked numbers, the report texts and the argument rules."""

import pytest

from zemakit.utils.numerics import calculate_time_params, suggest_zmc_config

WORKED_REPORT = """
=== ZMC Configuration Auto-Calculator ===
Input: 8016x4008 pixels, 365 frames.
Goal:  Base=256 -> Target=8016, Levels=8

[1] Multi-Resolution Hierarchy:
 -> Calculated Scale: 1.6356
 -> Resolution Steps: [256, 418, 684, 1120, 1832, 2996, 4900, 8016]
    (OK) Scale is in the golden range [1.4 - 2.0].

[2] Spatial Hashmap (XY Plane):
 -> Estimated Valid Pixels: 16,064,064
 -> Ideal Log2 Size: 23.94
 -> Suggested xy_hash_size: 24 (Capacity: 16,777,216)

[3] Temporal Hashmap (XT/YT Planes):
 -> Estimated Spatio-Temporal Entries: 1,462,920
 -> Ideal Log2 Size: 20.48
 -> Suggested t_hash_size: 21 (Capacity: 2,097,152)

=== Final Recommended Config ===
{'n_levels': 8, 'base_resolution': 256, 'per_level_scale': 1.6356, 'xy_hash_size': 24, 't_hash_size': 21, 'xt_hash_size': 21, 'yt_hash_size': 21}
"""


def test_suggest_worked_example(capsys):
    result = suggest_zmc_config(8016, 4008, 365)
    assert list(result.items()) == [
        ("n_levels", 8), ("base_resolution", 256), ("per_level_scale", 1.6356),
        ("xy_hash_size", 24), ("t_hash_size", 21), ("xt_hash_size", 21), ("yt_hash_size", 21)]
    assert capsys.readouterr().out == WORKED_REPORT


@pytest.mark.parametrize("size,ratio,gpu_mem_gb,xy", [
    (8016, 0.5, 16, 21),
    (8016, 0.5, 40, 24),   # the suggestion, 24, stays under the limit of 26
    (8192, 1.0, 23, 21),
    (8192, 1.0, 24, 24),
    (8192, 1.0, 39, 24),
    (8192, 1.0, 39.9, 24),  # truncated to 39 first
    (8192, 1.0, 40, 26),
])
def test_spatial_size_follows_gpu_memory(size, ratio, gpu_mem_gb, xy, capsys):
    height = 4008 if size == 8016 else size
    result = suggest_zmc_config(size, height, 365, valid_pixel_ratio=ratio, gpu_mem_gb=gpu_mem_gb)
    assert result["xy_hash_size"] == xy


def test_truncated_steps_and_the_floors(capsys):
    result = suggest_zmc_config(1024, 1024, 10)
    out = capsys.readouterr().out.splitlines()
    assert result["per_level_scale"] == 1.219
    assert (result["xy_hash_size"], result["t_hash_size"]) == (19, 17)
    steps = next(line for line in out if line.startswith(" -> Resolution Steps: "))
    assert steps.endswith(", 1023]")
    assert "    (!) Warning: Scale < 1.4. Levels are too dense." in out
    assert [line for line in out if "Ideal Log2" in line] == [
        " -> Ideal Log2 Size: 19.00", " -> Ideal Log2 Size: 12.32"]


@pytest.mark.parametrize("kwargs,scale,line,steps", [
    (dict(width=512, height=512, n_levels=2), 2.0, "    (OK) Scale is in the golden range [1.4 - 2.0].", "[256, 512]"),
    (dict(width=4096, height=512, n_levels=2), 16.0, "    (!) Warning: Scale > 2.0. MLP interpolation might be hard.", "[256, 4096]"),
    (dict(width=512, height=512, n_levels=1), 1.0, "    (!) Warning: Scale < 1.4. Levels are too dense.", "[256]"),
    (dict(width=512, height=512, n_levels=0), 1.0, "    (!) Warning: Scale < 1.4. Levels are too dense.", "[]"),
])
def test_scale_check_and_level_counts(kwargs, scale, line, steps, capsys):
    result = suggest_zmc_config(num_timestamps=10, **kwargs)
    out = capsys.readouterr().out.splitlines()
    assert result["per_level_scale"] == scale
    assert line in out
    assert " -> Resolution Steps: " + steps in out


@pytest.mark.parametrize("name", ["width", "height", "num_timestamps", "base_resolution", "n_levels", "gpu_mem_gb"])
def test_integer_arguments_are_checked_before_printing(name, capsys):
    kwargs = dict(width=64, height=64, num_timestamps=4)
    kwargs[name] = "12"
    with pytest.raises(TypeError) as err:
        suggest_zmc_config(**kwargs)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected int, got str)"
    assert capsys.readouterr().out == ""


def test_ratio_must_be_a_number(capsys):
    with pytest.raises(TypeError):
        suggest_zmc_config(64, 64, 4, valid_pixel_ratio=None)
    assert capsys.readouterr().out == ""


def test_float_sizes_are_truncated(capsys):
    assert suggest_zmc_config(8016.9, 4008.2, 365.7) == suggest_zmc_config(8016, 4008, 365)
    assert "Input: 8016x4008 pixels, 365 frames." in capsys.readouterr().out


@pytest.mark.parametrize("kwargs,error,last_line", [
    (dict(width=10, height=10, num_timestamps=1, base_resolution=0), ZeroDivisionError,
     "Goal:  Base=0 -> Target=10, Levels=8"),
    (dict(width=10, height=10, num_timestamps=0), ValueError,
     " -> Suggested xy_hash_size: 19 (Capacity: 524,288)"),
    (dict(width=10, height=10, num_timestamps=5, valid_pixel_ratio=0.0), ValueError,
     "    (!) Warning: Scale < 1.4. Levels are too dense."),
])
def test_failures_come_after_the_lines_printed_so_far(kwargs, error, last_line, capsys):
    with pytest.raises(error):
        suggest_zmc_config(**kwargs)
    assert capsys.readouterr().out.splitlines()[-1] == last_line


TIME_REPORT = """--- Zemacube Time Parameters ---
Grid Max Cells:      128
Resolution:          5.0 days/cell
Total Span:          640.0 days
Global Start:        2010-02-01
Global End:          2011-11-03
Smooth Interval:     1.0 days (Physical)
Calculated Eps:      0.00156250 (Normalized)
------------------------------
"""


def test_time_params_worked_example(capsys):
    assert calculate_time_params("2010-02-01", 16, 4, 2) == ("2011-11-03", 0.0015625)
    assert capsys.readouterr().out == TIME_REPORT


def test_time_params_zero_span_and_numbers_as_given(capsys):
    assert calculate_time_params("2020-03-01", 0, 4, 2) == ("2020-03-01", 0.001)
    assert "Total Span:          0.0 days" in capsys.readouterr().out
    # 3 cells of half a day end at noon of 29 February; integers print as integers.
    assert calculate_time_params("2020-02-28", 1.5, 2, 2, days_per_cell=0.5, smooth_interval_days=3) == (
        "2020-02-29", 2.0)
    out = capsys.readouterr().out
    assert "Resolution:          0.5 days/cell" in out
    assert "Smooth Interval:     3 days (Physical)" in out


class Text(str):
    pass


@pytest.mark.parametrize("start,got", [(None, "NoneType"), (20100201, "int"), (Text("2010-02-01"), "Text")])
def test_start_date_must_be_text(start, got, capsys):
    with pytest.raises(TypeError, match=rf"^Argument 'start_date_str' has incorrect type \(expected str, got {got}\)$"):
        calculate_time_params(start, 16, 4, 2)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("start,args,error", [
    ("2010/02/01", (16, 4, 2), ValueError),
    ("2010-02-30", (16, 4, 2), ValueError),
    ("2010-02-01T00", (16, 4, 2), ValueError),
    ("9999-12-01", (16, 4, 2), OverflowError),
    ("2000-01-01", (1, 80, 2), OverflowError),
])
def test_time_params_refuse_before_printing(start, args, error, capsys):
    with pytest.raises(error):
        calculate_time_params(start, *args)
    assert capsys.readouterr().out == ""
