"""ZEMAReader: construction, chunk loading and every query, on real chunks of a field trained
on the CPU engine. Reference values come from the engine itself at pixel centres."""

import os
import sys

import numpy as np
import pytest

import chunk_fixtures as cf

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

reader_module = pytest.importorskip("zemakit.reader.reader")
ZEMAReader = reader_module.ZEMAReader

T, H, W, C = 4, 5, 6, 2


class Chunk:
    """One trained chunk: its blob, its decoded weights and its dataset metadata."""

    def __init__(self, block=(1, 1), bits=16, n_bands=C, H=H, W=W, **meta_kw):
        self.config = cf.field_config(n_bands, block)
        self.weights = cf.train_field(self.config, T, H, W)
        self.blob, self.raw, self.info = cf.chunk_blob(self.config, self.weights, bits)
        self.stored = cf.decoded(self.raw, self.info)
        self.H, self.W, self.C = H, W, n_bands
        self.meta_kw = meta_kw

    def meta(self, **changes):
        return dict(cf.dataset_meta(T, self.H, self.W, self.C, **self.meta_kw), **changes)

    def reader(self, mode="native_cpu", **meta_changes):
        r = ZEMAReader(mode)
        r.load_chunk_bytes(self.blob, self.meta(**meta_changes))
        return r

    def frame(self, t, **kw):
        return cf.reference_frame(self.config, self.stored, self.H, self.W, t, **kw)


@pytest.fixture(scope="module")
def chunk():
    return Chunk()


@pytest.fixture(scope="module")
def block_chunk():
    # 5 x 6 frame, 2 x 2 blocks: the last block row is partial.
    return Chunk(block=(2, 2))


# ---- construction ----


def test_defaults():
    r = ZEMAReader()
    assert (r.mode, r.backend, r.device) == ("native_wgpu", "native", "wgpu")
    assert r._gpu_quantized_upload is True and r._decoder_pool is None and r.model is None
    assert r._mask_version == "0.4" and r._estimated_resident_bytes == 0
    assert r.mask_vol is None and r.mask_is_static is True
    assert not hasattr(r, "residual_info")
    assert r.estimated_resident_bytes == 0
    assert ZEMAReader._MODE_MAP["tcnn_cuda"] == ("tcnn", "cuda")


@pytest.mark.parametrize("mode, kw, upload", [
    ("native_cpu", {}, False),
    ("native_cuda", {}, False),
    ("native_wgpu", {"gpu_quantized_upload": 0}, False),
    ("native_wgpu", {"gpu_quantized_upload": "yes"}, True),
])
def test_quantized_upload_only_on_wgpu(mode, kw, upload):
    assert ZEMAReader(mode, **kw)._gpu_quantized_upload is upload


@pytest.mark.parametrize("args, kw, error, text", [
    (("tcnn",), {}, ValueError, "Invalid mode 'tcnn'. Choose from: native_wgpu, native_cpu, "
                                "native_cuda, tcnn_cuda"),
    (("NATIVE_WGPU",), {}, ValueError, "Invalid mode 'NATIVE_WGPU'"),
    (("native_cpu",), {"decoder_pool": object()}, ValueError,
     "decoder_pool is only supported by mode='native_wgpu'"),
    (("native_wgpu", None), {}, TypeError, ""),
])
def test_construction_refusals(args, kw, error, text):
    with pytest.raises(error) as info:
        ZEMAReader(*args, **kw)
    assert str(info.value).startswith(text)


def test_tcnn_probes(monkeypatch):
    monkeypatch.setattr(reader_module, "torch", None)
    with pytest.raises(ImportError, match="requires PyTorch CUDA"):
        ZEMAReader("tcnn_cuda")
    monkeypatch.undo()
    monkeypatch.setitem(sys.modules, "tinycudann", None)
    with pytest.raises(ImportError, match="importable as 'tinycudann'") as info:
        ZEMAReader("tcnn_cuda")
    assert isinstance(info.value.__cause__, ImportError)
    monkeypatch.delitem(sys.modules, "tinycudann")
    monkeypatch.syspath_prepend(cf.STUBS)
    torch = pytest.importorskip("torch")
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    with pytest.raises(RuntimeError, match=r"requires torch.cuda.is_available\(\)"):
        ZEMAReader("tcnn_cuda")
    # The mode check comes before every probe, the pool check after them.
    with pytest.raises(ValueError, match="Invalid mode"):
        ZEMAReader("tcnn_cuda ")


