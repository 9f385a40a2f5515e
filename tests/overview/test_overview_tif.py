"""The overview.tif sidecar: its GeoTIFF as rasterio and gdalinfo see it, reading it back from
a container, and what a hostile sidecar or CRS may not do."""

import json
import subprocess
import zipfile

import numpy as np
import pytest
import rasterio
from affine import Affine
from rasterio.io import MemoryFile

from zemakit.format.container import Container
from zemakit.overview import (SIDECAR_NAME, _overview_frame, _overview_tif_bytes,
                              _overview_with_frame, read_overview)

pytestmark = pytest.mark.filterwarnings("ignore::rasterio.errors.NotGeoreferencedWarning")

T = Affine(28.0, 0.5, 100.0, -0.25, -30.0, 900.0)


def overview(dtype=np.float32):
    a = np.arange(4 * 5 * 3, dtype=np.float64).reshape(4, 5, 3) - 20.0
    a[0, 0, :] = np.nan
    a[1, 2, 0] = np.inf
    a[3, 4, 2] = -np.inf
    return a.astype(dtype)


def stored(a):
    """What the sidecar holds for `a`: NaN as 0.0, infinities as the type's finite ends."""
    with np.errstate(over="ignore"):  # float64's ends are infinities in float32 again
        return np.nan_to_num(a, nan=0.0).astype(np.float32)


def with_sidecar(write, data):
    return Container(str(write(sidecars={SIDECAR_NAME: data}).path))


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16])
def test_geotiff_as_rasterio_reads_it(dtype):
    a = overview(dtype)
    with MemoryFile(_overview_tif_bytes(a, T, None)) as mem, mem.open() as src:
        assert src.driver == "GTiff"
        assert (src.height, src.width, src.count) == (4, 5, 3)
        assert src.dtypes == ("float32",) * 3
        assert src.compression.value == "DEFLATE"
        assert src.transform == T
        assert src.crs is None
        assert src.nodatavals == (None,) * 3
        np.testing.assert_array_equal(src.read().transpose(1, 2, 0), stored(a))


def test_gdalinfo_reads_crs_bands_and_no_nodata(tmp_path):
    path = tmp_path / "o.tif"
    path.write_bytes(_overview_tif_bytes(overview(), T, "EPSG:32633"))
    info = json.loads(subprocess.run(["gdalinfo", "-json", str(path)], check=True,
                                     capture_output=True, text=True).stdout)
    assert info["driverShortName"] == "GTiff"
    assert info["size"] == [5, 4]
    assert info["geoTransform"] == [100.0, 28.0, 0.5, 900.0, -0.25, -30.0]
    assert 'ID["EPSG",32633]' in info["coordinateSystem"]["wkt"]
    assert [b["type"] for b in info["bands"]] == ["Float32"] * 3
    assert not any("noDataValue" in b for b in info["bands"])
    assert info["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"] == "DEFLATE"


def test_round_trip_through_a_container(write):
    a = overview()
    c = with_sidecar(write, _overview_tif_bytes(a, T, "EPSG:32633"))
    arr, transform = read_overview(c)
    assert arr.dtype == np.float32 and arr.flags.writeable
    np.testing.assert_array_equal(arr, stored(a))
    assert transform == T and isinstance(transform, rasterio.Affine)
    assert _overview_frame(c) == 0  # nothing recorded


def test_a_large_sidecar_reads_back_whole_and_a_damaged_one_is_refused(write, tmp_path):
    # Noise barely deflates: the stored entry spans several of the pieces a large entry is
    # read in, and a flipped byte in any of them fails the entry's CRC.
    a = np.random.default_rng(7).standard_normal((700, 600, 4)).astype(np.float32)
    data = _overview_tif_bytes(a, T, None)
    assert len(data) > 5 << 20
    path = write(sidecars={SIDECAR_NAME: data}).path
    arr, transform, frame = _overview_with_frame(Container(str(path)))
    np.testing.assert_array_equal(arr, a)
    assert transform == T and frame == 0
    raw = path.read_bytes()
    at = raw.find(data)
    assert at > 0
    for flip in (at, at + len(data) // 2, at + len(data) - 1):
        damaged = bytearray(raw)
        damaged[flip] ^= 0x10
        broken = tmp_path / "damaged.zema"
        broken.write_bytes(bytes(damaged))
        with pytest.raises(zipfile.BadZipFile, match="Bad CRC-32 for file 'overview.tif'"):
            read_overview(Container(str(broken)))


def test_no_sidecar_reads_as_none_and_frame_zero(write):
    c = Container(str(write().path))
    assert read_overview(c) is None and _overview_with_frame(c) is None
    assert _overview_frame(c) == 0


def test_a_sidecar_without_georeferencing_reads_with_the_identity(write):
    with MemoryFile() as mem:
        with mem.open(driver="GTiff", width=2, height=3, count=1, dtype="float32") as dst:
            dst.write(np.ones((1, 3, 2), np.float32))
        data = mem.read()
    arr, transform = read_overview(with_sidecar(write, data))
    assert arr.shape == (3, 2, 1) and transform == Affine.identity()


def test_an_array_of_another_rank_is_refused():
    with pytest.raises(ValueError, match=r"three-dimensional .* shape \(4, 5\)"):
        _overview_tif_bytes(np.zeros((4, 5), np.float32), T, None)


def test_a_crs_is_read_without_touching_files(tmp_path):
    # A file name would be read by an unrestricted CRS parser: here it is no CRS at all.
    wkt = tmp_path / "crs.wkt"
    wkt.write_text(rasterio.crs.CRS.from_epsg(4326).to_wkt())
    with pytest.raises(ValueError, match="cannot be read as a coordinate reference system"):
        _overview_tif_bytes(overview(), T, str(wkt))


def test_a_sidecar_that_is_no_geotiff_is_not_followed(write, tmp_path):
    # A VRT that points at a local GeoTIFF: another driver would read through it.
    target = tmp_path / "secret.tif"
    target.write_bytes(_overview_tif_bytes(np.full((1, 1, 1), 7.0, np.float32), T, None))
    vrt = (f'<VRTDataset rasterXSize="1" rasterYSize="1"><VRTRasterBand dataType="Float32" '
           f'band="1"><SimpleSource><SourceFilename>{target}</SourceFilename>'
           f'<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>')
    with MemoryFile(vrt.encode()) as mem, mem.open() as src:
        assert src.read(1)[0, 0] == 7.0  # the raster library itself would follow it
    with pytest.raises(OSError, match="cannot be read as a GeoTIFF"):
        read_overview(with_sidecar(write, vrt.encode()))


def test_a_sidecar_declaring_too_many_pixels_is_refused_before_reading(write):
    # 16400 x 16400 float32 is just over the 1 GiB an entry may expand to; sparse, it is tiny.
    with MemoryFile() as mem:
        with mem.open(driver="GTiff", width=16400, height=16400, count=1, dtype="float32",
                      sparse_ok=True, tiled=True, compress="deflate"):
            pass
        data = mem.read()
    assert len(data) < 1 << 20
    with pytest.raises(ValueError, match=r"16400 x 16400 x 1 float32 values .* smaller max_dim"):
        read_overview(with_sidecar(write, data))
