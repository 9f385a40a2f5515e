"""Dataset loading: the folder loader on GeoTIFF folders in its three layouts (rasterio writes
them), the compressor's three loads on those folders and on xarray-written Zarr stores, and
the metadata dictionary they leave."""

from datetime import datetime, timezone

import numpy as np
import pytest
import rasterio

from compressor_fixtures import (day, frame_values, quiet_compressor, ramp_cube,  # noqa: F401
                                 write_higlass_folder, write_lai_fpar_folder,
                                 write_standard_folder, write_tif, zarr_store)
from zemakit.encoder import streamsrc
from zemakit.encoder.loaders import ZEMADatasetLoader
from zemakit.encoder.streamsrc import ZarrStreamingSource


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---- the folder loader ----

@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
def test_standard_folder_frames_in_date_order_with_metadata(tmp_path, dtype):
    folder, frames = write_standard_folder(tmp_path / "f", n_frames=3, bands=2,
                                           descriptions=["red", "nir"])
    values, mask, meta = ZEMADatasetLoader(dtype=dtype).load_folder(folder, expected_bands=2)
    expected = np.stack([np.moveaxis(f, 0, -1) for f in frames.values()]).astype(dtype)
    assert values.dtype == dtype and values.flags.c_contiguous
    np.testing.assert_array_equal(values, expected)
    assert mask.dtype == np.bool_ and mask.shape == (3, 3, 4) and not mask.any()
    assert list(meta) == ["n_bands", "height", "width", "timestamps", "t_norms", "crs",
                          "transform", "trans_matrix", "bounds", "scale_factor", "add_offset",
                          "dtype", "missing_fill", "band_names"]
    assert (meta["n_bands"], meta["height"], meta["width"]) == (2, 3, 4)
    assert meta["timestamps"] == ["2020-01-01 00:00:00", "2020-01-02 00:00:00",
                                  "2020-01-03 00:00:00"]
    assert meta["t_norms"] == [0.0, 0.5, 1.0]
    assert meta["transform"] == [0.5, 0.0, 100.0, 0.0, -0.5, 200.0]
    assert meta["trans_matrix"] is meta["transform"]
    with rasterio.open(next(folder.iterdir())) as ds:
        assert meta["bounds"] == list(ds.bounds)
    assert meta["crs"] == "EPSG:4326"
    assert (meta["scale_factor"], meta["add_offset"], meta["dtype"]) == (0.1, 0.0, "uint16")
    assert meta["missing_fill"] is None and meta["band_names"] == ["red", "nir"]


def write_single(tmp_path, data, **tif_args):
    folder = tmp_path / "one"
    write_tif(folder / "a_20200101.tif", data, **tif_args)
    return folder


@pytest.mark.parametrize("case", ["nodata value", "valid range in physical units", "p99 clip",
                                  "too large for float16", "NaN"])
def test_no_data_rules(tmp_path, case):
    data = np.arange(1, 21, dtype=np.float32).reshape(1, 4, 5) * 10  # 10 .. 200
    loader, args, tif_args = ZEMADatasetLoader(dtype=np.float32), {}, {}
    if case == "nodata value":
        data[0, 1, 2] = -9999
        tif_args["nodata"] = -9999
        bad = data[0] == -9999
    elif case == "valid range in physical units":
        args = {"scale_factor": 0.5, "valid_range": (10.0, 80.0)}  # stored 20 .. 160
        bad = (data[0] < 20) | (data[0] > 160)
    elif case == "p99 clip":
        data[0, 3, 4] = 5000
        args = {"p99_removal": True}
        bad = np.zeros((4, 5), bool)
    elif case == "too large for float16":
        data[0, 0, 0] = 70000
        loader = ZEMADatasetLoader(dtype=np.float16)
        bad = data[0] == 70000
    else:
        data[0, 2, 2] = np.nan
        bad = np.isnan(data[0])
    folder = write_single(tmp_path, data, **tif_args)
    values, mask, _ = loader.load_folder(folder, **args)
    np.testing.assert_array_equal(mask[0], bad)
    expected = np.where(bad, 0, data[0])
    if case == "p99 clip":
        expected = np.minimum(expected, np.percentile(data[0], 99))
    np.testing.assert_allclose(values[0, ..., 0], expected.astype(values.dtype), rtol=1e-6)


