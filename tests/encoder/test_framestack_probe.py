"""probe, the input scan the NPY conversion lists and dates its frames with."""

from datetime import datetime

import pytest
from osgeo import gdal

from zemakit.encoder.inputscan import probe


def touch(folder, *names):
    """One-pixel GeoTIFFs: the probe reads the first file's header."""
    for n in names:
        gdal.GetDriverByName("GTiff").Create(str(folder / n), 1, 1, 1, gdal.GDT_Byte).FlushCache()


def test_folder_keeps_top_level_tiffs_in_lower_case_name_order(tmp_path):
    touch(tmp_path, "b.TIF", "a.tiff", "c.txt")
    (tmp_path / "d.tif").mkdir()
    (tmp_path / "sub").mkdir()
    touch(tmp_path / "sub", "e.tif")
    result = probe(str(tmp_path))
    assert [p.name for p in result.input_files] == ["a.tiff", "b.TIF"]
    assert result.input_folder == tmp_path.resolve()
    assert all(p.is_absolute() for p in result.input_files)
    assert result.dates == [datetime(2025, 1, 1)] * 2 and result.T == 2


def test_undated_files_take_the_previous_date_then_date_order(tmp_path):
    touch(tmp_path, "a.tif", "b_2020-03-01.tif", "c.tif", "d_2020-01-01.tif")
    result = probe(tmp_path)
    assert [p.name for p in result.input_files] == [
        "d_2020-01-01.tif", "a.tif", "b_2020-03-01.tif", "c.tif"]
    assert result.dates == [datetime(2020, 1, 1)] + [datetime(2020, 3, 1)] * 3


def test_single_file(tmp_path):
    touch(tmp_path, "scene_20210704.TIFF")
    result = probe(tmp_path / "scene_20210704.TIFF")
    assert result.input_folder == tmp_path.resolve()
    assert result.dates == [datetime(2021, 7, 4)]


@pytest.mark.parametrize("name, error, message", [
    ("x.tif.bak", ValueError, ": expected .tif/.tiff"),
    (".tif", ValueError, ": expected .tif/.tiff"),
    ("missing.tif", FileNotFoundError, " not found"),
])
def test_refusals(tmp_path, name, error, message):
    if name != "missing.tif":
        touch(tmp_path, name)
    with pytest.raises(error) as e:
        probe(tmp_path / name)
    assert str(e.value) == str((tmp_path / name).resolve()) + message


def test_folder_without_tiffs(tmp_path):
    touch(tmp_path, "a.jp2")
    with pytest.raises(FileNotFoundError) as e:
        probe(tmp_path)
    assert str(e.value) == f"No .tif/.tiff files found in {tmp_path.resolve()}"
