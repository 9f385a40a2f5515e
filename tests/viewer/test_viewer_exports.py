"""The raw frame of the view and the visual and raw GeoTIFF exports, read back with
rasterio and gdalinfo."""

import subprocess
from datetime import datetime

import numpy as np
import pytest
import rasterio

import render_containers as rc
from zemakit.viewer._exports import grid_transform, shift_transform

TRANSFORM = (10.0, 0.0, 100.0, 0.0, -10.0, 900.0)


def values(k):
    return [0.2 + 0.5 * k[2], 0.5, 0.7]


@pytest.fixture
def loaded(viewer, tmp_path, capsys):
    """A viewer over three frames of 20 x 60 pixels, 3 bands, in EPSG:32633."""
    path = tmp_path / "c.zema"
    rc.constant_grid(path, values, grid=(1, 1, 2), chunk=(3, 20, 30), crs="EPSG:32633",
                     times=["2021-01-01", "2021-01-02", "2021-01-05"])
    viewer.mode_var.set("native_cpu")
    viewer.load_model(str(path))
    capsys.readouterr()
    return viewer


def decoded(viewer, t_idx, row_off=0, col_off=0, height=20, width=60):
    return viewer.reader.reconstruct_window(t_idx=t_idx, row_off=row_off, col_off=col_off,
                                            height=height, width=width)


def gdalinfo(path):
    return subprocess.run(["gdalinfo", str(path)], check=True, capture_output=True,
                          text=True).stdout


def image_structure(path):
    with rasterio.open(path) as ds:
        return ds.tags(ns="IMAGE_STRUCTURE")


class WindowReader:
    """Records reconstruct_window's keywords; answers with an array of the asked size."""

    def __init__(self, transform, two_d=False):
        self.dataset_meta = {"transform": transform}
        self.two_d, self.calls = two_d, []

    def reconstruct_window(self, **kw):
        self.calls.append(kw)
        shape = (kw["height"], kw["width"]) + (() if self.two_d else (2,))
        return np.arange(np.prod(shape), dtype=np.float64).reshape(shape)


@pytest.mark.parametrize("crop, transform, two_d, want_call, want_t", [
    (None, TRANSFORM, False, (0, 0, 20, 60), TRANSFORM),
    ((10, 5, 40, 15), TRANSFORM, False, (5, 10, 10, 30), (10, 0, 200, 0, -10, 850)),
    ((10.7, 5.2, 40.9, 15.0), TRANSFORM, True, (5, 10, 10, 30), (10, 0, 200, 0, -10, 850)),
    # rotated: c' = a*x0 + b*y0 + c, f' = d*x0 + e*y0 + f
    ((100, 50, 300, 250), (2.0, 0.5, 1.0, 0.25, -3.0, 7.0), False, (50, 100, 200, 200),
     (2.0, 0.5, 226.0, 0.25, -3.0, -118.0)),
])
def test_raw_frame_region_and_transform(viewer, crop, transform, two_d, want_call, want_t):
    viewer.reader = WindowReader(list(transform), two_d)
    viewer.H, viewer.W, viewer.cropped_region = 20, 60, crop
    data, t = viewer._generate_raw_data_for_t(2)
    (call,) = viewer.reader.calls
    assert call == dict(t_idx=2, t_norm=None, row_off=want_call[0], col_off=want_call[1],
                        height=want_call[2], width=want_call[3], band_idx=-1)
    assert data.dtype == np.float32 and data.shape == (want_call[2], want_call[3],
                                                       1 if two_d else 2)
    assert list(t) == pytest.approx(want_t)


def test_raw_frame_without_transform_fails(viewer):
    viewer.reader = WindowReader(None)
    viewer.H, viewer.W, viewer.cropped_region = 4, 4, None
    with pytest.raises((TypeError, ValueError)):
        viewer._generate_raw_data_for_t(0)


@pytest.mark.parametrize("extent, dims, want", [
    ((0, 0, 60, 20), (60, 20), TRANSFORM),  # a view at its own size: unchanged
    ((10, 5, 40, 15), (30, 10), (10, 0, 200, 0, -10, 850)),
    ((0, 0, 3200, 1600), (1600, 800), (20, 0, 100, 0, -20, 900)),
    ((100, 0, 400, 90), (100, 45), (30, 0, 1100, 0, -20, 900)),
])
def test_grid_transform(extent, dims, want):
    assert grid_transform(TRANSFORM, extent, dims) == pytest.approx(want)
    if tuple(dims) == (extent[2] - extent[0], extent[3] - extent[1]):
        assert grid_transform(TRANSFORM, extent, dims) == shift_transform(TRANSFORM, *extent[:2])


# ---- visual export ----

def test_visual_warns_without_an_image(viewer, choosers):
    viewer.save_current_view_as_tif()
    assert choosers.calls == [("showwarning", {"title": "Warning",
                                               "message": "No image rendered yet."})]