def test_a_pixel_is_missing_when_any_band_is(tmp_path):
    data = frame_values(0, bands=3, h=2, w=2, dtype=np.int16)
    data[1, 0, 1] = -1
    folder = write_single(tmp_path, data, nodata=-1)
    values, mask, _ = ZEMADatasetLoader().load_folder(folder, expected_bands=3)
    assert mask[0].tolist() == [[False, True], [False, False]]
    assert values[0, 0, 1].tolist() == [0.0, 0.0, 0.0]
    assert values[0, 1, 1].tolist() == data[:, 1, 1].tolist()


def test_scale_factor_reported(tmp_path):
    folder = write_single(tmp_path, frame_values(0, 1), scale=0.25)
    assert ZEMADatasetLoader().load_folder(folder)[2]["scale_factor"] == 0.25
    assert ZEMADatasetLoader().load_folder(folder, scale_factor=2)[2]["scale_factor"] == 2.0
    plain = write_single(tmp_path / "plain", frame_values(0, 1))
    assert ZEMADatasetLoader().load_folder(plain)[2]["scale_factor"] == 0.1


@pytest.mark.parametrize("start, end, stamps, norms", [
    (None, None, ["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"], [0, 1 / 3, 2 / 3, 1]),
    ("2020-01-02", None, ["2020-01-02", "2020-01-03", "2020-01-04"], [0, 0.5, 1]),
    ("2020-01-01T00:00:00Z", "2020-01-05 00:00:00",
     ["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"], [0, 0.25, 0.5, 0.75]),
    (datetime(2020, 1, 1), "2020-01-03T00:00:00Z", ["2020-01-01", "2020-01-02"], [0, 0.5]),
    (datetime(2020, 1, 1, 1, tzinfo=timezone.utc), np.datetime64("2020-01-04T01"),
     ["2020-01-02", "2020-01-03", "2020-01-04"], [23 / 72, 47 / 72, 71 / 72]),
])
def test_time_selection_and_t_norms(tmp_path, start, end, stamps, norms):
    folder, _ = write_standard_folder(tmp_path / "f", n_frames=4, bands=1)
    values, _, meta = ZEMADatasetLoader().load_folder(folder, global_start_date=start,
                                                      global_end_date=end)
    assert meta["timestamps"] == [s + " 00:00:00" for s in stamps]
    assert values.shape[0] == len(stamps)
    np.testing.assert_allclose(meta["t_norms"], norms, rtol=0, atol=1e-12)


def test_higlass_product_folder(tmp_path):
    folder, frames = write_higlass_folder(tmp_path / "h", n_frames=3, every=8)
    (tmp_path / "h" / "notes.txt").write_text("not a raster")
    values, mask, meta = ZEMADatasetLoader().load_folder_HiGLASS(folder)
    np.testing.assert_array_equal(values[..., 0], np.stack(list(frames.values())))
    assert not mask.any()
    assert meta["timestamps"] == ["2020-01-01 00:00:00", "2020-01-09 00:00:00",
                                  "2020-01-17 00:00:00"]
    assert (meta["n_bands"], meta["dtype"], meta["missing_fill"]) == (1, "uint8", 255.0)
    assert "band_names" not in meta


def test_higlass_pair_folder(tmp_path, capsys):
    dates = [day(0), day(8), day(16), day(400)]
    folder, written = write_lai_fpar_folder(tmp_path / "p", dates, fpar_missing=[day(8)])
    values, mask, meta = ZEMADatasetLoader().load_folder_HiGLASS_LAI_FPAR(folder, "H21V04")
    assert lines(capsys) == ["  Skipping 1 date(s) of tile H21V04 without both LAI and FPAR"]
    kept = [day(0), day(16), day(400)]
    expected = np.stack([np.stack([written[("LAI", "h21v04", d)], written[("FPAR", "h21v04", d)]],
                                  axis=-1) for d in kept])
    np.testing.assert_array_equal(values, expected)
    assert meta["band_names"] == ["LAI", "FPAR"] and meta["n_bands"] == 2
    assert meta["timestamps"] == [f"{d:%Y-%m-%d} 00:00:00" for d in kept]
    # The years kept, both ends included.
    values, _, meta = ZEMADatasetLoader().load_folder_HiGLASS_LAI_FPAR(
        folder, "h20v04", year_range=(2021, 2021))
    assert meta["timestamps"] == ["2021-02-04 00:00:00"]
    np.testing.assert_array_equal(values[0, ..., 1], written[("FPAR", "h20v04", day(400))])


