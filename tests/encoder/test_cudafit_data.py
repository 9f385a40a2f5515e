"""The torch back end's set-up and data path on the CPU: module loading, construction and its
refusals, the loaders, training-data preparation in every coordinate mode and the block
reshape (in RAM and memory-mapped)."""

import os
import subprocess
import sys
import types

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from compressor_fixtures import write_standard_folder, write_zarr_store  # noqa: E402
from cudafit_fixtures import cuda_on_cpu, load_cube, smooth_cube  # noqa: E402,F401

METHODS = [
    "__init__", "load_dataset_folder", "load_dataset_zarr", "load_dataset_zarr_streaming",
    "prepare_training_data_optimized", "_apply_block_reshape", "build_zema_model",
    "_importance_weights", "_trainable_params", "_split_optimizer_params", "fit",
    "compute_residuals", "_finalize_metrics", "compute_quality_metrics", "save_zema",
    "save_chunk_blob", "_build_v09_artifacts", "_build_weights_bytes", "_build_mask_bytes",
    "_build_residual_bytes", "_build_outer_meta", "_build_chunk_meta", "_write_v09_container",
]


def run_python(code, **env):
    full = dict(os.environ, **env)
    for key, value in env.items():
        if value is None:
            full.pop(key)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


# ---- module and construction ----------------------------------------------------------------