@pytest.mark.parametrize("current, mode, name", [
    (datetime(2023, 1, 15), "RGB", "ZEMA_RGB_20230115.tif"),
    (datetime(2023, 1, 15, 23, 59), "NDVI", "ZEMA_NDVI_20230115.tif"),
    (None, "RGB", "output.tif"),
])
def test_visual_default_name_and_cancel(loaded, choosers, tmp_path, capsys, current, mode, name):
    loaded.current_dt = current
    loaded.display_mode.set(mode)
    choosers.answers["asksaveasfilename"] = ""
    loaded.save_current_view_as_tif()
    assert choosers.calls == [("asksaveasfilename", {
        "defaultextension": ".tif", "initialfile": name,
        "filetypes": [("GeoTIFF", "*.tif;*.tiff")]})]
    assert capsys.readouterr().out == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.zema"]


@pytest.mark.parametrize("crop, max_dim, want_size, want_t", [
    (None, 1600, (60, 20), TRANSFORM),
    ((10, 5, 40, 15), 1600, (30, 10), (10, 0, 200, 0, -10, 850)),
    (None, 30, (30, 20), (20, 0, 100, 0, -10, 900)),  # decimated: columns twice as wide
])
def test_visual_export(loaded, choosers, tmp_path, capsys, crop, max_dim, want_size, want_t):
    loaded.cropped_region, loaded.max_render_dim = crop, max_dim
    loaded.render_image_fast()
    out = tmp_path / "view.tif"
    choosers.answers["asksaveasfilename"] = str(out)
    loaded.save_current_view_as_tif()
    assert capsys.readouterr().out == f"Saved view to {out}\n"
    picture = np.asarray(loaded.cached_pil_img)
    with rasterio.open(out) as ds:
        assert (ds.width, ds.height, ds.count) == want_size + (3,)
        assert ds.dtypes == ("uint8",) * 3 and ds.nodata is None
        assert ds.crs.to_epsg() == 32633
        assert tuple(ds.transform)[:6] == pytest.approx(want_t)
        assert ds.profile["compress"] == "lzw"
        np.testing.assert_array_equal(np.transpose(ds.read(), (1, 2, 0)), picture)
    assert "Driver: GTiff" in gdalinfo(out)
    assert out.read_bytes()[2:4] in (b"\x2b\x00", b"\x00\x2b")  # BigTIFF, though small
    assert [c[0] for c in choosers.calls] == ["asksaveasfilename"]


def test_visual_one_channel_image(loaded, choosers, tmp_path):
    from PIL import Image

    loaded.cached_pil_img = Image.fromarray(np.arange(1200, dtype=np.uint8).reshape(20, 60) % 251)
    out = tmp_path / "grey.tif"
    choosers.answers["asksaveasfilename"] = str(out)
    loaded.save_current_view_as_tif()
    with rasterio.open(out) as ds:
        assert ds.count == 1
        np.testing.assert_array_equal(ds.read(1), np.asarray(loaded.cached_pil_img))


def refused_by_gdal(write, path):
    """`write` (write_geotiff or start_geotiff), with the file at `path` asked in a form GDAL
    refuses once the writer's temporary exists: a write that fails part-way."""
    def wrapped(data, target, **kw):
        if str(target) == str(path):
            kw.update(dtype="int16", compress="lzw", predictor=3)
        return write(data, target, **kw)
    return wrapped


def test_visual_failure_keeps_the_file_it_would_replace(loaded, choosers, tmp_path, capsys,
                                                        monkeypatch):
    import zemakit.viewer._export_methods as methods

    out = tmp_path / "old.tif"
    out.write_bytes(b"kept")
    monkeypatch.setattr(methods, "write_geotiff", refused_by_gdal(methods.write_geotiff, out))
    choosers.answers["asksaveasfilename"] = str(out)
    loaded.save_current_view_as_tif()
    (name, box), = [c for c in choosers.calls if c[0] != "asksaveasfilename"]
    assert (name, box["title"]) == ("showerror", "Error")
    assert box["message"].startswith("Failed to save TIF:\n") and str(out) in box["message"]
    assert out.read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("old")) == ["old.tif"]
    assert "Traceback" in capsys.readouterr().err


# ---- raw exports ----

def test_raw_exports_do_nothing_unloaded(viewer, choosers):
    viewer.save_current_frame_raw()
    viewer.save_time_series_raw()
    assert choosers.calls == []