def test_layout_refusals(tmp_path):
    loader = ZEMADatasetLoader()
    with pytest.raises(FileNotFoundError):
        loader.load_folder(tmp_path / "missing")
    folder, _ = write_standard_folder(tmp_path / "f", n_frames=2, bands=2)
    with pytest.raises(ValueError, match="expected 3x4 with 1 band"):
        loader.load_folder(folder)
    for bands in (0, 257):
        with pytest.raises(ValueError, match="expected_bands must lie in 1..256"):
            loader.load_folder(folder, expected_bands=bands)
    write_tif(folder / "frame_20200105.tif", frame_values(0, 2, h=3, w=5))
    with pytest.raises(ValueError, match="frame_20200105.tif is 3x5 with 2 band"):
        loader.load_folder(folder, expected_bands=2)
    with pytest.raises(ValueError, match="No frames"):
        loader.load_folder(folder, expected_bands=2, global_start_date="2021-01-01")
    for bad in [(5, 1), (0, float("nan")), (1,)]:
        with pytest.raises(ValueError, match="valid_range"):
            loader.load_folder(folder, expected_bands=2, valid_range=bad)

    higlass, _ = write_higlass_folder(tmp_path / "h", n_frames=2)
    write_tif(higlass / "GLASS01B01.V61.A2020001.h20v04.2023001.tif", frame_values(0, 1)[0])
    with pytest.raises(ValueError, match="hold the same date 2020-01-01"):
        loader.load_folder_HiGLASS(higlass)

    pairs, _ = write_lai_fpar_folder(tmp_path / "p", [day(0)], fpar_missing=[day(0)])
    with pytest.raises(ValueError, match="No date of tile h20v04 .* has both LAI and FPAR"):
        loader.load_folder_HiGLASS_LAI_FPAR(pairs, "h20v04")
    with pytest.raises(FileNotFoundError, match="tile h99v99"):
        loader.load_folder_HiGLASS_LAI_FPAR(pairs, "h99v99")
    with pytest.raises(ValueError, match="year_range"):
        loader.load_folder_HiGLASS_LAI_FPAR(pairs, "h20v04", year_range=(2021, 2020))
    for dtype in (np.int16, "uint8"):
        with pytest.raises(ValueError, match="dtype must be float16, float32 or float64"):
            ZEMADatasetLoader(dtype=dtype)


# ---- load_dataset_folder ----

LOADED_META = {"n_bands": 1, "height": 3, "width": 4, "timestamps": ["a", "b"],
               "t_norms": [0.0, 1.0], "trans_matrix": [1.0, 0.0, 0.0, 0.0, -1.0, 0.0]}


class RecordingLoader:
    """A folder loader that records its calls and returns `result`."""

    def __init__(self, result=None, meta=None):
        self.calls = []
        self.result = result if result is not None else (
            np.zeros((2, 3, 4, 1), np.float32), np.zeros((2, 3, 4), bool),
            dict(LOADED_META if meta is None else meta))

    def __getattr__(self, name):
        if not name.startswith("load_folder"):
            raise AttributeError(name)

        def call(*args, **kwargs):
            self.calls.append((name, args, list(kwargs)))
            self.kwargs = kwargs
            return self.result

        return call


COMMON = ["scale_factor", "valid_range", "p99_removal", "global_start_date", "global_end_date"]


@pytest.mark.parametrize("mode, method, keywords, banner", [
    ("standard", "load_folder", ["folder_path", "expected_bands"] + COMMON, []),
    ("HiGLASS", "load_folder", ["folder_path", "expected_bands"] + COMMON, []),
    ("stadnard", "load_folder", ["folder_path", "expected_bands"] + COMMON, []),
    ("higlass", "load_folder_HiGLASS", ["folder_path"] + COMMON,
     [">>> Using HiGLASS Loader Mode <<<"]),
    ("higlass_lai_fpar", "load_folder_HiGLASS_LAI_FPAR",
     ["folder_path", "tile_name"] + COMMON + ["year_range"],
     [">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile h20v04 <<<"]),
])
def test_modes_call_their_loader_method_by_keyword(capsys, mode, method, keywords, banner):
    c = quiet_compressor("float32", "2020-01-01", None, "native_cpu")
    c.loader = RecordingLoader()
    volume, mask = c.load_dataset_folder("/data", mode, "h20v04", 3, 0.5, (0, 9), True, (2019, 2020))
    assert lines(capsys) == banner
    assert c.loader.calls == [(method, (), keywords)]
    given = {"folder_path": "/data", "tile_name": "h20v04", "expected_bands": 3,
             "scale_factor": 0.5, "valid_range": (0, 9), "p99_removal": True,
             "global_start_date": "2020-01-01", "global_end_date": None,
             "year_range": (2019, 2020)}
    assert c.loader.kwargs == {k: given[k] for k in keywords}
    assert volume is c.volume is c.loader.result[0]
    assert mask is c.nodata_mask_vol is c.loader.result[1]
    assert c.trans_matrix is c.meta_info["trans_matrix"]
    assert c.meta_info["scale_factor"] == 0.5


