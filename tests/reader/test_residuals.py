"""ZEMAReader's residual payloads and the lazy outlier backend, with payloads written here by
independent writers (python-zstandard, lzma, numpy): every framing and tail, frames, pixel
series and points answering the same cells alike, the caches, and damaged payloads."""

import lzma
import struct
import threading

import numpy as np
import pytest

import payload_writers as pw

reader_module = pytest.importorskip("zemakit.reader.reader")
ZEMAReader = reader_module.ZEMAReader
Backend = reader_module._ChunkedResidualBackend

SHAPE = (6, 4, 5, 3)


@pytest.fixture(scope="module")
def cube():
    rng = np.random.default_rng(7)
    records, expected = pw.outliers_of(np.zeros(SHAPE, np.float32), rng, fraction=0.15)
    return [pw.frame_record(p, v, scale=0.5) for p, v in records], expected


def backend_of(records, shape=SHAPE, **kw):
    tail = pw.chunked_v1_tail(shape, records)
    n = shape[0] + 1
    offsets = np.frombuffer(tail[21:21 + 8 * n], dtype="<u8")
    return Backend(tail[21 + 8 * n:], offsets, *shape, **kw)




# ---- the backend ----

def test_frames_series_and_points_agree_with_the_cube(cube):
    records, expected = cube
    b = backend_of(records)
    T, H, W, C = SHAPE
    for t in range(T):
        np.testing.assert_array_equal(b.get_frame(t), expected[t])
    rows, cols = np.meshgrid(np.arange(H), np.arange(W), indexing="ij")
    rows, cols = rows.ravel(), cols.ravel()
    for r_, c_ in zip(rows, cols):
        np.testing.assert_array_equal(b.get_pixel_series(r_, c_), expected[:, r_, c_, :])
    for t in range(T):
        for order in (slice(None), slice(None, None, -1)):  # both search strategies
            got = b.get_points(t, rows[order], cols[order])
            np.testing.assert_array_equal(got, expected[t, rows[order], cols[order]])
        few = b.get_points(t, [0, 0, 3], [1, 1, 4])  # a repeated point
        np.testing.assert_array_equal(few, expected[t, [0, 0, 3], [1, 1, 4]])


def test_pixel_index_is_sorted_by_key_then_frame(cube):
    b = backend_of(cube[0])
    assert not b._pix_built and b._pix_spat is None
    b.get_pixel_series(0, 0)
    assert b._pix_built
    spat, t = b._pix_spat, b._pix_t
    assert spat.dtype == np.int64 and t.dtype == np.int32
    assert b._pix_band.dtype == np.int16 and b._pix_val.dtype == np.float32
    order = np.lexsort((t, spat))
    np.testing.assert_array_equal(order, np.arange(len(spat)))
    assert len(spat) == np.count_nonzero(cube[1])
    assert not spat.flags.writeable


@pytest.mark.parametrize("dtype, codec, mode, scales, want", [
    ("int16", "lzma", "perframe_int16", None, [-1.5, 3.5]),
    ("int8", "zstd", "perframe_int16", None, [-1.5, 3.5]),
    ("int16", "lzma", "native", [0.1], [np.float32(-3) * np.float32(0.1), np.float32(7) * np.float32(0.1)]),
    ("int16", "lzma", "native", [0.1, 0.2, 0.3], [np.float32(-3) * np.float32(0.2), np.float32(7) * np.float32(0.3)]),
    ("int16", "lzma", "native", None, [-1.5, 3.5]),
])
def test_value_modes(dtype, codec, mode, scales, want):
    rec = pw.frame_record([40, 41], [-3, 7], scale=0.5, dtype=dtype, codec=codec)
    b = backend_of([rec], shape=(1, 4, 4, 3), vals_codec=codec, value_mode=mode,
                   band_scales=scales, vals_dtype=dtype)
    pos, vals = b._decode_frame_outliers(0)
    assert pos.tolist() == [40, 41]
    np.testing.assert_array_equal(vals, np.asarray(want, np.float32))


