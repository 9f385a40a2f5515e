"""GeoTIFF frame export, read back by rasterio and by gdalinfo."""

import json
import subprocess

import numpy as np
import pytest
import rasterio
from affine import Affine
from rasterio.crs import CRS

from zemakit.interop.interop import save_frame_as_tif

CRS_UTM = CRS.from_epsg(32631)
TRANSFORM = Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0)

# Row 0 of band 0 probes rounding, clipping and NaN; the other bands tell bands apart.
PROBE = [-1.6, 0.5, 1.5, 2.5, 300.7, np.nan, 70000.0, -70000.0]


def _frame():
    frame = np.zeros((2, len(PROBE), 3), np.float32)
    frame[0, :, 0] = PROBE
    frame[1, :, 0] = 7.0
    frame[..., 1] = 11.0
    frame[..., 2] = 13.0
    return frame


@pytest.mark.parametrize(
    "out_dtype, nodata, stored, declared",
    [
        ("uint8", None, [0, 0, 2, 2, 255, 0, 255, 0], None),
        ("int16", None, [-2, 0, 2, 2, 301, 0, 32767, -32768], None),
        ("uint16", None, [0, 0, 2, 2, 301, 0, 65535, 0], None),
        ("int32", None, [-2, 0, 2, 2, 301, 0, 70000, -70000], None),
        ("uint32", None, [0, 0, 2, 2, 301, 0, 70000, 0], None),
        ("uint16", 65535, [0, 0, 2, 2, 301, 65535, 65535, 0], 65535),
        ("float32", None, np.float32(PROBE), np.nan),
        ("float64", None, np.float32(PROBE).astype(np.float64), np.nan),
        ("float32", -9999.0, np.where(np.isnan(PROBE), -9999.0, np.float32(PROBE)), -9999.0),
    ],
)
def test_rasterio_reads_pixels_types_and_nodata(tmp_path, out_dtype, nodata, stored, declared):
    path = tmp_path / "frame.tif"
    save_frame_as_tif(_frame(), str(path), CRS_UTM, TRANSFORM, out_dtype, nodata=nodata)
    with rasterio.open(path) as src:
        assert src.count == 3 and (src.height, src.width) == (2, len(PROBE))
        assert src.dtypes == (out_dtype,) * 3
        assert src.compression.name == "deflate"
        data = src.read()
        if declared is None:
            assert src.nodatavals == (None, None, None)
        elif np.isnan(declared):
            assert all(np.isnan(v) for v in src.nodatavals)
        else:
            assert src.nodatavals == (declared,) * 3
    np.testing.assert_array_equal(data[0, 0], np.asarray(stored, dtype=out_dtype))
    assert (data[0, 1] == 7).all() and (data[1] == 11).all() and (data[2] == 13).all()


def test_gdalinfo_reads_georeferencing_and_descriptions(tmp_path):
    path = tmp_path / "geo.tif"
    save_frame_as_tif(
        _frame(), path, CRS_UTM, TRANSFORM, "int16", band_names=["red", "nir", "swir"], nodata=-1
    )
    info = json.loads(
        subprocess.run(
            ["gdalinfo", "-json", str(path)], check=True, capture_output=True, text=True
        ).stdout
    )
    assert 'ID["EPSG",32631]' in info["coordinateSystem"]["wkt"]
    assert info["geoTransform"] == [500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0]
    assert info["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"] == "DEFLATE"
    bands = info["bands"]
    assert [b["description"] for b in bands] == ["red", "nir", "swir"]
    assert {b["type"] for b in bands} == {"Int16"}
    assert {b["noDataValue"] for b in bands} == {-1}
    with rasterio.open(path) as src:
        assert src.crs == CRS_UTM and src.transform == TRANSFORM
        assert src.read(1)[0, 5] == -1  # the NaN pixel


@pytest.mark.filterwarnings("ignore::rasterio.errors.NotGeoreferencedWarning")
def test_plain_frame_without_georeferencing(tmp_path):
    path = tmp_path / "plain.tif"
    frame = np.arange(6, dtype=np.float64).reshape(2, 3)  # 2-D: one band; float64 taken as float32
    save_frame_as_tif(frame, str(path), None, None, "float32")
    with rasterio.open(path) as src:
        assert src.count == 1 and src.crs is None and src.descriptions == (None,)
        np.testing.assert_array_equal(src.read(1), frame.astype(np.float32))
    info = json.loads(
        subprocess.run(
            ["gdalinfo", "-json", str(path)], check=True, capture_output=True, text=True
        ).stdout
    )
    assert "coordinateSystem" not in info and "geoTransform" not in info
    assert info["bands"][0]["type"] == "Float32" and "noDataValue" in info["bands"][0]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (
            {"out_dtype": "int8"},
            ValueError,
            "out_dtype 'int8' is not a supported pixel type; use one of 'uint8', 'int16', "
            "'uint16', 'int32', 'uint32', 'float32', 'float64'",
        ),
        ({"out_dtype": np.uint8}, TypeError, "Argument 'out_dtype' has incorrect type"),
        ({"nodata": -1, "out_dtype": "uint8"}, ValueError, "nodata -1.0 does not fit out_dtype"),
        ({"band_names": ["a"]}, ValueError, "band_names has 1 names for a frame of 3 bands"),
        ({"crs": "EPSG:4326"}, TypeError, "Argument 'crs' has incorrect type"),
        ({"transform": (1.0, 2.0)}, ValueError, "need more than 2 values to unpack"),
        ({"frame": np.zeros((1, 2, 3, 4))}, ValueError, r"frame has shape \(1, 2, 3, 4\)"),
    ],
)
def test_refuses_bad_arguments(tmp_path, kwargs, error, message):
    args = {"frame": _frame(), "path": str(tmp_path / "x.tif"), "crs": CRS_UTM,
            "transform": TRANSFORM, "out_dtype": "float32"}
    args.update(kwargs)
    with pytest.raises(error, match=message):
        save_frame_as_tif(**args)
    assert not (tmp_path / "x.tif").exists()


def test_missing_folder_is_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        save_frame_as_tif(_frame(), str(tmp_path / "no" / "f.tif"), None, None, "float32")