LOAD = """
import os, sys
sys.modules["tinycudann"] = None  # as on a machine without it
from zemakit.encoder import cudafit
print(os.environ["KMP_DUPLICATE_LIB_OK"], cudafit._has_tinycudann())
try:
    cudafit.ZEMACompressor()
except ImportError as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("user,expected", [(None, "TRUE"), ("FALSE", "FALSE"), ("TRUE", "TRUE")])
def test_module_loads_without_tinycudann(user, expected):
    out = run_python(LOAD, KMP_DUPLICATE_LIB_OK=user).splitlines()
    assert out[0] == f"{expected} False"
    assert out[1].startswith("ImportError train_mode='tcnn_cuda' requires tiny-cuda-nn's torch "
                             "bindings importable as 'tinycudann'.")


def test_module_names(cuda_on_cpu):
    import pathlib
    import struct

    from tqdm import tqdm

    from zemakit.encoder.compression import fast_compress
    from zemakit.encoder.loaders import ZEMADatasetLoader
    from zemakit.models.ZEMANetwork import ZEMANetwork

    cudafit = cuda_on_cpu.cudafit
    expected = {"os": os, "torch": torch, "np": np, "tqdm": tqdm, "struct": struct,
                "nn": torch.nn, "ZEMANetwork": ZEMANetwork, "ZEMADatasetLoader": ZEMADatasetLoader,
                "fast_compress": fast_compress, "_Path": pathlib.Path}
    assert {name: getattr(cudafit, name, None) for name in expected} == expected
    assert cudafit.__name__ == "zemakit.encoder.cudafit" and cudafit.__all__ == ["ZEMACompressor"]


def test_class_layout(cuda_on_cpu):
    cls = cuda_on_cpu.cudafit.ZEMACompressor
    assert cls.__doc__.splitlines()[0] == "Main compressor for geospatial time-series data."
    assert [name for name in vars(cls) if name in METHODS] == METHODS
    assert cls._trainable_params(torch.nn.Linear(2, 3))[0].shape == (3, 2)  # no instance


REFUSALS = [
    # mode, tinycudann importable, CUDA available, error, message
    ("native_wgpu", True, True, ValueError, "tcnn compressor only supports train_mode='tcnn_cuda'"),
    ("tcnn_cpu", False, False, ValueError, "tcnn compressor only supports"),
    ("tcnn_cuda", False, True, ImportError, "importable as 'tinycudann'. Build/install"),
    ("tcnn", True, False, RuntimeError,
     "train_mode='tcnn_cuda' requires torch.cuda.is_available()."),
]


@pytest.mark.parametrize("mode,tcnn,cuda,error,message", REFUSALS)
def test_constructor_refusals(cuda_on_cpu, monkeypatch, mode, tcnn, cuda, error, message):
    cudafit = cuda_on_cpu.cudafit
    monkeypatch.setattr(cudafit, "_has_tinycudann", lambda: tcnn)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    comp = cudafit.ZEMACompressor.__new__(cudafit.ZEMACompressor)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        comp.__init__(train_mode=mode)
    assert vars(comp) == {}


@pytest.mark.parametrize("mode", [None, "", "tcnn", "TCNN", "Tcnn_Cuda", "tcnn_cuda"])
def test_train_mode_resolution(cuda_on_cpu, mode):
    assert cuda_on_cpu.cudafit._resolve_train_mode(mode) == "tcnn_cuda"


@pytest.mark.parametrize("dtype,stored,amp,np_type,nbytes", [
    ("auto", "float16", True, np.float16, 2),
    ("float32", "float32", False, np.float32, 4),
    ("Float32", "Float32", True, np.float16, 2),
    ("bfloat16", "bfloat16", True, np.float16, 2),
])
def test_precision_modes(cuda_on_cpu, capsys, dtype, stored, amp, np_type, nbytes):
    comp = cuda_on_cpu.cudafit.ZEMACompressor(dtype, "2020-01-01", None)
    mode = "Float32 (High Precision)" if np_type is np.float32 else "Float16 (Mixed Precision)"
    assert capsys.readouterr().out.splitlines() == [f"Using {mode} Mode.",
                                                     "Training mode: tcnn_cuda"]
    assert (comp.train_dtype_str, comp.use_amp, comp.dtype_np, comp.bytes_per_pixel) == (
        stored, amp, np_type, nbytes)
    assert comp.dtype_torch == (torch.float32 if np_type is np.float32 else torch.float16)
    assert (comp.train_backend, comp.device, comp.global_start_date) == ("tcnn", "cuda",
                                                                         "2020-01-01")
    assert comp.loader.dtype == np.dtype(np_type)
    assert comp.cpu_values is None and comp.streaming_source is None and comp.meta_info == {}


# ---- loaders ----------------------------------------------------------------------------------

def zarr_cube(tmp_path, t=4, h=3, w=5, gaps=False):
    values = (np.arange(t * h * w, dtype=np.float32).reshape(t, h, w) * 10.0 - 50.0)
    if gaps:
        values[1, 0, 0] = np.nan
    return write_zarr_store(tmp_path / "cube.zarr", values), values


def test_zarr_in_memory_load(cuda_on_cpu, tmp_path, capsys):
    path, raw = zarr_cube(tmp_path, gaps=True)
    comp = cuda_on_cpu.new()
    with pytest.raises(ValueError, match="load_dataset_zarr requires input_valid_range"):
        comp.load_dataset_zarr(path, "ndvi")
    assert comp.cpu_values is None
    comp.load_dataset_zarr(path, "ndvi", None, (0.0, 400.0))
    lines = capsys.readouterr().out.splitlines()
    assert lines[-2] == ">>> Using Zarr In-Memory Loader (variable='ndvi') <<<"
    assert lines[-1] == ("  Loading full volume into RAM: (4, 3, 5, 1) float32 ~0.0 GB, "
                         "normalised to [0, 1] by valid_range")
    expected = (np.clip(raw, 0.0, 400.0) / 400.0).reshape(-1, 1)
    got = comp.cpu_values.numpy()
    assert got.shape == (60, 1) and got.dtype == np.float32
    np.testing.assert_allclose(got[np.isfinite(expected)], expected[np.isfinite(expected)],
                               rtol=1e-5, atol=1e-6)
    assert np.isnan(got[15, 0])  # a gap stays in the values and in training
    assert comp.cpu_mask.dtype == torch.bool and bool(comp.cpu_mask.all())
    assert comp.channel_ranges == [[0.0, 400.0]]
    assert comp.meta_info["data_range"] is comp.channel_ranges
    assert comp.meta_info["use_log"] is False and comp.volume is None
    assert comp.meta_info["scale_factor"] == 1.0

    comp.prepare_training_data_optimized(norm_mode=3)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:2] == ["[Optimized] Step 1+2 skipped (pre-normalised zarr volume).",
                         "    Band 0: Range [0.0000, 400.0000] (from input_valid_range)"]
    assert comp.xyz_cache.shape == (15, 2)
    with pytest.raises(NotImplementedError, match="zarr in-memory mode"):
        comp.prepare_training_data_optimized(use_log=True)


def test_zarr_streaming_load_and_prepare(cuda_on_cpu, tmp_path, capsys):
    path, _ = zarr_cube(tmp_path)
    comp = cuda_on_cpu.new()
    comp.load_dataset_zarr_streaming(path, valid_range=(0.0, 400.0))
    assert capsys.readouterr().out.splitlines() == [
        ">>> Using Zarr Streaming Mode (variable=None) <<<",
        "  Streaming source: 4 timesteps, 3 x 5 grid, 1 channel(s)"]
    assert comp.volume is None and comp.streaming_source.n_timesteps == 4
    with pytest.raises(NotImplementedError, match=r"block_size != \(1,1\)"):
        comp.prepare_training_data_optimized(block_size=(2, 2))
    with pytest.raises(NotImplementedError, match="use_log is not yet supported in streaming"):
        comp.prepare_training_data_optimized(use_log=True)
    comp.prepare_training_data_optimized()
    assert comp.cpu_values is None and comp.cpu_mask is None
    assert comp.channel_ranges == [[0.0, 400.0]] and comp.meta_info["data_range"] == [[0.0, 400.0]]
    assert comp.xyz_cache.shape == (15, 2) and comp.time_lut.shape == (4,)
    assert comp.meta_info["original_shape"] == [4, 3, 5, 1]

    bare = cuda_on_cpu.new()
    bare.load_dataset_zarr_streaming(path)
    with pytest.raises(ValueError, match="Streaming mode requires input_valid_range"):
        bare.prepare_training_data_optimized()


def test_folder_load(cuda_on_cpu, tmp_path):
    folder, frames = write_standard_folder(tmp_path / "tifs", n_frames=3, bands=2, h=3, w=4)
    comp = cuda_on_cpu.new()
    volume, nodata = comp.load_dataset_folder(str(folder), expected_bands=2)
    assert volume.shape == (3, 3, 4, 2) and nodata.shape == (3, 3, 4)
    first = next(iter(frames.values()))
    np.testing.assert_array_equal(volume[0], np.moveaxis(first, 0, -1))
    assert comp.meta_info["scale_factor"] == 0.1 and comp.meta_info["n_bands"] == 2
    with pytest.raises(ValueError, match="requires 'tile_name'"):
        comp.load_dataset_folder(str(folder), mode="higlass_lai_fpar")
    comp.prepare_training_data_optimized()
    assert comp.cpu_values.shape == (36, 2)


def test_folder_load_is_the_native_compressors(cuda_on_cpu):
    # The loader's result is checked and a streaming source dropped, as the native load does.
    comp = cuda_on_cpu.new()
    comp.streaming_source = object()
    values = np.zeros((2, 3, 4, 1), np.float32)
    comp.loader = types.SimpleNamespace(
        load_folder=lambda **kw: (values, np.zeros((2, 3, 3), bool), {"n_bands": 1}))
    with pytest.raises(ValueError, match="a no-data mask of 18 flags for 24 pixels"):
        comp.load_dataset_folder("tifs")
    comp.loader = types.SimpleNamespace(
        load_folder=lambda **kw: (values, np.zeros((2, 3, 4), bool), {"n_bands": 1}))
    volume, _ = comp.load_dataset_folder("tifs", scale_factor=0.5)
    assert volume is values and comp.streaming_source is None
    assert comp.meta_info == {"n_bands": 1, "scale_factor": 0.5}


# ---- preparation of an in-memory volume ----------------------------------------------------------

def test_folder_path_normalisation(cuda_on_cpu, capsys):
    values = smooth_cube(t=3, h=4, w=5, c=3)
    values[0, 0, 0, 0] = 1000.0  # no data: neither trains nor widens the range
    values[1, 1, 1, 0] = np.nan  # data, but not finite: kept out of the range, stays NaN
    values[..., 2] = 7.0  # a constant band
    nodata = np.zeros((3, 4, 5), bool)
    nodata[0, 0, 0] = True
    comp = load_cube(cuda_on_cpu.new(), values, nodata)
    buffer = comp.volume.__array_interface__["data"][0]
    comp.prepare_training_data_optimized(norm_mode=3)
    out = capsys.readouterr().out
    assert "[Optimized] Step 1: Converting to Tensor (Force Zero Training: False)..." in out
    assert " -> Numpy volume released." in out
    assert not hasattr(comp, "volume") and not hasattr(comp, "nodata_mask_vol")
    assert comp.cpu_values.data_ptr() == buffer  # a view of the loaded volume
    valid = ~nodata.reshape(-1)
    np.testing.assert_array_equal(comp.cpu_mask.numpy(), valid)
    flat = values.reshape(-1, 3)
    for c in range(2):
        col = flat[valid, c]
        lo, hi = np.nanmin(col), np.nanmax(col)
        assert comp.channel_ranges[c] == pytest.approx([lo, hi], rel=1e-6)
        expected = (col - lo) / ((hi - lo) + 1e-6)
        np.testing.assert_allclose(comp.cpu_values.numpy()[valid, c], expected, rtol=1e-5)
    assert comp.channel_ranges[2] == [7.0, 7.0]
    assert np.isnan(comp.cpu_values.numpy()[1 * 20 + 6, 0])
    assert (comp.cpu_values.numpy()[0] == 0).all()  # no data ends as 0
    assert comp.meta_info["data_range"] is comp.channel_ranges
    assert comp.meta_info["original_shape"] == [3, 4, 5, 3]
    assert comp.meta_info["block_size"] == [1, 1] and comp.meta_info["use_log"] is False
    assert f"    Band 2: Range [7.0000, 7.0000]" in out
    with pytest.raises(AttributeError):  # the volume was consumed
        comp.prepare_training_data_optimized()


@pytest.mark.parametrize("force_zero,use_log,dtype", [(True, False, "float32"),
                                                      (False, True, "float32"),
                                                      (False, True, "auto")])
def test_folder_path_options(cuda_on_cpu, capsys, force_zero, use_log, dtype):
    values = smooth_cube(t=2, h=3, w=3, c=1) + 1.0
    nodata = np.zeros((2, 3, 3), bool)
    nodata[1] = True  # a whole frame without data
    comp = load_cube(cuda_on_cpu.new(dtype), values, nodata)
    values = comp.volume.astype(np.float32)  # as loaded (float16 in the default mode)
    comp.prepare_training_data_optimized(use_log=use_log, force_zero_training=force_zero)
    flat = values.reshape(-1)
    raw = np.where(nodata.reshape(-1), 0.0, np.log1p(flat) if use_log else flat)
    counted = raw if force_zero else raw[:9]
    lo, hi = counted.min(), counted.max()
    tol = 1e-5 if dtype == "float32" else 5e-3  # float16 keeps about three digits
    assert comp.channel_ranges[0] == pytest.approx([lo, hi], rel=tol)
    assert bool(comp.cpu_mask.all()) == force_zero
    expected = (raw - lo) / ((hi - lo) + 1e-6)
    if not force_zero:
        expected[9:] = 0.0
    np.testing.assert_allclose(comp.cpu_values.numpy()[:, 0], expected, rtol=tol, atol=tol)
    assert comp.meta_info["use_log"] is use_log
    option = "Enabled" if force_zero else "Disabled"
    assert f" -> [Option] {option}: NoData pixels" in capsys.readouterr().out


def test_band_without_valid_values(cuda_on_cpu):
    comp = load_cube(cuda_on_cpu.new(), smooth_cube(t=1, h=2, w=2, c=1), np.ones((1, 2, 2), bool))
    comp.prepare_training_data_optimized()
    assert comp.channel_ranges == [[0.0, 1.0]]


NORTH_UP = (20.0, 0.0, -40.0, 0.0, -15.0, 30.0)  # centres at lon -30..50, lat 22.5..-22.5


def spherical(lon, lat):
    lon, lat = np.deg2rad(lon), np.deg2rad(lat)
    return np.stack([np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)], -1)


@pytest.mark.parametrize("mode", [3, 2, 1, 0, 3.0])
def test_coordinate_modes(cuda_on_cpu, capsys, mode):
    h, w = 4, 5
    comp = load_cube(cuda_on_cpu.new(), smooth_cube(t=2, h=h, w=w, c=1), transform=NORTH_UP)
    comp.prepare_training_data_optimized(norm_mode=mode)
    out = capsys.readouterr().out
    cache = comp.xyz_cache.numpy()
    assert cache.dtype == np.float32 and cache.shape == (h * w, 2 if mode in (2, 3) else 3)
    assert comp.meta_info["norm_mode"] == mode
    assert f" -> Spatial Cache Created: Shape torch.Size([{h * w}, {cache.shape[1]}])" in out
    cols, rows = np.meshgrid(np.arange(w), np.arange(h))
    lon = -40.0 + (cols.ravel() + 0.5) * 20.0
    lat = 30.0 - (rows.ravel() + 0.5) * 15.0
    if mode == 3:
        assert comp.meta_info["pixel_norm_params"] == {"H": h, "W": w}
        np.testing.assert_allclose(cache, np.stack([(cols.ravel() + 0.5) / w,
                                                    (rows.ravel() + 0.5) / h], 1), rtol=1e-6)
    elif mode == 2:
        p = comp.meta_info["local_planar_params"]
        assert p == pytest.approx({"lon_min": -30.0, "lon_span": 80.0 + 1e-6,
                                   "lat_min": -22.5, "lat_span": 45.0 + 1e-6})
        np.testing.assert_allclose(cache, np.stack([(lon + 30.0) / p["lon_span"],
                                                    (lat + 22.5) / p["lat_span"]], 1),
                                   rtol=1e-5, atol=1e-6)
        assert cache[0, 0] == 0.0 and cache[-1, 1] == 0.0  # y grows northwards
    else:
        xyz = spherical(lon, lat)
        if mode == 0:
            assert comp.meta_info["local_xyz_params"] is None
            np.testing.assert_allclose(cache, (xyz + 1.0) * 0.5, rtol=1e-5)
        else:
            p = comp.meta_info["local_xyz_params"]
            lo, span = xyz.min(0), xyz.max(0) - xyz.min(0) + 1e-6
            assert [p["x_min"], p["y_min"], p["z_min"]] == pytest.approx(lo, rel=1e-5)
            np.testing.assert_allclose(cache, (xyz - lo) / span, rtol=1e-4, atol=1e-5)
            assert cache.min() == 0.0 and cache.max() < 1.0


def test_spherical_origin_and_bad_mode(cuda_on_cpu):
    comp = load_cube(cuda_on_cpu.new(), smooth_cube(t=1, h=1, w=1, c=1),
                     transform=(1.0, 0.0, -0.5, 0.0, -1.0, 0.5))  # one pixel centred on (0, 0)
    comp.prepare_training_data_optimized(norm_mode=0)
    np.testing.assert_allclose(comp.xyz_cache.numpy(), [[1.0, 0.5, 0.5]], atol=1e-7)
    other = load_cube(cuda_on_cpu.new(), smooth_cube(t=1, h=2, w=2, c=1))
    with pytest.raises(ValueError, match="norm_mode must be 0, 1, 2 or 3, got 5"):
        other.prepare_training_data_optimized(norm_mode=5)
    assert other.meta_info["norm_mode"] == 5 and other.volume is not None


# ---- block reshape ------------------------------------------------------------------------

def blocks_of(values, valid, bh, bw):
    """The block rows and block mask computed directly, pad pixels 0 / invalid."""
    t, h, w, c = values.shape
    hp, wp = -(-h // bh) * bh, -(-w // bw) * bw
    padded = np.zeros((t, hp, wp, c), values.dtype)
    padded[:, :h, :w] = values
    mask = np.zeros((t, hp, wp), bool)
    mask[:, :h, :w] = valid
    rows = [padded[f, i * bh:(i + 1) * bh, j * bw:(j + 1) * bw].reshape(-1)
            for f in range(t) for i in range(hp // bh) for j in range(wp // bw)]
    blocks = [mask[f, i * bh:(i + 1) * bh, j * bw:(j + 1) * bw].any()
              for f in range(t) for i in range(hp // bh) for j in range(wp // bw)]
    return np.stack(rows), np.array(blocks)


@pytest.mark.parametrize("shape,block,pad", [((2, 5, 4, 1), (2, 2), (1, 0)),
                                             ((2, 4, 6, 2), [2, 3], (0, 0)),
                                             ((1, 3, 3, 1), (2.0, 2.0), (1, 1))])
def test_block_reshape_in_ram(cuda_on_cpu, capsys, shape, block, pad):
    t, h, w, c = shape
    values = smooth_cube(t=t, h=h, w=w, c=c)
    bh, bw = int(block[0]), int(block[1])
    nodata = np.zeros((t, h, w), bool)
    nodata[0, :bh, :bw] = True  # the first block without data
    nodata[0, 2, 0] = True  # and one pixel without data in a block with data
    comp = load_cube(cuda_on_cpu.new(), values, nodata)
    comp.prepare_training_data_optimized(block_size=block)
    out = capsys.readouterr().out.splitlines()
    hb, wb = -(-h // bh), -(-w // bw)
    head = [line for line in out if line.startswith("[block reshape] block=")]
    assert head == [f"[block reshape] block=[{bh}, {bw}]: ({t}, {h}, {w}, {c}) -> "
                    f"({t}, {hb}, {wb}, {bh * bw * c})  (pad: +{pad[0]} rows, +{pad[1]} cols)"]
    assert any(line.endswith("=> RAM output buffer") for line in out)
    normed = np.where(nodata[..., None], 0.0, values)
    for b in range(c):
        col = values[..., b][~nodata]
        normed[..., b] = np.where(nodata, 0.0, (values[..., b] - col.min())
                                  / ((col.max() - col.min()) + 1e-6))
    rows, mask = blocks_of(normed, ~nodata, bh, bw)
    np.testing.assert_allclose(comp.cpu_values.numpy(), rows, rtol=1e-6, atol=1e-7)
    np.testing.assert_array_equal(comp.cpu_mask.numpy(), mask)
    assert not mask[0] and mask[hb * wb - 1]
    info = comp.meta_info
    assert (info["height"], info["width"], info["n_bands"]) == (hb, wb, c)
    assert info["original_shape"] == [t, h, w, c]
    assert info["padded_shape"] == [t, hb * bh, wb * bw, c]
    assert info["block_size"] == [bh, bw]
    assert comp.xyz_cache.shape == (hb * wb, 2)
    assert out[-5] == (f"[block reshape] cpu_values ({t * hb * wb}, {bh * bw * c}), cpu_mask "
                       f"({t * hb * wb},), valid blocks {mask.sum()}/{t * hb * wb}")


def test_block_reshape_memmap(cuda_on_cpu, monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(cuda_on_cpu.cudafit.data, "_available_memory_gb", lambda: 0.0)
    monkeypatch.setenv("ZEMAKIT_TMPDIR", str(tmp_path))
    values = smooth_cube(t=2, h=5, w=4, c=1)
    ram = load_cube(cuda_on_cpu.new(), values)
    mapped = load_cube(cuda_on_cpu.new(), values)
    mapped.prepare_training_data_optimized(block_size=(2, 2))
    out = capsys.readouterr().out.splitlines()
    path = mapped._block_mmap_path
    assert path == str(tmp_path / f"zema_blk_{os.getpid()}_{id(mapped)}.dat")
    assert os.path.getsize(path) == 2 * 3 * 2 * 4 * 4  # float32, headerless
    assert any(line.endswith("=> memmap output buffer") for line in out)
    assert any(line.startswith(f"[block reshape]   candidate {tmp_path} free = ")
               and line.endswith(" [OK]") for line in out)
    assert f"[block reshape] memmap path: {path}" in out
    with monkeypatch.context() as m:
        m.setattr(cuda_on_cpu.cudafit.data, "_available_memory_gb", lambda: 64.0)
        ram.prepare_training_data_optimized(block_size=(2, 2))
    np.testing.assert_array_equal(mapped.cpu_values.numpy(), ram.cpu_values.numpy())
    np.testing.assert_array_equal(np.fromfile(path, np.float32), ram.cpu_values.numpy().ravel())

    # A second buffer of the same compressor never reuses a file that is still mapped.
    mapped.cpu_mask = torch.ones(2 * 5 * 4, dtype=torch.bool)
    mapped.cpu_values = torch.from_numpy(values.reshape(-1, 1).copy())
    mapped.meta_info.update(height=5, width=4)
    mapped._apply_block_reshape((2, 2))
    assert mapped._block_mmap_path != path and os.path.exists(path)


def test_a_failed_map_leaves_no_block_file(cuda_on_cpu, monkeypatch, tmp_path):
    monkeypatch.setattr(cuda_on_cpu.cudafit.data, "_available_memory_gb", lambda: 0.0)
    monkeypatch.setenv("ZEMAKIT_TMPDIR", str(tmp_path))

    def failing_memmap(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(cuda_on_cpu.cudafit.data.np, "memmap", failing_memmap)
    comp = load_cube(cuda_on_cpu.new(), smooth_cube(t=2, h=5, w=4, c=1))
    with pytest.raises(OSError, match="No space left"):
        comp.prepare_training_data_optimized(block_size=(2, 2))
    assert list(tmp_path.iterdir()) == []


def test_block_reshape_without_room(cuda_on_cpu, monkeypatch, tmp_path):
    cudafit = cuda_on_cpu.cudafit
    monkeypatch.setattr(cudafit.data, "_available_memory_gb", lambda: 0.0)
    monkeypatch.setenv("ZEMAKIT_TMPDIR", str(tmp_path / "missing"))

    def disk_usage(path):
        if "missing" in str(path):
            raise FileNotFoundError(path)
        return types.SimpleNamespace(free=10)  # below the 17 bytes the buffer needs

    monkeypatch.setattr(cudafit.data.shutil, "disk_usage", disk_usage)
    comp = load_cube(cuda_on_cpu.new(), smooth_cube(t=1, h=2, w=2, c=1))
    with pytest.raises(RuntimeError, match=r"No tmp dir found with 0\.0 GB free\. Set "
                                           r"ZEMAKIT_TMPDIR=<path>"):
        comp.prepare_training_data_optimized(block_size=(2, 2))
    assert comp.meta_info["height"] == 1  # rewritten before the refusal, as documented


def test_block_reshape_halves_large_float32(cuda_on_cpu, monkeypatch, capsys):
    monkeypatch.setattr(cuda_on_cpu.cudafit.data, "_DOWNCAST_GB", 1e-7)  # 108 bytes is "large"
    comp = load_cube(cuda_on_cpu.new(), smooth_cube(t=3, h=3, w=3, c=1))
    comp.prepare_training_data_optimized(block_size=(2, 2))
    assert comp.cpu_values.dtype == torch.float16
    assert ("[block reshape] downcasting cpu_values float32 -> float16 (0.0 GB -> 0.0 GB) to "
            "fit RAM") in capsys.readouterr().out