# ---- weights ----


def test_decode_weights_example():
    info = {"mode": "int8_per_tensor_f16dec", "sizes": [3, 2], "scales": [127.0, 63.5],
            "decoder_size": 2}
    raw = np.array([127, -127, 1, 2, -2], np.int8).tobytes() + np.array([0.5, -2], np.float16).tobytes()
    out = ZEMAReader._decode_weights_from_raw(raw, info)
    np.testing.assert_array_equal(out, np.array(
        [1.0, -1.0, 0.007874016, 0.031496063, -0.031496063, 0.5, -2.0], np.float32))
    with pytest.raises(ValueError):
        ZEMAReader._decode_weights_from_raw(raw[:8], info)


@pytest.mark.parametrize("sizes, packed", [([4, 2], True), ([3, 2], False)])
def test_gpu_upload_keeps_weights_packed_when_it_can(sizes, packed):
    from zemakit.reader.weightpack import PackedWeights

    info = {"mode": "int8_per_tensor_f16dec", "sizes": sizes, "scales": [1.0, 1.0],
            "decoder_size": 1}
    raw = bytes(sum(sizes)) + np.array([1], np.float16).tobytes()
    r = ZEMAReader("native_wgpu")
    r._load_weights_from_raw(raw, info)
    # An odd int8 run puts the float16 tail at an odd offset: the GPU recipe refuses it.
    assert isinstance(r.w_f32, PackedWeights) is packed
    if not packed:
        assert r.w_f32.dtype == np.float32 and r.w_f32.size == sum(sizes) + 1


# ---- loading ----


def test_load_state(chunk, capsys):
    meta = chunk.meta(t_norms=[])
    r = ZEMAReader("native_cpu")
    r.load_chunk_bytes(chunk.blob, meta)
    assert r.dataset_meta is meta and meta["t_norms"] == pytest.approx(cf.frame_times(T))
    assert r.model_config == dict(chunk.config, spatial_dims=2)
    assert r.quant_mode == "int16_per_tensor_f16dec" and r.has_residuals is False
    assert r.residual_info is None and r._mask_version == "0.9" and r.w_f32 is None
    assert r.device == "cpu" and r.model is not None
    assert r.estimated_resident_bytes == chunk.stored.nbytes
    assert capsys.readouterr().out == ""
    r.reset()
    assert r.model is None and r.dataset_meta is None and r.estimated_resident_bytes == 0
    assert r._mask_version == "0.4"
    with pytest.raises(RuntimeError, match="Model not loaded."):
        r.reconstruct_single_frame(0)


def test_zulu_and_naive_times_agree(chunk):
    naive = chunk.meta(t_norms=None)
    zulu = chunk.meta(t_norms=None, global_start_date="2021-01-01T00:00:00Z",
                      timestamps=[f"2021-01-{d + 1:02d}T00:00:00Z" for d in range(T)])
    a, b = ZEMAReader("native_cpu"), ZEMAReader("native_cpu")
    a.load_chunk_bytes(chunk.blob, naive)
    b.load_chunk_bytes(chunk.blob, zulu)
    assert naive["t_norms"] == zulu["t_norms"] == pytest.approx(cf.frame_times(T))


def test_unreadable_times_warn_and_load(chunk, capsys):
    r = chunk.reader(t_norms=None, timestamps=["not a date"] * T)
    out = capsys.readouterr().out
    assert out.startswith("Warning: Failed to reconstruct t_norms dynamically: ")
    assert r.dataset_meta["t_norms"] is None
    with pytest.raises(KeyError):
        r.reconstruct_single_frame(0)
    r.load_chunk_bytes(chunk.blob, {k: v for k, v in chunk.meta(t_norms=None).items()
                                    if k != "global_start_date"})
    assert "'global_start_date'" in capsys.readouterr().out


def test_prepared_and_prefetched_payloads(chunk):
    from zemakit.format.chunk_io import read_chunk_bytes

    sections = read_chunk_bytes(chunk.blob)
    r = ZEMAReader("native_cpu")
    r.load_chunk_bytes(None, chunk.meta(), _prefetched_sections=sections,
                       _prepared_weights=(chunk.raw, chunk.stored.copy()))
    np.testing.assert_allclose(r.reconstruct_single_frame(1), chunk.frame(1 / 3), atol=1e-6)
    with pytest.raises(ValueError):
        r.load_chunk_bytes(None, chunk.meta(), _prefetched_sections=sections,
                           _prepared_weights=(chunk.raw,))


