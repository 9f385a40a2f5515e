"""HLS band table, granule names and HlsTileSource over GeoTIFF granules written by rasterio."""

from datetime import datetime
from pathlib import Path

import numpy as np
import pytest
import rasterio
from rasterio.transform import Affine

from zemakit.encoder import hls
from zemakit.encoder.sources import DataSource
from zemakit.format.meta import SensorInfo

SIDE = 232  # 232 x 232 uint8 Fmask passes the 50000-byte completeness bound
GT = Affine(2.0, 0.0, 10.0, 0.0, -2.0, 50.0)


def write_tif(path, data, nodata=None, crs="EPSG:32631"):
    data = np.asarray(data)
    with rasterio.open(path, "w", driver="GTiff", height=data.shape[0], width=data.shape[1],
                       count=1, dtype=data.dtype, crs=crs, transform=GT, nodata=nodata) as ds:
        ds.write(data, 1)


def band_values(channel, seed):
    rng = np.random.default_rng(seed * 100 + channel)
    return rng.integers(-200, 5000, size=(SIDE, SIDE), dtype=np.int16)


def fmask_values(seed):
    rng = np.random.default_rng(seed)
    return rng.choice(np.array([0, 1, 2, 4, 8, 16, 32, 64, 128, 255], np.uint8), size=(SIDE, SIDE),
                      p=[0.5] + [0.05] * 4 + [0.05] * 4 + [0.1])


def write_granule(root, name, seed=0, fill_pixels=True, skip=(), small=()):
    """Granule directory `name` under root: each band random int16 (with -9999 fill pixels
    when asked), Fmask random bits. Assets in `skip` are left out, those in `small` truncated."""
    sensor, _, _ = hls.parse_hls_granule_id(name)
    d = Path(root) / name
    d.mkdir(parents=True)
    for c, band in enumerate(hls.HLS_BANDS):
        asset = band.s30_asset if sensor == hls.SENSOR_S30 else band.l30_asset
        if asset is None or asset in skip:
            continue
        v = band_values(c, seed)
        if fill_pixels:
            v[c, :] = -9999
        write_tif(d / f"{name}.{asset}.tif", v)
        if asset in small:
            with open(d / f"{name}.{asset}.tif", "r+b") as f:
                f.truncate(49999)
    if "Fmask" not in skip:
        write_tif(d / f"{name}.Fmask.tif", fmask_values(seed))
    return d


def expected_frame(granule_dir, sensor):
    """The documented frame, computed from the files with rasterio and numpy."""
    out = np.full((SIDE, SIDE, 10), np.nan, np.float32)
    for c, band in enumerate(hls.HLS_BANDS):
        asset = band.s30_asset if sensor == hls.SENSOR_S30 else band.l30_asset
        if asset is None:
            continue
        path = next(Path(granule_dir).glob(f"*.{asset}.tif"))
        with rasterio.open(path) as ds:
            v = ds.read(1).astype(np.float32)
            fill = ds.nodata if ds.nodata is not None else hls.HLS_FILL
        bad = ~np.isfinite(v) | (v == fill)
        v = v * np.float32(hls.HLS_SCALE)
        v[bad] = np.nan
        out[..., c] = v
    with rasterio.open(next(Path(granule_dir).glob("*.Fmask.tif"))) as ds:
        q = ds.read(1).astype(np.uint16)
    out[(q & hls.FMASK_INVALID_BITS) != 0] = np.nan
    return out


def test_band_table_and_sensors():
    assert [b.name for b in hls.HLS_BANDS] == hls.CANONICAL_BAND_NAMES
    assert hls.L30_BAND_NAMES == ["blue", "green", "red", "nir_narrow", "swir1", "swir2"]
    assert hls.S30_BAND_NAMES == hls.CANONICAL_BAND_NAMES
    assert hls.HLS_BANDS[3] == hls.HlsBand("nir_narrow", "nir", "B05", "B8A", 865.0)
    assert hls.HLS_BANDS[6].l30_asset is None and hls.HLS_BANDS[6].s30_asset == "B05"
    assert {hls.HLS_BANDS[0], hls.HlsBand("blue", "blue", "B02", "B02", 490.0)} == {hls.HLS_BANDS[0]}
    with pytest.raises(AttributeError):
        hls.HLS_BANDS[0].name = "x"
    assert (hls.SENSOR_L30, hls.SENSOR_S30, hls.SENSOR_NAME) == (0, 1, {0: "L30", 1: "S30"})
    assert (hls.FMASK_INVALID_BITS, hls.HLS_FILL, hls.HLS_SCALE) == (15, -9999, 0.0001)
    l30, s30 = hls.HLS_SENSORS
    assert isinstance(l30, SensorInfo)
    assert (l30.id, l30.name, l30.platform, l30.instrument, l30.product) == (
        0, "L30", "Landsat-8/9", "OLI", "HLS.L30")
    assert l30.bands == hls.L30_BAND_NAMES and s30.bands == hls.S30_BAND_NAMES
    assert l30.source_assets == {"blue": "B02", "green": "B03", "red": "B04",
                                 "nir_narrow": "B05", "swir1": "B06", "swir2": "B07"}
    assert list(s30.source_assets.values()) == [b.s30_asset for b in hls.HLS_BANDS]
    assert len(hls._source_assets("l30_asset")) == 6 and len(hls._source_assets("s30_asset")) == 10