@pytest.mark.parametrize("current, crop, t_idx, name", [
    (datetime(2021, 1, 2), None, 1, "Raw_20210102_Full.tif"),
    (datetime(2021, 1, 3, 12), (10, 5, 40, 15), 1, "Raw_20210102_Crop.tif"),  # tie: earlier
    (datetime(2021, 1, 4), None, 2, "Raw_20210105_Full.tif"),
])
def test_raw_frame_export(loaded, choosers, tmp_path, capsys, current, crop, t_idx, name):
    loaded.current_dt, loaded.cropped_region = current, crop
    out = tmp_path / "raw.tif"
    choosers.answers["asksaveasfilename"] = str(out)
    loaded.save_current_frame_raw()
    assert choosers.calls == [
        ("asksaveasfilename", {"defaultextension": ".tif", "initialfile": name,
                               "filetypes": [("GeoTIFF", "*.tif")]}),
        ("showinfo", {"title": "Success", "message": f"Saved:\n{out}"})]
    assert capsys.readouterr().out == f"Generating Raw Data...\nSaved Raw Frame to {out}\n"
    x0, y0, x1, y1 = crop or (0, 0, 60, 20)
    want = decoded(loaded, t_idx, y0, x0, y1 - y0, x1 - x0)
    with rasterio.open(out) as ds:
        assert ds.dtypes == ("float32",) * 3 and np.isnan(ds.nodata)
        assert ds.descriptions == ("Band_1", "Band_2", "Band_3")
        assert ds.crs.to_epsg() == 32633
        assert tuple(ds.transform)[:6] == pytest.approx(
            shift_transform(TRANSFORM, x0, y0))
        np.testing.assert_array_equal(np.transpose(ds.read(), (1, 2, 0)), want)
    assert image_structure(out)["COMPRESSION"] == "LZW"
    info = gdalinfo(out)
    assert "PREDICTOR=2" in info and "NoData Value=nan" in info


def test_raw_frame_keeps_nan_pixels(loaded, choosers, tmp_path):
    frame = np.full((20, 60, 3), 0.5, np.float32)
    frame[3, 4, :] = np.nan
    loaded._generate_raw_data_for_t = lambda t_idx: (frame, list(TRANSFORM))
    out = tmp_path / "nan.tif"
    choosers.answers["asksaveasfilename"] = str(out)
    loaded.save_current_frame_raw()
    with rasterio.open(out) as ds:
        back = ds.read()
    assert np.isnan(back[:, 3, 4]).all() and np.isfinite(back).sum() == 3 * 1200 - 3


@pytest.mark.parametrize("names", [None, ["Band_1", "Band_2", "Band_3"]])
def test_raw_file_is_the_one_rasterio_writes(tmp_path, names):
    """Strips of one row and of many, NaN pixels: the same bytes as rasterio's band-by-band
    write of the raw profile, whatever threads compress them."""
    from rasterio.transform import Affine

    from zemakit.viewer._export_methods import _write_raw

    rng = np.random.default_rng(3)
    frame = np.cumsum(rng.normal(size=(70, 900, 3)).astype(np.float32), axis=1)
    frame[4, 9, 1] = frame[60:, :40, :] = np.nan
    ours, theirs = tmp_path / "ours.tif", tmp_path / "theirs.tif"
    _write_raw(str(ours), frame, list(TRANSFORM), "EPSG:32633", names)
    with rasterio.open(theirs, "w", driver="GTiff", dtype="float32", nodata=float("nan"),
                       width=900, height=70, count=3, crs="EPSG:32633",
                       transform=Affine(*TRANSFORM), compress="lzw", predictor=2) as dst:
        for k in range(3):
            dst.write(frame[:, :, k], k + 1)
            if names:
                dst.set_band_description(k + 1, names[k])
    assert ours.read_bytes() == theirs.read_bytes()
    with rasterio.open(ours) as ds:
        assert ds.descriptions == tuple(names or (None,) * 3)
        assert ds.tags(ns="IMAGE_STRUCTURE") == {"COMPRESSION": "LZW", "INTERLEAVE": "PIXEL",
                                                 "PREDICTOR": "2"}
        np.testing.assert_array_equal(np.transpose(ds.read(), (1, 2, 0)), frame)


def test_time_series_export(loaded, choosers, tmp_path, capsys):
    folder = tmp_path / "out"
    folder.mkdir()
    choosers.answers["askdirectory"] = str(folder)
    loaded.save_time_series_raw()
    assert choosers.calls == [
        ("askdirectory", {"title": "Select Output Directory for Time Series"}),
        ("showinfo", {"title": "Success", "message": f"Exported 3 files to:\n{folder}"})]
    assert capsys.readouterr().out == "Starting Batch Export of 3 frames...\nBatch Export Done.\n"
    names = ["ZEMA_Raw_20210101_Full.tif", "ZEMA_Raw_20210102_Full.tif",
             "ZEMA_Raw_20210105_Full.tif"]
    assert sorted(p.name for p in folder.iterdir()) == names
    for t_idx, name in enumerate(names):
        with rasterio.open(folder / name) as ds:
            assert ds.descriptions == (None, None, None)
            assert ds.dtypes == ("float32",) * 3 and np.isnan(ds.nodata)
            np.testing.assert_array_equal(np.transpose(ds.read(), (1, 2, 0)),
                                          decoded(loaded, t_idx))
        assert image_structure(folder / name)["PREDICTOR"] == "2"


