"""zemakit.encoder.payloads: the payload writers as plain functions, read back by the reader's
decoders (a container per payload) and, where a layout is small enough, compared byte for byte
with what the layout documents say."""

import contextlib
import io
import struct

import numpy as np
import pytest
import zstandard

from model_configs import make_config

payloads = pytest.importorskip("zemakit.encoder.payloads")


def quiet(fn, *args, **kwargs):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = fn(*args, **kwargs)
    return result, out.getvalue().splitlines()


@pytest.mark.parametrize("bits", [8, 16, 0])
def test_weights_round_trip_through_the_reader(bits):
    from zemakit.reader.reader import ZEMAReader

    rng = np.random.default_rng(bits)
    parts = [rng.normal(0, 0.1, 37).astype(np.float32), rng.normal(0, 1e-3, 10),
             rng.normal(0, 1, 16).astype(np.float32)]
    names = ["spatial", "phenology", "decoder"]
    (payload, q), lines = quiet(payloads.weights_payload, parts, names, bits)
    flat = ZEMAReader._decode_weights_from_raw(zstandard.ZstdDecompressor().decompress(payload), q)
    whole = np.concatenate(parts).astype(np.float32)
    assert flat.shape == whole.shape
    if bits:
        steps = np.repeat(0.5 / np.array(q["scales"]), q["sizes"])
        assert np.all(np.abs(flat[:47] - whole[:47]) <= steps * 1.01)
        assert np.array_equal(flat[47:], whole[47:].astype(np.float16).astype(np.float32))
        assert len(lines) == 4
    else:
        assert q == {"mode": "float16"} and lines == [lines[-1]]
        assert np.array_equal(flat, whole.astype(np.float16).astype(np.float32))
    with pytest.raises(ValueError, match="2 weight components were given 1 names"):
        payloads.weights_payload(parts[:2], ["spatial"], 16)


def test_int8_golden_bytes():
    (payload, q), _ = quiet(payloads.weights_payload, [np.array([1.0, -0.5, 0.25]), [1.0, -2.0]],
                            ["spatial", "decoder"], 8)
    assert zstandard.ZstdDecompressor().decompress(payload) == bytes.fromhex("7fc020003c00c0")
    assert q["sizes"] == [3] and q["decoder_size"] == 2


def test_pack_bits_matches_numpy():
    flags = np.random.default_rng(1).random(37) < 0.4
    assert payloads.pack_bits(flags) == np.packbits(flags).tobytes()
    assert payloads.pack_bits([1, 0, 0, 0, 0, 0, 0, 1, 1, 1]) == b"\x81\xc0"


def _reader_of(tmp_path, *, mask=b"", residual=b"", residual_info=None, shape=(2, 3, 4, 1)):
    """A ZEMAReader over a container of a zero-weight field with the given sections."""
    from zemakit.encoder.engine_trainer import EngineTrainer
    from zemakit.format.chunk_io import (ChunkMeta, QuantizationInfo, ResidualInfo,
                                         write_chunk_bytes)
    from zemakit.format.container import write_container
    from zemakit.format.manifest import AxisChunking, ChunkEntry, Manifest
    from zemakit.format.meta import BandInfo, Meta, TimeInfo
    from zemakit.reader.reader import ZEMAReader

    T, H, W, C = shape
    config = make_config(n_bands=C)
    n = EngineTrainer(config, "cpu").weight_count
    (weights, q), _ = quiet(payloads.weights_payload, [np.zeros(n, np.float32)], ["decoder"], 32)
    cm = ChunkMeta(model_config=config, quantization_info=QuantizationInfo.from_dict(q),
                   train_data_range=[[0.0, 1.0]] * C, has_residuals=bool(residual),
                   residual_info=ResidualInfo.from_dict(residual_info) if residual_info else None,
                   extras={"norm_mode": 3})
    blob = write_chunk_bytes(cm, weights, mask, residual)
    times = [f"2020-01-0{i + 1}T00:00:00Z" for i in range(T)]
    meta = Meta(shape=[T, H, W, C], axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo(name=f"B{i}") for i in range(C)],
                time=TimeInfo(values=times, global_start=times[0], global_end=times[-1]))
    entry = ChunkEntry(id=[0, 0, 0], bounds={"time": [0, T], "y": [0, H], "x": [0, W]},
                       file="chunks/t0000_y0000_x0000.zemac", size_bytes=len(blob))
    grid = {"time": AxisChunking(n=1, size=T), "y": AxisChunking(n=1, size=H),
            "x": AxisChunking(n=1, size=W)}
    path = write_container(tmp_path / "p.zema", meta, Manifest(chunk_grid=grid, chunks=[entry]),
                           [(entry.file, blob)])
    r = ZEMAReader("native_cpu")
    quiet(r.load, str(path))
    return r