def test_fewer_band_scales_than_bands_decode_the_bands_that_have_one():
    # Two scales for three bands: frame 0 holds outliers in bands 0 and 1 only, frame 1 one in
    # band 2, which has no scale.
    records = [pw.frame_record([39, 40], [-3, 7]), pw.frame_record([41], [5])]
    b = backend_of(records, shape=(2, 4, 4, 3), value_mode="native", band_scales=[0.1, 0.2])
    want = np.asarray([np.float32(-3) * np.float32(0.1), np.float32(7) * np.float32(0.2)])
    np.testing.assert_array_equal(b._decode_frame_outliers(0)[1], want)
    np.testing.assert_array_equal(b.get_frame(0)[3, 1, :2], want)
    for query in (lambda: b.get_frame(1), lambda: b.get_points(1, [3], [1]),
                  lambda: b.get_pixel_series(0, 0)):
        with pytest.raises(IndexError, match="position 41 of frame 1 lies in band 2, but "
                                             "band_scales holds only 2 entries"):
            query()


def test_empty_records_decode_without_decompressing():
    empty = struct.pack("<fIII", 1.0, 0, 0, 0)
    junk = struct.pack("<fI", 2.0, 3) + b"abc" + struct.pack("<II", 0, 2) + b"xy"
    b = backend_of([empty, junk], shape=(2, 2, 2, 1))
    for t in (0, 1):
        pos, vals = b._decode_frame_outliers_uncached(t)
        assert pos.dtype == np.int64 and vals.dtype == np.float32 and pos.size == 0
        assert not b.get_frame(t).any()
    assert b.get_pixel_series(1, 1).shape == (2, 1)
    assert b._pix_spat.size == 0


def test_cached_arrays_are_read_only(cube):
    b = backend_of(cube[0])
    frame = b.get_frame(0)
    assert b.get_frame(0) is not None and not frame.flags.writeable
    pos, vals = b._decode_frame_outliers(1)
    for a in (frame, pos, vals):
        with pytest.raises(ValueError):
            a[...] = 0
    np.testing.assert_array_equal(b.get_frame(0), cube[1][0])


def test_caches_are_least_recently_used(cube):
    records = [pw.frame_record([t], [1]) for t in range(20)]
    b = backend_of(records, shape=(20, 4, 5, 3))
    for t in range(16):
        b.get_frame(t)
    b.get_frame(0)
    b.get_frame(16)
    assert b._cache[-2:] == [0, 16] and 1 not in b._cache and len(b._cache) == 16
    assert len(b._sparse_cache) == 16 and b._sparse_cache_bytes == 16 * 12
    b.cache_size = 0
    assert b.get_frame(17) is not b.get_frame(17)
    b.sparse_cache_limit = 11  # one outlier takes 12 bytes: nothing more is kept
    b._decode_frame_outliers(18)
    assert 18 not in b._sparse_cache
    assert b.estimated_total_bytes() == sum(len(r) for r in records)


@pytest.mark.parametrize("call", [
    lambda b: b.get_frame(-1),
    lambda b: b.get_frame(SHAPE[0]),
    lambda b: b.get_pixel_series(SHAPE[1], 0),
    lambda b: b.get_pixel_series(0, -1),
    lambda b: b.get_points(0, [0], [SHAPE[2]]),
    lambda b: b._decode_frame_outliers(SHAPE[0]),
])
def test_requests_outside_the_chunk_are_index_errors(cube, call):
    with pytest.raises(IndexError):
        call(backend_of(cube[0]))


def test_one_backend_serves_several_threads(cube):
    records, expected = cube
    b = backend_of(records, cache_size=2)
    errors = []

    def work(k):
        try:
            for i in range(100):
                t = (k + i) % SHAPE[0]
                assert np.array_equal(b.get_frame(t), expected[t])
                assert np.array_equal(b.get_pixel_series(i % 4, k % 5), expected[:, i % 4, k % 5])
                assert np.array_equal(b.get_points(t, [1, 2], [3, 4]), expected[t, [1, 2], [3, 4]])
        except Exception as e:  # noqa: BLE001 - collected for the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors


# ---- the payload decoding ----

def decode(payload, info, shape=SHAPE, version="0.9"):
    """A loaded-looking reader: chunk metadata comes from a real chunk load."""
    import chunk_fixtures as cf
    T, H, W, C = shape
    cfg = cf.field_config(C)
    blob, _, _ = cf.chunk_blob(cfg, cf.train_field(cfg, T, H, W, steps=1))
    r = ZEMAReader("native_cpu")
    r.load_chunk_bytes(blob, cf.dataset_meta(T, H, W, C))
    r._mask_version = version
    r.residual_info = info
    r._decode_residuals(payload)
    return r


