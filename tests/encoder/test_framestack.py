"""convert_tif_folder_to_npy over GeoTIFF series written by rasterio; numpy and json read back."""

import json
import os
from pathlib import Path

import numpy as np
import pytest
import rasterio
from rasterio.transform import Affine

from zemakit.encoder.framestack import (FORMAT_VERSION, METADATA_FILENAME, _json_nodata,
                                        _same_nodata, convert_tif_folder_to_npy)

GT = Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0)


def write_tif(path, data, nodata=None, crs="EPSG:32631", descriptions=None):
    data = np.asarray(data)
    with rasterio.open(path, "w", driver="GTiff", height=data.shape[1], width=data.shape[2],
                       count=data.shape[0], dtype=data.dtype, crs=crs, transform=GT,
                       nodata=nodata) as ds:
        ds.write(data)
        for i, d in enumerate(descriptions or []):
            ds.set_band_description(i + 1, d)
    return Path(path)


def frame(seed, shape=(2, 5, 4), dtype=np.uint16):
    return np.random.default_rng(seed).integers(0, 1000, size=shape).astype(dtype)


@pytest.fixture
def series(tmp_path):
    """Three dated frames whose name order differs from their date order."""
    src = tmp_path / "tifs"
    src.mkdir()
    names = {"b_20200103.tif": 3, "a_20200105.tif": 5, "c_20200101.tif": 1}
    for name, seed in names.items():
        write_tif(src / name, frame(seed))
    return src


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_fresh_conversion_writes_frames_and_exact_metadata(series, tmp_path, capsys):
    out = tmp_path / "npy"
    meta_path = convert_tif_folder_to_npy(series, str(out))
    assert meta_path == out.resolve() / METADATA_FILENAME and meta_path.is_absolute()
    assert lines(capsys) == ["[tif2npy] 1/3 written: c_20200101.npy",
                             "[tif2npy] 2/3 written: b_20200103.npy",
                             "[tif2npy] 3/3 written: a_20200105.npy",
                             f"[tif2npy] dataset ready: {meta_path}"]
    text = meta_path.read_text(encoding="utf-8")
    meta = json.loads(text)
    frames = []
    for name, date in [("c_20200101", "2020-01-01"), ("b_20200103", "2020-01-03"),
                       ("a_20200105", "2020-01-05")]:
        st = os.stat(series / f"{name}.tif")
        frames.append({"file": f"{name}.npy", "date": f"{date}T00:00:00",
                       "source_file": f"{name}.tif", "source_size": st.st_size,
                       "source_mtime_ns": st.st_mtime_ns})
    with rasterio.open(series / "c_20200101.tif") as ds:
        crs = str(ds.crs)
    expected = {"format": "zemakit-npy-series", "format_version": FORMAT_VERSION,
                "layout": "HWC", "shape": [3, 5, 4, 2], "dtype": "uint16", "crs": crs,
                "transform": [30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0], "nodata": None,
                "band_names": ["B1", "B2"], "frames": frames}
    assert text == json.dumps(expected, indent=2, ensure_ascii=False) + "\n"
    for f in frames:
        arr = np.load(out / f["file"], mmap_mode="r")
        with rasterio.open(series / f["source_file"]) as ds:
            np.testing.assert_array_equal(arr, ds.read().transpose(1, 2, 0))
        assert arr.dtype == np.uint16 and arr.flags.c_contiguous
    assert not list(out.glob(".*.part"))


def test_second_run_resumes_and_a_touched_source_is_converted_again(series, tmp_path, capsys):
    out = tmp_path / "npy"
    convert_tif_folder_to_npy(series, out)
    first = (out / METADATA_FILENAME).read_text()
    stamps = {p.name: p.stat().st_mtime_ns for p in out.glob("*.npy")}
    capsys.readouterr()

    convert_tif_folder_to_npy(series, out)
    assert [l.split(":")[0] for l in lines(capsys)[:3]] == [
        "[tif2npy] 1/3 skipped", "[tif2npy] 2/3 skipped", "[tif2npy] 3/3 skipped"]
    assert {p.name: p.stat().st_mtime_ns for p in out.glob("*.npy")} == stamps
    assert (out / METADATA_FILENAME).read_text() == first

    # New pixels of the same shape and type: only the header would still match.
    write_tif(series / "b_20200103.tif", frame(99))
    convert_tif_folder_to_npy(series, out)
    assert lines(capsys)[:3] == ["[tif2npy] 1/3 skipped: c_20200101.npy",
                                 "[tif2npy] 2/3 written: b_20200103.npy",
                                 "[tif2npy] 3/3 skipped: a_20200105.npy"]
    np.testing.assert_array_equal(np.load(out / "b_20200103.npy"), frame(99).transpose(1, 2, 0))
    meta = json.loads((out / METADATA_FILENAME).read_text())
    assert meta["frames"][1]["source_size"] == os.stat(series / "b_20200103.tif").st_size

    convert_tif_folder_to_npy(series, out, overwrite=True)
    assert all(" written: " in l for l in lines(capsys)[:3])


def test_stale_or_foreign_targets(series, tmp_path, capsys):
    out = tmp_path / "npy"
    out.mkdir()
    (out / ".c_20200101.npy.part").write_bytes(b"half a frame")
    np.save(out / "b_20200103.npy", np.zeros((5, 4, 3), np.uint16))
    with pytest.raises(FileExistsError) as e:
        convert_tif_folder_to_npy(series, out)
    target = out.resolve() / "b_20200103.npy"
    assert str(e.value) == f"{target} exists but does not match the source; use --overwrite"
    assert (out / "c_20200101.npy").exists() and not (out / ".c_20200101.npy.part").exists()
    assert not (out / METADATA_FILENAME).exists()

    (out / "b_20200103.npy").write_text("not an array")
    with pytest.raises(FileExistsError):
        convert_tif_folder_to_npy(series, out)
    convert_tif_folder_to_npy(series, out, overwrite=True)
    assert (out / METADATA_FILENAME).exists()