def test_pair_mode_needs_a_tile_name(capsys):
    c = quiet_compressor(train_mode="native_cpu")
    c.loader = RecordingLoader()
    with pytest.raises(ValueError, match=r"^Mode 'higlass_lai_fpar' requires 'tile_name' to be "
                                         r"specified\.$"):
        c.load_dataset_folder("/data", mode="higlass_lai_fpar")
    assert lines(capsys) == [] and c.loader.calls == [] and not hasattr(c, "volume")
    c.load_dataset_folder("/data", mode="higlass_lai_fpar", tile_name="")
    assert lines(capsys) == [">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile  <<<"]


@pytest.mark.parametrize("caller, loader_reports, earlier, expected", [
    (None, 0.25, None, 0.25),      # the loader's own factor is kept
    (2.0, 0.25, None, 2.0),        # the caller's wins
    (None, None, None, 0.1),       # neither: the default
    (None, None, 7.0, 0.1),        # an earlier load's factor is not taken for the loader's
    (3, None, None, 3),            # stored as passed
    (None, np.float32(0.5), None, np.float32(0.5)),
])
def test_folder_scale_factor(caller, loader_reports, earlier, expected):
    meta = dict(LOADED_META)
    if loader_reports is not None:
        meta["scale_factor"] = loader_reports
    c = quiet_compressor(train_mode="native_cpu")
    if earlier is not None:
        c.meta_info["scale_factor"] = earlier
    c.loader = RecordingLoader(meta=meta)
    c.load_dataset_folder("/data", scale_factor=caller)
    assert c.meta_info["scale_factor"] == expected
    assert type(c.meta_info["scale_factor"]) is type(expected)


def test_numpy_sizes_in_the_loaders_metadata_are_accepted():
    c = quiet_compressor(train_mode="native_cpu")
    meta = {**LOADED_META, "height": np.int64(3), "width": np.int32(4), "n_bands": np.uint8(1)}
    c.loader = RecordingLoader(meta=meta)
    c.load_dataset_folder("/data")
    assert c.meta_info["height"] == 3


def test_folder_layouts_through_the_compressor(tmp_path, capsys):
    folder, frames = write_standard_folder(tmp_path / "s", bands=2)
    c = quiet_compressor("float16", None, None, "native_cpu")
    meta = c.meta_info
    volume, mask = c.load_dataset_folder(folder, expected_bands=2)
    assert c.meta_info is meta  # one live dictionary
    assert volume.dtype == np.float16 and volume.shape == (3, 3, 4, 2)
    np.testing.assert_array_equal(volume[2], np.moveaxis(frames[day(2)], 0, -1))
    assert c.trans_matrix == [0.5, 0.0, 100.0, 0.0, -0.5, 200.0]
    assert meta["scale_factor"] == 0.1 and meta["n_bands"] == 2

    higlass, _ = write_higlass_folder(tmp_path / "h", n_frames=2)
    c.load_dataset_folder(higlass, mode="higlass", scale_factor=0.1)
    assert c.volume.shape == (2, 3, 4, 1) and meta["n_bands"] == 1

    pairs, _ = write_lai_fpar_folder(tmp_path / "p", [day(0), day(1)])
    c.load_dataset_folder(pairs, mode="higlass_lai_fpar", tile_name="h20v04", year_range=[2020, 2020])
    assert c.volume.shape == (2, 3, 4, 2) and meta["band_names"] == ["LAI", "FPAR"]
    out = lines(capsys)
    assert out == [">>> Using HiGLASS Loader Mode <<<",
                   ">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile h20v04 <<<"]


