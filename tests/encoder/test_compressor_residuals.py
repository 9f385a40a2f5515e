"""ZEMACompressor's residual pass, in memory and streaming, against the rule written out in
numpy; the block-slot mapping; the metric records the pass leaves."""

import math

import numpy as np
import pytest

from measure_fixtures import (assert_records_close, errors_of, in_memory_errors, prepared,
                              record_of, residual_rule, slot_pixels, smooth_cube, streamed)


def corrections(pair):
    positions, values = pair
    assert positions.dtype == np.int64 and values.dtype == np.float32
    assert positions.shape == values.shape and positions.ndim == 1
    assert len(set(positions.tolist())) == len(positions), "a value corrected twice"
    return dict(zip(positions.tolist(), values.tolist()))


def gappy_cube(nan_values=True):
    cube = smooth_cube()
    nodata = np.zeros(cube.shape[:3], bool)
    nodata[1, 2:5, 1:3] = True
    nodata[3, 0, :] = True
    if nan_values:
        cube[2, 4, 4, 1] = np.nan  # a valid pixel whose value is not finite
    return cube, nodata


def check_against_rule(comp, pair, thr):
    want, sums, n_valid = residual_rule(comp, *in_memory_errors(comp), thr)
    got = corrections(pair)
    assert got.keys() == want.keys()
    assert list(got.values()) == pytest.approx([want[k] for k in got], rel=1e-5, abs=2e-5)
    assert_records_close(comp._quality_metrics_base, record_of(sums["before"], n_valid, "model"))
    assert_records_close(comp._quality_metrics_resid,
                         record_of(sums["after"], n_valid, "residual"))
    return got


