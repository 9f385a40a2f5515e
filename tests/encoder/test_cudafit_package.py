"""The torch back end's residual scan, quality metrics and packaging on the CPU, checked against
direct computations, the payload decoders, ZEMAReader and the native compressor."""

import os
import struct
from datetime import datetime

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from compressor_fixtures import write_zarr_store  # noqa: E402
from cudafit_fixtures import build_model, cuda_on_cpu, load_cube, smooth_cube  # noqa: E402,F401


def prepared(env, t=3, h=6, w=5, c=2, nodata=None, block=(1, 1), seed=5, use_log=False,
             values=None, dtype="float32", **meta):
    """A compressor with a cube loaded and prepared and a seeded (untrained) field."""
    comp = env.new(dtype)
    values = smooth_cube(t=t, h=h, w=w, c=c) if values is None else values
    load_cube(comp, values, nodata, extra=meta)
    comp.global_start_date = comp.meta_info["timestamps"][0]
    comp.global_end_date = comp.meta_info["timestamps"][-1]
    comp.prepare_training_data_optimized(block_size=block, use_log=use_log)
    return build_model(comp, block_size=block, seed=seed)


def physical(comp, rows):
    """Normalised (n, K) rows in physical units, as the scan converts them."""
    lo = np.array([r[0] for r in comp.channel_ranges] * (rows.shape[1] // len(comp.channel_ranges)),
                  np.float32)
    hi = np.array([r[1] for r in comp.channel_ranges] * (rows.shape[1] // len(comp.channel_ranges)),
                  np.float32)
    out = rows * (hi - lo) + lo
    return np.expm1(out) if comp.meta_info.get("use_log") else out


def pixel_errors(comp):
    """(target - field) in physical units over the unblocked (T, H, W, C) cube, with the
    pixels that hold data, computed directly from the network over the whole grid."""
    info = comp.meta_info
    T, H0, W0, C = info["original_shape"]
    spatial = comp.xyz_cache.shape[0]
    coords = torch.cat([comp.xyz_cache.repeat(T, 1),
                        comp.time_lut.repeat_interleave(spatial).unsqueeze(1)], dim=1)
    with torch.no_grad():
        pred = comp.model(coords)[0].numpy()
    diff = physical(comp, comp.cpu_values.numpy().astype(np.float32)) - physical(comp, pred)
    bh, bw = info["block_size"]
    hb, wb = info["height"], info["width"]
    diff = diff.reshape(T, hb, wb, bh, bw, C).transpose(0, 1, 3, 2, 4, 5)
    diff = diff.reshape(T, hb * bh, wb * bw, C)[:, :H0, :W0]
    if bh * bw == 1:
        valid = comp.cpu_mask.numpy().reshape(T, H0, W0)
    else:
        valid = comp._pixel_mask.numpy().reshape(T, H0, W0)
    return diff, valid


def reference_scan(diff, valid, thresholds):
    ok = valid[..., None] & np.isfinite(diff)
    flat, okf = diff.reshape(-1), ok.reshape(-1)
    thr = np.resize(np.asarray(thresholds, np.float64), diff.shape).reshape(-1)
    hit = okf & (np.abs(flat) >= thr)
    return np.flatnonzero(hit), flat[hit], ok


def band_figures(diff, ok):
    out = []
    for c in range(diff.shape[-1]):
        d = diff[..., c][ok[..., c]].astype(np.float64)
        out.append({"rmse": np.sqrt((d * d).mean()), "mae": np.abs(d).mean(),
                    "max": np.abs(d).max(), "n_valid": d.size})
    return out


def assert_bands(record, expected, rel=1e-5):
    assert [b["n_valid"] for b in record["bands"]] == [e["n_valid"] for e in expected]
    for got, want in zip(record["bands"], expected):
        for key in ("rmse", "mae", "max"):
            assert got[key] == pytest.approx(want[key], rel=rel, abs=1e-7), key


def separating_threshold(diff, ok, quantile):
    """A threshold halfway between two neighbouring error magnitudes, so that float rounding
    cannot move a value across it."""
    mags = np.unique(np.abs(diff[ok]))
    k = int(quantile * (mags.size - 1))
    return float((mags[k] + mags[k + 1]) / 2)


# ---- metrics finalisation ----------------------------------------------------------------

@pytest.mark.parametrize("sse,sae,mx,count,expected", [
    ([8.0], [4.0], [2.0], [2.0], [(2.0, 2.0, 2.0, 2)]),
    ([8.0, 3.0], [4.0, 1.0], [2.0, 0.0], [2.0, 0.0], [(2.0, 2.0, 2.0, 2), (0.0, 0.0, 0.0, 0)]),
    ([5.0, 20.0, 45.0], [5.0, 10.0, 15.0], [1.0, 2.0, 3.0], 5, [
        (1.0, 1.0, 1.0, 5), (2.0, 2.0, 2.0, 5), (3.0, 3.0, 3.0, 5)]),
    ([1.0], [1.0], [1.0], [0.0], None),
    ([1.0, 1.0], [1.0, 1.0], [1.0, 1.0], 0, None),
])
def test_finalize_metrics(cuda_on_cpu, sse, sae, mx, count, expected):
    comp = cuda_on_cpu.new()
    as_t = lambda v: torch.tensor(v, dtype=torch.float64)  # noqa: E731
    n = len(sse)
    record = comp._finalize_metrics(as_t(sse), as_t(sae), as_t(mx),
                                    as_t(count) if isinstance(count, list) else count, n, "model")
    if expected is None:
        assert record is None
        return
    assert list(record) == ["unit", "source", "n_valid", "bands"]
    assert record["unit"] == "physical" and record["source"] == "model"
    assert record["n_valid"] == sum(e[3] for e in expected)
    assert [list(b) for b in record["bands"]] == [["rmse", "mae", "max", "n_valid"]] * n
    assert [tuple(b.values()) for b in record["bands"]] == pytest.approx(expected)


# ---- residual scan ------------------------------------------------------------------------

@pytest.mark.parametrize("block,use_log,thr_kind,batch", [
    ((1, 1), False, "scalar", 1048576),
    ((1, 1), False, "per-band", 7),
    ((1, 1), True, "one-element", 13),
    ((2, 2), False, "per-band", 5),
    ((2, 3), False, "scalar", 1048576),
])
def test_residual_scan_against_direct_errors(cuda_on_cpu, capsys, block, use_log, thr_kind,
                                             batch):
    nodata = np.zeros((3, 5, 4), bool)
    nodata[0, 0, :3] = True
    nodata[2] = True  # a frame without data
    values = smooth_cube(t=3, h=5, w=4, c=2)
    values[1, 2, 1, 1] = np.nan  # data, but no finite target
    comp = prepared(cuda_on_cpu, values=values, nodata=nodata, block=block, use_log=use_log)
    diff, valid = pixel_errors(comp)
    ok0 = valid[..., None] & np.isfinite(diff)
    thr = {"scalar": separating_threshold(diff, ok0, 0.5),
           "per-band": [separating_threshold(diff[..., :1], ok0[..., :1], 0.3),
                        separating_threshold(diff[..., 1:], ok0[..., 1:], 0.7)],
           "one-element": [separating_threshold(diff, ok0, 0.6)]}[thr_kind]
    capsys.readouterr()
    positions, vals = comp.compute_residuals(threshold=thr, batch_size=batch, quantize="int16")
    out = capsys.readouterr().out.splitlines()
    want_pos, want_vals, ok = reference_scan(diff, valid, np.resize(thr, 2))
    assert positions.dtype == np.int64 and vals.dtype == np.float32
    assert (np.diff(positions) > 0).all()
    np.testing.assert_array_equal(positions, want_pos)
    np.testing.assert_allclose(vals, want_vals, rtol=1e-5, atol=1e-6)
    assert out[0] == f"Computing Physical Residuals (Threshold={thr}, Quantize=int16)..."
    grid = comp.meta_info["height"] * comp.meta_info["width"] * 3
    assert out[1] == f" -> Total Pixels to scan: {grid}"
    assert out[2] == (f" -> Outlier escape track: {want_pos.size} values "
                      f"({want_pos.size * 100.0 / (3 * 5 * 4 * 2):.4f}% of pixels)")
    assert_bands(comp._quality_metrics_base, band_figures(diff, ok))
    kept = np.where(np.abs(diff) < np.resize(thr, 2), diff, 0.0)
    assert_bands(comp._quality_metrics_resid, band_figures(kept, ok))
    assert comp._quality_metrics_resid["source"] == "residual"
    assert not comp.model.training


def test_residual_threshold_boundary_and_zero(cuda_on_cpu):
    comp = prepared(cuda_on_cpu, c=1)
    _, every = comp.compute_residuals(threshold=0.0)
    assert every.size == 90 and (every != 0).all()
    assert all(b["rmse"] == b["mae"] == b["max"] == 0.0
               for b in comp._quality_metrics_resid["bands"])
    k = np.argsort(np.abs(every))[45]
    edge = float(np.abs(every[k]))
    pos, _ = comp.compute_residuals(threshold=edge)
    assert k in pos and pos.size == int((np.abs(every) >= np.float32(edge)).sum())


def test_residual_scan_preconditions(cuda_on_cpu):
    comp = prepared(cuda_on_cpu)
    with pytest.raises(ValueError, match="residual threshold has 3 values for 2 bands"):
        comp.compute_residuals(threshold=[0.1, 0.2, 0.3])
    comp.cpu_values = comp.cpu_mask = None  # what a streaming source leaves
    with pytest.raises(NotImplementedError, match="needs the training data in memory"):
        comp.compute_residuals()
    comp.model = None
    with pytest.raises(RuntimeError, match="Build and train the model"):
        comp.compute_residuals()


def test_residual_scan_without_valid_pixels(cuda_on_cpu, capsys):
    comp = prepared(cuda_on_cpu, nodata=np.ones((3, 6, 5), bool))
    capsys.readouterr()
    positions, values = comp.compute_residuals()
    assert positions.size == 0 and values.size == 0
    assert positions.dtype == np.int64 and values.dtype == np.float32
    assert "Outlier escape track" not in capsys.readouterr().out
    assert comp._quality_metrics_base is None and comp._quality_metrics_resid is None


# ---- sampled quality metrics ------------------------------------------------------------------

@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
def test_sampled_metrics_over_every_frame_equal_the_scan(cuda_on_cpu, block):
    nodata = np.zeros((3, 5, 4), bool)
    nodata[1, :3, :3] = True
    comp = prepared(cuda_on_cpu, t=3, h=5, w=4, nodata=nodata, block=block)
    comp.compute_residuals()
    record = comp.compute_quality_metrics(n_frames=24, batch_size=7)
    assert record["source"] == "sampled(3f)"
    base = comp._quality_metrics_base
    assert record["n_valid"] == base["n_valid"]
    assert_bands(record, base["bands"], rel=1e-9)


@pytest.mark.parametrize("n_files,n_frames,frames", [
    (100, 24, [0, 4, 9, 13, 17, 22, 26, 30, 34, 39, 43, 47, 52, 56, 60, 65, 69, 73, 77, 82, 86,
               90, 95, 99]),
    (10, 24, list(range(10))),
    (1, 24, [0]),
    (7, 3, [0, 3, 6]),
])
def test_sampled_frames(cuda_on_cpu, n_files, n_frames, frames):
    # Frame f has 1 + f % 2 valid pixels of 2, so the count tells which frames were read.
    nodata = np.zeros((n_files, 1, 2), bool)
    nodata[::2, 0, 1] = True
    comp = prepared(cuda_on_cpu, t=n_files, h=1, w=2, c=1, nodata=nodata)
    record = comp.compute_quality_metrics(n_frames)
    assert record["source"] == f"sampled({len(frames)}f)"
    assert record["n_valid"] == sum(1 + f % 2 for f in frames)


def test_sampled_metrics_without_anything_to_measure(cuda_on_cpu):
    comp = prepared(cuda_on_cpu)
    assert comp.compute_quality_metrics(0) is None
    with pytest.raises(ValueError):
        comp.compute_quality_metrics(-1)
    comp.model = None
    assert comp.compute_quality_metrics() is None
    masked = prepared(cuda_on_cpu, nodata=np.ones((3, 6, 5), bool))
    assert masked.compute_quality_metrics() is None


# ---- weights, mask and residual builders ---------------------------------------------------

def decoded_weights(payload, record):
    from zemakit.reader.reader import ZEMAReader
    from zemakit.utils.compression import fast_decompress

    raw = fast_decompress(payload)
    return raw, ZEMAReader._decode_weights_from_raw(raw, record)


@pytest.mark.parametrize("bits,mode,disable_temporal", [
    (8, "int8_per_tensor_f16dec", False),
    (16, "int16_per_tensor_f16dec", False),
    (16, "int16_per_tensor_f16dec", True),
    (32, "float16", False),
])
def test_weights_builder(cuda_on_cpu, capsys, bits, mode, disable_temporal):
    comp = prepared(cuda_on_cpu)
    if disable_temporal:
        build_model(comp, disable_temporal=True)
    capsys.readouterr()
    payload, record = comp._build_weights_bytes(bits)
    out = capsys.readouterr().out.splitlines()
    names = ["spatial"] if disable_temporal else ["spatial", "phenology"]
    tensors = [comp.model.enc_spatial.params] + (
        [] if disable_temporal else [comp.model.enc_phenology.params]) + [comp.model.decoder.params]
    flat = torch.cat([t.detach().reshape(-1) for t in tensors]).numpy()
    raw, decoded = decoded_weights(payload, record)
    assert record["mode"] == mode and out[-1].endswith(f" MB ({mode})")
    if mode == "float16":
        assert record == {"mode": "float16"} and len(raw) == 2 * flat.size
        np.testing.assert_allclose(decoded, flat.astype(np.float16), rtol=0, atol=0)
        return
    sizes = [t.numel() for t in tensors[:-1]]
    assert record["components"] == names and record["decoder_name"] == "decoder"
    assert record["sizes"] == sizes and record["decoder_size"] == tensors[-1].numel()
    assert len(raw) == sum(sizes) * bits // 8 + 2 * record["decoder_size"]
    qmax = 2 ** (bits - 1) - 1
    for i, t in enumerate(tensors[:-1]):
        peak = float(t.detach().abs().max())
        assert record["scales"][i] == pytest.approx(qmax / (peak + 1e-9), rel=1e-6)
        assert out[i].startswith(f"   - {names[i]}:   {t.numel():>9} params, |max|={peak:.4g}, "
                                 f"int{bits} scale=")
    step = np.repeat([1 / s for s in record["scales"]], sizes)
    np.testing.assert_array_less(np.abs(decoded[:sum(sizes)] - flat[:sum(sizes)]),
                                 step * 0.5 + 1e-7)
    np.testing.assert_array_equal(decoded[sum(sizes):], flat[sum(sizes):].astype(np.float16))


def mask_frames(payload):
    from zemakit.utils.compression import fast_decompress

    kind, frames, h, w = struct.unpack_from("<Biii", payload)
    off, planes = 13, []
    for _ in range(frames):
        (n,) = struct.unpack_from("<I", payload, off)
        packed = np.frombuffer(fast_decompress(payload[off + 4:off + 4 + n]), np.uint8)
        assert packed.size == (h * w + 7) // 8
        planes.append(np.unpackbits(packed)[:h * w].reshape(h, w).astype(bool))
        off += 4 + n
    assert off == len(payload)
    return kind, np.array(planes)


@pytest.mark.parametrize("mode,kind", [("static", 0), ("dynamic", 1), ("anything", 1)])
@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
def test_mask_builder(cuda_on_cpu, capsys, mode, kind, block):
    nodata = np.zeros((3, 5, 3), bool)
    nodata[:, 4, 2] = True  # never has data: alone in its (padded) block
    nodata[0, 0, 0] = True  # has data in later frames
    comp = prepared(cuda_on_cpu, h=5, w=3, nodata=nodata, block=block)
    capsys.readouterr()
    payload = comp._build_mask_bytes(mode, 3, 5, 3)
    got_kind, planes = mask_frames(payload)
    assert got_kind == kind
    expected = nodata.all(axis=0, keepdims=True) if kind == 0 else nodata
    np.testing.assert_array_equal(planes, expected)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f" -> Mask (Real): {'Static' if kind == 0 else 'Dynamic'}"
    assert out[1] == f" -> Mask Packed: {len(payload) / 1048576:.2f} MB ({len(planes)} frames)"
    assert comp._build_mask_bytes("no", 3, 5, 3) == b""


def parse_residuals(payload):
    (main,) = struct.unpack_from("<I", payload)
    assert main == 0 and payload[4] == 1
    T, H, W, C, count = struct.unpack_from("<iiiiI", payload, 5)
    offsets = struct.unpack_from(f"<{count}Q", payload, 25)
    area = payload[25 + 8 * count:]
    assert count == T + 1 and offsets[0] == 0 and offsets[-1] == len(area)
    return (T, H, W, C), offsets, area


def test_residual_builder_layout_and_record(cuda_on_cpu, capsys):
    nodata = np.zeros((3, 6, 5), bool)
    nodata[1] = True  # a frame without corrections
    comp = prepared(cuda_on_cpu, nodata=nodata, scale_factor=[0.1, 0.2])
    capsys.readouterr()
    payload, record = comp._build_residual_bytes(3, 6, 5, 2, residual_threshold=[0.05, 0.02],
                                                 residual_dtype="int8")
    out = capsys.readouterr().out.splitlines()
    assert out[0] == " -> Computing Residuals for Ultra version (sparse)..."
    assert out[1].startswith("Computing Physical Residuals (Threshold=[0.05, 0.02], Quantize=int8)")
    assert list(record) == ["dtype", "value_mode", "band_scales", "threshold", "scale",
                            "main_codec", "outlier_layout", "outlier_count",
                            "outlier_value_scale", "outlier_vals_codec"]
    assert record["dtype"] == "int16" and record["value_mode"] == "perframe_int16"
    assert record["band_scales"] is None and record["threshold"] == [0.05, 0.02]
    assert record["scale"] == [0.1, 0.2] and record["outlier_layout"] == "chunked_v1"
    shape, offsets, _ = parse_residuals(payload)
    assert shape == (3, 6, 5, 2)
    assert offsets[2] - offsets[1] == 16  # the frame without data stores an empty record
    assert out[-1].startswith(f" -> Residuals Packed: {len(payload) / 1048576:.2f} MB (delta-pos ")
    assert out[-1].endswith(f"MB for {record['outlier_count']} outliers)")

    none, info = comp._build_residual_bytes(3, 6, 5, 2, residual_threshold=1e9,
                                            residual_dtype="int16")
    assert none == b"\x00" * 5
    assert (info["outlier_count"], info["dtype"], info["outlier_value_scale"],
            info["threshold"]) == (0, "int16", 1.0, 1e9)


def test_residual_builder_native_mode_counts_coarse_corrections(cuda_on_cpu, capsys):
    comp = prepared(cuda_on_cpu, band_scales=[0.01], src_dtype="uint16")
    capsys.readouterr()
    _, record = comp._build_residual_bytes(3, 6, 5, 2, residual_threshold=0.004,
                                           residual_dtype="int16")
    out = capsys.readouterr().out
    assert record["value_mode"] == "native" and record["band_scales"] == [0.01, 0.01]
    assert record["dtype"] == "int8"
    assert " -> Residual value mode: native DN (per-band scale=[0.01, 0.01])" in out
    # Steps of 0.01 round corrections by up to 0.005, beyond a 0.004 threshold.
    positions, values = comp.compute_residuals(threshold=0.004)
    stored = np.rint(values / 0.01) * 0.01
    coarse = int((np.abs(values - stored) > 0.004).sum())
    assert coarse > 0
    assert (f" -> Warning: {coarse} of {positions.size} residual corrections are stored more "
            "coarsely than the threshold") in out

    # Steps of 1e-6 need integers far past int16: those corrections are clipped, counted,
    # and the after-correction figures carry what clipping left of them.
    tiny = prepared(cuda_on_cpu, band_scales=[1e-6], src_dtype="int32")
    capsys.readouterr()
    tiny._build_residual_bytes(3, 6, 5, 2, residual_threshold=0.1, residual_dtype="int16")
    out = capsys.readouterr().out
    positions, values = tiny.compute_residuals(threshold=0.1)
    clipped = np.abs(np.rint(values / 1e-6)) > 32767
    assert clipped.any()
    assert (f" -> Warning: {clipped.sum()} of {positions.size} residual corrections exceed the "
            "int16 range and were clipped") in out
    left = np.abs(values - np.clip(np.rint(values / 1e-6), -32768, 32767) * 1e-6)
    tiny._build_residual_bytes(3, 6, 5, 2, residual_threshold=0.1, residual_dtype="int16")
    for c, band in enumerate(tiny._quality_metrics_resid["bands"]):
        assert band["max"] == pytest.approx(left[positions % 2 == c].max(), rel=1e-5)

    for meta in ({"src_dtype": "float32"}, {"band_scales": [0.01, 0.0]},
                 {"band_scales": [0.01, 0.01, 0.01]}, {"src_dtype": "not-a-type"}):
        other = prepared(cuda_on_cpu, **dict({"band_scales": [0.01], "src_dtype": "uint16"},
                                             **meta))
        assert other._build_residual_bytes(3, 6, 5, 2, residual_threshold=0.004,
                                           residual_dtype="int16")[1]["value_mode"] == \
            "perframe_int16"


@pytest.mark.parametrize("shape,message", [
    ((3, 65536, 32768, 1), r"a frame must hold fewer than 2\^31 values"),
    ((2 ** 31 - 1, 1, 1, 1), "does not fit the outlier layout's 32-bit fields"),
])
def test_residual_builder_refuses_before_scanning(cuda_on_cpu, capsys, shape, message):
    comp = prepared(cuda_on_cpu)
    comp.compute_residuals = lambda **kw: pytest.fail("scanned a cube the layout cannot hold")
    with pytest.raises(ValueError, match=message):
        comp._build_residual_bytes(*shape, residual_threshold=0.1, residual_dtype="int16")


# ---- metadata builders ----------------------------------------------------------------------

OUTER = [
    # meta_info entries, expected bands as (name, scale, offset, range), transform, times
    (dict(), [("B1", 1.0, 0.0, None), ("B2", 1.0, 0.0, None), ("B3", 1.0, 0.0, None)],
     None, None),
    (dict(scale_factor=[0.1], data_range=[0, 10000], band_names=["r", "g", "b"],
          transform=[], crs=""),
     [("r", 0.1, 0.0, [0, 10000]), ("g", 1.0, 0.0, [0, 10000]), ("b", 1.0, 0.0, [0, 10000])],
     None, None),
    (dict(scale_factor=0.5, add_offset=2, data_range=[[0, 1], [0, 5], [1, 2]],
          transform=[10.0, 0.0, 100.0, 0.0, -10.0, 50.0],
          timestamps=["2020-01-05", "2020-01-05 10:00:00", "2020-01-05T10:00:00+02:00",
                      "2020-01-05T10:00:00-05:00", "2020-01-05T00:00:00Z"]),
     [("B1", 0.5, 2.0, [0, 1]), ("B2", 0.5, 2.0, [0, 5]), ("B3", 0.5, 2.0, [1, 2])],
     (10.0, 0.0, 100.0, 0.0, -10.0, 50.0),
     ["2020-01-05T00:00:00Z", "2020-01-05T10:00:00Z", "2020-01-05T10:00:00+02:00",
      "2020-01-05T10:00:00-05:00", "2020-01-05T00:00:00Z"]),
]


@pytest.mark.parametrize("entries,bands,transform,times", OUTER)
def test_outer_meta(cuda_on_cpu, entries, bands, transform, times):
    comp = cuda_on_cpu.new(global_start_date="2020-01-01", global_end_date="2020-12-31 06:00")
    comp.meta_info.update(entries)
    meta = comp._build_outer_meta([5, 4, 3, 3])
    assert (meta.shape, meta.axes, meta.dtype, meta.pixel_anchor) == (
        [5, 4, 3, 3], ["time", "y", "x", "band"], "uint8", "upper_left")
    assert meta.crs is None and meta.use_log is False and meta.missing_fill is None
    got = [(b.name, b.scale_factor, b.add_offset, b.valid_range) for b in meta.bands]
    assert got == bands
    if transform is None:
        assert meta.transform is None
    else:
        t = meta.transform
        assert (t.a, t.b, t.c, t.d, t.e, t.f) == transform
    if times is None:
        assert meta.time is None
    else:
        assert meta.time.values == times and meta.time.calendar == "gregorian"
        assert (meta.time.global_start, meta.time.global_end) == ("2020-01-01T00:00:00Z",
                                                                   "2020-12-31T06:00Z")
        for text in meta.time.values:  # every stored time reads back
            assert datetime.fromisoformat(text).tzinfo is not None


def test_outer_meta_band_records_and_bad_transform(cuda_on_cpu, capsys):
    comp = cuda_on_cpu.new()
    comp.meta_info.update(bands=[{"name": "nir", "scale_factor": 0.25}], transform="not affine",
                          dtype="int16", crs="EPSG:32633", use_log=1)
    meta = comp._build_outer_meta([1, 2, 2, 1])
    assert [b.name for b in meta.bands] == ["nir"] and meta.bands[0].scale_factor == 0.25
    assert meta.transform is None and meta.dtype == "int16" and meta.use_log is True
    assert capsys.readouterr().out.startswith(
        "Warning: the dataset's transform 'not affine' is not a geotransform (")
    comp.meta_info["bands"] = ({"name": "ignored"},)  # only a list counts
    assert [b.name for b in comp._build_outer_meta([1, 2, 2, 1]).bands] == ["B1"]


def test_chunk_meta(cuda_on_cpu):
    comp = prepared(cuda_on_cpu, t=3, c=3)
    comp.meta_info["data_range"] = [0, 100]
    comp.config["extra"] = "kept"
    quant = {"mode": "float16"}
    std = comp._build_chunk_meta(quant, has_residuals=0, residual_info_dict=None)
    rect = comp._build_chunk_meta(quant, has_residuals=1, residual_info_dict={"dtype": "int16"})
    assert std.model_config == comp.config and std.model_config is not comp.config
    assert std.train_data_range == [[0, 100]] * 3
    assert (std.train_time_range.start, std.train_time_range.end,
            std.train_time_range.n_frames) == ("2020-01-01T00:00:00Z", "2020-01-03T00:00:00Z", 3)
    assert std.has_residuals is False and std.residual_info is None
    assert rect.has_residuals is True and rect.residual_info.to_dict() == {"dtype": "int16"}
    assert std.extras == {"norm_mode": 3}
    rect.extras["quality_metrics"] = {}
    assert "quality_metrics" not in std.extras
    comp.global_end_date = None
    assert comp._build_chunk_meta(quant, has_residuals=False,
                                  residual_info_dict=None).train_time_range is None
    with pytest.raises(TypeError):
        comp._build_chunk_meta(quant, False, None)


# ---- saving --------------------------------------------------------------------------------

def reconstruct(path, shape):
    from zemakit.reader.reader import ZEMAReader

    T, H, W, _ = shape
    reader = ZEMAReader("native_cpu")
    reader.load(str(path))
    return np.stack([reader.reconstruct_window(t, 0, 0, H, W) for t in range(T)])


def chunk_of(path):
    from zemakit.format.chunk_io import read_chunk_bytes
    from zemakit.format.container import Container

    with Container(str(path)) as c:
        return c.meta, read_chunk_bytes(c.read_chunk(c.list_chunk_files()[0]))


@pytest.mark.parametrize("block,dtype", [((1, 1), "float32"), ((2, 2), "float32"),
                                         ((1, 1), "auto")])
def test_saved_containers_decode_within_the_threshold(cuda_on_cpu, tmp_path, capsys, block,
                                                      dtype):
    values = smooth_cube(t=3, h=5, w=4, c=2)
    nodata = np.zeros((3, 5, 4), bool)
    nodata[0, 0, :3] = True
    comp = prepared(cuda_on_cpu, values=values, nodata=nodata, block=block, dtype=dtype)
    if dtype == "auto":  # float16 training values: the reference is what they hold
        values = physical(comp, comp.cpu_values.numpy().astype(np.float32)).reshape(values.shape)
    thr = 0.02
    target = tmp_path / "cube.zema"
    comp.save_zema(str(target), 16, "dynamic", True, thr, "int16")
    out = capsys.readouterr().out.splitlines()
    rect = tmp_path / "cube-rectified.zema"
    assert f"=== Saving Standard Version: {target} ===" in out
    assert f"=== Saving Rectified Version: {rect} ===" in out and out[-1] == "All Versions Saved."

    meta, std = chunk_of(target)
    _, fixed = chunk_of(rect)
    assert meta.shape == [3, 5, 4, 2]
    assert std.residual_bytes == b"" and not std.chunk_meta.has_residuals
    assert fixed.chunk_meta.has_residuals and fixed.residual_bytes
    assert (fixed.weights_bytes, fixed.mask_bytes) == (std.weights_bytes, std.mask_bytes)
    assert fixed.chunk_meta.model_config["block_size"] == list(block)
    extras_std, extras_fix = std.chunk_meta.extras, fixed.chunk_meta.extras
    assert extras_fix["quality_metrics_pre_residual"] == extras_std["quality_metrics"]

    truth = np.where(nodata[..., None], np.nan, values)
    for path, extras in ((target, extras_std), (rect, extras_fix)):
        decoded = reconstruct(path, values.shape)
        np.testing.assert_array_equal(np.isnan(decoded[..., 0]), nodata)
        err = np.abs(decoded - truth)[~nodata]
        # The stored metrics describe what a reader rebuilds from the stored weights and
        # corrections, not the network before quantisation.
        for c, band in enumerate(extras["quality_metrics"]["bands"]):
            e = err[:, c].astype(np.float64)
            assert band["n_valid"] == e.size
            assert band["max"] == pytest.approx(e.max(), rel=1e-3, abs=2e-6)
            assert band["rmse"] == pytest.approx(np.sqrt((e * e).mean()), rel=1e-3, abs=2e-6)
    assert err.max() < thr  # the rectified container: within the threshold everywhere

    with pytest.raises(FileExistsError):
        comp.save_zema(str(target))


def test_save_chunk_blob(cuda_on_cpu, tmp_path, capsys):
    from zemakit.format.chunk_io import read_chunk_bytes

    comp = prepared(cuda_on_cpu)
    target = tmp_path / "tiles" / "deep" / "t0.zemac"
    meta, chunk_meta, size = comp.save_chunk_blob(target, 8, "dynamic-xor", True, 0.05)
    assert size == target.stat().st_size and os.listdir(target.parent) == ["t0.zemac"]
    sections = read_chunk_bytes(target.read_bytes())
    assert sections.chunk_meta.has_residuals and chunk_meta.has_residuals
    assert sections.residual_bytes and meta.shape == [3, 6, 5, 2]
    _, planes = mask_frames(sections.mask_bytes)
    assert planes.shape == (3, 6, 5)  # "dynamic-xor" saved as "dynamic"
    assert capsys.readouterr().out.splitlines()[-1] == (
        f" -> chunk blob written: {target}  ({size / 1048576:.2f} MB)")

    meta, chunk_meta, size = comp.save_chunk_blob(target, save_residuals=True,
                                                  residual_threshold=1e9)
    assert not chunk_meta.has_residuals and size == target.stat().st_size
    assert " -> 0 outliers: saved as no-residual chunk (has_residuals=False)" in \
        capsys.readouterr().out
    assert read_chunk_bytes(target.read_bytes()).residual_bytes == b""


def test_save_without_residuals_uses_sampled_metrics(cuda_on_cpu, tmp_path, capsys):
    comp = prepared(cuda_on_cpu)
    comp.save_zema(str(tmp_path / "plain.zema"), save_residuals=True, residual_threshold=1e9)
    assert "=== 0 outliers: skipping rectified version (residuals correct nothing) ===" in \
        capsys.readouterr().out
    assert not (tmp_path / "plain-rectified.zema").exists()
    comp.save_zema(str(tmp_path / "sampled.zema"))
    _, chunk = chunk_of(tmp_path / "sampled.zema")
    assert chunk.chunk_meta.extras["quality_metrics"]["source"] == "sampled(3f)"
    assert "quality_metrics_pre_residual" not in chunk.chunk_meta.extras


@pytest.mark.parametrize("residuals,order", [
    (False, ["_build_weights_bytes", "_build_mask_bytes", "_build_outer_meta",
             "_build_chunk_meta", "compute_quality_metrics (stored)"]),
    (True, ["_build_weights_bytes", "_build_mask_bytes", "_build_residual_bytes (stored)",
            "_build_outer_meta", "_build_chunk_meta", "_build_chunk_meta"]),
])
def test_save_steps_run_in_this_back_ends_order(cuda_on_cpu, tmp_path, capsys, residuals,
                                                order):
    comp = prepared(cuda_on_cpu)
    params = [p for _, p in cuda_on_cpu.cudafit.packaging.weight_components(comp)]
    trained = [p.detach().clone() for p in params]
    calls = []

    def record(name):
        step = getattr(comp, name)

        def wrapped(*args, **kwargs):
            stored = not all(torch.equal(p, w) for p, w in zip(params, trained))
            calls.append(name + (" (stored)" if stored else ""))
            return step(*args, **kwargs)
        setattr(comp, name, wrapped)

    for name in ("_build_weights_bytes", "_build_mask_bytes", "_build_residual_bytes",
                 "_build_outer_meta", "_build_chunk_meta", "compute_quality_metrics"):
        record(name)
    comp.save_zema(str(tmp_path / "o.zema"), save_residuals=residuals)
    assert calls == order


# A step that fails inside the model swap (residual pass, sampled pass) or after it (chunk
# record): the save writes nothing and the trained weights are back.
@pytest.mark.parametrize("method,target", [("save_zema", "f.zema"),
                                           ("save_chunk_blob", "f.zemac")])
@pytest.mark.parametrize("step,residuals", [("compute_residuals", True),
                                            ("compute_quality_metrics", False),
                                            ("_build_chunk_meta", True)])
def test_a_failing_save_step_writes_nothing_and_restores_the_model(
        cuda_on_cpu, tmp_path, capsys, method, target, step, residuals):
    comp = prepared(cuda_on_cpu)
    params = [p for _, p in cuda_on_cpu.cudafit.packaging.weight_components(comp)]
    trained = [p.detach().clone() for p in params]
    seen = []

    def broken(*args, **kwargs):
        seen.append(all(torch.equal(p, w) for p, w in zip(params, trained)))
        raise RuntimeError(f"{step} failed")

    setattr(comp, step, broken)
    with pytest.raises(RuntimeError, match=f"{step} failed"):
        getattr(comp, method)(str(tmp_path / target), 16, "static", residuals, 0.0)
    # inside the swap the network held the stored (16-bit) weights, not the trained ones
    assert seen == [step == "_build_chunk_meta"]
    assert all(torch.equal(p, w) for p, w in zip(params, trained))
    assert os.listdir(tmp_path) == []

    delattr(comp, step)
    getattr(comp, method)(str(tmp_path / target))  # the next save works
    assert os.listdir(tmp_path) == [target]


def test_streaming_compressor_saves(cuda_on_cpu, tmp_path, capsys):
    frames = np.linspace(10.0, 90.0, 4 * 3 * 5, dtype=np.float32).reshape(4, 3, 5)
    frames[1, 0, :2] = np.nan  # gaps in the store
    path = write_zarr_store(tmp_path / "s.zarr", frames)
    comp = cuda_on_cpu.new()
    comp.load_dataset_zarr_streaming(path, valid_range=(0.0, 100.0))
    comp.prepare_training_data_optimized()
    build_model(comp)
    with pytest.raises(NotImplementedError, match="save_residuals is not yet supported"):
        comp.save_zema(str(tmp_path / "r.zema"), save_residuals=True)
    capsys.readouterr()
    comp.save_zema(str(tmp_path / "s.zema"), mask_mode="dynamic")
    out = capsys.readouterr().out
    assert " -> Mask: a streaming source keeps no in-memory mask, so this chunk stores none" in out
    _, chunk = chunk_of(tmp_path / "s.zema")
    assert chunk.mask_bytes == b""
    record = chunk.chunk_meta.extras["quality_metrics"]
    assert record["source"] == "sampled(4f)" and record["n_valid"] == 4 * 15 - 2
    # The figures are the field's errors against the frames the source serves.
    coords = torch.cat([comp.xyz_cache.repeat(4, 1),
                        comp.time_lut.repeat_interleave(15).unsqueeze(1)], dim=1)
    with torch.no_grad():
        pred = comp.model(coords)[0].numpy()[:, 0] * 100.0
    stored = comp.streaming_source.read_timesteps(np.arange(4)).reshape(-1).astype(np.float32)
    err = (stored * 100.0 - pred)[np.isfinite(stored)]
    # the save measured the stored (quantised) weights, so allow their rounding
    assert record["bands"][0]["rmse"] == pytest.approx(np.sqrt((err ** 2).mean()), rel=1e-2)


@pytest.mark.parametrize("norm_mode", [3, 2, 1, 0])
def test_zarr_cube_prepared_in_blocks_and_saved(cuda_on_cpu, monkeypatch, tmp_path, norm_mode):
    # A 5 x 3 grid in 2 x 2 blocks (one pad row and column), the block buffer memory-mapped.
    monkeypatch.setattr(cuda_on_cpu.cudafit.data, "_available_memory_gb", lambda: 0.0)
    monkeypatch.setenv("ZEMAKIT_TMPDIR", str(tmp_path))
    frames = 20.0 + 60.0 * smooth_cube(t=4, h=5, w=3, c=1)[..., 0]
    store = write_zarr_store(tmp_path / "cube.zarr", frames)
    comp = cuda_on_cpu.new(global_start_date="2020-01-01", global_end_date="2020-01-05")
    comp.load_dataset_zarr(store, "ndvi", None, (0.0, 100.0))
    comp.prepare_training_data_optimized(norm_mode=norm_mode, block_size=(2, 2))
    assert comp._block_mmap_path.startswith(str(tmp_path))
    assert comp.cpu_values.shape == (4 * 3 * 2, 4)
    build_model(comp, block_size=(2, 2))
    target = tmp_path / "cube.zema"
    thr = 0.5
    comp.save_zema(str(target), mask_mode="dynamic", save_residuals=True, residual_threshold=thr)
    rect = tmp_path / "cube-rectified.zema"
    meta, chunk = chunk_of(rect)
    assert meta.shape == [4, 5, 3, 1]
    extras = chunk.chunk_meta.extras
    assert extras["norm_mode"] == norm_mode
    key = {2: "local_planar_params", 1: "local_xyz_params"}.get(norm_mode)
    assert [k for k in ("local_planar_params", "local_xyz_params") if k in extras] == (
        [key] if key else [])
    if norm_mode == 3:  # the reader decodes pixel-centre chunks
        decoded = reconstruct(rect, (4, 5, 3, 1))[..., 0]
        assert np.abs(decoded - frames).max() < thr


# ---- agreement with the native compressor -----------------------------------------------------

def native_twin(comp, flat):
    """The native compressor over the same prepared fields, its model a CPU engine decoder
    loaded with ``flat``."""
    native = pytest.importorskip("zemakit.encoder.compressor")
    from zemakit.reader.engine_decoder import EngineDecoder

    if not hasattr(native.ZEMACompressor, "compute_residuals"):
        pytest.skip("the native compressor has no residual pass yet")
    twin = native.ZEMACompressor(train_mode="native_cpu")
    config = dict(comp.config, train_mode="native_cpu", norm_mode=3)
    decoder = EngineDecoder(config, device="cpu")
    decoder.load_weights(flat)
    twin.model = decoder
    twin.config = config
    twin.meta_info = dict(comp.meta_info)
    twin.cpu_values = comp.cpu_values.numpy()
    twin.cpu_mask = comp.cpu_mask.numpy()
    twin.xyz_cache = comp.xyz_cache.numpy()
    twin.time_lut = comp.time_lut.numpy()
    if hasattr(comp, "_pixel_mask"):
        twin._native_pixel_mask = comp._pixel_mask.numpy().reshape(-1)
    return twin


@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
def test_residuals_and_metrics_agree_with_the_native_compressor(cuda_on_cpu, capsys, block):
    nodata = np.zeros((3, 5, 4), bool)
    nodata[0, 0, :3] = True
    comp = prepared(cuda_on_cpu, h=5, w=4, nodata=nodata, block=block)
    assert comp.fit(epochs=2, batch_size=32, lr=0.01)  # trained weights, not the seeded draw
    components = cuda_on_cpu.cudafit.packaging.weight_components(comp)
    flat = torch.cat([p.detach().reshape(-1) for _, p in components]).numpy()
    twin = native_twin(comp, flat)
    diff, valid = pixel_errors(comp)
    thr = separating_threshold(diff, valid[..., None] & np.isfinite(diff), 0.5)
    pos, vals = comp.compute_residuals(threshold=thr)
    npos, nvals = twin.compute_residuals(threshold=thr)
    order = np.argsort(npos, kind="stable")  # the native pass keeps the block order
    npos, nvals = npos[order], nvals[order]
    np.testing.assert_array_equal(pos, npos)
    np.testing.assert_allclose(vals, nvals, rtol=1e-4, atol=1e-5)
    # The native records count samples once for all bands and name their sampling otherwise;
    # the figures are the same.
    pairs = [(comp._quality_metrics_base, twin._quality_metrics_base),
             (comp._quality_metrics_resid, twin._quality_metrics_resid),
             (comp.compute_quality_metrics(), twin.compute_quality_metrics())]
    for mine, theirs in pairs:
        assert [b["n_valid"] for b in mine["bands"]] == [theirs["n_valid"]] * 2
        for got, want in zip(mine["bands"], theirs["bands"]):
            for key in ("rmse", "mae", "max"):
                assert got[key] == pytest.approx(want[key], rel=1e-5, abs=1e-7), key