CHUNKED_INFO = {"outlier_layout": "chunked_v1", "dtype": "int16", "outlier_vals_codec": "lzma",
                "value_mode": "perframe_int16", "outlier_count": 345}


def test_chunked_payload_as_the_packaging_writes_it(cube, capsys):
    records, expected = cube
    payload = pw.residual_payload(tail=pw.chunked_v1_tail(SHAPE, records))
    capsys.readouterr()
    r = decode(payload, CHUNKED_INFO)
    mb = len(b"".join(records)) / 1024 / 1024
    assert capsys.readouterr().out.splitlines() == [
        "  -> Initializing residuals...",
        f"  -> Outlier mode: lazy (chunked={mb:.1f} MB, cache_size=16 frames)",
        "  -> Residuals lazy backend ready: shape (6, 4, 5, 3) + 345 outlier overrides",
    ]
    assert r.residuals is None
    np.testing.assert_array_equal(r.get_residual(2), expected[2])
    assert r._residual_backend.shape == SHAPE


def test_no_outliers_prints_only_the_first_line(capsys):
    capsys.readouterr()
    r = decode(b"\0\0\0\0\0", CHUNKED_INFO)
    assert capsys.readouterr().out.splitlines() == ["  -> Initializing residuals..."]
    assert r.residuals is None and r._residual_backend is None


def test_legacy_framing_int16_main_block(capsys):
    T, H, W, C = SHAPE
    n = T * H * W * C
    values = np.zeros(n, np.int16)
    values[:2] = [4, -6]
    block = pw.zstd(bytes(16) + values.astype("<i2").tobytes())
    capsys.readouterr()
    r = decode(block, {"dtype": "int16", "scale": 0.5}, version="0.4")
    out = capsys.readouterr().out.splitlines()
    assert out[1] == "  -> Residual Format: int16 (Scale=0.5)"
    assert out[-1] == "  -> Residuals loaded successfully: (6, 4, 5, 3)"
    assert r.residuals.shape == SHAPE and r.residuals.reshape(-1)[:3].tolist() == [2.0, -3.0, 0.0]
    assert not r.residuals.flags.writeable


def test_half_main_block_with_an_outlier_list():
    T, H, W, C = SHAPE
    n = T * H * W * C
    halves = np.full(n, 0.25, np.float16)
    block = lzma.compress(bytes(16) + halves.astype("<f2").tobytes(), format=lzma.FORMAT_ALONE)
    tail = struct.pack("<I", 2) + np.asarray([3, n - 1], "<i8").tobytes() + \
        np.asarray([1.5, -2.0], "<f4").tobytes()
    r = decode(pw.residual_payload(block, tail), {"main_codec": "lzma"})
    flat = r.residuals.reshape(-1)
    assert flat[3] == 1.5 and flat[-1] == -2.0 and flat[0] == 0.25


def test_bitmap_tail_replaces_the_dense_values():
    shape = (1, 2, 2, 4)
    bits = pw.zstd(bytes([0x80, 0x01]))
    vals = pw.zstd(np.asarray([10, -4], "<i2").tobytes())
    tail = (b"\x01" + struct.pack("<4i", *shape) + struct.pack("<I", len(bits)) + bits
            + struct.pack("<fI", 0.25, len(vals)) + vals)
    r = decode(pw.residual_payload(tail=tail), {"outlier_layout": "bitmap_v1"}, shape=shape)
    flat = r.residuals.reshape(-1)
    assert flat[0] == 2.5 and flat[15] == -1.0 and not flat[1:15].any()