@pytest.mark.parametrize("sensor, expected", [
    (1, [True] * 10), (0, [True] * 6 + [False] * 4), (1.7, [True] * 10)])
def test_channel_availability(sensor, expected):
    got = hls.channel_availability(sensor)
    assert got.dtype == np.bool_ and got.tolist() == expected


def test_channel_availability_refusals():
    with pytest.raises(ValueError, match="^unknown HLS sensor_id=2$"):
        hls.channel_availability(2)
    with pytest.raises(TypeError, match="sensor_id"):
        hls.channel_availability("1")


@pytest.mark.parametrize("name, expected", [
    ("HLS.S30.T31UFQ.2023123T103021", (1, "T31UFQ", datetime(2023, 5, 3, 10, 30, 21))),
    ("HLS.L30.T31UFQ.2023123T103021.B02.tif", (0, "T31UFQ", datetime(2023, 5, 3, 10, 30, 21))),
    ("/data/tile/HLS.L30.T10SEG.2024001T000000", (0, "T10SEG", datetime(2024, 1, 1))),
    ("HLS.S30.T31UFQ.2024366T120000", (1, "T31UFQ", datetime(2024, 12, 31, 12))),
])
def test_parse_granule_id(name, expected):
    assert hls.parse_hls_granule_id(name) == expected
    assert hls.GRANULE_RE.match(Path(name).name)


@pytest.mark.parametrize("name", [
    "HLS.S30.t31ufq.2023123T103021", "HLS.S30.T31UFQ.2023123T103021x",
    "xHLS.S30.T31UFQ.2023123T103021", "/data/HLS.S30.T31UFQ.2023000T103021"])
def test_parse_granule_id_refusals(name):
    with pytest.raises(ValueError, match=r"HLS granule id"):
        hls.parse_hls_granule_id(name)
    if "2023000" not in name:
        with pytest.raises(ValueError) as e:
            hls.parse_hls_granule_id(name)
        assert str(e.value) == "not an HLS granule id: " + name


@pytest.mark.parametrize("year", [2023, 2100])
def test_day_366_of_a_common_year_is_refused(year):
    name = f"/data/HLS.S30.T31UFQ.{year}366T120000.B02.tif"
    with pytest.raises(ValueError) as e:
        hls.parse_hls_granule_id(name)
    assert str(e.value) == (f"HLS granule id {name} has day of year 366 in {year}, which has "
                            "365 days")


def test_granule_completeness_and_assets(tmp_path):
    ok = write_granule(tmp_path, "HLS.S30.T31UFQ.2023001T000000")
    assert hls._granule_complete(ok, 1)
    assert hls._asset_path(str(ok), "B8A").name == "HLS.S30.T31UFQ.2023001T000000.B8A.tif"
    small = write_granule(tmp_path, "HLS.S30.T31UFQ.2023002T000000", small=("B08",))
    assert not hls._granule_complete(small, 1)
    no_fmask = write_granule(tmp_path, "HLS.L30.T31UFQ.2023003T000000", skip=("Fmask",))
    assert not hls._granule_complete(no_fmask, 0)
    with pytest.raises(FileNotFoundError) as e:
        hls._asset_path(no_fmask, "Fmask")
    assert str(e.value) == f"Fmask not found in {no_fmask}"


def test_source_frames_match_the_documented_decoding(tmp_path):
    s30 = write_granule(tmp_path / "a", "HLS.S30.T31UFQ.2023123T103021", seed=1)
    l30 = write_granule(tmp_path / "b", "HLS.L30.T31UFQ.2023123T103021", seed=2)
    write_granule(tmp_path, "HLS.S30.T31UFQ.2023130T000000", seed=3, small=("B02",))
    (tmp_path / "HLS.S30.not-a-granule").mkdir()
    src = hls.HlsTileSource(tmp_path)
    assert isinstance(src, DataSource)
    assert (src.name, src.keep_channel_nan, src.C) == ("hls", True, 10)
    assert src.T == 2
    assert src.sensor_ids == [0, 1]
    assert src.dates == [datetime(2023, 5, 3, 10, 30, 21)] * 2
    assert [g["dir"] for g in src._granules] == [l30, s30]
    assert list(src._granules[0]) == ["dir", "sensor_id", "tile", "acquired"]
    assert (src.H, src.W, src._row0, src._col0, src._window) == (SIDE, SIDE, 0, 0, None)
    assert src.transform == [2.0, 0.0, 10.0, 0.0, -2.0, 50.0]
    assert (src.dtype, src.crs, src.nodata, src.tile) == ("int16", "EPSG:32631", None, "T31UFQ")
    assert src.band_names == hls.CANONICAL_BAND_NAMES and src.scales == [0.0001] * 10
    assert [s.name for s in src.sensors] == ["L30", "S30"]
    assert src.root == tmp_path and src.year is None

    for t, (d, sensor) in enumerate([(l30, 0), (s30, 1)]):
        got = src.read_window(t, 0, SIDE, 0, SIDE)
        assert got.dtype == np.float32 and got.shape == (SIDE, SIDE, 10)
        np.testing.assert_array_equal(got, expected_frame(d, sensor))
    assert np.isnan(src.read_window(0, 0, SIDE, 0, SIDE)[..., 6:]).all()
    window = src.read_window(-1, 5, 9, 100.7, 130)
    np.testing.assert_array_equal(window, expected_frame(s30, 1)[5:9, 100:130])
    with pytest.raises(IndexError):
        src.read_window(2, 0, 1, 0, 1)


