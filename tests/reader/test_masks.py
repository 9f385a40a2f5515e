"""ZEMAReader's no-data mask: both stored versions, written here by independent writers
(numpy bit packing, python-zstandard), decoded and queried frame by frame, on grids, at
points and as series, all answering the same cells alike."""

import threading

import numpy as np
import pytest

import payload_writers as pw

reader_module = pytest.importorskip("zemakit.reader.reader")
ZEMAReader = reader_module.ZEMAReader

T, H, W = 5, 3, 5  # 15 pixels: frames end inside a byte


def frames_of(seed=0, T=T, H=H, W=W, empty=(2,)):
    rng = np.random.default_rng(seed)
    f = rng.random((T, H, W)) < 0.4
    for t in empty:
        f[t] = False  # frames without no-data pixels
    return f


def decoded(payload, version="0.9"):
    r = ZEMAReader("native_cpu")
    r._mask_version = version
    r._decode_mask(payload)
    return r


LAYOUTS = {
    "v05-dynamic": (lambda f: pw.mask_v05(f, 1), "0.9", False),
    "v05-static": (lambda f: pw.mask_v05(f[:1], 0), "0.9", True),
    "v04-dynamic": (lambda f: pw.mask_v04(f, 1), "0.4", False),
    "v04-static": (lambda f: pw.mask_v04(f[:1], 0), "0.4", True),
}


@pytest.fixture(params=sorted(LAYOUTS))
def layout(request):
    write, version, static = LAYOUTS[request.param]
    frames = frames_of()
    stored = frames[:1] if static else frames
    return decoded(write(frames), version), stored, static, version


def expected_frame(stored, static, t):
    return stored[0 if static else t]


def test_state_after_decoding(layout, capsys):
    r, stored, static, version = layout
    assert r.mask_vol is True
    assert r.mask_is_static is static
    assert r._mask_shape == (stored.shape[0], H, W)
    assert r._bytes_per_frame == 2
    if version == "0.9":
        assert len(r._mask_frame_index) == stored.shape[0]
        assert r._mask_packed is None
    else:
        assert r._mask_frame_index is None
        assert len(r._mask_packed) == 2 * stored.shape[0]


@pytest.mark.parametrize("mask_type, n, line", [
    (0, 1, "  -> Mask decoded (v0.5): (1, 3, 5) (Static, 1 chunk)"),
    (1, 5, "  -> Mask decoded (v0.5): (5, 3, 5) (Dynamic, 5 chunks)"),
    (2, 5, "Warning: Unknown mask type 2, treating as Static."),
])
def test_decode_lines(capsys, mask_type, n, line):
    r = decoded(pw.mask_v05(frames_of()[:n], mask_type))
    assert capsys.readouterr().out.splitlines() == [line]
    assert r.mask_is_static is (mask_type != 1)


def test_cut_payload_indexes_the_frames_whose_prefix_fits(capsys):
    payload = pw.mask_v05(frames_of(T=12, empty=()))
    r = decoded(payload)
    cut = payload[:r._mask_frame_index[7][0] - 2]
    capsys.readouterr()
    r._decode_mask(cut)
    assert capsys.readouterr().out.strip().endswith("(Dynamic, 7 chunks)")
    with pytest.raises(IndexError):
        r.get_mask(7)


def test_frames_agree_with_every_other_query(layout):
    r, stored, static, version = layout
    rng = np.random.default_rng(1)
    rows = rng.integers(0, H, 40)
    cols = rng.integers(0, W, 40)
    for t in range(T if not static else 1):
        want = expected_frame(stored, static, t)
        got = r.get_mask(t)
        if version == "0.9" and not want.any():
            assert got is None  # nothing to mask
        else:
            np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(r.get_mask_points(t, rows, cols), want[rows, cols])
        np.testing.assert_array_equal(
            r.get_mask_decimated(t, [2, 0, 1], [4, 0, 3]), want[np.ix_([2, 0, 1], [4, 0, 3])])
    series = r.get_point_mask_series(rows, cols)
    for q in range(len(rows)):
        np.testing.assert_array_equal(r.get_pixel_mask_series(rows[q], cols[q]), series[q])
        np.testing.assert_array_equal(series[q], stored[:, rows[q], cols[q]])


