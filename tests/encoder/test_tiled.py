"""The tiled encoder: a folder of frames through compress on worker processes, read back
whole; the same tiles through dask.distributed's executor; and the whole-input checks made
before any tile trains."""

import concurrent.futures
import datetime as dt
import json
import zipfile

import numpy as np
import pytest

from tiled_fixtures import SMALL_FIELD, one_call, scene_counts, smooth_cube, write_frames

RESIDUAL = 0.01


def _planner_dict(folder, output, **tiled):
    """The planner's configuration layout, with the fields a test sets by hand."""
    train = dict(SMALL_FIELD)
    mode = train.pop("train_mode")
    return {
        "paths": {"input_path": str(folder), "output_model": str(output)},
        "data": {"dataset_mode": "standard", "data_scale": 1.0, "input_valid_range": [0, 1]},
        "train": {**train, "mode": mode, "batch_size": 4096, "block_size": [1, 1]},
        "output": {"quantization_bit": 16, "mask_mode": "dynamic", "save_residuals": True,
                   "residual_threshold": RESIDUAL},
        "tiled": {"enabled": True, "xy_tile_size": 16, "t_tile_size": 2, **tiled},
    }


def _entries(path):
    with zipfile.ZipFile(path) as z:
        manifest = json.loads(z.read("manifest.json"))
        return manifest, {n: z.read(n) for n in z.namelist() if n.startswith("chunks/")}


def test_compress_on_two_workers_reads_back_within_the_residual_tolerance(tmp_path, monkeypatch):
    from zemakit.dataset.dataset import ZEMADataset
    from zemakit.encoder.autopilot import compress
    from zemakit.encoder.config import ZEMAConfig

    cube = smooth_cube()
    cube[1, 20:23, 5:9] = np.nan  # no data, inside a seam's halo too
    write_frames(tmp_path / "in", np.nan_to_num(cube, nan=-9999.0), nodata=-9999.0)
    out = tmp_path / "cube.zema"
    cfg = ZEMAConfig.from_dict(_planner_dict(tmp_path / "in", out, overlap=4, t_overlap=1))
    monkeypatch.setenv("ZEMAKIT_TILED_WORKERS", "2")
    assert compress(cfg) == str(out)

    manifest, chunks = _entries(out)
    assert [c["id"] for c in manifest["chunks"]] == [
        [t, y, x] for t in range(2) for y in range(2) for x in range(2)]
    assert (manifest["overlap"], manifest["t_overlap"]) == (4, 1)
    assert manifest["chunks"][-1]["bounds"] == {"time": [2, 4], "y": [16, 32], "x": [16, 32]}
    assert {c["file"]: c["size_bytes"] for c in manifest["chunks"]} == {
        n: len(b) for n, b in chunks.items()}

    with zipfile.ZipFile(out) as z:
        meta = json.loads(z.read("meta.json"))
    assert meta["shape"] == [4, 32, 32, 2]
    assert meta["time"]["values"] == [f"2020-01-{d:02d} 00:00:00" for d in (1, 9, 17, 25)]
    assert meta["transform"]["c"] == 500000.0 and meta["transform"]["f"] == 4100000.0
    # The cube's band ranges span every tile's, not the first tile's alone.
    for b, band in enumerate(meta["bands"]):
        assert band["valid_range"] == pytest.approx(
            [np.nanmin(cube[..., b]), np.nanmax(cube[..., b])], abs=1e-6)

    valid = np.isfinite(cube)
    with ZEMADataset(str(out), "native_cpu") as ds:
        got = np.stack([ds.read(t) for t in range(cube.shape[0])])
    assert got.shape == cube.shape
    assert np.isnan(got[~valid]).all()
    err = np.abs(got - cube)[valid]
    assert err.max() <= RESIDUAL * 1.05, err.max()
    # The seams (rows and columns 14 .. 17, frames 1 .. 2) are held to the same bound.
    seam = np.zeros(cube.shape, bool)
    seam[:, 14:18] = seam[:, :, 14:18] = seam[1:3] = True
    assert np.abs(got - cube)[seam & valid].max() <= RESIDUAL * 1.05


