"""dataset_to_xarray against a duck-typed dataset that records its reads."""

import datetime as dt

import numpy as np
import pytest
from affine import Affine
from rasterio.crs import CRS

from zemakit.interop.interop import dataset_to_xarray

UTC = dt.timezone.utc


class StandInDataset:
    """The members dataset_to_xarray uses; frame i holds 100 i + its flat pixel index."""

    def __init__(self, n=3, height=2, width=3, n_bands=2, *, timestamps=None, band_names=None,
                 crs=None, transform=None, two_d=False):
        self.n_timestamps = n
        self.height, self.width, self.n_bands = height, width, n_bands
        self.timestamps = timestamps if timestamps is not None else []
        self.band_names = band_names
        self.crs = crs
        self.transform = transform
        self.two_d = two_d
        self.reads = []

    def frame(self, i):
        shape = (self.height, self.width) if self.two_d else (self.height, self.width, self.n_bands)
        return (100.0 * i + np.arange(np.prod(shape))).reshape(shape).astype(np.float32)

    def read(self, time=0):
        self.reads.append(time)
        return self.frame(time)


def test_all_frames_with_georeferencing_times_and_band_names():
    times = [dt.datetime(2021, 3, 1, tzinfo=UTC),
             dt.datetime(2021, 3, 11, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))),
             dt.datetime(2021, 3, 21, 6, 30)]
    crs = CRS.from_epsg(32631)
    ds = StandInDataset(timestamps=times, band_names=["red", "nir"], crs=crs,
                        transform=Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0))
    out = dataset_to_xarray(ds)

    assert ds.reads == [0, 1, 2]
    assert list(out.data_vars) == ["data"]
    da = out["data"]
    assert da.dims == ("time", "y", "x", "band") and da.dtype == np.float32
    np.testing.assert_array_equal(da.values, np.stack([ds.frame(i) for i in range(3)]))
    np.testing.assert_array_equal(
        out["time"].values,
        np.array(["2021-03-01T00:00", "2021-03-11T10:00", "2021-03-21T06:30"],
                 dtype="datetime64[ns]"))
    np.testing.assert_array_equal(out["y"].values, [4599985.0, 4599955.0])
    np.testing.assert_array_equal(out["x"].values, [500015.0, 500045.0, 500075.0])
    assert list(out["band"].values) == ["red", "nir"]
    assert out.attrs["crs"] == crs.to_wkt()
    assert CRS.from_wkt(out.attrs["crs"]) == crs
    assert tuple(out.attrs["transform"]) == (30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0)
    # Labels select what they say.
    assert out["data"].sel(band="nir", time="2021-03-21T06:30").values[1, 2] == 200 + 5 * 2 + 1


def test_selected_frames_in_the_given_order_without_metadata():
    ds = StandInDataset(n=4, two_d=True)
    out = dataset_to_xarray(ds, times=[3, 1])
    assert ds.reads == [3, 1]
    assert out["data"].shape == (2, 2, 3, 1)
    np.testing.assert_array_equal(out["data"].values[..., 0], [ds.frame(3), ds.frame(1)])
    assert out["time"].values.tolist() == [3, 1]
    assert out["y"].values.tolist() == [0, 1] and out["x"].values.tolist() == [0, 1, 2]
    assert out["band"].values.tolist() == [0]
    assert "crs" not in out.attrs and "transform" not in out.attrs


def test_no_frames_keeps_the_dataset_sizes():
    ds = StandInDataset(n=0, band_names=["a", "b"])
    out = dataset_to_xarray(ds)
    assert ds.reads == [] and out["data"].shape == (0, 2, 3, 2)


@pytest.mark.parametrize(
    "times, error, message",
    [
        ([0, 3], IndexError, r"times\[1\] = 3 is not a frame index of the dataset \(0 to 2\)"),
        ([-1], IndexError, r"times\[0\] = -1 is not a frame index"),
        ("01", TypeError, "Argument 'times' has incorrect type"),
    ],
)
def test_refuses_times_outside_the_dataset(times, error, message):
    ds = StandInDataset()
    with pytest.raises(error, match=message):
        dataset_to_xarray(ds, times=times)
    assert ds.reads == []


def test_refuses_band_names_that_do_not_fit_the_frames():
    with pytest.raises(ValueError, match="the dataset names 3 bands but its frames hold 2"):
        dataset_to_xarray(StandInDataset(band_names=["a", "b", "c"]))
