"""ZarrStreamingSource against xarray, which writes the stores and is the oracle of decoding."""

import threading
from datetime import datetime

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from zemakit.encoder.streamsrc import ZarrStreamingSource

LAT = [50.0, 49.75, 49.5]
LON = [10.0, 10.25, 10.5, 10.75]


def write_store(path, values, *, times=None, encoding=None, attrs=None, name="sst", chunks=None,
                extra=None):
    """A (time, latitude, longitude) store written by xarray with its defaults (Blosc-LZ4)."""
    values = np.asarray(values)
    if times is None:
        times = pd.date_range("2020-01-01", periods=values.shape[0], freq="H")
    da = xr.DataArray(values, dims=("time", "latitude", "longitude"),
                      coords={"time": times, "latitude": LAT[:values.shape[1]],
                              "longitude": LON[:values.shape[2]]},
                      attrs=attrs or {})
    ds = xr.Dataset({name: da, **(extra or {})})
    if encoding:
        ds[name].encoding.update(encoding)
    if chunks:
        ds[name].encoding["chunks"] = (chunks,) + values.shape[1:]
    ds.to_zarr(str(path))
    return str(path)


def normalised(decoded, vmin, vmax):
    """The documented normalisation, computed with numpy in float32."""
    v = np.clip(decoded.astype(np.float32), vmin, vmax)
    return ((v - np.float32(vmin)) / np.float32((vmax - vmin) + 1e-6))[..., None]


def oracle(path, name, positions, vmin, vmax):
    decoded = xr.open_zarr(path)[name].isel(time=list(positions)).values
    return normalised(decoded, vmin, vmax)


def ramp(n=6, dtype=np.float32, gaps=True):
    v = (np.arange(n * 3 * 4).reshape(n, 3, 4) * 1.5 - 10).astype(dtype)
    if gaps and np.issubdtype(dtype, np.floating):
        v[1, 0, 0] = np.nan
        v[4, 2, :] = np.nan
    return v


STORES = {
    "float32 with NaN gaps": dict(values=ramp()),
    "float64": dict(values=ramp(dtype=np.float64)),
    "int16 scale, offset and fill": dict(
        values=ramp(), encoding={"dtype": "int16", "scale_factor": 0.01, "add_offset": 5.0,
                                 "_FillValue": -32768}),
    "int16 scale only": dict(values=ramp(gaps=False),
                             encoding={"dtype": "int16", "scale_factor": 0.5}),
    "uint8 with fill": dict(values=np.where(ramp() > 0, ramp(), np.nan),
                            encoding={"dtype": "uint8", "_FillValue": 255}),
    "int32 with fill": dict(values=ramp(), encoding={"dtype": "int32", "_FillValue": -1}),
    "zstd compressor": dict(values=ramp(), encoding={"compressor": "zstd"}),
}


@pytest.mark.parametrize("case", list(STORES))
def test_frames_equal_xarray_decoded_values(tmp_path, case):
    spec = dict(STORES[case])
    if spec.get("encoding", {}).get("compressor") == "zstd":
        from numcodecs import Zstd
        spec["encoding"] = {"compressor": Zstd(level=3)}
    path = write_store(tmp_path / "s.zarr", chunks=2, **spec)
    src = ZarrStreamingSource(path, None, None, None, valid_range=(-20.0, 120.0),
                              dtype_np=np.float32)
    for t in range(src.n_timesteps):
        got = src.read_timesteps([t])
        np.testing.assert_array_equal(got, oracle(path, "sst", [t], -20.0, 120.0))
    positions = [5, 0, 3, 3, 1, 2, 4]
    got = src.read_timesteps(np.array(positions, dtype=np.int64))
    np.testing.assert_array_equal(got, oracle(path, "sst", positions, -20.0, 120.0))
    # The default float16 frames are the float32 ones cast.
    half = ZarrStreamingSource(path, None, None, None, valid_range=(-20.0, 120.0))
    h = half.read_timesteps(positions)
    assert h.dtype == np.float16
    np.testing.assert_array_equal(h, got.astype(np.float16))