def test_padding_bits_are_never_pixels():
    frame = pw.packed(np.zeros((3, 5), bool))
    body = pw.mask_header(0, 1, 3, 5) + bytes([frame[0], frame[1] | 0x01])  # padding bit set
    r = decoded(pw.zstd(body), "0.4")
    assert not r.get_mask(0).any()
    r2 = decoded(pw.mask_v05(np.zeros((1, 3, 5), bool), 0))
    assert r2.get_mask(0) is None


def test_cached_frames_are_read_only_and_shared():
    r = decoded(pw.mask_v05(frames_of()))
    m = r.get_mask(0)
    assert r.get_mask(0) is not None and not m.flags.writeable
    with pytest.raises(ValueError):
        m[0, 0] = not m[0, 0]
    np.testing.assert_array_equal(r.get_mask(0), frames_of()[0])


def test_frame_cache_keeps_one_unpacked_frame_and_the_empty_marks():
    r = decoded(pw.mask_v05(frames_of()))
    for t in (3, 2, 4, 3):
        r.get_mask(t)
    # Frame 2 has no no-data pixel: its mark stays; 4 was evicted by 3.
    assert r._mask_frame_cache == {2: False, 3: True}


def test_points_cache_is_least_recently_used_within_16_frames():
    r = decoded(pw.mask_v05(frames_of(T=20, empty=())))
    for t in range(16):
        r.get_mask_points(t, [0], [0])
    r.get_mask_points(0, [0], [0])  # 0 becomes the most recent
    r.get_mask_points(16, [0], [0])
    keys = list(r._mask_points_cache)
    assert len(keys) == 16 and 1 not in keys and keys[-2:] == [0, 16]
    assert r._mask_points_cache_bytes == 16 * 2
    frame = r._mask_points_frame(16)
    assert not frame.flags.writeable and len(frame) == 2


def test_static_series_take_the_chunk_frame_count():
    r = loaded_reader(pw.mask_v05(frames_of()[:1], 0), T=12)
    assert r.get_pixel_mask_series(1, 2).shape == (12,)
    assert r.get_point_mask_series([0, 1], [1, 2]).shape == (2, 12)
    assert r.get_point_mask_series([], []).shape == (0, 12)


def test_without_mask_every_answer_is_valid():
    r = ZEMAReader("native_cpu")
    assert r.get_mask(3) is None
    assert not r.get_mask_points(0, [[0, 1]], [[1, 2]]).any()
    assert r.get_mask_decimated(0, [], [0, 1]).shape == (0, 2)
    assert r.get_pixel_mask_series(0, 0).tolist() == [False]
    assert r.get_point_mask_series([], []).shape == (0, 1)


@pytest.mark.parametrize("call, error", [
    (lambda r: r.get_mask(T), IndexError),
    (lambda r: r.get_mask(-1), IndexError),
    (lambda r: r.get_mask_points(0, [H], [0]), IndexError),
    (lambda r: r.get_mask_points(0, [0], [-1]), IndexError),
    (lambda r: r.get_mask_points(0, [0, 1, 2], [0]), ValueError),
    (lambda r: r.get_mask_decimated(0, [0], [W]), IndexError),
    (lambda r: r.get_mask_decimated(0, 1, [0]), TypeError),
    (lambda r: r.get_pixel_mask_series(-1, 0), IndexError),
    (lambda r: r.get_point_mask_series([0, 1, 2], [0, 1, 2, 3]), ValueError),
])
def test_requests_outside_the_mask_are_errors(call, error):
    with pytest.raises(error):
        call(decoded(pw.mask_v05(frames_of())))


def test_rows_and_cols_of_different_shapes_are_refused_without_a_mask():
    with pytest.raises(ValueError, match="rows and cols must have the same shape"):
        ZEMAReader("native_cpu").get_point_mask_series([0, 1, 2], [0])


# ---- damaged payloads ----

GOOD = pw.mask_v05(frames_of())
DAMAGED = {
    "header-cut": (lambda: GOOD[:10], "decode", "truncated"),
    "negative-height": (lambda: pw.mask_header(1, 5, -3, 5) + GOOD[13:], "decode", "negative"),
    "record-past-end": (lambda: GOOD[:-3], "query", "runs past"),
    "frame-too-long": (lambda: pw.mask_header(0, 1, 3, 5) + _record(b"\0\0\0"), "query",
                       "packed frame is 2 bytes"),
    "frame-too-short": (lambda: pw.mask_header(0, 1, 3, 5) + _record(b"\0"), "query",
                        "packed frame is 2 bytes"),
    "frame-not-zstd": (lambda: pw.mask_header(0, 1, 3, 5) + b"\x04\0\0\0junk", "query",
                       "Zstandard"),
    "huge-declared-size": (lambda: pw.mask_header(0, 1, 3, 5) + _record(bytes(1 << 20)), "query",
                           "packed frame is 2 bytes"),
}