def test_reconstructions_add_residuals_then_mask():
    import chunk_fixtures as cf
    T, H, W, C = 3, 4, 5, 2
    cfg = cf.field_config(C)
    weights = cf.train_field(cfg, T, H, W)
    rng = np.random.default_rng(3)
    recs, expected = pw.outliers_of(np.zeros((T, H, W, C), np.float32), rng, fraction=0.3)
    payload = pw.residual_payload(tail=pw.chunked_v1_tail((T, H, W, C),
                                                          [pw.frame_record(p, v, 0.5) for p, v in recs]))
    masked = rng.random((T, H, W)) < 0.3
    masked[0, 1, 1] = True
    from zemakit.format.chunk_io import ChunkMeta, QuantizationInfo, ResidualInfo, write_chunk_bytes
    from zemakit.encoder.compression import fast_compress
    arrays, names = cf.components(cfg, weights)
    raw, qinfo = cf.quantise(arrays, names, 16)
    meta = ChunkMeta(model_config=dict(cfg), quantization_info=QuantizationInfo(**qinfo),
                     has_residuals=True, residual_info=ResidualInfo(**CHUNKED_INFO),
                     extras={"norm_mode": 3})
    blob = write_chunk_bytes(meta, fast_compress(raw), pw.mask_v05(masked), payload)
    r = ZEMAReader("native_cpu")
    r.load_chunk_bytes(blob, cf.dataset_meta(T, H, W, C))
    stored = cf.decoded(raw, qinfo)
    rows, cols = np.meshgrid(np.arange(H), np.arange(W), indexing="ij")
    for t in range(T):
        want = cf.reference_frame(cfg, stored, H, W, cf.frame_times(T)[t]) + expected[t]
        want[masked[t]] = np.nan
        got = r.reconstruct_single_frame(t)
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
        pts = r.reconstruct_points(rows.ravel(), cols.ravel(), t_idx=t)
        np.testing.assert_allclose(pts, got.reshape(-1, C), rtol=1e-5, atol=1e-5)
    series = r.reconstruct_point_series(rows.ravel(), cols.ravel())
    for q, (y, x) in enumerate(zip(rows.ravel(), cols.ravel())):
        np.testing.assert_allclose(r.reconstruct_pixel_series(y, x), series[q], rtol=1e-5, atol=1e-5)
        assert np.isnan(series[q][masked[:, y, x]]).all()
    before = r.estimated_resident_bytes
    r.get_residual(0)
    assert r.estimated_resident_bytes >= before + H * W * C * 4  # the dense frame cache counts


# ---- damaged payloads ----

def _tail(shape, n, offsets, area=b""):
    return b"\x01" + struct.pack("<4i", *shape) + struct.pack("<I", n) + \
        np.asarray(offsets, "<u8").tobytes() + area


def _rec(deltas, values, count=None):
    idx = pw.zstd(np.asarray(deltas, "<i4").tobytes())
    vals = lzma.compress(np.asarray(values, "<i2").tobytes(), format=lzma.FORMAT_XZ)
    n = len(deltas) if count is None else count
    return struct.pack("<fI", 1.0, len(idx)) + idx + struct.pack("<II", n, len(vals)) + vals


def _chunked(records, shape=SHAPE):
    return pw.residual_payload(tail=pw.chunked_v1_tail(shape, records))


_EMPTY = struct.pack("<fIII", 1.0, 0, 0, 0)
_FRAME = [_EMPTY] * (SHAPE[0] - 1)