@pytest.mark.parametrize("dtype, scale", [("uint8", 0.00392156862745098), ("uint16", 0.0001)])
def test_one_call_road_reads_counts_back_in_the_recorded_physical_units(tmp_path, monkeypatch,
                                                                         dtype, scale):
    from zemakit.dataset.dataset import ZEMADataset

    counts = scene_counts(dtype)
    write_frames(tmp_path / "in", counts, dtype=dtype)
    out = tmp_path / "scene.zema"
    monkeypatch.setenv("ZEMAKIT_TILED_WORKERS", "1")
    cfg = one_call(tmp_path / "in", out, save_residuals=True, residual_threshold=RESIDUAL)
    assert cfg.data_scale == scale

    with zipfile.ZipFile(out) as z:
        bands = json.loads(z.read("meta.json"))["bands"]
    assert [(b["scale_factor"], b["add_offset"]) for b in bands] == [(scale, 0.0)] * 3
    want = counts * np.float64(scale)  # physical = raw x scale + offset
    for b, band in enumerate(bands):
        assert band["valid_range"] == pytest.approx(
            [want[..., b].min(), want[..., b].max()], rel=1e-6)

    with ZEMADataset(str(out), "native_cpu") as ds:
        got = np.stack([ds.read(t) for t in range(counts.shape[0])])
        metrics = ds.metrics()
    err = got - want
    assert np.abs(err).max() <= RESIDUAL * 1.05, np.abs(err).max()
    assert metrics["unit"] == "physical"
    for b, m in enumerate(metrics["bands"]):
        rmse = float(np.sqrt(np.mean(err[..., b] ** 2)))
        assert m["n_valid"] == counts[..., 0].size
        assert m["rmse"] == pytest.approx(rmse, rel=0.01)
        assert m["max"] == pytest.approx(np.abs(err[..., b]).max(), rel=0.01)
        assert m["psnr"] == pytest.approx(20 * np.log10(want[..., b].max() / m["rmse"]))


def test_bake_preview_stores_the_overview_a_viewer_paints_first(tmp_path, capsys):
    import zemakit
    from zemakit.format.container import Container
    from zemakit.overview import SIDECAR_NAME, _overview_with_frame, read_overview, render_overview
    from zemakit.tiled import encode_tiled

    write_frames(tmp_path / "in", smooth_cube(frames=2, h=12, w=12, bands=2))
    kwargs = dict(input_path=tmp_path / "in", params_override=dict(SMALL_FIELD, batch_size=2048),
                  data_scale=1.0, valid_range=[0, 1], workers=1)
    baked = encode_tiled(output_path=tmp_path / "baked.zema", bake_preview=True, **kwargs)
    plain = encode_tiled(output_path=tmp_path / "plain.zema", bake_preview=False, **kwargs)
    assert capsys.readouterr().out == ""  # nothing said about the preview either way
    with zipfile.ZipFile(baked) as z, zipfile.ZipFile(plain) as p:
        assert z.namelist() == p.namelist() + [SIDECAR_NAME]
    with zemakit.open(str(baked)) as ds:
        want, want_transform = render_overview(ds)
    with Container(baked) as c:
        got, transform = read_overview(c)
        assert _overview_with_frame(c)[2] == 0  # what the viewer loads: the first frame
    assert got.shape == (12, 12, 2) and transform == want_transform
    np.testing.assert_array_equal(got, want)