def test_explicit_scale_factor_is_not_applied_on_top_of_the_stores_own(tmp_path):
    values = ramp(gaps=False)
    cf = write_store(tmp_path / "cf.zarr", values,
                     encoding={"dtype": "int16", "scale_factor": 0.5})
    raw = write_store(tmp_path / "raw.zarr", values)
    src = ZarrStreamingSource(cf, None, None, None, scale_factor=2, valid_range=(-20, 120),
                              dtype_np=np.float32)
    assert src.scale_factor == 2.0
    np.testing.assert_array_equal(src.read_timesteps([2]), oracle(cf, "sst", [2], -20, 120))
    # A store without CF scaling takes the explicit factor, in float32.
    src = ZarrStreamingSource(raw, None, None, None, scale_factor=2, valid_range=(-20, 120),
                              dtype_np=np.float32)
    scaled = xr.open_zarr(raw)["sst"].isel(time=[2]).values * np.float32(2)
    np.testing.assert_array_equal(src.read_timesteps([2]), normalised(scaled, -20, 120))


@pytest.mark.parametrize("encoding, argument, expected", [
    (None, None, 1.0),
    ({"dtype": "int16", "scale_factor": 0.01}, None, 0.01),
    ({"dtype": "int16", "scale_factor": 0.01}, 2, 2.0),
])
def test_scale_factor_property(tmp_path, encoding, argument, expected):
    path = write_store(tmp_path / "s.zarr", ramp(gaps=False), encoding=encoding)
    src = ZarrStreamingSource(path, None, None, None, scale_factor=argument)
    assert src.scale_factor == expected
    assert isinstance(src.scale_factor, float)
    assert src.build_meta_info()["scale_factor"] == expected


@pytest.mark.parametrize("valid_range, stored, expected", [
    ((0, 100), [150.0, 50.0, -5.0], [1.0, 0.5, 0.0]),
    ((0, 1), [1.0, 0.0, 0.5], [np.float32(1) / np.float32(1.000001), 0.0,
                                np.float32(0.5) / np.float32(1.000001)]),
    ((5, 5), [7.0, -3.0, 5.0], [0.0, 0.0, 0.0]),
    ((0, 100), [np.nan, 10.0, np.nan], [np.nan, 0.1, np.nan]),
])
def test_normalisation_end_points(tmp_path, valid_range, stored, expected):
    values = np.array(stored, dtype=np.float32).reshape(1, 1, 3)
    path = write_store(tmp_path / "s.zarr", values)
    src = ZarrStreamingSource(path, None, None, None, valid_range=valid_range,
                              dtype_np=np.float32)
    got = src.read_timesteps([0])[0, 0, :, 0]
    np.testing.assert_array_equal(got, np.array(expected, dtype=np.float32))


def test_read_timesteps_refusals(tmp_path):
    path = write_store(tmp_path / "s.zarr", ramp())
    src = ZarrStreamingSource(path, None, None, None, valid_range=(0, 1))
    assert src.read_timesteps([]).shape == (0, 3, 4, 1)
    for bad in ([-1], [6]):
        with pytest.raises(IndexError, match=r"^time_indices out of range \[0, 6\)$"):
            src.read_timesteps(bad)
    for bad in ([[0, 1]], 3):
        with pytest.raises(ValueError, match="^time_indices must be 1-D$"):
            src.read_timesteps(bad)
    bare = ZarrStreamingSource(path, None, None, None)
    assert bare.valid_range is None
    with pytest.raises(ValueError, match=r"^read_timesteps requires valid_range to be set"):
        bare.read_timesteps([])
    # Shape and positions are checked first.
    with pytest.raises(IndexError):
        bare.read_timesteps([99])