def test_load_from_container(chunk, tmp_path, monkeypatch):
    path = cf.write_single_chunk_container(tmp_path / "c.zema", chunk.blob, T, H, W, C)
    seen = {}

    def build(*, outer_meta, chunk_meta, chunk_entry, overlap=0, t_overlap=0):
        seen.update(file=chunk_entry.file, overlap=overlap)
        return chunk.meta()

    monkeypatch.setattr(reader_module, "_build_legacy_dataset_meta", build, raising=False)
    r = ZEMAReader("native_cpu")
    r.load(path)
    assert seen == {"file": "chunks/t0000_y0000_x0000.zemac", "overlap": 0}
    np.testing.assert_allclose(r.reconstruct_single_frame(0), chunk.frame(0.0), atol=1e-6)
    with pytest.raises(FileNotFoundError, match="Model file not found: "):
        r.load(tmp_path / "missing.zema")


def test_load_builds_the_metadata_itself_unless_replaced(chunk, tmp_path):
    from zemakit.format.container import write_container
    from zemakit.format.manifest import Manifest
    from zemakit.format.meta import Meta

    path = cf.write_single_chunk_container(tmp_path / "c.zema", chunk.blob, T, H, W, C)
    r = ZEMAReader("native_cpu")
    r.load(path)
    assert r.dataset_meta["shape"] == [T, H, W, C] and r.dataset_meta["norm_mode"] == 3
    assert r.model is not None and r.model_config == dict(chunk.config, spatial_dims=2)
    empty = write_container(tmp_path / "e.zema", Meta([T, H, W, C], ["time", "y", "x", "band"],
                                                       "float32"), Manifest(), [])
    with pytest.raises(ValueError, match=": container has no chunks$"):
        ZEMAReader("native_cpu").load(empty)


def test_a_new_chunk_keeps_nothing_of_the_last(chunk, block_chunk):
    r = chunk.reader()
    meta = block_chunk.meta()
    r.load_chunk_bytes(block_chunk.blob, meta)
    assert r.dataset_meta is meta and r.model_config["block_size"] == [2, 2]
    np.testing.assert_allclose(r.reconstruct_single_frame(2), block_chunk.frame(2 / 3), atol=1e-6)
    assert r.mask_vol is None and r.residuals is None and r.residual_info is None


@pytest.mark.parametrize("kw, cause", [
    ({"mask": b"\x07 not a mask"}, Exception),
    ({"has_residuals": True}, ValueError),
])
def test_undecodable_corrections_fail_the_load(chunk, kw, cause):
    from zemakit.exceptions import DecompressionError

    blob, _, _ = cf.chunk_blob(chunk.config, chunk.weights, **kw)
    r = ZEMAReader("native_cpu")
    with pytest.raises(DecompressionError, match="Failed to load") as info:
        r.load_chunk_bytes(blob, chunk.meta())
    assert isinstance(info.value.__cause__, cause)
    if "has_residuals" in kw:
        assert str(info.value) == "Failed to load residuals: Residual payload is missing"
    assert r.model is None
    # A reader that held a chunk keeps the estimate of its last complete load.
    loaded = chunk.reader()
    with pytest.raises(DecompressionError):
        loaded.load_chunk_bytes(blob, chunk.meta())
    assert loaded._estimated_resident_bytes == chunk.stored.nbytes


@pytest.mark.parametrize("changes", [
    {"shape": [T, 1 << 40, W, C]},
    {"shape": [T, 0, W, C]},
    {"shape": [T, H, W]},
    {"data_range": [[0, 1]]},  # one pair for two bands
])
def test_hostile_metadata_is_refused_at_load(chunk, changes):
    with pytest.raises(ValueError):
        chunk.reader(**changes)


def test_hostile_block_size_is_refused(chunk):
    from zemakit.format.chunk_io import ChunkMeta, read_chunk_bytes, write_chunk_bytes

    s = read_chunk_bytes(chunk.blob)
    cfg = dict(s.chunk_meta.model_config, block_size=[4096, 4096])
    meta = ChunkMeta(model_config=cfg, quantization_info=s.chunk_meta.quantization_info,
                     extras=dict(s.chunk_meta.extras))
    blob = write_chunk_bytes(meta, s.weights_bytes, b"", b"")
    with pytest.raises(ValueError, match="block_size"):
        ZEMAReader("native_cpu").load_chunk_bytes(blob, chunk.meta())