def test_a_preview_that_cannot_be_baked_leaves_the_container_whole(tmp_path, monkeypatch,
                                                                   capsys):
    import zemakit.overview
    from zemakit.tiled import encode_tiled

    def fails(path, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(zemakit.overview, "bake_overview", fails)
    write_frames(tmp_path / "in", smooth_cube(frames=2, h=8, w=8, bands=1))
    out = tmp_path / "out.zema"
    assert encode_tiled(input_path=tmp_path / "in", output_path=out, bake_preview=True,
                        params_override=dict(SMALL_FIELD, batch_size=2048), data_scale=1.0,
                        workers=1) == str(out)
    assert capsys.readouterr().out == (
        f"bake_preview: no overview was baked into {out} (OSError: disk full); the container "
        "is complete without it; zemakit.overview.bake_overview(path) tries again\n")
    with zipfile.ZipFile(out) as z:
        assert z.testzip() is None and "overview.tif" not in z.namelist()


def test_dask_executor_runs_the_same_tiles_as_the_process_pool(tmp_path):
    distributed = pytest.importorskip("distributed")
    from zemakit.tiled import encode_tiled

    write_frames(tmp_path / "in", smooth_cube(frames=2, h=16, w=16, bands=1))
    kwargs = dict(input_path=tmp_path / "in", xy_tile_size=8, t_tile_size=-1, overlap=2,
                  params_override=dict(SMALL_FIELD, batch_size=2048), data_scale=1.0,
                  valid_range=[0, 1], workers=2)
    pool = encode_tiled(output_path=tmp_path / "pool.zema", **kwargs)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        executor = client.get_executor()
        assert isinstance(executor, concurrent.futures.Executor)
        dask = encode_tiled(output_path=tmp_path / "dask.zema", executor=executor, **kwargs)
    (m_pool, c_pool), (m_dask, c_dask) = _entries(pool), _entries(dask)
    assert [c["id"] for c in m_dask["chunks"]] == [[0, 0, 0], [0, 0, 1], [0, 1, 0], [0, 1, 1]]
    assert m_dask == m_pool
    assert c_dask == c_pool  # one seed and one thread count per tile: the same bytes


def test_first_chunk_of_a_haloed_container_loads_in_the_reader_and_the_cube_host(
        tmp_path, monkeypatch):
    import zemakit.reader.reader as reader_module
    from zemakit.dataset.dataset import ZEMADataset
    from zemakit.reader.reader import ZEMAReader
    from zemakit.server.services.cube_host import CubeHost
    from zemakit.tiled import encode_tiled

    cube = smooth_cube(frames=2, h=8, w=16, bands=2)
    cube[0, 2:4, 3:5] = -9999.0  # per-frame no data inside the first chunk's core
    cube[1, 5, 1] = -9999.0
    write_frames(tmp_path / "in", cube, nodata=-9999.0)
    overlap = 2
    path = encode_tiled(input_path=tmp_path / "in", output_path=tmp_path / "halo.zema",
                        xy_tile_size=8, t_tile_size=1, overlap=overlap, t_overlap=1,
                        mask_mode="dynamic",
                        params_override=dict(SMALL_FIELD, epochs=5, batch_size=2048),
                        data_scale=1.0, valid_range=[0, 1], workers=2)
    manifest, _ = _entries(path)
    assert manifest["chunks"][0]["bounds"] == {"time": [0, 1], "y": [0, 8], "x": [0, 8]}

    reader = ZEMAReader("native_cpu")
    reader.load(path)
    # The stored region: the core and its halo, clipped to the cube (8 rows, 10 columns, both
    # frames).
    assert reader.dataset_meta["shape"] == [2, 8, 10, 2]
    host = CubeHost()
    file_id = host.load(path, "native_cpu")
    record = host.get_metadata(file_id)
    assert (record["height"], record["width"], record["n_timestamps"]) == (8, 10, 2)
    assert record["has_mask"]

    # Away from the seam, where the dataset blends in the next chunk, the chunk is the cube.
    own = slice(0, 8 - overlap)
    with ZEMADataset(path, "native_cpu") as ds:
        want = np.stack([ds.read(t) for t in range(2)])
    for t in range(2):
        np.testing.assert_allclose(reader.reconstruct_single_frame(t)[:, own], want[t][:, own],
                                   atol=1e-6)
    for row, col in [(2, 3), (5, 1), (6, 4)]:
        got = host.pixel_series(file_id, row, col)
        np.testing.assert_allclose([e["values"] for e in got["series"]], want[:, row, col],
                                   atol=1e-6)
        assert got["nan_mask"] == list(np.isnan(want[:, row, col, 0]))
    host.unload_all()

    # A replacement builder is told the container's halo.
    seen = {}
    builtin = reader_module._build_legacy_dataset_meta

    def build(**kwargs):
        seen.update(kwargs)
        return builtin(**kwargs)

    monkeypatch.setattr(reader_module, "_build_legacy_dataset_meta", build)
    ZEMAReader("native_cpu").load(path)
    assert (seen["overlap"], seen["t_overlap"]) == (overlap, 1)


def test_tiled_arguments_run_the_encoder_on_a_callers_executor(tmp_path):
    import multiprocessing

    from zemakit.dataset.dataset import ZEMADataset
    from zemakit.encoder.autopilot import tiled_arguments
    from zemakit.encoder.config import ZEMAConfig
    from zemakit.tiled import encode_tiled

    write_frames(tmp_path / "in", smooth_cube(frames=2, h=16, w=16, bands=1))
    cfg = ZEMAConfig.from_dict(_planner_dict(tmp_path / "in", tmp_path / "out.zema",
                                             xy_tile_size=8, t_tile_size=-1))
    with concurrent.futures.ProcessPoolExecutor(
            2, mp_context=multiprocessing.get_context("spawn")) as pool:
        path = encode_tiled(**tiled_arguments(cfg), executor=pool)
    manifest, _ = _entries(path)
    assert [c["id"] for c in manifest["chunks"]] == [[0, 0, 0], [0, 0, 1], [0, 1, 0], [0, 1, 1]]
    with ZEMADataset(str(path), "native_cpu") as ds:
        assert ds.read(1).shape == (16, 16, 1)


@pytest.fixture
def tiled():
    return pytest.importorskip("zemakit.encoder.tiled")


def _plan(tiled, folder, valid_range=None):
    return tiled.plan_input(input_path=folder, dataset_mode="standard", tile_name=None,
                            data_scale=1.0, valid_range=valid_range, xy_tile_size=-1,
                            t_tile_size=-1, overlap=0, t_overlap=0, only_tiles=None)


def test_frames_sharing_a_timestamp_are_refused_before_training(tmp_path, tiled):
    from zemakit.tiled import encode_tiled

    cube = smooth_cube(frames=3, h=8, w=8, bands=1)
    write_frames(tmp_path / "in", cube, names=["b.tif", "a.tif", "c.tif"])  # no dates
    with pytest.raises(ValueError, match=r"a\.tif and b\.tif share the timestamp 2025-01-01.*"
                                         r"Name each frame file with its date"):
        encode_tiled(input_path=tmp_path / "in", output_path=tmp_path / "x.zema",
                     params_override=SMALL_FIELD, workers=1)
    assert not (tmp_path / "x.zema").exists()
    # One undated file stays a one-frame cube.
    write_frames(tmp_path / "one", cube[:1], names=["only.tif"])
    assert _plan(tiled, tmp_path / "one")["extent"] == (1, 8, 8)


@pytest.mark.parametrize("form", ["pr_20180913T{h:02d}00.tif", "pr_20180913T{h:02d}0000.tif",
                                  "pr_2018-09-13T{h:02d}:00.tif"])
def test_hourly_frames_are_dated_to_their_hour(tmp_path, tiled, form):
    from zemakit.encoder.inputscan import probe

    names = [form.format(h=h) for h in (19, 20, 21)]
    write_frames(tmp_path / "in", smooth_cube(frames=3, h=4, w=4, bands=1), names=names)
    hours = [dt.datetime(2018, 9, 13, h) for h in (19, 20, 21)]
    assert probe(tmp_path / "in").dates == hours
    assert _plan(tiled, tmp_path / "in")["timestamps"] == [f"{d}" for d in hours]


REMEDY = ("set input_valid_range to the data's physical range, or to null to keep every "
          "finite value")


def test_valid_range_warns_with_share_and_extremes_and_refuses_when_nothing_is_left(
        tmp_path, tiled, capsys):
    # Band 0 runs over [0, 2], band 1 stays inside [0, 1]: the mask drops whole pixels.
    cube = np.stack([np.linspace(0.0, 2.0, 2 * 4 * 5, dtype=np.float32).reshape(2, 4, 5),
                     np.full((2, 4, 5), 0.5, np.float32)], axis=-1)
    write_frames(tmp_path / "in", cube)
    _plan(tiled, tmp_path / "in", valid_range=[0, 1])
    above = int((cube[..., 0] > 1.0).sum())
    line = capsys.readouterr().out.strip()
    assert line == (f"Warning: input_valid_range [0, 1] makes {above} of 40 valid pixels "
                    f"({100 * above / 40:.2f}%) no data; observed minimum 0, maximum 2; {REMEDY}")
    _plan(tiled, tmp_path / "in", valid_range=[0, 2])
    assert capsys.readouterr().out == ""
    with pytest.raises(ValueError, match=r"input_valid_range \[5, 6\] excludes every valid pixel"):
        _plan(tiled, tmp_path / "in", valid_range=[5, 6])


def test_a_range_that_leaves_no_pixel_fails_though_half_the_samples_are_inside(tmp_path):
    from zemakit.tiled import encode_tiled

    cube = np.stack([np.full((2, 6, 6), 0.5, np.float32),   # band 1 in [0, 1]
                     np.full((2, 6, 6), 15.0, np.float32)], axis=-1)  # band 2 in [10, 20]
    write_frames(tmp_path / "in", cube)
    with pytest.raises(ValueError, match=r"^input_valid_range \[0, 1\] excludes every valid "
                                         r"pixel \(observed 0.5 .. 15\); set input_valid_range"):
        encode_tiled(input_path=tmp_path / "in", output_path=tmp_path / "x.zema",
                     params_override=SMALL_FIELD, valid_range=[0, 1], data_scale=1.0, workers=1)
    assert not (tmp_path / "x.zema").exists()


_CENSUS_UNDER_A_LIMIT = """
import resource, sys
from zemakit.encoder import tiled
data = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmData:"))
resource.setrlimit(resource.RLIMIT_DATA, (data + (384 << 20), resource.RLIM_INFINITY))
tiled.plan_input(input_path=sys.argv[1], dataset_mode="standard", tile_name=None,
                 data_scale=1.0, valid_range=[0, 1], xy_tile_size=2048, t_tile_size=-1,
                 overlap=0, t_overlap=0, only_tiles=None)
"""


def test_the_census_of_a_large_frame_stays_in_bounded_memory(tmp_path):
    import os
    import subprocess
    import sys
    from pathlib import Path

    import rasterio
    from rasterio.transform import Affine

    import zemakit

    # A few kilobytes that claim 8192 x 8192 float32: read whole as float64, 512 MB.
    (tmp_path / "in").mkdir()
    with rasterio.open(tmp_path / "in" / "big_20200101.tif", "w", driver="GTiff", width=8192,
                       height=8192, count=1, dtype="float32", crs="EPSG:32633",
                       transform=Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4100000.0),
                       tiled=True, sparse_ok=True, compress="deflate"):
        pass
    env = dict(os.environ, GDAL_CACHEMAX="32",
               PYTHONPATH=str(Path(zemakit.__file__).resolve().parents[1]))
    run = subprocess.run([sys.executable, "-c", _CENSUS_UNDER_A_LIMIT, str(tmp_path / "in")],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]


