"""What a dataset makes of its reads: index shortcuts, the frame gradient and the exports."""

import os
import subprocess

import numpy as np
import pytest

import containers as ct

pytestmark = pytest.mark.filterwarnings("ignore::rasterio.errors.NotGeoreferencedWarning")


@pytest.fixture(scope="module")
def cube(tmp_path_factory):
    """2 x 2 chunks of 3 frames x 4 x 5 pixels, 4 bands, georeferenced, with a CRS."""
    pytest.importorskip("zemakit._native")
    return ct.write_grid(tmp_path_factory.mktemp("cube") / "cube.zema", grid=(1, 2, 2),
                         n_bands=4, crs="EPSG:32633", seed=11)


@pytest.fixture
def ds(cube):
    from zemakit.dataset import ZEMADataset

    with ZEMADataset(str(cube.path), "native_cpu") as d:
        yield d


@pytest.mark.parametrize("method, function, kwargs, bands", [
    ("ndvi", "compute_ndvi", {}, [0, 1]),
    ("ndvi", "compute_ndvi", {"red_band": 2, "nir_band": 3.9}, [2, 3]),
    ("evi", "compute_evi", {}, [0, 1, 2]),
    ("evi", "compute_evi", {"blue_band": 3, "red_band": 0, "nir_band": 1}, [3, 0, 1]),
    ("ndwi", "compute_ndwi", {"green_band": 1, "nir_band": 0}, [1, 0]),
    ("ndmi", "compute_ndmi", {}, [0, 1]),
])
def test_indices_hand_the_bands_read_in_order(ds, monkeypatch, method, function, kwargs, bands):
    import zemakit.analysis

    seen = []
    monkeypatch.setattr(zemakit.analysis, function, lambda *planes: seen.append(planes) or "r")
    window = (1, 2, 6, 4)
    assert getattr(ds, method)(1, window=window, **kwargs) == "r"
    frame = ds.read(1, window=window, bands=bands)
    (planes,) = seen
    assert len(planes) == len(bands)
    for k, plane in enumerate(planes):
        np.testing.assert_array_equal(plane, frame[..., k])


def test_indices_compute_with_the_analysis_functions(ds):
    from zemakit.analysis import compute_ndvi

    got = ds.ndvi(2, red_band=1, nir_band=3)
    frame = ds.read(2, bands=[1, 3])
    assert got.shape == (8, 10) and got.dtype == np.float32
    np.testing.assert_array_equal(got, compute_ndvi(frame[..., 0], frame[..., 1]))
    with pytest.raises(TypeError):
        ds.ndvi(0, 2)  # band arguments are keyword only
    with pytest.raises(TypeError, match="red_band"):
        ds.ndvi(red_band="2")


def test_gradient_is_central_differences_of_the_frame(ds):
    f = ds.read(1, window=(0, 0, 7, 6))
    dx, dy = ds.gradient(1, window=(0, 0, 7, 6))
    want_dx = np.zeros_like(f)
    want_dx[:, 1:-1] = (f[:, 2:] - f[:, :-2]) * np.float32(0.5)
    want_dy = np.zeros_like(f)
    want_dy[1:-1] = (f[2:] - f[:-2]) * np.float32(0.5)
    np.testing.assert_array_equal(dx, want_dx)
    np.testing.assert_array_equal(dy, want_dy)
    np.testing.assert_array_equal(ds.gradient(1, mode="dx", window=(0, 0, 7, 6)), want_dx)
    np.testing.assert_array_equal(ds.gradient(1, mode="dy", window=(0, 0, 7, 6)), want_dy)
    for mode in ("mag", "spatial_mag"):
        np.testing.assert_allclose(ds.gradient(1, mode=mode, window=(0, 0, 7, 6)),
                                   np.sqrt(want_dx ** 2 + want_dy ** 2), rtol=1e-6)
    # Under three rows there is no inner row: dy is all zeros.
    assert not ds.gradient(0, mode="dy", window=(0, 0, 5, 2)).any()


def test_temporal_gradient(ds):
    np.testing.assert_array_equal(ds.gradient(1, mode="temporal"), ds.read(2) - ds.read(1))
    np.testing.assert_array_equal(ds.gradient(0.5, mode="temporal"),
                                  ds.interpolate(0.501) - ds.interpolate(0.5))
    assert not ds.gradient(1.0, mode="temporal").any()
    with pytest.raises(ValueError, match="^temporal gradient unavailable at last frame$"):
        ds.gradient(2, mode="temporal")


def test_gradient_mode_errors_come_after_the_read(cube):
    from zemakit.dataset import ZEMADataset
    from zemakit.exceptions import ZEMAError

    ds = ZEMADataset(str(cube.path), "native_cpu")
    with pytest.raises(ValueError, match=r"^unknown gradient mode: 'Spatial'$"):
        ds.gradient(0, mode="Spatial")
    with pytest.raises(TypeError, match="mode"):
        ds.gradient(0, mode=1)
    ds.close()
    with pytest.raises(ZEMAError, match="Dataset is closed."):
        ds.gradient(0, mode="Spatial")