def with_weights_frame(chunk, frame, **config_changes):
    from zemakit.format.chunk_io import ChunkMeta, read_chunk_bytes, write_chunk_bytes

    s = read_chunk_bytes(chunk.blob)
    meta = ChunkMeta(model_config=dict(s.chunk_meta.model_config, **config_changes),
                     quantization_info=s.chunk_meta.quantization_info,
                     extras=dict(s.chunk_meta.extras))
    return write_chunk_bytes(meta, frame, b"", b"")


def huge_frame():
    """A 1 MB Zstandard frame declaring 32 GiB: 2^18 blocks, each of which may stand for
    128 KiB, so the frame's own bound lets the claim pass."""
    import struct
    # Magic, descriptor (single segment, 8-byte content size), the size.
    header = struct.pack("<IB", 0xFD2FB528, 0xE0) + struct.pack("<Q", 32 << 30)
    block = struct.pack("<I", (1 << 3) | (2 << 1))[:3] + b"\x00"
    last = struct.pack("<I", (1 << 3) | (2 << 1) | 1)[:3] + b"\x00"
    return header + block * ((1 << 18) - 1) + last


def test_a_weights_frame_larger_than_the_model_is_refused_before_allocating(chunk, tmp_path):
    import json
    import subprocess
    import textwrap

    count = len(chunk.stored)
    blob = with_weights_frame(chunk, huge_frame())
    (tmp_path / "chunk.bin").write_bytes(blob)
    (tmp_path / "meta.json").write_text(json.dumps(chunk.meta()))
    # A fresh interpreter under a 1 GiB address-space limit: a 32 GiB allocation would fail
    # there as a MemoryError whatever the machine has.
    code = textwrap.dedent("""
        import json, os, resource, sys
        from pathlib import Path
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        from zemakit.reader.reader import ZEMAReader
        d = Path(sys.argv[1])
        try:
            ZEMAReader("native_cpu").load_chunk_bytes((d / "chunk.bin").read_bytes(),
                                                      json.loads((d / "meta.json").read_text()))
            print(json.dumps(["ok", ""]))
        except BaseException as e:
            print(json.dumps([type(e).__name__, str(e)]))
    """)
    env = dict(os.environ)
    if SANITIZED:  # the sanitizer reserves terabytes: its allocation cap stands in for the limit
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               ":allocator_may_return_null=1:max_allocation_size_mb=1024")
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True,
                         text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    kind, text = json.loads(run.stdout.strip().splitlines()[-1])
    assert kind == "ValueError", text
    assert f"declares {32 << 30} bytes of content" in text
    assert f"at most {2 * count} bytes of weights ({2 * count + 4096} bytes" in text


@pytest.mark.parametrize("surplus, message", [
    (4096, "size mismatch"),  # within the slack: the decoding judges it
    (4097, "holds at most"),
])
def test_the_weights_limit_follows_the_model_configuration(chunk, surplus, message):
    from zemakit.encoder.compression import fast_compress

    assert len(chunk.raw) == 2 * len(chunk.stored)  # 16-bit grids and a half-float decoder
    blob = with_weights_frame(chunk, fast_compress(chunk.raw + bytes(surplus)))
    with pytest.raises(ValueError, match=message):
        ZEMAReader("native_cpu").load_chunk_bytes(blob, chunk.meta())


def test_norm_mode_reaches_the_native_profile(chunk):
    from zemakit.reader.engine_decoder import NativeCapabilityError

    meta = chunk.meta()
    del meta["norm_mode"]
    with pytest.raises(NativeCapabilityError, match="norm_mode=2"):
        ZEMAReader("native_cpu").load_chunk_bytes(chunk.blob, meta)


# ---- windows and frames ----