@pytest.mark.parametrize("mode", ["static", "dynamic"])
def test_mask_read_back_by_the_reader(tmp_path, mode):
    valid = np.ones((2, 3, 4), dtype=bool)
    valid[:, 1, 2] = False
    valid[0, 0, 0] = False
    payload, lines = quiet(payloads.mask_payload, valid, mode, 2, 3, 4)
    planes = 1 if mode == "static" else 2
    assert payload[:13] == struct.pack("<Biii", mode == "dynamic", planes, 3, 4)
    assert lines[0] == f" -> Mask (Real): {mode.capitalize()}"
    r = _reader_of(tmp_path, mask=payload)
    nodata = ~valid if mode == "dynamic" else np.broadcast_to(~valid.any(axis=0), valid.shape)
    for t in range(2):
        frame = quiet(r.reconstruct_window, t, 0, 0, 3, 4)[0][..., 0]
        assert np.array_equal(np.isnan(frame), nodata[t])


def test_mask_of_blocks():
    blocks = np.array([[True, False]])  # 1 x 2 blocks of 2 x 2 over 2 x 3 pixels
    payload, _ = quiet(payloads.mask_payload, blocks, "dynamic", 1, 2, 3, block_size=(2, 2))
    plane = zstandard.ZstdDecompressor().decompress(payload[17:])
    assert np.unpackbits(np.frombuffer(plane, np.uint8))[:6].tolist() == [0, 0, 1, 0, 0, 1]
    assert quiet(payloads.mask_payload, None, "static", 1, 2, 3)[0] == b""
    with pytest.raises(ValueError, match="cannot reshape"):
        payloads.mask_payload(blocks, "dynamic", 1, 2, 3)


@pytest.mark.parametrize("band_scales", [None, [0.25]])
def test_residuals_read_back_by_the_reader(tmp_path, band_scales):
    T, H, W, C = 2, 3, 4, 1
    positions = np.array([11, 0, 13, 5])  # frame 1 holds 13 only; unsorted on purpose
    values = np.array([1.5, -0.75, 0.25, 3.0], dtype=np.float32)
    (payload, stats), lines = quiet(payloads.residual_payload, positions, values, T, H, W, C,
                                    band_scales=band_scales)
    native = band_scales is not None
    assert stats["dtype"] == ("int8" if native else "int16") and stats["outlier_count"] == 4
    assert stats["clipped"] == 0 and stats["sq_error"].shape == (C,)
    assert np.allclose(np.abs(stats["errors"]).max(), stats["max_error"].max())
    assert lines[-1].endswith("for 4 outliers)")
    info = {"dtype": stats["dtype"], "value_mode": "native" if native else "perframe_int16",
            "band_scales": band_scales, "main_codec": "zstd", "outlier_layout": "chunked_v1",
            "outlier_count": 4, "outlier_vals_codec": "lzma"}
    r = _reader_of(tmp_path, residual=payload, residual_info=info, shape=(T, H, W, C))
    dense = np.zeros(T * H * W * C, np.float32)
    dense[positions] = values
    for t in range(T):
        got = quiet(r.reconstruct_window, t, 0, 0, H, W)[0].reshape(-1)
        want = dense.reshape(T, -1)[t]
        step = 0.25 if native else np.abs(want).max() / 32767
        assert np.all(np.abs(got - want) <= step / 2 + 1e-6)


def test_residual_refusals():
    with pytest.raises(ValueError, match="fewer than 2\\^31 values"):
        payloads.residual_payload([0], [1.0], 1, 65536, 32768, 1)
    with pytest.raises(ValueError, match="fewer than 2\\^31 values"):
        payloads.check_outlier_layout(2, 65536, 32768, 1)
    assert payloads.check_outlier_layout(2, 65536, 32767, 1) is None
    with pytest.raises(ValueError, match="given twice"):
        payloads.residual_payload([3, 3], [1.0, 2.0], 1, 2, 2, 1)
    with pytest.raises(ValueError, match="outside the cube"):
        payloads.residual_payload([4], [1.0], 1, 2, 2, 1)
    (payload, stats), _ = quiet(payloads.residual_payload, [], [], 1, 2, 2, 1)
    assert payload == b"\0" * 5 and stats["outlier_value_scale"] == 1.0
