"""The builders behind a save, called one by one on a compressor whose fields are set by hand:
the weights, mask and residual payloads (decoded here with numpy, zstandard and lzma) and the
dataset and chunk metadata."""

import contextlib
import io
import lzma
import re
import struct
from datetime import datetime

import numpy as np
import pytest
import zstandard

from compressor_fixtures import quiet_compressor
from model_configs import make_config


def call(c, method, *args, **kwargs):
    """(result, printed lines) of one builder."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = getattr(c, method)(*args, **kwargs)
    return result, out.getvalue().splitlines()


@pytest.fixture
def comp():
    c = quiet_compressor(train_mode="native_cpu")
    c.config = make_config(n_bands=3)
    return c


# ---- independent readers of the layouts ----

def mask_planes(payload):
    mask_type, n, h, w = struct.unpack_from("<Biii", payload)
    planes, at = [], 13
    for _ in range(n):
        (length,) = struct.unpack_from("<I", payload, at)
        raw = zstandard.ZstdDecompressor().decompress(payload[at + 4:at + 4 + length])
        planes.append(np.unpackbits(np.frombuffer(raw, np.uint8))[:h * w].reshape(h, w))
        at += 4 + length
    assert at == len(payload)
    return mask_type, np.array(planes, dtype=bool)


def outliers(payload, dtype):
    """{global position: stored integer}, and per frame its record scale."""
    assert payload[:4] == b"\0\0\0\0"
    if payload[4] == 0:
        return {}, []
    T, H, W, C, n = struct.unpack_from("<4iI", payload, 5)
    offsets = np.frombuffer(payload, "<u8", n, 25)
    area = payload[25 + 8 * n:]
    assert offsets[0] == 0 and offsets[-1] == len(area)
    found, scales = {}, []
    for t in range(T):
        rec = area[offsets[t]:offsets[t + 1]]
        scale, lp = struct.unpack_from("<fI", rec)
        count, lv = struct.unpack_from("<II", rec, 8 + lp)
        scales.append(scale)
        if count == 0:
            assert len(rec) == 16
            continue
        deltas = np.frombuffer(zstandard.ZstdDecompressor().decompress(rec[8:8 + lp]), "<i4")
        vals = np.frombuffer(lzma.decompress(rec[16 + lp:16 + lp + lv]), dtype)
        for p, v in zip(np.cumsum(deltas), vals):
            found[t * H * W * C + int(p)] = int(v)
    return found, scales


# ---- weights ----

@pytest.mark.parametrize("bits, mode, width", [
    (16, "int16_per_tensor_f16dec", 2), (8, "int8_per_tensor_f16dec", 1), (12, "float16", 2),
    (8.0, "int8_per_tensor_f16dec", 1)])
def test_weights_of_the_trainer_decode_as_a_reader_decodes_them(comp, bits, mode, width):
    from zemakit.encoder.engine_trainer import EngineTrainer
    from zemakit.reader.reader import ZEMAReader

    comp.model = EngineTrainer(comp.config, "cpu")
    comp.model.initialize_weights(3)
    (payload, q), lines = call(comp, "_build_weights_bytes", bits)
    arrays, names = comp.model.export_weight_components()
    raw = zstandard.ZstdDecompressor().decompress(payload)
    flat = ZEMAReader._decode_weights_from_raw(raw, q)
    assert q["mode"] == mode and lines[-1].startswith(" -> Weights Ready: ")
    assert lines[-1].endswith(f" MB ({mode})")
    grids = sum(a.size for a in arrays[:-1])
    assert len(raw) == width * grids + 2 * arrays[-1].size
    assert np.array_equal(flat[grids:], arrays[-1].astype(np.float16).astype(np.float32))
    if mode == "float16":
        assert q == {"mode": "float16"} and len(lines) == 1
        return
    assert q["components"] == names[:-1] and q["decoder_name"] == "decoder"
    assert q["sizes"] == [a.size for a in arrays[:-1]]
    for a, scale, at in zip(arrays, q["scales"], np.cumsum([0] + q["sizes"])):
        # Half a step, float32 rounding of the products aside.
        assert np.abs(flat[at:at + a.size] - a).max() <= 0.51 / scale
    line = lines[0]
    assert re.fullmatch(r"   - spatial:   +\d+ params, \|max\|=\S+, int%s scale=\S+" % bits, line)
    assert len(line.split(":   ")[1].split(" params")[0]) == 9


def test_weights_of_a_network_object(comp):
    class Module:
        def __init__(self, n):
            self.params = np.linspace(-1, 1, n, dtype=np.float32)

    class Net:
        enc_spatial, enc_code, enc_time = Module(5), Module(3), Module(2)
        enc_phenology, decoder = Module(4), Module(6)

    comp.model = Net()
    for config, names in [({}, ["spatial", "phenology"]),
                          ({"temporal_mode": "latent"}, ["spatial", "code", "time"]),
                          ({"temporal_mode": "latent", "disable_temporal": True}, ["spatial"])]:
        comp.config = config
        (_, q), _ = call(comp, "_build_weights_bytes", 16)
        assert q["components"] == names and q["decoder_size"] == 6

    class Triple:
        def export_weight_components(self):
            return [], [], []

    comp.model = Triple()
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        call(comp, "_build_weights_bytes", 16)


# ---- mask ----

def test_mask_modes(comp):
    valid = np.ones((3, 2, 5), dtype=bool)
    valid[:, 0, 0] = False      # never valid
    valid[0, 1, 4] = False      # valid in frames 1 and 2 only
    comp.cpu_mask = valid.reshape(-1)
    payload, lines = call(comp, "_build_mask_bytes", "static", 3, 2, 5)
    kind, planes = mask_planes(payload)
    assert kind == 0 and planes.shape == (1, 2, 5) and planes.sum() == 1 and planes[0, 0, 0]
    assert lines == [" -> Mask (Real): Static", " -> Mask Packed: 0.00 MB (1 frames)"]
    for mode in ("dynamic", "anything"):
        kind, planes = mask_planes(call(comp, "_build_mask_bytes", mode, 3, 2, 5)[0])
        assert kind == 1 and np.array_equal(planes, ~valid)
    assert call(comp, "_build_mask_bytes", "no", 3, 2, 5) == (b"", [" -> Mask (Real): None"])
    comp.cpu_mask = None
    assert call(comp, "_build_mask_bytes", "static", 3, 2, 5)[0] == b""


def test_mask_of_blocks_and_of_pixels(comp):
    comp.config["block_size"] = [2, 2]
    blocks = np.array([[1, 0], [0, 1], [1, 1]], dtype=bool)  # 3 x 2 blocks over 5 x 3 pixels
    comp.cpu_mask = blocks.reshape(-1)
    _, planes = mask_planes(call(comp, "_build_mask_bytes", "dynamic", 1, 5, 3)[0])
    expected = ~np.repeat(np.repeat(blocks, 2, 0), 2, 1)[:5, :3]
    assert np.array_equal(planes[0], expected)
    # A per-pixel mask wins and is used as it is.
    pixels = np.zeros((1, 5, 3), dtype=bool)
    pixels[0, 2, 1] = True
    comp._native_pixel_mask = pixels.reshape(-1)
    _, planes = mask_planes(call(comp, "_build_mask_bytes", "dynamic", 1, 5, 3)[0])
    assert np.array_equal(planes, ~pixels)
    comp._native_pixel_mask = np.ones(7, dtype=bool)
    with pytest.raises(ValueError, match=r"cannot reshape array of size 7 into shape \(1,5,3\)"):
        call(comp, "_build_mask_bytes", "dynamic", 1, 5, 3)


# ---- residuals ----

RESIDUAL_KEYS = ["dtype", "value_mode", "band_scales", "threshold", "scale", "main_codec",
                 "outlier_layout", "outlier_count", "outlier_value_scale", "outlier_vals_codec"]


def residual_stub(comp, positions, values, metrics=None):
    """compute_residuals returning fixed corrections; records its keyword arguments."""
    calls = []

    def compute_residuals(**kwargs):
        calls.append(kwargs)
        comp._quality_metrics_resid = metrics
        return np.asarray(positions, np.int64), np.asarray(values, np.float32)

    comp.compute_residuals = compute_residuals
    return calls


def test_perframe_residuals_and_the_metric_fold(comp):
    metrics = {"unit": "physical", "source": "residual", "n_valid": 4,
               "bands": [{"rmse": 0.0, "mae": 0.0, "max": 0.0} for _ in range(3)]}
    # (T, H, W, C) = (3, 1, 2, 3): frames of 6 values; frame 1 has no correction.
    calls = residual_stub(comp, [13, 0, 4], [-2.0, 1.0, 0.003], metrics)
    (payload, info), lines = call(comp, "_build_residual_bytes", 3, 1, 2, 3,
                                  residual_threshold=(0.1, 0.2, 0.3), residual_dtype="int8")
    assert calls == [{"threshold": (0.1, 0.2, 0.3), "quantize": "int8"}]
    assert list(info) == RESIDUAL_KEYS
    assert info["threshold"] == [0.1, 0.2, 0.3] and info["value_mode"] == "perframe_int16"
    assert (info["dtype"], info["outlier_count"], info["band_scales"]) == ("int16", 3, None)
    assert info["outlier_value_scale"] == pytest.approx(2.0 / 32767)
    found, scales = outliers(payload, "<i2")
    assert found == {0: 32767, 4: 98, 13: -32767}  # 0.003 / (1 / 32767) = 98.3
    assert scales[1] == 1.0 and scales[0] == np.float32(1.0 / 32767)
    assert lines[0] == " -> Computing Residuals for Ultra version (sparse)..."
    assert re.fullmatch(r" -> Residuals Packed: 0\.00 MB \(delta-pos 0\.00 MB \+ int16 vals "
                        r"0\.00 MB for 3 outliers\)", lines[-1])
    # The quantisation error of 0.003 (stored as 98 steps) lands in band 1's figures.
    err = abs(0.003 - 98 / 32767)
    band = metrics["bands"][1]
    assert band["mae"] == pytest.approx(err / 4, rel=1e-3)
    assert band["rmse"] == pytest.approx(np.sqrt(err * err / 4), rel=1e-3)
    assert band["max"] == pytest.approx(err, rel=1e-3)


def test_no_residuals_is_five_zero_bytes(comp):
    metrics = {"n_valid": 2, "bands": [{"rmse": 1.0, "mae": 1.0, "max": 1.0}] * 3}
    residual_stub(comp, [], [], metrics)
    comp.meta_info["scale_factor"] = [0.5, 0.5, 2.0]
    (payload, info), lines = call(comp, "_build_residual_bytes", 2, 2, 2, 3,
                                  residual_threshold=0.4, residual_dtype="int16")
    assert payload == b"\0" * 5
    assert (info["outlier_count"], info["dtype"], info["outlier_value_scale"]) == (0, "int16", 1.0)
    assert info["threshold"] == 0.4 and info["scale"] == [0.5, 0.5, 2.0]
    assert metrics["bands"][0] == {"rmse": 1.0, "mae": 1.0, "max": 1.0}
    assert lines[-1] == " -> Residuals Packed: 0.00 MB (0 outliers)"


def test_native_digital_number_residuals(comp):
    comp.meta_info.update(band_scales=[0.5], src_dtype="uint16", scale_factor=0.5)
    calls = residual_stub(comp, [1, 2, 5], [63.5, -1.0, 1.25])
    (payload, info), lines = call(comp, "_build_residual_bytes", 1, 1, 2, 3,
                                  residual_threshold=1.0, residual_dtype="int16")
    assert calls[0]["threshold"] == [0.75, 0.75, 0.75]
    assert lines[:2] == [" -> Residual value mode: native DN (per-band scale=[0.5, 0.5, 0.5])",
                         " -> Residual selection threshold: [0.75, 0.75, 0.75] (reserves "
                         "native-DN rounding error)"]
    assert (info["value_mode"], info["dtype"], info["band_scales"]) == ("native", "int8",
                                                                        [0.5, 0.5, 0.5])
    found, scales = outliers(payload, "i1")
    assert found == {1: 127, 2: -2, 5: 2} and scales == [1.0]  # 1.25 / 0.5 = 2.5 -> 2

    # A threshold at or below half a step would select every value: refused before the pass.
    with pytest.raises(ValueError, match="would select every value"):
        call(comp, "_build_residual_bytes", 1, 1, 2, 3, residual_threshold=[1.0, 0.25, 1.0],
             residual_dtype="int16")
    with pytest.raises(ValueError, match="residual threshold has 2 values for 3 bands"):
        call(comp, "_build_residual_bytes", 1, 1, 2, 3, residual_threshold=[1.0, 1.0],
             residual_dtype="int16")
    assert len(calls) == 1


@pytest.mark.parametrize("change", [
    {"src_dtype": "float32"}, {"src_dtype": "not a type"}, {"band_scales": [0.5, 0.5]},
    {"band_scales": [0.5, 0.0, 0.5]}, {"block_size": [2, 2]}, {"band_scales": None}])
def test_native_candidates_that_fall_back(comp, change):
    comp.meta_info.update(band_scales=[0.5], src_dtype="int16")
    if "block_size" in change:
        comp.config["block_size"] = change.pop("block_size")
    comp.meta_info.update(change)
    calls = residual_stub(comp, [0], [1.0])
    (_, info), _ = call(comp, "_build_residual_bytes", 1, 1, 1, 3, residual_threshold=0.2,
                        residual_dtype="int16")
    assert info["value_mode"] == "perframe_int16" and calls[0]["threshold"] == 0.2


# ---- metadata ----

def test_outer_meta_defaults_and_edge_cases(comp, capsys):
    meta = comp._build_outer_meta((5, 10, 20, 3))
    assert [b.name for b in meta.bands] == ["B1", "B2", "B3"]
    bands = [(b.scale_factor, b.add_offset, b.valid_range) for b in meta.bands]
    assert bands == [(1.0, 0.0, None)] * 3
    assert (meta.axes, meta.dtype, meta.pixel_anchor, meta.use_log) == (
        ["time", "y", "x", "band"], "uint8", "upper_left", False)
    assert (meta.crs, meta.transform, meta.time, meta.sensors) == (None, None, None, None)

    from zemakit.format.meta import SensorInfo

    sensor = SensorInfo(id=1, name="S2", bands=["B1"])
    comp.meta_info.update(
        scale_factor=[0.5], add_offset=np.float32(2.0), data_range=np.array([0.0, 100.0]),
        crs="", dtype=np.float32, timestamps=[datetime(2021, 6, 1, 10, 30), "2021-06-02",
                                              np.datetime64("2021-06-03")],
        sensor_id=["1", 2.0, 1], sensors=[sensor, {"id": 2, "name": "L8", "bands": []}],
        transform="not a transform", band_names=["r", "g", "b", "extra"])
    comp.global_start_date = "2021-06-01"
    meta = comp._build_outer_meta([3, 4, 4, 3])
    warning = capsys.readouterr().out
    assert warning.startswith("Warning: the dataset's transform 'not a transform' is not a "
                              "geotransform") and meta.transform is None
    assert [b.scale_factor for b in meta.bands] == [0.5, 1.0, 1.0]
    assert [b.add_offset for b in meta.bands] == [2.0] * 3
    assert meta.bands[2].valid_range == [0.0, 100.0] and meta.bands[2].name == "b"
    assert meta.crs is None and meta.dtype == "float32"
    assert meta.time.values == ["2021-06-01T10:30:00Z", "2021-06-02T00:00:00Z",
                                "2021-06-03T00:00:00Z"]
    # Every written time reads back with Python's own parser.
    assert [datetime.fromisoformat(v).day for v in meta.time.values] == [1, 2, 3]
    assert (meta.time.global_start, meta.time.global_end) == ("2021-06-01T00:00:00Z", None)
    assert meta.time.sensor_id == [1, 2, 1]
    assert meta.sensors[0] is sensor and meta.sensors[1].name == "L8"

    comp.meta_info["data_range"] = [[0, 1]]
    with pytest.raises(IndexError):
        comp._build_outer_meta([1, 1, 1, 3])
    comp.meta_info["bands"] = [{"name": "nir", "scale_factor": 0.1}]
    assert [b.name for b in comp._build_outer_meta([1, 1, 1, 3]).bands] == ["nir"]
    with pytest.raises(ValueError, match="not enough values to unpack"):
        comp._build_outer_meta([1, 1, 1])


def test_chunk_meta_records(comp):
    comp.meta_info.update(timestamps=["a"] * 12, data_range=[0, 100], n_bands=2, norm_mode=3,
                          local_xyz_params=None)
    q = {"mode": "float16"}
    std = comp._build_chunk_meta(q, has_residuals=0, residual_info_dict=None)
    assert std.train_time_range is None and std.train_data_range == [[0, 100], [0, 100]]
    assert std.extras == {"norm_mode": 3} and not std.has_residuals
    comp.global_start_date, comp.global_end_date = "2020-01-01", "2020-12-31 00:00:00"
    rect = comp._build_chunk_meta(q, has_residuals=1, residual_info_dict={"dtype": "int16"})
    r = rect.train_time_range
    assert (r.start, r.end, r.n_frames) == ("2020-01-01T00:00:00Z", "2020-12-31T00:00:00Z", 12)
    assert rect.has_residuals is True and rect.residual_info.to_dict() == {"dtype": "int16"}
    assert rect.model_config == comp.config and rect.quantization_info.to_dict() == q
    rect.extras["quality_metrics"] = {"n_valid": 1}
    assert "quality_metrics" not in std.extras
    with pytest.raises(TypeError):
        comp._build_chunk_meta(q, False, None)

