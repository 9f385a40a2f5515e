"""The external validity mask and the Apply Mask switch on a loaded viewer."""

import numpy as np
import pytest
import rasterio
from rasterio.enums import Resampling

import render_containers as rc


def values(k):
    return [0.2 + 0.1 * k[2], 0.5, 0.7]


@pytest.fixture
def loaded(viewer, tmp_path, capsys):
    path = tmp_path / "c.zema"
    rc.constant_grid(path, values, grid=(1, 1, 2), chunk=(3, 40, 30))
    viewer.mode_var.set("native_cpu")
    viewer.load_model(str(path))
    capsys.readouterr()
    return viewer


def rasterio_valid(path, H, W):
    with rasterio.open(path) as ds:
        band = ds.read(1, out_shape=(H, W), resampling=Resampling.nearest)
        nodata = ds.nodata
    if nodata is not None and np.isnan(nodata):
        return ~np.isnan(band)
    return band != (nodata if nodata is not None else 0)


def test_nothing_loaded_asks_nothing(viewer, choosers):
    viewer.load_mask()
    viewer._on_apply_mask_changed()
    assert choosers.calls == [] and viewer.external_mask_bool is None


def test_cancelled_dialog(loaded, choosers):
    choosers.answers["askopenfilename"] = ""
    loaded.load_mask()
    assert choosers.calls == [("askopenfilename", {"filetypes": [("GeoTIFF", "*.tif;*.tiff")]})]
    assert loaded.external_mask_bool is None


@pytest.mark.parametrize("name, data, nodata", [
    ("half255", np.random.default_rng(0).choice([0, 7, 255], (20, 30)).astype(np.uint8), 255),
    ("none", np.random.default_rng(1).integers(-2, 3, (40, 60)).astype(np.int16), None),
    ("nan", np.random.default_rng(2).choice([np.nan, 0.0, 3.0], (13, 17)).astype(np.float32),
     float("nan")),
    ("bands", np.random.default_rng(3).integers(0, 2, (2, 40, 60)).astype(np.uint8), None),
])
def test_load_mask_reads_band_one_at_frame_size(loaded, choosers, tmp_path, capsys, name, data,
                                                nodata):
    path = rc.write_mask(tmp_path / f"{name}.tif", data, nodata)
    loaded.global_vmin, loaded.global_vmax = 0.1, 0.9
    choosers.answers["askopenfilename"] = path
    loaded.load_mask()
    want = rasterio_valid(path, 40, 60)
    np.testing.assert_array_equal(loaded.external_mask_bool, want)
    assert loaded.has_mask and loaded.external_mask_bool.shape == (40, 60)
    assert capsys.readouterr().out == f"External Mask Loaded: {path}\n"
    assert (loaded.global_vmin, loaded.global_vmax) == (0.1, 0.9)  # kept
    shown = np.asarray(loaded.cached_pil_img)
    assert not shown[~want].any() and shown[want].all()


def test_switch_off_keeps_the_mask_unused_and_on_applies_it(loaded, choosers, tmp_path, capsys):
    data = np.ones((40, 60), np.uint8)
    data[:, :10] = 0
    path = rc.write_mask(tmp_path / "m.tif", data)
    loaded.apply_mask.set(False)
    unmasked = np.asarray(loaded.cached_pil_img)
    assert unmasked[:, :10].any()
    choosers.answers["askopenfilename"] = path
    loaded.load_mask()
    np.testing.assert_array_equal(np.asarray(loaded.cached_pil_img), unmasked)  # not applied
    loaded.apply_mask.set(True)
    loaded._on_apply_mask_changed()
    assert loaded.global_vmin is not None  # computed afresh by the forced render
    assert "Stretch [Linear 2%]" in capsys.readouterr().out
    assert not np.asarray(loaded.cached_pil_img)[:, :10].any()


def test_second_mask_replaces_and_another_container_drops_it(loaded, choosers, tmp_path):
    first = rc.write_mask(tmp_path / "a.tif", np.ones((4, 4), np.uint8))
    second = rc.write_mask(tmp_path / "b.tif", np.zeros((4, 4), np.uint8))
    for path in (first, second):
        choosers.answers["askopenfilename"] = path
        loaded.load_mask()
    assert not loaded.external_mask_bool.any()
    loaded.load_model(loaded.loaded_path)
    assert loaded.external_mask_bool is None


def test_unreadable_file_shows_mask_error_and_keeps_the_old_mask(loaded, choosers, tmp_path):
    good = rc.write_mask(tmp_path / "a.tif", np.ones((4, 4), np.uint8))
    choosers.answers["askopenfilename"] = good
    loaded.load_mask()
    old = loaded.external_mask_bool
    junk = tmp_path / "junk.tif"
    junk.write_text("no raster here")
    choosers.answers["askopenfilename"] = str(junk)
    loaded.load_mask()
    name, call = choosers.calls[-1]
    assert name == "showerror" and call["title"] == "Mask Error" and call["message"]
    assert loaded.external_mask_bool is old


def test_switch_rerenders_same_date(loaded, capsys):
    stamp = loaded.time_slider.get()
    loaded.last_rendered_ts = stamp  # the slider handler would skip this value
    before = loaded.cached_pil_img
    loaded._on_apply_mask_changed()
    assert loaded.cached_pil_img is not before and loaded.last_rendered_ts == stamp