LAYOUTS = {
    "1x1 fast path": dict(block=(1, 1)),
    "1x1 float16 values": dict(block=(1, 1), dtype=np.float16),
    "1x1 float64 values": dict(block=(1, 1), dtype=np.float64),
    "2x2 with padding": dict(block=(2, 2)),
    "1x2 log values": dict(block=(1, 2), use_log=True),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_in_memory_pass_follows_the_rule(layout, capsys):
    cube, nodata = gappy_cube()
    comp = prepared(np.abs(cube) if "log" in layout else cube, nodata, **LAYOUTS[layout])
    thr = [0.2, 0.5, 0.3]
    got = check_against_rule(comp, comp.compute_residuals(threshold=thr), thr)
    assert len(got) > 20
    # Only valid pixels of the unpadded cube are corrected.
    valid = ~nodata.reshape(-1)
    assert all(valid[v // 3] for v in got)
    assert max(got) < cube.size
    out = capsys.readouterr().out
    assert " -> Total Pixels to scan: " in out
    pct = 100.0 * len(got) / cube.size
    assert f" -> Outlier escape track: {len(got)} values ({pct:.4f}% of values)" in out


@pytest.mark.parametrize("shape", [(-1,), (1, -1, 3)], ids=["1-D", "3-D"])
def test_reference_values_of_another_rank_are_refused(shape):
    comp = prepared(*gappy_cube())
    comp.cpu_values = comp.cpu_values.reshape(shape)
    with pytest.raises(ValueError, match=rf"^cpu_values must be two-dimensional \(positions x "
                                         rf"values\), got {len(shape)} dimensions$"):
        comp.compute_residuals(threshold=0.25)


@pytest.mark.parametrize("env", [{}, {"ZEMAKIT_RESIDUAL_FAST_PATH": "0"},
                                 {"ZEMAKIT_RESIDUAL_NATIVE": "0"}],
                         ids=["engine filter", "block path", "host branch"])
def test_every_branch_gives_the_same_corrections_and_skips_non_finite(env, monkeypatch):
    cube, nodata = gappy_cube()
    comp = prepared(cube, nodata)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    thr = 0.25
    got = check_against_rule(comp, comp.compute_residuals(threshold=thr, batch_size=17), thr)
    nan_index = ((2 * 7 + 4) * 6 + 4) * 3 + 1
    assert nan_index not in got
    for record in (comp._quality_metrics_base, comp._quality_metrics_resid):
        assert all(math.isfinite(v) for b in record["bands"] for v in b.values())
    # The pixel with the NaN band still counts as measured.
    assert comp._quality_metrics_base["n_valid"] == int((~nodata).sum())
    positions = comp.compute_residuals(threshold=thr)[0]
    assert np.all(np.diff(positions) > 0)  # 1x1 blocks: ascending value indices


def test_engine_filter_stand_in_is_called_per_batch(monkeypatch):
    import zemakit._native as native

    comp = prepared(*gappy_cube())
    want = corrections(comp.compute_residuals(threshold=0.25))
    real = native.native_residual_filter_1x1
    calls = []

    def stand_in(positions, residuals, thresholds):
        calls.append(len(positions))
        assert positions.dtype == np.int64 and residuals.dtype == np.float32
        assert residuals.shape == (len(positions), 3) and thresholds.dtype == np.float32
        return real(positions, residuals, thresholds)

    monkeypatch.setattr(native, "native_residual_filter_1x1", stand_in)
    assert corrections(comp.compute_residuals(threshold=0.25, batch_size=40)) == want
    assert calls and max(calls) <= 40
    monkeypatch.setattr(native, "native_residual_filter_1x1", lambda *a: real(*a)[:7])
    with pytest.raises(ValueError, match="expected 8"):
        comp.compute_residuals(threshold=0.25)
    monkeypatch.delattr(native, "native_residual_filter_1x1")
    assert corrections(comp.compute_residuals(threshold=0.25)) == want


@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
def test_batch_size_changes_nothing(block):
    comp = prepared(*gappy_cube(), block=block)
    big = comp.compute_residuals(threshold=0.25, batch_size=1048576)
    for batch in (65536, 1000, 7):
        small = comp.compute_residuals(threshold=0.25, batch_size=batch)
        assert np.array_equal(big[0], small[0]) and np.array_equal(big[1], small[1])


def test_a_residual_equal_to_its_threshold_is_a_correction():
    comp = prepared(*gappy_cube(nan_values=False))
    r, valid, pixels = in_memory_errors(comp)
    e = np.abs(r[valid][:, 0])
    thr = float(np.sort(e)[len(e) // 2])  # a residual magnitude of band 0, exactly
    got = corrections(comp.compute_residuals(threshold=[thr, 1e9, 1e9]))
    at = pixels[valid][e == np.float32(thr)] * 3
    below = pixels[valid][e < np.float32(thr)] * 3
    assert set(at.tolist()) <= got.keys()
    assert not set(below.tolist()) & got.keys()
    # Corrected values count as exact after correction.
    assert comp._quality_metrics_resid["bands"][0]["max"] < thr


def test_threshold_forms():
    comp = prepared(*gappy_cube())
    scalar = comp.compute_residuals(threshold=0.3)
    for same in ([0.3], (0.3,), np.float32(0.3), np.array([0.3])):
        other = comp.compute_residuals(threshold=same)
        assert np.array_equal(scalar[0], other[0]) and np.array_equal(scalar[1], other[1])
    per_band = corrections(comp.compute_residuals(threshold=[0.3, 1e9, 1e9]))
    assert per_band and all(v % 3 == 0 for v in per_band)
    with pytest.raises(ValueError, match=r"^residual threshold has 2 values for 3 bands$"):
        comp.compute_residuals(threshold=[0.1, 0.2])


@pytest.mark.parametrize("bad", [0, -0.01, float("nan"), float("inf"), [0.1, 0.0, 0.1]])
def test_thresholds_that_would_select_every_value_are_refused(bad):
    comp = prepared(*gappy_cube())
    comp._quality_metrics_base = "kept"
    with pytest.raises(ValueError, match="not a positive finite number"):
        comp.compute_residuals(threshold=bad)
    assert comp._quality_metrics_base == "kept"


@pytest.mark.parametrize("batch", [0, -5])
def test_batch_size_below_one_is_refused(batch):
    comp = prepared(*gappy_cube())
    with pytest.raises(ValueError, match="batch_size must be a positive integer"):
        comp.compute_residuals(batch_size=batch)


def test_frames_beyond_32_bit_positions_are_refused_before_the_model_runs():
    comp = prepared(*gappy_cube())

    class Counting:
        calls = 0

        def forward(self, coords):
            Counting.calls += 1
            return np.zeros((len(coords), 3), np.float32)

    comp.model = Counting()
    comp.meta_info["original_shape"] = [5, 32768, 32768, 3]
    with pytest.raises(ValueError, match="32-bit"):
        comp.compute_residuals()
    assert Counting.calls == 0


def test_entry_refuses_without_model_and_reports_other_quantize(capsys):
    comp = prepared(*gappy_cube())
    comp.compute_residuals(quantize="int16")
    assert ("Native residuals currently store int8 residual payloads; ignoring quantize= int16"
            in capsys.readouterr().out)
    comp.model = None
    with pytest.raises(RuntimeError,
                       match=r"^Build and train the Native model before computing residuals\.$"):
        comp.compute_residuals()


def test_a_python_model_and_no_residuals():
    """Any object with forward serves as the model; a perfect one leaves nothing to correct and
    equal records before and after."""
    comp = prepared(*gappy_cube(nan_values=False))
    g = comp.meta_info["height"] * comp.meta_info["width"]
    values = np.asarray(comp.cpu_values)
    lut = {(round(float(x), 6), round(float(y), 6), round(float(t), 6)): values[f * g + s]
           for f, t in enumerate(comp.time_lut) for s, (x, y) in enumerate(comp.xyz_cache)}

    class Exact:
        def forward(self, coords):
            return np.stack([lut[tuple(round(float(v), 6) for v in row)] for row in coords])

    comp.model = Exact()
    positions, values_ = comp.compute_residuals(threshold=1e-3)
    assert positions.size == 0 and values_.dtype == np.float32
    base, resid = comp._quality_metrics_base, comp._quality_metrics_resid
    assert base["bands"] == resid["bands"] and base["bands"][0]["max"] == 0.0
    assert (base["source"], resid["source"]) == ("model", "residual")


@pytest.mark.parametrize("stream", [False, True], ids=["in memory", "streaming"])
def test_a_model_error_passes_through_and_leaves_the_records(stream, tmp_path):
    comp = streamed(tmp_path / "s.zarr", stream_values(4)) if stream else prepared(*gappy_cube())
    comp._quality_metrics_base = comp._quality_metrics_resid = "earlier"
    model = comp.model

    class Failing:
        calls = 0

        def forward(self, coords):
            Failing.calls += 1
            if Failing.calls == 3:
                raise OSError("device lost")
            return model.forward(coords)

    comp.model = Failing()
    with pytest.raises(OSError, match="device lost"):
        comp.compute_residuals(batch_size=8)
    assert Failing.calls == 3
    assert comp._quality_metrics_base == comp._quality_metrics_resid == "earlier"


def test_a_model_of_the_wrong_width_is_refused():
    comp = prepared(*gappy_cube(), block=(2, 2))
    comp.config = dict(comp.config, block_size=[1, 1])
    with pytest.raises(ValueError, match="expected 3"):
        comp.compute_residuals()

    class Narrow:  # two values per query where three bands are read
        def forward(self, coords):
            return np.zeros((len(coords), 2), np.float32)

    comp = prepared(*gappy_cube())
    comp.model = Narrow()
    with pytest.raises(ValueError,
                       match=r"^the model answered (\d+) values where (\d+) were expected$"):
        comp.compute_residuals()


def test_an_empty_pass_sets_no_records():
    comp = prepared(*gappy_cube())
    comp.cpu_mask = np.zeros_like(comp.cpu_mask)
    positions, values = comp.compute_residuals()
    assert positions.size == values.size == 0
    assert comp._quality_metrics_base is None and comp._quality_metrics_resid is None


# ---- streaming ----

def stream_values(t, h=5, w=7, seed=1):
    rng = np.random.default_rng(seed)
    tt, yy, xx = np.meshgrid(np.arange(t), np.arange(h), np.arange(w), indexing="ij")
    v = (20 + 10 * np.sin(0.3 * tt) * np.cos(0.6 * yy + 0.2 * xx)).astype(np.float32)
    far = rng.random(v.shape) < 0.1
    v[far] += rng.normal(0, 8, far.sum()).astype(np.float32)
    v[2, 1:3, 2:5] = np.nan  # no data
    return v


@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
def test_streaming_pass_reads_groups_and_follows_the_rule(tmp_path, block, capsys):
    values = stream_values(30)
    comp = streamed(tmp_path / "s.zarr", values, block=block)
    source = comp.streaming_source
    reads = []

    class Recording:
        def __getattr__(self, name):
            return getattr(source, name)

        def read_timesteps(self, idx):
            reads.append(np.asarray(idx).tolist())
            return source.read_timesteps(idx)

    comp.streaming_source = Recording()
    got = corrections(comp.compute_residuals(threshold=2.0, batch_size=10))
    assert [len(r) for r in reads] == [24, 6] and reads[1][0] == 24

    t, h, w = values.shape
    g = comp.meta_info["height"] * comp.meta_info["width"]
    frames = comp._transform_native_streaming_pool(source.read_timesteps(np.arange(t)))
    grid = np.arange(t * g)
    want, sums, _ = residual_rule(comp, *errors_of(comp, grid, frames.reshape(t * g, -1)), 2.0)
    assert got.keys() == want.keys() and len(got) > 10
    assert all(math.isfinite(v) for v in got.values())
    assert any(k >= 25 * h * w for k in got)  # frames keep their global index
    r, valid, _ = errors_of(comp, grid, frames.reshape(t * g, -1))
    measured = int(np.isfinite(r).any(axis=2)[valid].sum())
    assert measured == valid.sum() - 6  # the six no-data pixels are not measured
    assert_records_close(comp._quality_metrics_base, record_of(sums["before"], measured, "model"))
    assert_records_close(comp._quality_metrics_resid,
                         record_of(sums["after"], measured, "residual"))
    pct = 100.0 * len(got) / values.size
    assert f" -> Streaming outlier track: {len(got)} values ({pct:.4f}%)" in capsys.readouterr().out


def test_streaming_group_size_and_thresholds(tmp_path):
    comp = streamed(tmp_path / "s.zarr", stream_values(4))
    base = comp.compute_residuals(threshold=2.0)
    for size in (0, -3, 1, 3):
        comp._streaming_chunk_size = size
        other = comp.compute_residuals(threshold=[2.0], batch_size=2 ** 20)
        assert np.array_equal(base[0], other[0]) and np.array_equal(base[1], other[1])
    with pytest.raises(ValueError, match="^residual threshold has 2 values for 1 bands$"):
        comp.compute_residuals(threshold=[1.0, 2.0])


# ---- block slots ----

def test_block_slot_info_maps_slots_to_unpadded_pixels():
    cube, nodata = gappy_cube()
    comp = prepared(cube[:, :5, :5], nodata[:, :5, :5], block=(2, 2))
    frames = np.array([0, 1, 3, 4])
    spatial = np.array([0, 8, 4, 6])
    valid, pixels = comp._native_block_slot_info(frames, spatial)
    assert valid.dtype == bool and pixels.dtype == np.int64 and valid.shape == (4, 4)
    want_valid, want_pixels = slot_pixels(comp, frames, spatial)
    assert np.array_equal(valid, want_valid) and np.array_equal(pixels, want_pixels)
    # Block row 2 of a 5-row frame: its lower slots lie on row 5, never valid.
    assert not valid[1, 2:].any() and pixels[1, 2] == (1 * 5 + 5) * 5 + 4
    del comp._native_pixel_mask
    valid, _ = comp._native_block_slot_info(frames, spatial)
    assert np.array_equal(valid, slot_pixels(comp, frames, spatial)[0])
    assert valid[[0, 2, 3], :2].all()
    del comp.meta_info["original_shape"]
    with pytest.raises(KeyError):
        comp._native_block_slot_info(frames, spatial)


# ---- the record builder ----

def test_finalize_numpy_metrics_builds_plain_records():
    comp = prepared(*gappy_cube())
    rec = comp._finalize_numpy_metrics(np.array([4.0, 9.0]), np.array([2.0, 3.0]),
                                       np.array([2.0, 3.0]), np.int64(1), "model")
    assert rec == {"unit": "physical", "source": "model", "n_valid": 1,
                   "bands": [{"rmse": 2.0, "mae": 2.0, "max": 2.0},
                             {"rmse": 3.0, "mae": 3.0, "max": 3.0}]}
    assert list(rec) == ["unit", "source", "n_valid", "bands"]
    assert type(rec["n_valid"]) is int and type(rec["bands"][0]["rmse"]) is float
    four = comp._finalize_numpy_metrics([16.0], [6.0], [5], 4, "streaming-sampled(1 frame)")
    assert four["bands"] == [{"rmse": 2.0, "mae": 1.5, "max": 5.0}]
    assert four["source"] == "streaming-sampled(1 frame)"
    assert comp._finalize_numpy_metrics([1.0], [1.0], [1.0], 0, "model") is None
    assert comp._finalize_numpy_metrics([], [], [], 3, "model")["bands"] == []
    with pytest.raises(IndexError):
        comp._finalize_numpy_metrics([1.0, 2.0], [1.0], [1.0, 2.0], 1, "model")


# ---- models and replaced steps ----

def test_an_engine_decoder_is_measured_like_its_trainer():
    from zemakit.reader.engine_decoder import EngineDecoder

    comp = prepared(*gappy_cube(), block=(2, 2))
    want = comp.compute_residuals(threshold=0.25)
    base = comp._quality_metrics_base
    decoder = EngineDecoder(comp.config, device="cpu")
    decoder.load_weights(np.asarray(comp.model.weights(), np.float32))
    comp.model = decoder
    got = comp.compute_residuals(threshold=0.25)
    assert np.array_equal(want[0], got[0])
    assert got[1] == pytest.approx(want[1], rel=1e-5, abs=1e-5)
    assert_records_close(comp._quality_metrics_base, base)
    comp.model = EngineDecoder(dict(comp.config, block_size=[1, 1]), device="cpu")
    with pytest.raises(ValueError, match=r"^the model gives 3 values per query, expected 12 "):
        comp.compute_residuals()


@pytest.mark.parametrize("stream", [False, True], ids=["in memory", "streaming"])
@pytest.mark.parametrize("entry", ["compute_residuals", "compute_quality_metrics"])
def test_a_pass_replaced_by_name_is_called_with_the_arguments(entry, stream, tmp_path):
    comp = streamed(tmp_path / "s.zarr", stream_values(4)) if stream else prepared(*gappy_cube())
    name = {"compute_residuals": "_compute_residuals_native",
            "compute_quality_metrics": "_compute_quality_metrics_native"}[entry]
    name += "_streaming" if stream else ""
    answer = object()
    calls = []
    setattr(comp, name, lambda *args: calls.append(args) or answer)
    assert getattr(comp, entry)(7, 9) is answer
    assert calls == [(7, 9)]


def test_a_replaced_record_builder_receives_the_sums(tmp_path):
    comp = prepared(*gappy_cube())
    comp.compute_residuals(threshold=0.25)
    want = comp._quality_metrics_base, comp._quality_metrics_resid
    builder = type(comp)._finalize_numpy_metrics
    seen = []

    def finalize(sse, sae, max_error, count, source):
        seen.append(source)
        assert sse.dtype == np.float64 and sse.shape == (3,)
        return dict(builder(comp, sse, sae, max_error, count, source), built="here")

    comp._finalize_numpy_metrics = finalize
    comp.compute_residuals(threshold=0.25)
    assert seen == ["model", "residual"]
    for got, record in zip((comp._quality_metrics_base, comp._quality_metrics_resid), want):
        assert got.pop("built") == "here"
        assert_records_close(got, record)
    # The in-memory sampled record has per-band counts and is core's own; the streaming one
    # goes through the builder.
    assert "built" not in comp.compute_quality_metrics()
    stream = streamed(tmp_path / "s.zarr", stream_values(4))
    stream._finalize_numpy_metrics = lambda *args: args[-1]
    assert stream.compute_quality_metrics(n_frames=2) == "streaming-sampled(2 frames)"