@pytest.mark.parametrize("result, error, message", [
    ((1, 2), ValueError, r"^not enough values to unpack \(expected 3, got 2\)$"),
    ((1, 2, 3, 4), ValueError, r"^too many values to unpack \(expected 3\)$"),
    (5, TypeError, "^cannot unpack non-iterable int object$"),
    ((np.zeros((2, 3, 4)), np.zeros((2, 3, 4), bool), LOADED_META), ValueError,
     "returned values of 3 dimensions"),
    ((np.zeros((2, 3, 4, 1)), np.zeros((2, 3), bool), LOADED_META), ValueError,
     "no-data mask of 6 flags for 24 pixels"),
    ((np.zeros((2, 3, 4, 1)), np.zeros((2, 3, 4), bool), {**LOADED_META, "height": 5}),
     ValueError, "\"height\" is 5, but its values hold 3"),
    ((np.zeros((2, 3, 4, 1)), np.zeros((2, 3, 4), bool), {**LOADED_META, "n_bands": 1.0}),
     ValueError, "\"n_bands\" is 1.0"),
    ((np.zeros((2, 3, 4, 1)), np.zeros((2, 3, 4), bool), {**LOADED_META, "width": True}),
     ValueError, "\"width\" is True"),
    ((np.broadcast_to(np.float32(0), (1, 1, 2 ** 21, 1)), np.zeros(2 ** 21, bool), {}),
     ValueError, r"dataset shape \(1, 1, 2097152, 1\) is out of range"),
    ((np.zeros((2, 3, 4, 300), np.float16), np.zeros(24, bool), {}), ValueError,
     "bands in 1..256"),
])
def test_loader_results_that_are_refused_change_nothing(result, error, message):
    c = quiet_compressor(train_mode="native_cpu")
    c.loader = RecordingLoader(result=result)
    before = dict(vars(c))
    with pytest.raises(error, match=message):
        c.load_dataset_folder("/data")
    assert vars(c) == before


# ---- Zarr loads ----

def test_zarr_in_memory_load(zarr_store, capsys):
    values = ramp_cube(t=3, h=2, w=4, start=-5, step=500)  # -5 .. 11495, clipped at 10000
    values[1, 0, 2] = np.nan
    values[2, 1, :] = np.nan
    path = zarr_store(values, attrs={"units": "1", "long_name": "index"})
    for dtype in ("float32", "float16"):
        c = quiet_compressor(dtype, None, None, "native_cpu")
        meta = c.meta_info
        volume, mask = c.load_dataset_zarr(path, "ndvi", None, (0, 10000))
        assert lines(capsys) == [
            ">>> Using Zarr In-Memory Loader (variable='ndvi') <<<",
            f"  Loading full volume into RAM: (3, 2, 4, 1) {dtype} ~0.0 GB, normalised to "
            "[0, 1] by valid_range"]
        assert volume is c.volume and mask is c.nodata_mask_vol
        assert volume.dtype == dtype and volume.flags.c_contiguous
        source = ZarrStreamingSource(path, "ndvi", None, None, valid_range=(0, 10000),
                                     dtype_np=np.dtype(dtype).type)
        expected = source.read_timesteps(np.arange(3))
        np.testing.assert_array_equal(mask, np.isnan(values))
        np.testing.assert_array_equal(volume, np.where(np.isnan(expected), 0, expected))
        assert volume.max() <= 1 and not mask[0].any()  # clipped values stay valid
        assert c.channel_ranges == [[0.0, 10000.0]]
        assert meta["data_range"] is c.channel_ranges
        assert meta["use_log"] is False and meta["scale_factor"] == 1.0
        assert meta["n_bands"] == 1 and len(meta["timestamps"]) == len(meta["t_norms"]) == 3
        assert meta["source_variable"] == "ndvi" and meta["source_units"] == "1"
        assert meta["transform"] == meta["trans_matrix"] == [0.25, 0.0, 9.875, 0.0, -0.25, 50.125]
        assert c.trans_matrix is meta["trans_matrix"]
        assert c.streaming_source is None