def _record(content):
    c = pw.zstd(content)
    return len(c).to_bytes(4, "little") + c


@pytest.mark.parametrize("name", sorted(DAMAGED))
def test_damaged_payloads_give_their_error(name):
    make, when, message = DAMAGED[name]
    r = ZEMAReader("native_cpu")
    r._mask_version = "0.9"
    if when == "decode":
        with pytest.raises(ValueError, match=message):
            r._decode_mask(make())
        return
    r._decode_mask(make())
    for query in (lambda: r.get_mask(r._mask_shape[0] - 1),
                  lambda: r.get_mask_points(r._mask_shape[0] - 1, [0], [0]),
                  lambda: r.get_pixel_mask_series(0, 0)):
        with pytest.raises(ValueError, match=message):
            query()


# ---- through a chunk load ----

def loaded_reader(mask, T=T, H=H, W=W, C=2):
    import chunk_fixtures as cf
    cfg = cf.field_config(C)
    weights = cf.train_field(cfg, T, H, W, steps=2)
    blob, _, _ = cf.chunk_blob(cfg, weights, mask=mask)
    r = ZEMAReader("native_cpu")
    r.load_chunk_bytes(blob, cf.dataset_meta(T, H, W, C))
    return r


BIG = 2**31 - 1
V04 = "0.4"  # written by no packaging now: decoded by hand after a load without a mask


def reader_with_mask(mask, version):
    if version != V04:
        return loaded_reader(mask)
    r = loaded_reader(b"")
    r._mask_version = V04
    r._decode_mask(mask)
    return r


@pytest.mark.parametrize("mask, version, error, message", [
    (pw.mask_v05(np.zeros((T, 4, 5), bool)), "0.9", "load", "the chunk is 3 x 5"),
    (pw.mask_v05(frames_of(), 1, T=BIG), "0.9", "load", f"mask has {BIG} frames; the chunk has {T}"),
    (pw.mask_v05(frames_of()[:3], 1), "0.9", "load", f"mask has 3 frames; the chunk has {T}"),
    (pw.mask_v05(frames_of()[:1], 0, T=7), "0.9", "load", f"mask has 7 frames; the chunk has {T}"),
    (pw.mask_v04(frames_of(), 1, T=BIG), V04, ValueError, f"mask has {BIG} frames; the chunk has {T}"),
], ids=["frame-size", "huge-count", "fewer-frames", "static-count", "v04-huge-count"])
def test_a_mask_that_does_not_fit_the_chunk_is_refused(mask, version, error, message):
    from zemakit.exceptions import DecompressionError
    with pytest.raises(DecompressionError if error == "load" else error, match=message):
        reader_with_mask(mask, version)


@pytest.mark.parametrize("mask, version, static", [
    (pw.mask_v05(frames_of()[:1], 0), "0.9", True),
    (pw.mask_v05(frames_of()[:1], 0, T=T), "0.9", True),
    (pw.mask_v05(frames_of(), 1), "0.9", False),
    (pw.mask_v04(frames_of()[:1], 0), V04, True),
    (pw.mask_v04(frames_of(), 1), V04, False),
], ids=["static", "static-chunk-count", "dynamic", "v04-static", "v04-dynamic"])
def test_masks_that_fit_the_chunk_load(mask, version, static):
    r = reader_with_mask(mask, version)
    assert r.mask_is_static is static
    want = frames_of()[0 if static else slice(None), 1, 2]
    assert r.get_pixel_mask_series(1, 2).tolist() == (np.broadcast_to(want, T)).tolist()


def test_one_reader_serves_several_threads():
    r = decoded(pw.mask_v05(frames_of(T=40, empty=())))
    want = frames_of(T=40, empty=())
    errors = []

    def work(k):
        try:
            for i in range(200):
                t = (k * 7 + i) % 40
                got = r.get_mask(t)
                assert np.array_equal(got, want[t])
                assert np.array_equal(r.get_mask_points(t, [1], [2]), want[t, [1], [2]])
        except Exception as e:  # noqa: BLE001 - collected for the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