DAMAGED = {
    # name: (payload, info, error, message, when)
    "framed-cut": (b"\x01\x00", CHUNKED_INFO, ValueError, "truncated", "decode"),
    "main-length-past-end": (b"\x09\0\0\0abc", {}, ValueError, "runs past", "decode"),
    "main-one-short": (pw.residual_payload(pw.zstd(bytes(16 + 2 * (np.prod(SHAPE) - 1)))),
                       {"dtype": "int16"}, ValueError,
                       f"Residual size mismatch! Expected {np.prod(SHAPE)}, got {np.prod(SHAPE) - 1}.",
                       "decode"),
    "offset-count": (pw.residual_payload(tail=_tail((3, 4, 4, 1), 3, [0, 0, 0])), CHUNKED_INFO,
                     ValueError, "chunked_v1 offset count mismatch: expected 4, got 3", "decode"),
    "wrong-shape": (_chunked([_EMPTY] * 6, shape=(6, 4, 5, 1)), CHUNKED_INFO, ValueError,
                    "differs from the dataset shape", "decode"),
    "negative-shape": (pw.residual_payload(tail=_tail((1, -4, 5, 3), 2, [0, 0])), CHUNKED_INFO,
                       ValueError, "negative", "decode"),
    "overflowing-shape": (pw.residual_payload(tail=_tail((2**31 - 1,) * 3 + (8,), 0, [])),
                          CHUNKED_INFO, ValueError, "overflows", "decode"),
    "offset-past-area": (pw.residual_payload(tail=_tail((1, 4, 5, 3), 2, [0, 999], _EMPTY)),
                         CHUNKED_INFO, ValueError, "past the 16-byte record area", "decode"),
    "offsets-decrease": (pw.residual_payload(tail=_tail((2, 4, 5, 3), 3, [0, 16, 8], _EMPTY)),
                         {**CHUNKED_INFO}, ValueError, "decrease", "decode"),
    "record-cut": (_chunked([_rec([1], [1])[:-2]] + _FRAME), CHUNKED_INFO, ValueError,
                   "truncated", "query"),
    "count-above-index": (_chunked([_rec([1, 2], [1, 2], count=3)] + _FRAME), CHUNKED_INFO,
                          ValueError, "Outlier index blob", "query"),
    "oversized-count": (_chunked([_rec([1], [1], count=2**32 - 1)] + _FRAME), CHUNKED_INFO,
                        ValueError, "in a frame of 60 values", "query"),
    "negative-position": (_chunked([_rec([-5], [1])] + _FRAME), CHUNKED_INFO, ValueError,
                          "delta -5", "query"),
    "position-past-frame": (_chunked([_rec([59, 1], [1, 2])] + _FRAME), CHUNKED_INFO, ValueError,
                            "position 60", "query"),
    "list-past-dense": (pw.residual_payload(tail=struct.pack("<I", 1) + struct.pack("<q", 10**6)
                                            + struct.pack("<f", 1.0)), {}, ValueError,
                        "outside [0, 360)", "decode"),
    "bitmap-count": (pw.residual_payload(tail=b"\x01" + struct.pack("<4i", 1, 2, 2, 4)
                                         + struct.pack("<I", len(pw.zstd(b"\x80\x03")))
                                         + pw.zstd(b"\x80\x03") + struct.pack("<f", 1.0)
                                         + struct.pack("<I", len(pw.zstd(bytes(4))))
                                         + pw.zstd(bytes(4))),
                     {"outlier_layout": "bitmap_v1"}, ValueError,
                     "Outlier bitmap / value count mismatch: 3 vs 2", "decode"),
    "missing-info": (b"\0\0\0\0\0", None, RuntimeError,
                     "Missing 'residual_info' in ZEMA Header. Cannot decode residuals.", "decode"),
}


@pytest.mark.parametrize("name", sorted(DAMAGED))
def test_damaged_payloads_give_their_error(name):
    payload, info, error, message, when = DAMAGED[name]
    if when == "decode":
        with pytest.raises(error, match=__import__("re").escape(message)):
            decode(payload, info)
        return
    r = decode(payload, info)
    for query in (lambda: r.get_residual(0), lambda: r._residual_backend.get_pixel_series(0, 0),
                  lambda: r._residual_backend.get_points(0, [0], [0])):
        with pytest.raises(error, match=__import__("re").escape(message)):
            query()


def test_a_damaged_payload_fails_the_load_with_its_cause():
    import chunk_fixtures as cf
    from zemakit.exceptions import DecompressionError
    from zemakit.format.chunk_io import ChunkMeta, QuantizationInfo, ResidualInfo, write_chunk_bytes
    from zemakit.encoder.compression import fast_compress
    T, H, W, C = SHAPE
    cfg = cf.field_config(C)
    arrays, names = cf.components(cfg, cf.train_field(cfg, T, H, W, steps=1))
    raw, qinfo = cf.quantise(arrays, names, 16)
    meta = ChunkMeta(model_config=dict(cfg), quantization_info=QuantizationInfo(**qinfo),
                     has_residuals=True, residual_info=ResidualInfo(**CHUNKED_INFO),
                     extras={"norm_mode": 3})
    payload = DAMAGED["offset-count"][0]
    blob = write_chunk_bytes(meta, fast_compress(raw), b"", payload)
    r = ZEMAReader("native_cpu")
    with pytest.raises(DecompressionError, match="Failed to load residuals: chunked_v1 offset"):
        r.load_chunk_bytes(blob, cf.dataset_meta(T, H, W, C))
    assert r.residuals is None and r._residual_backend is None