def test_variable_resolution(tmp_path):
    one = write_store(tmp_path / "one.zarr", ramp())
    assert ZarrStreamingSource(one, None, None, None).n_timesteps == 6
    with pytest.raises(KeyError) as e:
        ZarrStreamingSource(one, "rain", None, None)
    assert e.value.args[0] == "Variable 'rain' not in Zarr store; available: ['sst']"
    for coord in ("time", "latitude", "longitude"):
        with pytest.raises(KeyError, match="not in Zarr store; available: \\['sst'\\]"):
            ZarrStreamingSource(one, coord, None, None)

    ice = xr.DataArray(ramp(), dims=("time", "latitude", "longitude"))
    two = write_store(tmp_path / "two.zarr", ramp(), extra={"ice": ice})
    names = list(xr.open_zarr(two).data_vars)
    listed = "[" + ", ".join(repr(n) for n in names) + "]"
    with pytest.raises(ValueError) as e:
        ZarrStreamingSource(two, None, None, None)
    assert str(e.value) == (f"Zarr store contains 2 data variables {listed}; "
                            "specify zarr_variable in the config.")
    assert ZarrStreamingSource(two, "ice", None, None).build_meta_info()["source_variable"] == "ice"

    xr.Dataset(coords={"time": pd.date_range("2020-01-01", periods=2)}).to_zarr(
        str(tmp_path / "none.zarr"))
    with pytest.raises(ValueError, match=r"contains 0 data variables \[\];"):
        ZarrStreamingSource(str(tmp_path / "none.zarr"), None, None, None)


@pytest.mark.parametrize("freq, periods, start, end, expected_n, expected_last", [
    ("H", 30, "2020-01-01 00:00", "2020-01-02 00:00", 24, "2020-01-01 23:00:00"),
    # Frames in the last hour before the end bound stay.
    ("30min", 60, "2020-01-01 00:00", "2020-01-02 00:00", 48, "2020-01-01 23:30:00"),
    ("D", 10, "2020-01-01", "2020-01-05", 4, "2020-01-04 00:00:00"),
    ("D", 10, None, None, 10, "2020-01-10 00:00:00"),
    ("D", 10, "2020-01-08", None, 3, "2020-01-10 00:00:00"),
])
def test_time_range_is_start_inclusive_end_exclusive(tmp_path, freq, periods, start, end,
                                                     expected_n, expected_last):
    times = pd.date_range("2020-01-01", periods=periods, freq=freq)
    path = write_store(tmp_path / "s.zarr", np.zeros((periods, 1, 1), np.float32), times=times)
    src = ZarrStreamingSource(path, None, start, end)
    assert src.n_timesteps == expected_n
    meta = src.build_meta_info()
    assert meta["timestamps"][-1] == expected_last
    assert len(meta["t_norms"]) == expected_n
    if end is None:
        assert meta["t_norms"][-1] == 1.0
    assert meta["t_norms"][0] == 0.0


def test_bound_types_and_empty_range(tmp_path):
    times = pd.date_range("2020-01-01", periods=4, freq="D")
    path = write_store(tmp_path / "s.zarr", np.zeros((4, 1, 1), np.float32), times=times)
    for start in (datetime(2020, 1, 2), pd.Timestamp("2020-01-02"), np.datetime64("2020-01-02"),
                  "2020-01-02"):
        assert ZarrStreamingSource(path, None, start, None).n_timesteps == 3
    with pytest.raises(ValueError) as e:
        ZarrStreamingSource(path, "sst", datetime(2021, 1, 1), None)
    assert str(e.value) == ("Empty time slice for variable 'sst' between 2021-01-01 00:00:00 "
                            "and None")


def test_end_bound_given_sets_the_normalised_times(tmp_path):
    times = pd.date_range("2020-01-01", periods=3, freq="D")
    path = write_store(tmp_path / "s.zarr", np.zeros((3, 1, 1), np.float32), times=times)
    src = ZarrStreamingSource(path, None, "2020-01-01", "2020-01-05")
    assert src.build_meta_info()["t_norms"] == [0.0, 0.25, 0.5]


def test_unsupported_calendar_is_refused_clearly(tmp_path):
    ds = xr.Dataset(
        {"sst": (("time", "latitude", "longitude"), np.zeros((2, 1, 1), np.float32))},
        coords={"time": ("time", np.array([0, 1]),
                         {"units": "days since 2000-01-01", "calendar": "noleap"}),
                "latitude": [50.0], "longitude": [10.0]})
    ds.to_zarr(str(tmp_path / "s.zarr"))
    with pytest.raises(ValueError, match="calendar 'noleap', which is not supported"):
        ZarrStreamingSource(str(tmp_path / "s.zarr"), None, None, None)