def test_refusals_before_anything_is_written(series, tmp_path):
    with pytest.raises(ValueError, match="^input and output folders must be different$"):
        convert_tif_folder_to_npy(series, series / ".." / "tifs")
    with pytest.raises(FileNotFoundError, match="not found$"):
        convert_tif_folder_to_npy(tmp_path / "missing", tmp_path / "out1")
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(FileNotFoundError, match="^No .tif/.tiff files found in "):
        convert_tif_folder_to_npy(empty, tmp_path / "out2")
    assert not (tmp_path / "out1").exists() and not (tmp_path / "out2").exists()

    write_tif(series / "c_20200101.tiff", frame(1))
    with pytest.raises(ValueError, match="^input TIFF filenames do not map to unique NPY"):
        convert_tif_folder_to_npy(series, tmp_path / "out3")
    assert (tmp_path / "out3").is_dir() and not list((tmp_path / "out3").iterdir())


def test_infinite_nodata_is_refused_before_any_frame(tmp_path):
    src = tmp_path / "tifs"
    src.mkdir()
    for d in ("20200101", "20200102"):
        write_tif(src / f"f_{d}.tif", frame(1, dtype=np.float32), nodata=float("inf"))
    with pytest.raises(ValueError, match="nodata value inf"):
        convert_tif_folder_to_npy(src, tmp_path / "out")
    assert not list((tmp_path / "out").iterdir())


@pytest.mark.parametrize("second, keys", [
    (dict(data=frame(2, shape=(2, 6, 3))), "height, width"),
    (dict(data=frame(2), nodata=0), "nodata"),
    (dict(data=frame(2), descriptions=["red", "nir"]), "band_names"),
    (dict(data=frame(2), crs="EPSG:4326"), "crs"),
    (dict(data=frame(2, dtype=np.int16)), "dtype"),
])
def test_frames_must_agree_with_the_first(tmp_path, second, keys):
    src = tmp_path / "tifs"
    src.mkdir()
    write_tif(src / "f_20200101.tif", frame(1))
    path = write_tif(src / "f_20200102.tif", **second)
    with pytest.raises(ValueError) as e:
        convert_tif_folder_to_npy(src, tmp_path / "out")
    assert str(e.value) == f"{path.resolve()}: metadata differs from the first TIFF: {keys}"


@pytest.mark.parametrize("nodata, written", [(float("nan"), "NaN"), (None, None), (-1.0, -1.0)])
def test_nodata_descriptions_and_crs(tmp_path, nodata, written):
    src = tmp_path / "tifs"
    src.mkdir()
    data = frame(1, dtype=np.float32)
    for d in ("20200101", "20200102"):
        write_tif(src / f"f_{d}.tif", data, nodata=nodata, crs=None, descriptions=["red", ""])
    meta = json.loads(convert_tif_folder_to_npy(src, tmp_path / "out").read_text())
    assert meta["nodata"] == written
    assert meta["band_names"] == ["red", "B2"]
    assert meta["crs"] is None


def test_mixed_band_types_are_refused(tmp_path):
    # A VRT (GDAL reads it whatever its name) can hold bands of two types; GeoTIFF cannot.
    base = write_tif(tmp_path / "base.tif", frame(1, shape=(1, 5, 4)))
    src = tmp_path / "tifs"
    src.mkdir()
    bands = "".join(
        f'<VRTRasterBand dataType="{t}" band="{i + 1}"><SimpleSource>'
        f"<SourceFilename>{base}</SourceFilename><SourceBand>1</SourceBand>"
        "</SimpleSource></VRTRasterBand>" for i, t in enumerate(["UInt16", "Float32"]))
    vrt = src / "mixed_20200101.tif"
    vrt.write_text(f'<VRTDataset rasterXSize="4" rasterYSize="5">{bands}</VRTDataset>')
    with pytest.raises(ValueError) as e:
        convert_tif_folder_to_npy(src, tmp_path / "out")
    assert str(e.value) == f"{vrt.resolve()}: all bands must use the same dtype"


def test_single_file_input(tmp_path):
    path = write_tif(tmp_path / "only.tif", frame(4))
    meta = json.loads(convert_tif_folder_to_npy(path, tmp_path / "out").read_text())
    assert meta["shape"] == [1, 5, 4, 2]
    assert meta["frames"][0]["date"] == "2025-01-01T00:00:00"


@pytest.mark.parametrize("value, expected", [
    (None, None), (float("nan"), "NaN"), (0, 0.0), ("3.5", 3.5)])
def test_json_nodata(value, expected):
    assert _json_nodata(value) == expected


def test_json_nodata_refusals():
    with pytest.raises(ValueError):
        _json_nodata(float("inf"))
    with pytest.raises(ValueError):
        _json_nodata("abc")


@pytest.mark.parametrize("left, right, same", [
    (None, None, True), (None, 0, False), (0.0, None, False), (float("nan"), np.nan, True),
    (float("nan"), 1.0, False), (0, 0.0, True), (-9999, -9999.0, True), (1, 2, False)])
def test_same_nodata(left, right, same):
    assert _same_nodata(left, right) is same