def test_time_series_names_of_one_day_and_a_crop(viewer, choosers, tmp_path):
    path = tmp_path / "d.zema"
    rc.constant_grid(path, values, grid=(1, 1, 1), chunk=(3, 10, 10),
                     times=["2021-01-01T08:00", "2021-01-01T16:00", "2021-01-02"])
    viewer.mode_var.set("native_cpu")
    viewer.load_model(str(path))
    viewer.cropped_region = (2, 3, 7, 9)
    folder = tmp_path / "out"
    folder.mkdir()
    choosers.answers["askdirectory"] = str(folder)
    viewer.save_time_series_raw()
    assert sorted(p.name for p in folder.iterdir()) == [
        "ZEMA_Raw_20210101_Crop.tif", "ZEMA_Raw_20210101_Crop_2.tif",
        "ZEMA_Raw_20210102_Crop.tif"]
    with rasterio.open(folder / "ZEMA_Raw_20210101_Crop_2.tif") as ds:
        assert (ds.width, ds.height) == (5, 6)


@pytest.mark.parametrize("fails_at", ["decode", "write"])
def test_time_series_failure_at_the_second_frame(loaded, choosers, tmp_path, capsys, fails_at,
                                                 monkeypatch):
    import zemakit.viewer._export_methods as methods

    folder = tmp_path / "out"
    folder.mkdir()
    real = loaded._generate_raw_data_for_t
    asked = []

    def second_fails(t_idx):
        asked.append(t_idx)
        if t_idx == 1 and fails_at == "decode":
            raise RuntimeError("decoder lost frame 1")
        return real(t_idx)

    loaded._generate_raw_data_for_t = second_fails
    if fails_at == "write":
        monkeypatch.setattr(methods, "start_geotiff", refused_by_gdal(
            methods.start_geotiff, folder / "ZEMA_Raw_20210102_Full.tif"))
    choosers.answers["askdirectory"] = str(folder)
    loaded.save_time_series_raw()
    (name, box), = choosers.calls[1:]
    assert (name, box["title"]) == ("showerror", "Export Error")
    if fails_at == "decode":
        assert box["message"] == "decoder lost frame 1"
        assert asked == [0, 1]
    else:
        assert "ZEMA_Raw_20210102_Full.tif" in box["message"]
    assert sorted(p.name for p in folder.iterdir()) == ["ZEMA_Raw_20210101_Full.tif"]
    out = capsys.readouterr()
    assert "Batch Export Done." not in out.out
    assert ("RuntimeError" if fails_at == "decode" else "Error") in out.err


@pytest.mark.parametrize("change, want_sizes", [
    ("none", [(60, 20)] * 3),
    ("crop", [(60, 20), (30, 10), (30, 10)]),  # set while the first file is done
    ("reset", [(30, 10), (60, 20), (60, 20)]),
])
def test_time_series_region_follows_events_between_files(loaded, choosers, tmp_path,
                                                         monkeypatch, change, want_sizes):
    """The next frame is decoded while a file is written; a region the window's events
    change after that file still decides the next frame, as it would one frame at a time."""
    loaded.cropped_region = (10, 5, 40, 15) if change == "reset" else None
    real_update, updates = loaded.root.update, []

    def update():
        updates.append(loaded.cropped_region)
        if len(updates) == 1 and change != "none":
            loaded.cropped_region = (10, 5, 40, 15) if change == "crop" else None
        real_update()

    monkeypatch.setattr(loaded.root, "update", update)
    folder = tmp_path / "out"
    folder.mkdir()
    choosers.answers["askdirectory"] = str(folder)
    loaded.save_time_series_raw()
    assert len(updates) == 3
    files = sorted(folder.iterdir())
    suffix = "Crop" if change == "reset" else "Full"
    assert [p.name for p in files] == [f"ZEMA_Raw_{d}_{suffix}.tif"
                                       for d in ("20210101", "20210102", "20210105")]
    for t_idx, (path, size) in enumerate(zip(files, want_sizes)):
        x0, y0 = (10, 5) if size == (30, 10) else (0, 0)
        with rasterio.open(path) as ds:
            assert (ds.width, ds.height) == size
            assert tuple(ds.transform)[:6] == pytest.approx(shift_transform(TRANSFORM, x0, y0))
            np.testing.assert_array_equal(np.transpose(ds.read(), (1, 2, 0)),
                                          decoded(loaded, t_idx, y0, x0, size[1], size[0]))