def test_meta_info_geometry(tmp_path):
    path = write_store(tmp_path / "s.zarr", np.zeros((2, 2, 3), np.float32),
                       attrs={"units": "K", "long_name": "sea surface temperature"})
    meta = ZarrStreamingSource(path, None, None, None).build_meta_info()
    assert list(meta) == ["timestamps", "t_norms", "crs", "transform", "trans_matrix", "width",
                          "height", "n_bands", "bounds", "scale_factor", "source_units",
                          "source_long_name", "source_variable", "source_zarr_path"]
    assert meta["transform"] == [0.25, 0.0, 9.875, 0.0, -0.25, 50.125]
    assert meta["trans_matrix"] is meta["transform"]
    assert meta["bounds"] == [9.875, 49.625, 10.625, 50.125]
    assert (meta["width"], meta["height"], meta["n_bands"]) == (3, 2, 1)
    assert meta["source_units"] == "K"
    assert meta["source_long_name"] == "sea surface temperature"
    assert meta["source_zarr_path"] == path
    assert meta["crs"].startswith('GEOGCS["WGS 84"') and meta["crs"].endswith('"4326"]]')

    single = write_store(tmp_path / "one.zarr", np.zeros((1, 1, 1), np.float32))
    meta = ZarrStreamingSource(single, None, None, None).build_meta_info()
    assert meta["transform"] == [0.25, 0.0, 9.875, 0.0, -0.25, 50.125]
    assert (meta["source_units"], meta["source_long_name"]) == ("", "")

    bare = xr.Dataset({"v": (("time", "y", "x"), np.zeros((1, 2, 2), np.float32))},
                      coords={"time": pd.date_range("2020-01-01", periods=1)})
    bare.to_zarr(str(tmp_path / "bare.zarr"))
    src = ZarrStreamingSource(str(tmp_path / "bare.zarr"), None, None, None)
    assert (src.height, src.width, src.n_bands) == (2, 2, 1)
    with pytest.raises(KeyError, match="longitude"):
        src.build_meta_info()


def test_argument_kinds(tmp_path):
    path = write_store(tmp_path / "s.zarr", ramp())
    with pytest.raises(TypeError, match="zarr_path"):
        ZarrStreamingSource(tmp_path / "s.zarr", None, None, None)
    with pytest.raises(TypeError, match="variable"):
        ZarrStreamingSource(path, 3, None, None)
    with pytest.raises(TypeError, match="scale_factor"):
        ZarrStreamingSource(path, None, None, None, scale_factor="2")
    with pytest.raises(TypeError):
        ZarrStreamingSource(path, None, None)
    with pytest.raises(IndexError):
        ZarrStreamingSource(path, None, None, None, valid_range=[1])
    src = ZarrStreamingSource(zarr_path=path, variable=None, global_start_date=None,
                              global_end_date=None, scale_factor=None, valid_range=[0, 1, 9],
                              dtype_np="float64")
    assert src.valid_range == (0.0, 1.0)
    assert src.read_timesteps([0]).dtype == np.float64
    with pytest.raises(FileNotFoundError):
        ZarrStreamingSource(str(tmp_path / "missing.zarr"), None, None, None)


def test_concurrent_reads_match_serial_ones(tmp_path):
    values = np.random.default_rng(0).normal(size=(16, 3, 4)).astype(np.float32)
    path = write_store(tmp_path / "s.zarr", values, chunks=4)
    src = ZarrStreamingSource(path, None, None, None, valid_range=(-3, 3), dtype_np=np.float32)
    lists = [list(np.random.default_rng(k).integers(0, 16, size=9)) for k in range(8)]
    expected = [src.read_timesteps(p) for p in lists]
    results = [None] * len(lists)

    def work(k):
        for _ in range(20):
            results[k] = src.read_timesteps(lists[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(lists))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, exp in zip(results, expected):
        np.testing.assert_array_equal(got, exp)