@pytest.mark.parametrize("which", ["chunk", "block_chunk"])
def test_frames_equal_the_engine_at_pixel_centres(which, request):
    c = request.getfixturevalue(which)
    r = c.reader()
    for t_idx, t in enumerate(cf.frame_times(T)):
        frame = r.reconstruct_single_frame(t_idx)
        assert frame.dtype == np.float32 and frame.shape == (c.H, c.W, c.C)
        np.testing.assert_allclose(frame, c.frame(t), atol=1e-6)
    window = r.reconstruct_window(t_idx=2, row_off=3, col_off=1, height=2, width=4)
    np.testing.assert_array_equal(window, r.reconstruct_single_frame(2)[3:5, 1:5])


def test_use_log_and_band_ranges():
    c = Chunk(data_range=[[0.0, 2.0], [1.0, 3.0]], use_log=True)
    r = c.reader()
    ref = cf.reference_frame(c.config, c.stored, H, W, 0.0)
    ref = np.expm1(ref * np.float32(2.0) + np.array([0.0, 1.0], np.float32))
    np.testing.assert_allclose(r.reconstruct_single_frame(0), ref, rtol=1e-6)
    arr = np.full((3, 2), 0.5, np.float32)
    assert r._denorm(arr, {"data_range": [[0, 10], [100, 200]]}) is arr
    np.testing.assert_array_equal(arr, [[5, 150]] * 3)


def test_time_rules(chunk):
    r = chunk.reader(t_norms=[0.0, 0.25, 0.75, 1.0])
    at_half = r.reconstruct_window(t_norm=0.5, t_idx=3, height=H, width=W)
    np.testing.assert_allclose(at_half, chunk.frame(0.5), atol=1e-6)  # t_norm wins, exactly
    np.testing.assert_array_equal(r.reconstruct_window(t_idx=2, height=H, width=W),
                                  r.reconstruct_window(t_norm=0.75, height=H, width=W))
    with pytest.raises(ValueError, match="provide t_idx or t_norm"):
        r.reconstruct_window(height=1, width=1)


def test_bands(chunk):
    r = chunk.reader()
    frame = r.reconstruct_single_frame(1)
    np.testing.assert_array_equal(r.reconstruct_single_frame(1, band_idx=2), frame[:, :, 1])
    with pytest.raises(ValueError, match="band_idx"):
        r.reconstruct_single_frame(1, band_idx=0)
    with pytest.raises(IndexError):
        r.reconstruct_single_frame(1, band_idx=C + 1)


@pytest.mark.parametrize("call, error, text", [
    (lambda r: r.reconstruct_window(0, height=0, width=1), ValueError, f"window out of bounds ({H}x{W})"),
    (lambda r: r.reconstruct_window(0, row_off=1, height=H, width=1), ValueError, "window out of bounds"),
    (lambda r: r.reconstruct_window(-1, height=1, width=1), IndexError, "t_idx -1"),
    (lambda r: r.reconstruct_window(T, height=1, width=1), IndexError, ""),
    (lambda r: r.reconstruct_window(0, height=1, width=1, chunk_size=0), ValueError, "chunk_size"),
    (lambda r: r.reconstruct_points([0], [0], t_idx=0, chunk_size=-1), ValueError, "chunk_size"),
    (lambda r: r.reconstruct_pixel_series(H, 0), IndexError, "pixel ("),
    (lambda r: r.reconstruct_pixel_series(0, -1), IndexError, "pixel ("),
    (lambda r: r.reconstruct_pixel_series("1", 0), TypeError, ""),
    (lambda r: r.reconstruct_points([0, H], [0, 0]), ValueError, f"point coordinates out of bounds ({H}x{W})"),
    (lambda r: r.reconstruct_points([0], [0, 1], t_idx=0), ValueError, "rows and cols must have the same shape"),
    (lambda r: r.reconstruct_points([0], [0]), ValueError, "provide t_idx or t_norm"),
    (lambda r: r.reconstruct_points_times([0], [0], []), ValueError, "t_indices must be a non-empty"),
    (lambda r: r.reconstruct_points_times([0], [0], 3), ValueError, "t_indices must be a non-empty"),
    (lambda r: r.reconstruct_points_times([0], [0], [-1]), ValueError, f"time indices out of bounds (0..{T - 1})"),
    (lambda r: r.reconstruct_points_times([H], [0], [-1]), ValueError, "point coordinates"),
])
def test_query_refusals(chunk, call, error, text):
    with pytest.raises(error) as info:
        call(chunk.reader())
    assert str(info.value).startswith(text)


# ---- pixel series and points ----