def test_fill_values_and_float_rasters(tmp_path):
    name = "HLS.L30.T31UFQ.2023010T000000"
    d = write_granule(tmp_path, name, fill_pixels=False)
    write_tif(d / f"{name}.Fmask.tif", np.zeros((SIDE, SIDE), np.uint8))
    blue = np.full((SIDE, SIDE), 1234, np.int16)
    blue[0, 0] = -9999
    write_tif(d / f"{name}.B02.tif", blue)
    green = np.full((SIDE, SIDE), 7, np.int16)
    green[0, :2] = [0, -9999]
    write_tif(d / f"{name}.B03.tif", green, nodata=0)
    red = np.full((SIDE, SIDE), 0.5, np.float32)
    red[0, :2] = [np.nan, np.inf]
    write_tif(d / f"{name}.B04.tif", red)
    px = hls.HlsTileSource(tmp_path).read_window(0, 0, 1, 0, 3)[0]
    scale = np.float32(0.0001)
    assert np.isnan(px[0, 0]) and px[1, 0] == np.float32(1234) * scale
    assert px[1, 0] != np.float32(0.1234)
    assert np.isnan(px[0, 1]) and px[1, 1] == np.float32(-9999) * scale
    assert np.isnan(px[0, 2]) and np.isnan(px[1, 2]) and px[2, 2] == np.float32(0.5) * scale


def test_filters_are_inclusive_and_typed(tmp_path):
    write_granule(tmp_path, "HLS.L30.T31UFQ.2022365T000000")
    write_granule(tmp_path, "HLS.L30.T31UFQ.2023010T120000")
    write_granule(tmp_path, "HLS.S30.T31UFQ.2023020T000000")
    assert hls.HlsTileSource(tmp_path, year=2023.9).T == 2
    src = hls.HlsTileSource(tmp_path, start=datetime(2023, 1, 10, 12), end=datetime(2023, 1, 20))
    assert src.T == 2 and src.start == datetime(2023, 1, 10, 12)
    assert len(hls.HlsTileSource._scan_granules(tmp_path, None, None, datetime(2023, 1, 1))) == 1
    with pytest.raises(TypeError, match="start"):
        hls.HlsTileSource(tmp_path, start="2023-01-01")
    with pytest.raises(TypeError, match="year"):
        hls.HlsTileSource(tmp_path, year="2023")
    with pytest.raises(FileNotFoundError, match="^no HLS L30/S30 granules under "):
        hls.HlsTileSource(tmp_path, year=2021)


def test_windows_and_refusals(tmp_path):
    with pytest.raises(ValueError, match=r"^spatial_window must be \[row0, row1, col0, col1\]$"):
        hls.HlsTileSource(tmp_path / "nothing", spatial_window=[0, 1, 2])
    write_granule(tmp_path, "HLS.L30.T31UFQ.2023010T000000")
    src = hls.HlsTileSource(tmp_path, spatial_window=(3, 8, 4.9, 9))
    assert src._window == (3, 8, 4, 9)
    assert (src.H, src.W, src._row0, src._col0) == (5, 5, 3, 4)
    assert src.transform == [2.0, 0.0, 18.0, 0.0, -2.0, 44.0]
    assert hls.HlsTileSource(tmp_path, spatial_window=(0, SIDE, 0, SIDE)).transform == [
        2.0, 0.0, 10.0, 0.0, -2.0, 50.0]
    with pytest.raises(ValueError) as e:
        hls.HlsTileSource(tmp_path, spatial_window=(0, 0, 0, 10))
    assert str(e.value) == f"spatial_window (0, 0, 0, 10) outside {SIDE}x{SIDE}"
    write_granule(tmp_path, "HLS.L30.T31UGQ.2023011T000000")
    with pytest.raises(ValueError) as e:
        hls.HlsTileSource(tmp_path)
    assert str(e.value) == "HlsTileSource requires one MGRS tile, found ['T31UFQ', 'T31UGQ']"
