"""Training-data preparation: the native layout that prepare_training_data_optimized leaves on
the compressor (values, masks, coordinate and time tables, ranges, metadata), checked against
a plain numpy version of the same normalisation, for the in-memory and the streaming branch,
and its refusals."""

import numpy as np
import pytest

from compressor_fixtures import quiet_compressor

THREADS = "ZEMAKIT_NATIVE_PREP_THREADS"


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def loaded(volume, nodata, dtype="float32", t_norms=None):
    """A compressor holding what a folder load would leave: the arrays and the metadata."""
    comp = quiet_compressor(train_dtype=dtype, train_mode="native_cpu")
    t, h, w, c = volume.shape
    comp.volume = volume
    comp.nodata_mask_vol = nodata
    comp.meta_info.update({
        "n_bands": c, "height": h, "width": w,
        "timestamps": [f"2020-01-{i + 1:02d} 00:00:00" for i in range(t)],
        "t_norms": list(np.linspace(0.0, 1.0, t)) if t_norms is None else t_norms,
    })
    return comp


def reference(volume, nodata, use_log=False, force_zero=False, block=(1, 1)):
    """What preparation computes, in numpy and in the loaded element type: no-data rows 0.0
    (trained as such only when forced), log1p, rows with a value that is not finite out of
    training, per-band ranges over the rows trained on, (v - lo) / ((hi - lo) + eps), then
    blocks of bh x bw pixels with invalid zero padding."""
    t, h, w, c = volume.shape
    dt = volume.dtype
    values = volume.reshape(-1, c).copy()
    invalid = np.asarray(nodata).reshape(-1).astype(bool)
    values[invalid] = 0
    valid = np.ones(len(values), bool) if force_zero else ~invalid
    if use_log:
        with np.errstate(all="ignore"):
            values = np.log1p(values)
    valid &= np.isfinite(values).all(axis=1)
    values[~valid] = 0
    if valid.any():
        lo, hi = values[valid].min(axis=0), values[valid].max(axis=0)
    else:
        lo, hi = np.zeros(c, dt), np.ones(c, dt)
    lo[lo == 0] = 0  # one zero, whatever its sign
    hi[hi == 0] = 0
    out = (values - lo) / ((hi - lo) + np.asarray(1e-6, dtype=dt))
    out[~valid] = 0
    pixel_mask = valid.copy()
    bh, bw = block
    hg, wg = -(-h // bh), -(-w // bw)
    padded = np.zeros((t, hg * bh, wg * bw, c), dt)
    padded[:, :h, :w] = out.reshape(t, h, w, c)
    pmask = np.zeros((t, hg * bh, wg * bw), bool)
    pmask[:, :h, :w] = valid.reshape(t, h, w)
    blocks = padded.reshape(t, hg, bh, wg, bw, c).transpose(0, 1, 3, 2, 4, 5)
    mask = pmask.reshape(t, hg, bh, wg, bw).any(axis=(2, 4)).reshape(-1)
    ranges = [[float(a), float(b)] for a, b in zip(lo, hi)]
    return blocks.reshape(t * hg * wg, bh * bw * c), mask, pixel_mask, ranges


def centres(hg, wg):
    xs = (np.arange(wg, dtype=np.float32) + np.float32(0.5)) / np.float32(wg)
    ys = (np.arange(hg, dtype=np.float32) + np.float32(0.5)) / np.float32(hg)
    return np.stack([np.tile(xs, hg), np.repeat(ys, wg)], axis=1)


def cube(shape, dtype=np.float32, seed=0, nodata_fraction=0.2, lo=-5.0, hi=300.0):
    rng = np.random.default_rng(seed)
    volume = rng.uniform(lo, hi, size=shape).astype(dtype)
    nodata = rng.random(shape[:3]) < nodata_fraction
    volume[nodata] = -9999  # a fill value that must not reach the ranges
    return volume, nodata


def assert_same(actual, expected):
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    np.testing.assert_array_equal(actual, expected)


# ---- the in-memory layout ----

@pytest.mark.parametrize("dtype", ["float32", "float16"])
def test_five_by_seven_in_blocks_of_two_by_two(capsys, dtype):
    volume, nodata = cube((2, 5, 7, 3), dtype=dtype)
    nodata[1] = True
    nodata[1, 4, 6] = False  # frame 1: one valid pixel, in the corner block that holds padding
    comp = loaded(volume.copy(), nodata, dtype=dtype)
    lines(capsys)
    comp.prepare_training_data_optimized(block_size=[2, 2, 99])  # further elements are ignored
    values, mask, pixel_mask, ranges = reference(volume, nodata, block=(2, 2))

    assert_same(comp.cpu_values, values)
    assert comp.cpu_values.shape == (2 * 3 * 4, 12) and comp.cpu_values.flags.c_contiguous
    # Row (t * 3 + r) * 4 + c, element (i * 2 + j) * 3 + k: band k of pixel (2r + i, 2c + j).
    pixels = reference(volume, nodata)[0].reshape(2, 5, 7, 3)
    assert_same(comp.cpu_values[(0 * 3 + 1) * 4 + 2, (1 * 2 + 0) * 3 + 2], pixels[0, 3, 4, 2])
    corner = comp.cpu_values[(1 * 3 + 2) * 4 + 3]  # pixel (4, 6) of frame 1, then padding
    assert_same(corner[:3], pixels[1, 4, 6]) and not corner[3:].any()
    assert_same(comp.cpu_mask, mask)
    assert comp.cpu_mask[(1 * 3 + 2) * 4 + 3] and comp.cpu_mask[12:].sum() == 1
    assert_same(comp._native_pixel_mask, pixel_mask)
    assert comp.channel_ranges == ranges
    assert comp.volume is None and comp.nodata_mask_vol is None
    assert_same(comp.xyz_cache, centres(3, 4))
    assert_same(comp.time_lut, np.array([0.0, 1.0], np.float32))

    meta = comp.meta_info
    assert meta["data_range"] is comp.channel_ranges
    assert (meta["height"], meta["width"]) == (3, 4)
    assert meta["original_shape"] == [2, 5, 7, 3] and meta["padded_shape"] == [2, 6, 8, 3]
    assert meta["block_size"] == [2, 2] and meta["pixel_norm_params"] == {"H": 3, "W": 4}
    assert meta["norm_mode"] == 3 and meta["use_log"] is False
    out = lines(capsys)
    assert out[0] == "[Native] Preparing NumPy training data (Force Zero Training: False)..."
    assert out[1:4] == [f"    Band {k}: Range [{lo:.4f}, {hi:.4f}]"
                        for k, (lo, hi) in enumerate(ranges)]
    assert out[4:] == [" -> Native block reshape: 5x7 -> 3x4, output=12",
                       " -> Native spatial cache created: Shape (12, 2)",
                       "Ready for Native Training."]


@pytest.mark.parametrize("loaded_dtype, train_dtype, use_log, force_zero, block", [
    ("float32", "float32", False, False, (1, 1)),
    ("float32", "float32", True, False, (1, 1)),
    ("float32", "float32", False, True, (1, 1)),
    ("float16", "float16", False, False, (1, 1)),
    ("float16", "float16", True, True, (1, 1)),
    ("float64", "float32", False, False, (1, 1)),
    ("float32", "float16", True, False, (1, 1)),
    ("float32", "float32", False, False, (2, 5)),  # blocks that divide the raster: in place
    ("float16", "float16", True, False, (3, 1)),
    ("float16", "float32", False, True, (2, 5)),
    ("float32", "float32", False, False, (4, 2)),  # padded
])
def test_values_normalise_as_numpy_does(loaded_dtype, train_dtype, use_log, force_zero, block):
    volume, nodata = cube((3, 6, 5, 2), dtype=loaded_dtype, seed=4)
    volume[0, 0, 0, 1] = 7e3  # beyond float16's precision at 1: rounding shows
    comp = loaded(volume.copy(), nodata, dtype=train_dtype)
    storage = comp.volume
    comp.prepare_training_data_optimized(use_log=use_log, force_zero_training=force_zero,
                                         block_size=block)
    values, mask, pixel_mask, ranges = reference(volume, nodata, use_log, force_zero, block)

    expected = values.astype(train_dtype)
    if use_log and loaded_dtype == "float32":
        # numpy's float32 log1p may be a SIMD one; agreement to an ulp is what is promised.
        np.testing.assert_allclose(comp.cpu_values, expected, rtol=2e-7, atol=1e-7)
        np.testing.assert_allclose(comp.channel_ranges, ranges, rtol=2e-7)
    else:
        assert_same(comp.cpu_values, expected)
        assert comp.channel_ranges == ranges
    assert_same(comp.cpu_mask, mask)
    assert comp._native_pixel_mask is not comp.cpu_mask
    assert_same(comp._native_pixel_mask, pixel_mask)
    # In place: the loaded storage is the training table unless a conversion or padding is
    # needed.
    padded = 6 % block[0] != 0 or 5 % block[1] != 0
    assert np.shares_memory(comp.cpu_values, storage) == (loaded_dtype == train_dtype
                                                          and not padded)
    meta = comp.meta_info
    hg, wg = -(-6 // block[0]), -(-5 // block[1])
    assert meta["use_log"] is use_log and meta["block_size"] == list(block)
    assert (meta["height"], meta["width"]) == (hg, wg)
    assert meta.get("padded_shape") == (None if block == (1, 1) else
                                        [3, hg * block[0], wg * block[1], 2])
    assert meta["pixel_norm_params"] == {"H": hg, "W": wg}
    assert_same(comp.xyz_cache, centres(hg, wg))


@pytest.mark.parametrize("name, pixel, use_log", [
    ("NaN", np.nan, False),
    ("infinity", np.inf, False),
    ("minus infinity", -np.inf, False),
    ("log1p of -1", -1.0, True),
    ("log1p below -1", -3.0, True),
])
def test_pixels_that_are_not_finite_leave_training(name, pixel, use_log):
    volume = np.arange(1, 1 + 2 * 2 * 3 * 2, dtype=np.float32).reshape(2, 2, 3, 2)
    volume[1, 1, 2, 1] = pixel  # band 1 of the last pixel, whose values are the largest
    nodata = np.zeros((2, 2, 3), bool)
    comp = loaded(volume.copy(), nodata)
    comp.prepare_training_data_optimized(use_log=use_log, force_zero_training=True)
    row = 11
    assert not comp.cpu_mask[row] and comp.cpu_mask.sum() == 11
    assert not comp._native_pixel_mask[row]
    assert (comp.cpu_values[row] == 0).all() and np.isfinite(comp.cpu_values).all()
    # Neither band of that pixel enters the ranges: the maxima are the pixel before it.
    f = np.log1p if use_log else (lambda x: x)
    assert comp.channel_ranges == [
        pytest.approx([f(1.0), f(21.0)], rel=1e-6), pytest.approx([f(2.0), f(22.0)], rel=1e-6)]


def test_cases_without_no_data_forced_zeros_and_empty_bands():
    # No no-data pixel: everything trained, nothing zeroed.
    volume, _ = cube((2, 3, 4, 2), nodata_fraction=0.0, seed=1)
    comp = loaded(volume.copy(), np.zeros((2, 3, 4), bool))
    comp.prepare_training_data_optimized()
    assert comp.cpu_mask.all() and comp._native_pixel_mask.all()
    assert (comp.cpu_values > 0).sum() == comp.cpu_values.size - 2  # only the two minima

    # Forced zeros enter the ranges: positive data gets a minimum of 0.0.
    volume = np.full((1, 2, 2, 1), 5.0, np.float32)
    volume[0, 1, 1, 0] = 9.0
    nodata = np.zeros((1, 2, 2), bool)
    nodata[0, 0, 0] = True
    comp = loaded(volume, nodata)
    comp.prepare_training_data_optimized(force_zero_training=True)
    assert comp.channel_ranges == [[0.0, 9.0]] and comp._native_pixel_mask.all()

    # A band with no valid finite value gets [0, 1]; a constant band maps to 0.
    volume = np.stack([np.full((1, 2, 2), np.nan), np.full((1, 2, 2), 4.0)], -1)
    comp = loaded(volume.astype(np.float32), np.zeros((1, 2, 2), bool))
    comp.prepare_training_data_optimized()
    assert comp.channel_ranges == [[0.0, 1.0], [0.0, 1.0]] and not comp.cpu_mask.any()
    volume = np.stack([np.full((1, 2, 2), 3.0), np.arange(4.0).reshape(1, 2, 2)], -1)
    comp = loaded(volume.astype(np.float32), np.zeros((1, 2, 2), bool))
    comp.prepare_training_data_optimized()
    assert comp.channel_ranges == [[3.0, 3.0], [0.0, 3.0]]
    assert (comp.cpu_values[:, 0] == 0).all()


@pytest.mark.parametrize("block", [(1, 1), (2, 2), (2, 7)])  # (2, 2) pads, (2, 7) divides
def test_threaded_preparation_equals_single_threaded(monkeypatch, block):
    volume, nodata = cube((5, 400, 1001, 2), seed=7)  # 2,002,000 rows: two workers
    volume[2, 10, 10, 0] = np.nan
    results = []
    for threads in ("1", "8"):
        monkeypatch.setenv(THREADS, threads)
        comp = loaded(volume.copy(), nodata)
        comp.prepare_training_data_optimized(use_log=True, block_size=block)
        results.append(comp)
    one, many = results
    assert_same(many.cpu_values, one.cpu_values)
    assert_same(many.cpu_mask, one.cpu_mask)
    assert_same(many._native_pixel_mask, one._native_pixel_mask)
    assert many.channel_ranges == one.channel_ranges
    assert not one._native_pixel_mask.reshape(5, 400, 1001)[2, 10, 10]


# ---- the streaming branch ----

class Source:
    """What preparation reads of a streaming source."""

    def __init__(self, valid_range=(0.0, 10000.0), t=3, h=5, w=7, c=1):
        self.valid_range, self.n_timesteps, self.height, self.width, self.n_bands = (
            valid_range, t, h, w, c)


@pytest.mark.parametrize("use_log, block", [(False, (1, 1)), (True, (2, 2))])
def test_streaming_source_gets_tables_and_ranges_only(capsys, use_log, block):
    comp = quiet_compressor(train_mode="native_cpu")
    comp.streaming_source = Source(c=2)
    comp.meta_info["t_norms"] = [0.0, 0.25, 1.0]
    comp._native_pixel_mask = marker = np.ones(3, bool)
    comp.prepare_training_data_optimized(use_log=use_log, block_size=block)
    hg, wg = (3, 4) if block == (2, 2) else (5, 7)
    lo, hi = np.float32(0.0), np.float32(10000.0)
    if use_log:
        lo, hi = np.log1p(lo), np.log1p(hi)
    assert comp.channel_ranges == [[float(lo), float(hi)]] * 2
    assert comp.channel_ranges[0] is not comp.channel_ranges[1]
    assert comp.cpu_values is None and comp.cpu_mask is None
    assert comp._native_pixel_mask is marker
    assert_same(comp.xyz_cache, centres(hg, wg))
    assert_same(comp.time_lut, np.array([0.0, 0.25, 1.0], np.float32))
    meta = comp.meta_info
    assert list(meta)[-8:] == ["data_range", "use_log", "block_size", "height", "width",
                               "pixel_norm_params", "original_shape", "padded_shape"]
    assert meta["data_range"] is comp.channel_ranges and meta["use_log"] is use_log
    assert (meta["height"], meta["width"]) == (hg, wg)
    assert meta["original_shape"] == [3, 5, 7, 2]
    assert meta["padded_shape"] == [3, hg * block[0], wg * block[1], 2]
    assert lines(capsys) == [f" -> Native streaming spatial cache: Shape ({hg * wg}, 2)",
                             "Ready for Native Streaming Training."]


# ---- refusals ----

def test_norm_mode_other_than_three_is_refused_after_it_is_stored():
    comp = loaded(*cube((1, 2, 2, 1)))
    with pytest.raises(ValueError, match="^native training integration currently requires "
                                         "cords_norm_mode=3$"):
        comp.prepare_training_data_optimized(norm_mode=2)
    assert comp.meta_info["norm_mode"] == 2 and comp.volume is not None


def test_preparing_twice_needs_a_new_load():
    comp = loaded(*cube((1, 2, 2, 1)))
    comp.prepare_training_data_optimized()
    with pytest.raises(RuntimeError, match="^native data preparation requires an in-memory "
                                           "volume and mask$"):
        comp.prepare_training_data_optimized()


@pytest.mark.parametrize("valid_range, t_norms, message", [
    (None, [0.0, 0.5, 1.0], "^native streaming requires input_valid_range$"),
    ((0.0, 1.0), [0.0, 0.5], r"^meta_info\['t_norms'\] holds 2 times for 3 frames$"),
], ids=["no valid range", "t_norms short"])
def test_streaming_source_refusals_leave_no_tables(valid_range, t_norms, message):
    comp = quiet_compressor(train_mode="native_cpu")
    comp.streaming_source = Source(valid_range=valid_range)
    comp.meta_info["t_norms"] = t_norms
    with pytest.raises(ValueError, match=message):
        comp.prepare_training_data_optimized()
    assert comp.xyz_cache is None and comp.time_lut is None
    assert "data_range" not in comp.meta_info


@pytest.mark.parametrize("setting, error, message", [
    ("0", ValueError, "^ZEMAKIT_NATIVE_PREP_THREADS must be positive$"),
    ("-2", ValueError, "^ZEMAKIT_NATIVE_PREP_THREADS must be positive$"),
    ("four", ValueError, "^ZEMAKIT_NATIVE_PREP_THREADS"),
    ("", ValueError, "^ZEMAKIT_NATIVE_PREP_THREADS"),
    ("t_norms short", ValueError, r"^meta_info\['t_norms'\] holds 2 times for 3 frames$"),
    ("t_norms missing", KeyError, "t_norms"),
    ("mask size", IndexError, "dimension is 36 but corresponding boolean dimension is 35"),
    ("block side 0", ZeroDivisionError, "division by zero"),
    ("negative block side", ValueError, r"^block_size must be positive, got \(2, -1\)$"),
    ("integer volume", TypeError, "float16, float32 or float64 volume, got int16"),
    ("read-only volume", ValueError, "read-only"),
    ("three dimensions", ValueError, r"not enough values to unpack \(expected 4, got 3\)"),
])
def test_refusals_leave_the_loaded_data_untouched(monkeypatch, setting, error, message):
    volume, nodata = cube((3, 3, 4, 2))
    comp = loaded(volume.copy(), nodata)
    block = (1, 1)
    if setting.lstrip("-").isdigit() or setting in ("four", ""):
        monkeypatch.setenv(THREADS, setting)
    elif setting == "t_norms short":
        comp.meta_info["t_norms"] = [0.0, 1.0]
    elif setting == "t_norms missing":
        del comp.meta_info["t_norms"]
    elif setting == "mask size":
        comp.nodata_mask_vol = nodata.reshape(-1)[:-1]
    elif setting == "block side 0":
        block = (0, 2)
    elif setting == "negative block side":
        block = (2, -1)
    elif setting == "integer volume":
        comp.volume = volume.astype(np.int16)
    elif setting == "read-only volume":
        comp.volume.flags.writeable = False
    elif setting == "three dimensions":
        comp.volume = volume[0]
    kept = comp.volume
    before = kept.copy()
    with pytest.raises(error, match=message):
        comp.prepare_training_data_optimized(use_log=True, block_size=block)
    assert comp.volume is kept and comp.nodata_mask_vol is not None
    np.testing.assert_array_equal(comp.volume, before)
    assert "use_log" not in comp.meta_info and comp.cpu_values is None


@pytest.mark.parametrize("call, block, error, message", [
    ("public", (2,), IndexError, "index out of range"),
    ("public", "ab", ValueError, "invalid literal for int"),
    ("native", (2, 2, 2), ValueError, r"^too many values to unpack \(expected 2\)$"),
    ("native", (2,), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
])
def test_block_size_must_give_two_integers(call, block, error, message):
    comp = loaded(*cube((1, 2, 2, 1)))
    with pytest.raises(error, match=message):
        if call == "public":
            comp.prepare_training_data_optimized(block_size=block)
        else:
            comp._prepare_training_data_native(False, 3, False, block)
    assert comp.volume is not None