@pytest.mark.parametrize("which", ["chunk", "block_chunk"])
def test_series_and_points_agree_with_frames(which, request):
    c = request.getfixturevalue(which)
    r = c.reader()
    frames = np.stack([r.reconstruct_single_frame(t) for t in range(T)])
    series = r.reconstruct_pixel_series(4, 3)
    assert series.shape == (T, c.C) and series.dtype == np.float32
    np.testing.assert_allclose(series, frames[:, 4, 3], atol=1e-6)
    rows, cols = np.array([0, 4, 2, 4]), np.array([5, 0, 3, 5])
    ps = r.reconstruct_point_series(rows, cols)
    assert ps.shape == (4, T, c.C)
    np.testing.assert_array_equal(ps, r.reconstruct_points_times(rows, cols, list(range(T))))
    for t in range(T):
        np.testing.assert_array_equal(ps[:, t], r.reconstruct_points(rows, cols, t_idx=t))
        np.testing.assert_allclose(ps[:, t], frames[t, rows, cols], atol=1e-6)
    picked = r.reconstruct_points_times(rows, cols, [3, 1, 3])
    np.testing.assert_array_equal(picked, ps[:, [3, 1, 3]])
    assert r.reconstruct_points([], [], t_idx=0).shape == (0, c.C)


def test_points_batch_by_chunk_size(chunk):
    r = chunk.reader()
    rows, cols = np.arange(H).repeat(W), np.tile(np.arange(W), H)
    whole = r.reconstruct_points(rows, cols, t_norm=0.4)
    np.testing.assert_array_equal(r.reconstruct_points(rows, cols, t_norm=0.4, chunk_size=7), whole)
    coords = np.array([[0.5, 0.5, 0.2]], np.float32)
    np.testing.assert_array_equal(r._forward_point_coords(coords, 1),
                                  cf.engine_reference(chunk.config, chunk.stored, coords))


def test_lonlat_to_rowcol(chunk):
    r = ZEMAReader("native_cpu")
    with pytest.raises(RuntimeError, match="dataset_meta missing. Call load\\(\\) first."):
        r._lonlat_to_rowcol(0, 0)
    r = chunk.reader()
    assert r._lonlat_to_rowcol(500.0, 900.0) == (-0.5, -0.5)
    assert r._lonlat_to_rowcol(505.0, 895.0) == (0.0, 0.0)


@pytest.mark.parametrize("pooled", [False, True])
def test_wgpu_falls_back_to_the_cpu(chunk, pooled):
    # No GPU here: the WGPU decoder (or the pool's) fails and the chunk decodes on the CPU.
    from zemakit.reader.engine_decoder import NativeWgpuDecoderPool

    kw = {"decoder_pool": NativeWgpuDecoderPool(2)} if pooled else {}
    r = ZEMAReader("native_wgpu", **kw)
    r.load_chunk_bytes(chunk.blob, chunk.meta())
    np.testing.assert_allclose(r.reconstruct_single_frame(3), chunk.frame(1.0), atol=1e-6)
    assert r.device == "cpu"
    assert r.estimated_resident_bytes >= len(chunk.raw)


# ---- native queries run in core ----
@pytest.fixture
def no_python_queries(ed, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the reader went through Python")

    for name in ("forward", "forward_window"):
        monkeypatch.setattr(ed.EngineDecoder, name, refuse)


def test_queries_skip_the_python_adapter(chunk, no_python_queries):
    r = chunk.reader()
    np.testing.assert_allclose(r.reconstruct_single_frame(3), chunk.frame(1.0), atol=1e-6)
    series = r.reconstruct_pixel_series(2, 3)
    points = r.reconstruct_points([2], [3], t_idx=3)
    np.testing.assert_array_equal(points[0], series[3])


def test_stand_in_wgpu_serves_and_fails_over(chunk, gpu):
    r = ZEMAReader("native_wgpu")
    r.load_chunk_bytes(chunk.blob, chunk.meta())
    assert r.device == "wgpu"
    np.testing.assert_allclose(r.reconstruct_single_frame(3), chunk.frame(1.0), atol=1e-6)
    assert gpu.calls["forward_window"] == 1
    gpu.fail_at("forward_window")
    np.testing.assert_allclose(r.reconstruct_single_frame(3), chunk.frame(1.0), atol=1e-6)
    assert r.device == "cpu" and r.model.fallback_reason