def test_existing_target_and_bad_requests_are_refused_before_training(tmp_path):
    from zemakit.tiled import encode_tiled

    write_frames(tmp_path / "in", smooth_cube(frames=2, h=8, w=8, bands=1))
    base = dict(input_path=tmp_path / "in", params_override=SMALL_FIELD, workers=1)
    (tmp_path / "old.zema").write_bytes(b"keep")
    with pytest.raises(FileExistsError):
        encode_tiled(output_path=tmp_path / "old.zema", **base)
    assert (tmp_path / "old.zema").read_bytes() == b"keep"
    cases = [
        (dict(only_tiles=[[0, 5, 0]], xy_tile_size=4), ValueError, r"only_tiles holds \[0, 5, 0\]"),
        (dict(overlap=-1), ValueError, "overlap must be 0 or more pixels, got -1"),
        (dict(params_override={"epochs": 3}), ValueError, "params_override lacks the model sizes"),
        (dict(dataset_mode="higlass_lai_fpar",
              layout={"variables": [{"name": "LAI", "subdir": "LAI/../x", "scale": 0.1}]}),
         ValueError, "must be one plain path component"),
        (dict(dataset_mode="HiGLASS",
              layout={"variables": [{"subdir": "LAI/h2"}, {"subdir": "FPAR/h1"}]}),
         ValueError, r"name different tiles \['h1', 'h2'\]; a tiled encode reads one tile"),
        (dict(data_scale=[0.1, 0.004]), ValueError,
         r"layout scales \[0.004, 0.1\] differ; .* so give one data_scale"),
    ]
    for extra, kind, message in cases:
        with pytest.raises(kind, match=message):
            encode_tiled(output_path=tmp_path / "new.zema", **{**base, **extra})
    assert not (tmp_path / "new.zema").exists()


LAI_FPAR = {"variables": [{"name": "LAI", "subdir": "LAI/h1", "scale": 0.1},
                          {"name": "FPAR", "subdir": "FPAR/h1", "scale": 0.1}],
            "step_days": 5, "not_read": object()}


@pytest.mark.parametrize("mode, layout, data_scale, want", [
    ("higlass", LAI_FPAR, 7.0, ("h1", 0.1)),  # the layout's one scale wins
    ("standard", LAI_FPAR, None, (None, 0.1)),
    ("higlass_lai_fpar", None, [0.5, 0.5], (None, 0.5)),
    ("standard", ["not", "a", "layout"], (2, 2.0), (None, 2.0)),
    ("standard", None, [], (None, None)),
    ("standard", None, 3, (None, 3)),  # a single value passes as given
])
def test_layout_settings_give_the_tile_and_one_scale(tiled, mode, layout, data_scale, want):
    got = tiled.layout_settings(dataset_mode=mode, layout=layout, data_scale=data_scale)
    assert got == want and type(got[1]) is type(want[1])
