"""probe on GeoTIFFs written with GDAL, with rasterio reading the same headers as the oracle."""

import datetime
import os
from pathlib import Path

import pytest
import rasterio
from osgeo import gdal, osr

from zemakit.encoder.inputscan import ProbeResult, probe

GT = (500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0)


def write(path, *, size=(3, 5), bands=1, dtype=gdal.GDT_UInt16, epsg=32631, wkt=None,
          transform=GT, nodata=None):
    h, w = size
    ds = gdal.GetDriverByName("GTiff").Create(str(path), w, h, bands, dtype)
    if transform is not None:
        ds.SetGeoTransform(transform)
    if epsg is not None or wkt is not None:
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(epsg) if wkt is None else srs.ImportFromWkt(wkt)
        ds.SetProjection(srs.ExportToWkt())
    if nodata is not None:
        ds.GetRasterBand(1).SetNoDataValue(nodata)
    ds.FlushCache()
    ds = None
    return Path(path)


def oracle(path):
    with rasterio.open(path) as src:
        return dict(H=src.height, W=src.width, n_bands=src.count, dtype=src.dtypes[0],
                    crs=src.crs.to_string() if src.crs else None, bounds=tuple(src.bounds),
                    has_nodata=src.nodata is not None)


LOCAL_WKT = ('LOCAL_CS["site grid",LOCAL_DATUM["local",0],UNIT["metre",1],'
             'AXIS["Easting",EAST],AXIS["Northing",NORTH]]')


@pytest.mark.parametrize("kwargs", [
    dict(),
    dict(size=(7, 2), bands=4, dtype=gdal.GDT_Float32, epsg=4326,
         transform=(10.0, 0.001, 0.0, 50.0, 0.0, -0.001), nodata=-9999.0),
    dict(dtype=gdal.GDT_Byte, epsg=None, wkt=LOCAL_WKT, nodata=0),
    dict(dtype=gdal.GDT_Int16, epsg=None, transform=None),  # no CRS, no transform
    dict(transform=(100.0, 2.0, 0.5, 200.0, 0.25, -2.0)),  # rotated
])
@pytest.mark.filterwarnings("ignore::rasterio.errors.NotGeoreferencedWarning")
def test_header_fields_match_rasterio(tmp_path, kwargs):
    path = write(tmp_path / "scene_2020-05-01.tif", **kwargs)
    r = probe(path)
    assert {k: getattr(r, k) for k in oracle(path)} == oracle(path)
    assert all(type(v) is float for v in r.bounds)
    assert (r.T, r.dates, r.notes) == (1, [datetime.datetime(2020, 5, 1)], [])
    assert r.file_size_total == os.path.getsize(path)
    assert r.input_folder == tmp_path.resolve() and r.input_files == [path.resolve()]


def test_no_crs_gives_none(tmp_path):
    assert probe(write(tmp_path / "a.tif", epsg=None)).crs is None


def test_upper_case_suffix_and_refusals(tmp_path):
    r = probe(write(tmp_path / "undated.TIFF"))
    assert (r.T, r.dates) == (1, [datetime.datetime(2025, 1, 1)])
    assert r.notes == ["No dates parseable from filenames; using placeholder 2025-01-01."]
    for name in ("x.tif.bak", ".tif"):
        path = write(tmp_path / name)
        with pytest.raises(ValueError) as e:
            probe(path)
        assert str(e.value) == f"{path.resolve()}: expected .tif/.tiff"


def test_folder_listing_ignores_subfolders_and_other_files(tmp_path):
    write(tmp_path / "b.TIF")
    write(tmp_path / "a.tiff")
    (tmp_path / "c.txt").write_text("x")
    (tmp_path / "d.tif").mkdir()
    (tmp_path / "sub").mkdir()
    write(tmp_path / "sub" / "e.tif")
    os.symlink(tmp_path / "a.tiff", tmp_path / "link.tif")
    r = probe(str(tmp_path))
    assert [p.name for p in r.input_files] == ["a.tiff", "b.TIF", "link.tif"]
    sizes = [os.path.getsize(p) for p in r.input_files]
    assert r.file_size_total == sum(sizes) and r.T == 3


def test_dates_fill_reorder_and_metadata_from_the_first_name(tmp_path):
    write(tmp_path / "a.tif", size=(4, 6), bands=2, epsg=4326)
    write(tmp_path / "b_2020-03-01.tif")
    write(tmp_path / "c.tif")
    write(tmp_path / "d_2020-01-01.tif")
    r = probe(tmp_path)
    assert [p.name for p in r.input_files] == ["d_2020-01-01.tif", "a.tif",
                                               "b_2020-03-01.tif", "c.tif"]
    assert r.dates == [datetime.datetime(2020, 1, 1)] + [datetime.datetime(2020, 3, 1)] * 3
    assert r.notes == [
        "Only 2/4 files had parseable dates; missing ones reuse the previous file's date."]
    assert (r.H, r.W, r.n_bands, r.crs) == (4, 6, 2, "EPSG:4326")  # a.tif, though it is second


def test_all_dated_gives_no_notes_and_undated_keep_name_order(tmp_path):
    for name in ("s_20200102.tif", "s_20200101.tif"):
        write(tmp_path / name)
    assert probe(tmp_path).notes == []
    other = tmp_path / "undated"
    other.mkdir()
    for name in ("z.tif", "Y.tif", "x.tif"):
        write(other / name)
    r = probe(other)
    assert [p.name for p in r.input_files] == ["x.tif", "Y.tif", "z.tif"]
    assert r.notes == ["No dates parseable from filenames; using placeholder 2025-01-01."]


def test_unreadable_first_file_passes_the_raster_error(tmp_path):
    (tmp_path / "a.tif").write_bytes(b"not a tiff")
    with pytest.raises(OSError):
        probe(tmp_path)


def test_a_first_file_without_raster_bands_is_refused(tmp_path):
    # GDAL opens a netCDF file of two variables as a raster of no bands, whatever its suffix.
    from scipy.io import netcdf_file

    with netcdf_file(tmp_path / "frame_20200101.tif", "w") as nc:
        nc.createDimension("y", 3)
        nc.createDimension("x", 4)
        for name in ("a", "b"):
            nc.createVariable(name, "f", ("y", "x"))[:] = 1.0
    with pytest.raises(IndexError, match=r"frame_20200101\.tif: band index 1 out of range "
                                         r"\(the file has 0 raster bands\)"):
        probe(tmp_path)


def test_argument():
    with pytest.raises(TypeError):
        probe()
    with pytest.raises(TypeError, match="'input_path'"):
        probe(3)


def test_record():
    fields = ["input_folder", "input_files", "H", "W", "T", "n_bands", "dtype", "dates",
              "has_nodata", "crs", "bounds", "file_size_total", "notes"]
    values = [Path("/d"), [Path("/d/a.tif")], 3, 5, 1, 2, "uint8",
              [datetime.datetime(2020, 1, 1)], True, "EPSG:4326", (0.0, 1.0, 2.0, 3.0), 10,
              ["n"]]
    a = ProbeResult(*values)
    b = ProbeResult(**dict(zip(fields, values)))
    assert a == b and [getattr(a, f) for f in fields] == values
    b.H = 4
    assert a != b and a != object()
    assert repr(a) == "ProbeResult(" + ", ".join(
        f"{f}={v!r}" for f, v in zip(fields, values)) + ")"
    c, d = ProbeResult(*values[:9]), ProbeResult(*values[:9])
    assert (c.crs, c.bounds, c.file_size_total, c.notes) == (None, None, 0, [])
    c.notes.append("x")
    assert d.notes == []