def test_frames_export_to_geotiffs(ds, tmp_path):
    import rasterio

    out = tmp_path / "a" / "b"
    ds.to_tifs(str(out), name_prefix="NDVI", progress=False)
    names = sorted(os.listdir(out))
    assert names == ["NDVI_2021-01-01.tif", "NDVI_2021-01-02.tif", "NDVI_2021-01-03.tif"]
    for i, name in enumerate(names):
        with rasterio.open(out / name) as src:
            assert src.crs.to_epsg() == 32633
            assert tuple(src.transform)[:6] == (10.0, 0.0, 100.0, 0.0, -10.0, 900.0)
            assert src.count == 4 and src.dtypes == ("float32",) * 4
            assert all(np.isnan(v) for v in src.nodatavals)
            assert src.descriptions == ("b0", "b1", "b2", "b3")
            np.testing.assert_array_equal(np.moveaxis(src.read(), 0, -1), ds.read(i))
    info = subprocess.run(["gdalinfo", str(out / names[0])], capture_output=True, text=True,
                          check=True).stdout
    assert 'ID["EPSG",32633]' in info and "Origin = (100.000000000000000,900.000000000000000)" in info
    assert "Type=Float32" in info and "NoData Value=nan" in info


def test_export_names_on_shared_dates_and_integer_types(tmp_path):
    import rasterio
    from zemakit.dataset import ZEMADataset

    shared = ct.write_grid(tmp_path / "shared.zema", grid=(1, 1, 1), seed=3,
                           times=["2021-03-01T08:00:00", "2021-03-01T16:00:00", "2021-03-02"])
    with ZEMADataset(str(shared.path), "native_cpu") as ds:
        ds.to_tifs(str(tmp_path / "s"), progress=False)
        with pytest.raises(ValueError, match="name_prefix"):
            ds.to_tifs(str(tmp_path / "s"), name_prefix="../out")
        ds.to_tif(str(tmp_path / "one.tif"), 1, out_dtype="uint8")
    assert sorted(os.listdir(tmp_path / "s")) == ["Frame_2021-03-01_1.tif",
                                                  "Frame_2021-03-01_2.tif", "Frame_2021-03-02.tif"]
    with rasterio.open(tmp_path / "one.tif") as src:
        assert src.dtypes[0] == "uint8"


@pytest.fixture(scope="module")
def gapped(tmp_path_factory):
    """One masked chunk of 3 frames x 4 x 5 pixels, 2 bands; NaN as its no-data value, as the
    compressor writes it."""
    pytest.importorskip("zemakit._native")
    return ct.write_grid(tmp_path_factory.mktemp("gapped") / "gapped.zema", grid=(1, 1, 1),
                         mask=True, missing_fill=float("nan"), crs="EPSG:32633", seed=4)


@pytest.mark.parametrize("dtype, nodata, declared", [
    ("uint8", None, 255), ("uint16", None, 65535), ("uint32", None, 4294967295),
    ("int16", None, -32768), ("int32", None, -2147483648),
    # the dataset's own value where the type holds it, else the type's reserved one
    ("int16", -9999.0, -9999), ("uint8", -9999.0, 255)])
def test_integer_exports_declare_a_value_that_marks_exactly_the_gaps(gapped, tmp_path, dtype,
                                                                     nodata, declared):
    import rasterio
    from zemakit.dataset import ZEMADataset

    path = gapped.path
    if nodata is not None:  # the same container with another no-data value
        path = tmp_path / "fill.zema"
        ct.write_grid(path, grid=(1, 1, 1), mask=True, missing_fill=nodata, crs="EPSG:32633",
                      seed=4)
    with ZEMADataset(str(path), "native_cpu") as ds:
        ds.to_tifs(str(tmp_path / "frames"), out_dtype=dtype, progress=False)
        ds.to_tif(str(tmp_path / "one.tif"), 1, out_dtype=dtype)
        gaps = [np.isnan(ds.read(i)) for i in range(3)]
    assert any(g.any() for g in gaps) and not all(g.all() for g in gaps)
    files = [tmp_path / "frames" / n for n in sorted(os.listdir(tmp_path / "frames"))]
    for file, g in zip(files + [tmp_path / "one.tif"], gaps + [gaps[1]]):
        with rasterio.open(file) as src:
            assert src.dtypes == (dtype, dtype) and src.nodatavals == (declared, declared)
            assert src.descriptions == ("b0", "b1")
            np.testing.assert_array_equal(np.moveaxis(src.read(), 0, -1) == declared, g)


def test_xarray_equals_the_reads(ds):
    x = ds.to_xarray()
    assert x["data"].dims == ("time", "y", "x", "band")
    for i in range(3):
        np.testing.assert_array_equal(x["data"].values[i], ds.read(i))
    picked = ds.to_xarray(times=[2, 0])
    np.testing.assert_array_equal(picked["data"].values[0], ds.read(2))


@pytest.mark.parametrize("call, name", [
    (lambda ds, p: ds.to_tif(p), "path"),
    (lambda ds, p: ds.to_tifs(p), "output_dir"),
    (lambda ds, p: ds.to_tif(str(p / "f.tif"), out_dtype=1), "out_dtype"),
    (lambda ds, p: ds.to_xarray(times=(0, 1)), "times"),
    (lambda ds, p: ds.to_numpy(bands=(0, 1)), "bands"),
])
def test_export_argument_kinds(ds, tmp_path, call, name):
    with pytest.raises(TypeError, match=name):
        call(ds, tmp_path)


def test_a_closed_dataset_exports_nothing(cube, tmp_path):
    from zemakit.dataset import ZEMADataset
    from zemakit.exceptions import ZEMAError

    ds = ZEMADataset(str(cube.path), "native_cpu")
    assert ds.to_numpy(bands=[0, 1]).shape == (8, 10, 2)
    ds.close()
    for call in (lambda: ds.to_tif(str(tmp_path / "f.tif")), lambda: ds.to_xarray(),
                 lambda: ds.to_numpy(), lambda: ds.to_tifs(str(tmp_path / "d"))):
        with pytest.raises(ZEMAError, match="Dataset is closed."):
            call()
    assert (tmp_path / "d").is_dir() and not os.listdir(tmp_path / "d")