@pytest.mark.parametrize("valid_range, message", [
    (None, r"^load_dataset_zarr requires input_valid_range \(used as both physical-unit clip "
           r"and normalisation endpoints\)\.$"),
    ((10, 0), r"vmin < vmax, got \(10.0, 0.0\)"),
    ((0, float("inf")), "two finite numbers"),
    ((3, 3), "vmin < vmax"),
])
def test_zarr_in_memory_refusals_after_the_banner(zarr_store, capsys, valid_range, message):
    path = zarr_store(ramp_cube())
    c = quiet_compressor(train_mode="native_cpu")
    before = dict(vars(c))
    with pytest.raises(ValueError, match=message):
        c.load_dataset_zarr(path, valid_range=valid_range)
    assert lines(capsys) == [">>> Using Zarr In-Memory Loader (variable=None) <<<"]
    assert vars(c) == before


def test_size_line_in_decimal_gigabytes_before_frames_are_read(monkeypatch, capsys):
    class Big:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

        n_timesteps, height, width, n_bands, scale_factor = 365, 1000, 1000, 1, 1.0

        def read_timesteps(self, indices):
            assert indices.dtype == np.int64 and indices.tolist() == list(range(365))
            return np.zeros((1, 1, 1, 1), np.float16)  # not the shape it reports

    monkeypatch.setattr(streamsrc, "ZarrStreamingSource", Big)
    c = quiet_compressor("float16", "2020", "2021", "native_cpu")
    with pytest.raises(ValueError, match="another shape"):
        c.load_dataset_zarr("/store", "lai", 2.5, [0, 7])
    assert lines(capsys)[1] == ("  Loading full volume into RAM: (365, 1000, 1000, 1) float16 "
                                "~0.7 GB, normalised to [0, 1] by valid_range")


def test_zarr_source_keywords(monkeypatch):
    made = []

    class Recorder(ZarrStreamingSource):
        def __init__(self, **kwargs):
            made.append(list(kwargs.items()))
            super().__init__(**kwargs)

    monkeypatch.setattr(streamsrc, "ZarrStreamingSource", Recorder)
    c = quiet_compressor("float16", None, None, "native_cpu")
    with pytest.raises(FileNotFoundError):
        c.load_dataset_zarr_streaming("/no/such.zarr", "v", 2.0, (1, 2))
    assert made == [[("zarr_path", "/no/such.zarr"), ("variable", "v"),
                     ("global_start_date", None), ("global_end_date", None),
                     ("scale_factor", 2.0), ("valid_range", (1, 2)), ("dtype_np", np.float16)]]
    assert c.streaming_source is None


def test_zarr_streaming_load(zarr_store, capsys):
    path = zarr_store(ramp_cube(t=5, h=3, w=4), encoding={"dtype": "int16", "scale_factor": 0.5,
                                                   "_FillValue": -32768})
    c = quiet_compressor(train_mode="native_cpu")
    c.volume, c.nodata_mask_vol = np.zeros(1), np.zeros(1)
    assert c.load_dataset_zarr_streaming(path) is None
    assert lines(capsys) == [">>> Using Zarr Streaming Mode (variable=None) <<<",
                             "  Streaming source: 5 timesteps, 3 x 4 grid, 1 channel(s)"]
    assert c.volume is None and c.nodata_mask_vol is None
    assert isinstance(c.streaming_source, ZarrStreamingSource)
    assert c.streaming_source.valid_range is None  # accepted here; preparation refuses it
    assert c.meta_info["scale_factor"] == 0.5 and "data_range" not in c.meta_info
    assert c.trans_matrix is c.meta_info["trans_matrix"]
    # Refusals leave the earlier source in place.
    source = c.streaming_source
    with pytest.raises(ValueError, match="vmin < vmax"):
        c.load_dataset_zarr_streaming(path, valid_range=(1, 0))
    with pytest.raises(KeyError):
        c.load_dataset_zarr_streaming(path, variable="missing", valid_range=(0, 1))
    assert c.streaming_source is source


def test_a_later_load_replaces_a_streaming_source(zarr_store, tmp_path):
    path = zarr_store(ramp_cube())
    folder, _ = write_standard_folder(tmp_path / "s", bands=1)
    for load in ("folder", "zarr"):
        c = quiet_compressor(train_mode="native_cpu")
        c.load_dataset_zarr_streaming(path, valid_range=(0, 100))
        if load == "folder":
            c.load_dataset_folder(folder)
            assert c.volume.shape == (3, 3, 4, 1)
            # Keys the folder loader does not supply stay from the Zarr load.
            assert c.meta_info["source_zarr_path"] == path
        else:
            c.load_dataset_zarr(path, valid_range=(0, 100))
            assert c.volume.shape == (4, 3, 5, 1)
        assert c.streaming_source is None
