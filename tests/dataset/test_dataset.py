"""ZEMADataset over real containers: construction and its checks, closing and scoped use,
the metadata properties, the summary texts, the pooled quality metrics, and a container
that the compressor wrote."""

import json
import math
import os
import re
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest

import containers as ct

pytest.importorskip("zemakit._native")

import zemakit  # noqa: E402
from zemakit.dataset.dataset import BoundingBox, ZEMADataset  # noqa: E402
from zemakit.exceptions import ZEMAError  # noqa: E402
from zemakit.format.meta import BandInfo, SensorInfo  # noqa: E402

CLOSED = "Dataset is closed."
PREFETCH = "prefetch_bytes must be nonnegative and prefetch_depth positive"


@pytest.fixture(scope="module")
def geo(tmp_path_factory):
    """One chunk over a 40 x 50 north-up grid: a = 10, c = 100, e = -10, f = 900."""
    return ct.write_grid(tmp_path_factory.mktemp("geo") / "geo.zema", grid=(1, 1, 1),
                         chunk=(2, 40, 50), crs="EPSG:32633")


# ---- construction ----

@pytest.mark.parametrize("where, kw, error, message", [
    ("missing", dict(prefetch_depth=0), ValueError, PREFETCH),
    ("missing", dict(prefetch_bytes=-1), ValueError, PREFETCH),
    ("missing", dict(prefetch_depth=0, prepare_bytes=-1), ValueError, PREFETCH),
    ("missing", dict(prepare_bytes=-1, decoder_pool=object(), mode="native_cpu"), ValueError,
     "prepare_bytes must be nonnegative"),
    ("missing", dict(decoder_pool=object(), mode="native_cpu"), ValueError,
     "decoder_pool is only supported by mode='native_wgpu'"),
    ("missing", dict(max_cached_readers=0), FileNotFoundError, None),
    ("file", dict(max_cached_readers=0), ValueError, "max_cached_readers must be positive"),
    ("file", dict(max_cached_readers=-3), ValueError, "max_cached_readers must be positive"),
    ("file", dict(max_cached_readers=0.5), ValueError, "max_cached_readers must be positive"),
    ("file", dict(max_cached_readers="4"), TypeError, "max_cached_readers"),
    ("file", dict(prefetch_bytes="1"), TypeError, "prefetch_bytes"),
    ("file", dict(mode=None), TypeError, "mode"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_construction_checks_in_order(quad, tmp_path, where, kw, error, message):
    path = str(quad.path) if where == "file" else str(tmp_path / "absent.zema")
    with pytest.raises(error) as caught:
        ZEMADataset(path, **kw)
    if message is not None:
        assert message in str(caught.value)
    if error is ValueError:
        assert str(caught.value) == message


def test_paths_are_text_and_the_options_keyword_only(quad):
    for bad in (Path(quad.path), None, b"quad.zema"):
        with pytest.raises(TypeError, match="path"):
            ZEMADataset(bad)
    with pytest.raises(TypeError):
        ZEMADataset(str(quad.path), "native_cpu", None)


def test_a_container_that_fails_to_open_names_its_absolute_path(tmp_path, monkeypatch):
    with zipfile.ZipFile(tmp_path / "half.zema", "w") as z:
        z.writestr("manifest.json", "{}")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as caught:
        ZEMADataset("half.zema")
    assert str(caught.value) == f"{tmp_path / 'half.zema'}: missing meta.json"


def test_fields_set_at_construction(quad, monkeypatch):
    monkeypatch.chdir(quad.path.parent)
    ds = ZEMADataset(quad.path.name, "native_cpu", max_cached_readers=2.9, prefetch_bytes=5.7,
                     prefetch_depth=3.2, prepare_bytes=8.9)
    assert ds._path == str(quad.path) and os.path.isabs(ds._path)
    assert ds._cache_source_key == ds._path  # paths are case-sensitive here
    assert ds.max_cached_readers == 2 and ds._max_cached_readers == 2
    assert (ds._prefetch_bytes, ds._prefetch_depth, ds._prepare_bytes) == (5, 3, 8)
    assert ds.mode == "native_cpu" and ds._mode == "native_cpu"
    assert ds._reader_pool is None and ds._decoder_pool is None
    assert list(ds.prefetch_stats.items()) == [
        ("reads", 0), ("bytes", 0), ("waits_seconds", 0.0), ("peak_pending_bytes", 0),
        ("prepared", 0), ("prepare_fallbacks", 0), ("peak_prepared_bytes", 0)]
    assert type(ds.prefetch_stats["waits_seconds"]) is float
    assert ds._closed is False
    assert ZEMADataset.supports_payload_prefetch is True
    assert ZEMADataset.supports_prepared_prefetch is True
    assert ZEMADataset.supports_quantized_upload is True
    assert isinstance(zemakit.open(str(quad.path), mode="native_cpu"), ZEMADataset)
    ds.close()


@pytest.mark.parametrize("kw, quantized", [
    (dict(), True),
    (dict(gpu_quantized_upload=False), False),
    (dict(mode="native_cpu"), False),
    (dict(mode="native_cpu", gpu_quantized_upload=True), False),
    (dict(gpu_quantized_upload=[]), False),
])
def test_quantized_upload_only_for_the_wgpu_mode(quad, kw, quantized):
    with ZEMADataset(str(quad.path), **kw) as ds:
        assert ds._prepare_quantized is quantized


def test_the_source_version_is_the_opened_file(quad, tmp_path):
    path = tmp_path / "moved.zema"
    path.write_bytes(quad.path.read_bytes())
    st = os.stat(path)
    with ZEMADataset(str(path), "native_cpu") as ds:
        assert ds._cache_source_version == (st.st_mtime_ns, st.st_size)
        # Another file moved over the path later does not change what the dataset opened.
        other = tmp_path / "other.zema"
        ct.write_grid(other, grid=(1, 1, 1), seed=9)
        os.replace(other, path)
        assert os.stat(path).st_size != st.st_size
        assert ds._cache_source_version == (st.st_mtime_ns, st.st_size)
        key = ds._shared_reader_key(ds.manifest.chunks[0])
        assert key == (ds._path, (st.st_mtime_ns, st.st_size), "native_cpu", (0, 0, 0))


def test_a_mode_outside_the_list_opens_and_fails_at_the_first_reader(quad):
    with ZEMADataset(str(quad.path), "native_fpga") as ds:
        assert (ds.n_bands, ds.height, ds.width, ds.n_timestamps) == (2, 8, 10, 3)
        with pytest.raises(ValueError, match=re.escape(
                "Invalid mode 'native_fpga'. Choose from: native_wgpu, native_cpu, "
                "native_cuda, tcnn_cuda")):
            ds._chunk_reader(ds.manifest.chunks[0])
        assert len(ds._chunk_readers) == 0


# ---- closing and scoped use ----

def test_close_is_idempotent_and_releases_readers_and_container(quad):
    ds = ZEMADataset(str(quad.path), "native_cpu")
    readers = [ds._chunk_reader(e) for e in ds.manifest.chunks[:2]]
    assert all(r.dataset_meta is not None for r in readers)
    ds.close()
    assert ds._closed and len(ds._chunk_readers) == 0
    assert all(r.dataset_meta is None for r in readers)  # reset at close
    assert ds.container is ds._container
    with pytest.raises(ValueError, match="closed"):
        ds.container.read_chunk(ds.manifest.chunks[0].file)
    ds.close()
    assert ds._closed
    with pytest.raises(ZEMAError, match=f"^{re.escape(CLOSED)}$"):
        ds._check_open()


@pytest.mark.parametrize("member", [
    lambda ds: ds.shape, lambda ds: ds.bounds, lambda ds: ds.resolution, lambda ds: ds.info(),
    lambda ds: ds.iter_chunk_readers(ds.manifest.chunks).__enter__(),
], ids=["shape", "bounds", "resolution", "info", "iter_chunk_readers"])
def test_a_closed_dataset_refuses_guarded_members(quad, member):
    ds = ZEMADataset(str(quad.path), "native_cpu")
    ds.close()
    with pytest.raises(ZEMAError) as caught:
        member(ds)
    assert str(caught.value) == CLOSED


def test_a_closed_dataset_still_answers_from_memory(quad):
    ds = ZEMADataset(str(quad.path), "native_cpu")
    stamps = ds.timestamps
    ds.close()
    assert (ds.n_bands, ds.n_timestamps, ds.height, ds.width) == (2, 3, 8, 10)
    assert ds.timestamps is stamps and len(stamps) == 3
    assert ds.meta["shape"] == [3, 8, 10, 2]
    assert ds.band_names == ["b0", "b1"] and ds.has_mask is True
    assert len(ds.manifest.chunks) == 4 and ds.mode == "native_cpu"


def test_with_block_closes_and_never_swallows(quad):
    with ZEMADataset(str(quad.path), "native_cpu") as ds:
        assert isinstance(ds, ZEMADataset) and not ds._closed
        assert ds._check_open() is None
    assert ds._closed

    error = KeyError("inside")
    with pytest.raises(KeyError) as caught:
        with ZEMADataset(str(quad.path), "native_cpu") as ds2:
            raise error
    assert caught.value is error and ds2._closed

    with ds as again:  # entering a closed dataset is allowed
        assert again is ds
    assert ds.__exit__(KeyError, error, None) is None


# ---- metadata properties ----

@pytest.mark.parametrize("transform, bounds, resolution", [
    ((10.0, 0.0, 100.0, 0.0, -10.0, 900.0), (100, 500, 600, 900), (10, 10)),
    ((10.0, 0.0, 100.0, 0.0, 10.0, 900.0), (100, 900, 600, 1300), (10, 10)),
    ((-10.0, 0.0, 600.0, 0.0, -10.0, 900.0), (100, 500, 600, 900), (10, 10)),
    ((2.0, 0.5, 0.0, 0.5, -4.0, 0.0), (0, -160, 100, 0), (2, 4)),
    (None, (0, 0, 50, 40), (1.0, 1.0)),
], ids=["north-up", "e-positive", "a-negative", "rotation-ignored", "no-transform"])
def test_bounds_are_ordered_and_resolution_unsigned(tmp_path, transform, bounds, resolution):
    grid = ct.write_grid(tmp_path / "g.zema", grid=(1, 1, 1), chunk=(1, 40, 50),
                         transform=transform)
    with ZEMADataset(str(grid.path), "native_cpu") as ds:
        box = ds.bounds
        assert box == BoundingBox(*bounds) and tuple(box) == bounds
        assert (box.left, box.bottom, box.right, box.top) == bounds
        assert box.left <= box.right and box.bottom <= box.top
        assert ds.resolution == resolution
        assert ds.shape == (1, 40, 50, 2)
        if transform is None:
            assert ds.transform is None


def test_bounding_box_record():
    box = BoundingBox(100.0, 500.0, 600.0, 900.0)
    left, bottom, right, top = box
    assert (left, bottom, right, top) == (box[0], box[1], box[2], box[3]) == (100, 500, 600, 900)
    assert repr(box) == "BoundingBox(left=100.0, bottom=500.0, right=600.0, top=900.0)"
    assert box == BoundingBox(left=100.0, bottom=500.0, right=600.0, top=900.0)
    with pytest.raises(AttributeError):
        box.left = 0.0


def test_raster_types_for_crs_and_transform(geo, tmp_path):
    rasterio = pytest.importorskip("rasterio")
    from affine import Affine

    with ZEMADataset(str(geo.path), "native_cpu") as ds:
        assert ds.crs == rasterio.crs.CRS.from_epsg(32633)
        assert ds.transform == Affine(10.0, 0.0, 100.0, 0.0, -10.0, 900.0)
        assert ds.bounds == (100, 500, 600, 900)

    # A text naming a file is not read for its content: it fails as any unreadable text does.
    wkt = tmp_path / "crs.wkt"
    wkt.write_text(rasterio.crs.CRS.from_epsg(4326).to_wkt())
    for stored in ("not a crs", str(wkt)):
        grid = ct.write_grid(tmp_path / "c.zema", grid=(1, 1, 1), crs=stored)
        with ZEMADataset(str(grid.path), "native_cpu") as ds:
            with pytest.raises(ValueError, match="coordinate reference system"):
                ds.crs
    grid = ct.write_grid(tmp_path / "n.zema", grid=(1, 1, 1))
    with ZEMADataset(str(grid.path), "native_cpu") as ds:
        assert ds.crs is None


SENSORS = [SensorInfo(1, "s2a", ["b0", "b1"]), SensorInfo(2, "l8", ["b1"])]


@pytest.mark.parametrize("kw, names, bands", [
    (dict(sensors=SENSORS, sensor_ids=[1, 2, 1]), ["s2a", "l8", "s2a"],
     [["b0", "b1"], ["b1"], ["b0", "b1"]]),
    (dict(sensors=SENSORS, sensor_ids=[1, 7, 2]), ["s2a", None, "l8"],
     [["b0", "b1"], None, ["b1"]]),
    (dict(sensor_ids=[1, 2, 1]), [None] * 3, [None] * 3),
    (dict(sensors=SENSORS), [None] * 3, [None] * 3),
], ids=["table", "id-without-record", "ids-without-table", "no-ids"])
def test_sensor_of_each_frame(tmp_path, kw, names, bands):
    grid = ct.write_grid(tmp_path / "s.zema", grid=(1, 1, 1), **kw)
    with ZEMADataset(str(grid.path), "native_cpu") as ds:
        assert ds.sensor_ids == kw.get("sensor_ids")
        assert [ds.sensor_name(t) for t in range(3)] == names
        assert [ds.observed_bands(time=t) for t in range(3)] == bands
        assert ds.sensor_name(ct.day_text(1)) == names[1]
        if ds.sensor_ids is None:  # the time is not even resolved then
            assert ds.sensor_name(99) is None and ds.observed_bands("not a time") is None
        else:
            ids = ds.sensor_ids
            ids.append(5)
            assert len(ds.sensor_ids) == 3
            with pytest.raises(IndexError, match=re.escape("time index 3 out of range [0, 3)")):
                ds.sensor_name(3)
        if bands[0] is not None:
            ds.observed_bands(0).append("x")
            assert ds.observed_bands(0) == bands[0]
        assert ds.sensors is None or [s.name for s in ds.sensors] == ["s2a", "l8"]


def test_bands_nodata_and_the_meta_copy(tmp_path):
    bands = [BandInfo(name="red", center_wavelength=665.0), BandInfo(name="nir")]
    grid = ct.write_grid(tmp_path / "b.zema", grid=(1, 1, 1), bands=bands, missing_fill=-9999)
    with ZEMADataset(str(grid.path), "native_cpu") as ds:
        assert ds.band_names == ["red", "nir"]
        assert ds.band_wavelengths == [665.0, None]
        assert ds.nodata == -9999.0 and type(ds.nodata) is float
        meta = ds.meta
        assert meta == ds._meta.to_dict() and meta["missing_fill"] == -9999
        meta["shape"] = [0]
        meta.pop("bands")
        meta["new"] = 1
        assert ds.meta == ds._meta.to_dict() and ds.meta["shape"] == [3, 4, 5, 2]

    plain = ct.write_grid(tmp_path / "p.zema", grid=(1, 1, 1), times=False)
    with ZEMADataset(str(plain.path), "native_cpu") as ds:
        assert ds.band_wavelengths is None and ds.nodata is None
        assert ds.timestamps == [] and ds.timestamps is ds.timestamps
        assert ds.sensor_ids is None and ds.sensors is None
    bare = ct.write_grid(tmp_path / "n.zema", grid=(1, 1, 1), bands=[])
    with ZEMADataset(str(bare.path), "native_cpu") as ds:
        assert ds.band_names is None and ds.band_wavelengths is None


def test_timestamps_are_parsed_once(quad):
    import datetime as dt

    with ZEMADataset(str(quad.path), "native_cpu") as ds:
        stamps = ds.timestamps
        assert stamps == [dt.datetime(2021, 1, d, tzinfo=dt.timezone.utc) for d in (1, 2, 3)]
        assert all(s.utcoffset() == dt.timedelta(0) for s in stamps)
        assert ds.timestamps is stamps


def test_has_residuals_answers_from_the_chunks(quad, tmp_path):
    from zemakit.dataset import ChunkReaderPool

    plain = ct.write_grid(tmp_path / "p.zema", grid=(1, 1, 2))
    mixed = ct.write_grid(tmp_path / "m.zema", grid=(1, 1, 2), residuals=True)
    for grid, want in ((quad, True), (plain, False), (mixed, True)):
        with ZEMADataset(str(grid.path), "native_cpu") as ds:
            assert ds.has_residuals is want  # before any reader exists
            assert ds.has_mask is True
            ds._chunk_reader(ds.manifest.chunks[0])
            ds.set_max_cached_readers(1)
            ds._chunk_reader(ds.manifest.chunks[1])
            assert ds.has_residuals is want
        assert ds.has_residuals is want  # also after close
    with ZEMADataset(str(quad.path), "native_cpu", reader_pool=ChunkReaderPool(1 << 30)) as ds:
        assert ds.has_residuals is True


def test_has_residuals_names_a_damaged_chunk(damaged):
    with ZEMADataset(str(damaged.path), "native_cpu") as ds:
        with pytest.raises(ValueError, match=re.escape(f"chunk {damaged.entries[1].file!r}")):
            ds.has_residuals


# ---- summary texts ----

RICH_BANDS = [
    BandInfo(name="red", description="Red", unit="reflectance", scale_factor=0.0001,
             valid_range=[0, 10000], fill_value=0),
    BandInfo(name="nir", scale_factor=1.0, add_offset=5.0),
]


def test_repr_and_info_texts(tmp_path):
    grid = ct.write_grid(
        tmp_path / "rich.zema", grid=(1, 1, 3), chunk=(3, 4, 5), overlap=1, crs="EPSG:32633",
        bands=RICH_BANDS, sensors=[SensorInfo(1, "a", ["red"]), SensorInfo(2, "b", ["red"])],
        sensor_ids=[1, 1, 2], skip={(0, 0, 1)},
        sidecars={"notes.txt": b"n", "metrics.json": b"{}", "preview.png": b"p"})
    ds = ZEMADataset(str(grid.path), "native_cpu")
    assert repr(ds) == ("ZEMADataset('rich.zema': shape=(3, 4, 15, 2), chunks=2, "
                        "crs='EPSG:32633')")
    size_mb = os.path.getsize(grid.path) / 1048576
    total_mb = sum(e.size_bytes for e in grid.entries) / 1048576
    n_params = grid.weights[(0, 0, 0)].size
    assert ds.info() == "\n".join([
        f"ZEMA Container: {grid.path}",
        f"  file size:     {size_mb:.2f} MB",
        "  format:        zema v0.9.0",
        "  shape:         T=3  H=4  W=15  C=2    (axes: time, y, x, band)",
        "  dtype:         float32",
        "  CRS:           EPSG:32633",
        "  transform:     a=10 b=0 c=100",
        "                 d=0 e=-10 f=900",
        "  bounds (world): [100.0000, 860.0000, 250.0000, 900.0000]",
        "  resolution:    x=10  y=10",
        "  time:          3 frames (2021-01-01T00:00:00Z → 2021-01-03T00:00:00Z)",
        "                 calendar=gregorian",
        "                 first/last obs: 2021-01-01T00:00:00Z  ...  2021-01-03T00:00:00Z",
        "                 sensors: a 2, b 1",
        "  bands (2):",
        "    [red]  Red  (unit=reflectance, physical = raw × 0.0001 + 0.0, "
        "valid_range=[0, 10000], fill=0)",
        "    [nir]  (physical = raw × 1.0 + 5.0)",
        f"  chunks:        2  ({total_mb:.2f} MB total weight blobs)",
        "  chunk_grid:    time=1×3px, y=1×4px, x=3×5px",
        "  overlap:       xy=1px  t=0frames  (feather-blended seams)",
        f"  quantization:  int16_per_tensor_f16dec  ({n_params:,} params / chunk)",
        "  model_config:  xy_hash=8 t_hash=8 decoder_hidden=16 block_size=[1, 1]",
        "  missing:       1 chunks ([0, 0, 1])",
        "  sidecars:      preview.png, metrics.json, notes.txt",
    ])
    ds.close()
    assert repr(ds) == f"ZEMADataset(<closed: '{grid.path}'>)"
    with pytest.raises(ZEMAError, match=CLOSED):
        ds.info()


def test_bare_info_and_a_damaged_first_chunk(damaged, tmp_path, monkeypatch):
    bare = ct.write_grid(tmp_path / "bare.zema", grid=(1, 1, 1), transform=None, times=False,
                         bands=[])
    with ZEMADataset(str(bare.path), "native_cpu") as ds:
        lines = ds.info().split("\n")
    assert lines[5:] == [
        "  CRS:           None",
        "  bands (0):",
        f"  chunks:        1  ({bare.entries[0].size_bytes / 1048576:.2f} MB total weight blobs)",
        "  chunk_grid:    time=1×3px, y=1×4px, x=1×5px",
        "  quantization:  int16_per_tensor_f16dec  "
        f"({bare.weights[(0, 0, 0)].size:,} params / chunk)",
        "  model_config:  xy_hash=8 t_hash=8 decoder_hidden=16 block_size=[1, 1]",
    ]
    first_damaged = ct.write_grid(tmp_path / "fd.zema", grid=(1, 1, 2), damaged={(0, 0, 0)})
    with ZEMADataset(str(first_damaged.path), "native_cpu") as ds:
        text = ds.info()
    assert "  quantization:" not in text and "  model_config:" not in text
    assert not text.endswith("\n")

    # The closed form shows the absolute path of a relative one, quoted.
    monkeypatch.chdir(damaged.path.parent)
    ds = ZEMADataset(damaged.path.name, "native_cpu")
    ds.close()
    assert repr(ds) == f"ZEMADataset(<closed: {str(damaged.path)!r}>)"


# ---- quality metrics ----

def _two_records(key):
    return {(0, 0, 0): ct.quality_record(100, [(1.0, 0.5, 3.0)], source="first"),
            (0, 0, 1): ct.quality_record(300, [(2.0, 1.0, 2.0)], source=None)}.get(key)


def test_metrics_pool_the_chunk_records(tmp_path):
    grid = ct.write_grid(tmp_path / "q.zema", grid=(1, 1, 2), n_bands=1, quality=_two_records,
                         train_ranges=lambda k: [[0.0, 10.0]])
    with ZEMADataset(str(grid.path), "native_cpu") as ds:
        m = ds.metrics()
        assert list(m) == ["unit", "source", "bands"]
        assert m["unit"] == "physical" and m["source"] is None  # the last record has none
        (band,) = m["bands"]
        assert list(band) == ["band", "rmse", "mae", "max", "n_valid", "psnr"]
        assert band["band"] == "b0" and band["n_valid"] == 400 and band["max"] == 3.0
        assert band["rmse"] == pytest.approx(math.sqrt(3.25), rel=1e-12)
        assert band["mae"] == pytest.approx(0.875, rel=1e-12)
        assert band["psnr"] == pytest.approx(14.881166, abs=1e-6)
        assert len(ds._chunk_readers) == 0  # nothing decoded


def test_metrics_leave_out_unreadable_chunks_and_say_so(tmp_path, capsys):
    def records(key):
        return {(0, 0, 0): _two_records((0, 0, 0)), (0, 0, 2): _two_records((0, 0, 1))}.get(key)

    good = ct.write_grid(tmp_path / "g.zema", grid=(1, 1, 2), n_bands=1, quality=_two_records)
    mixed = ct.write_grid(tmp_path / "m.zema", grid=(1, 1, 3), n_bands=1, quality=records,
                          damaged={(0, 0, 1)})
    with ZEMADataset(str(good.path), "native_cpu") as ds:
        want = ds.metrics()
    capsys.readouterr()
    with ZEMADataset(str(mixed.path), "native_cpu") as ds:
        assert ds.metrics() == want
    assert capsys.readouterr().out == "metrics: left out 1 of 3 chunks that could not be read\n"


def test_metrics_sidecar_wins_and_no_records_give_none(tmp_path, capsys):
    stored = {"bands": 7, "extra": [1, 2]}
    side = ct.write_grid(tmp_path / "s.zema", grid=(1, 1, 2), n_bands=1, quality=_two_records,
                         sidecars={"metrics.json": json.dumps(stored).encode()})
    with ZEMADataset(str(side.path), "native_cpu") as ds:
        assert ds.metrics() == stored
    broken = ct.write_grid(tmp_path / "b.zema", grid=(1, 1, 1),
                           sidecars={"metrics.json": b"{not json"})
    with ZEMADataset(str(broken.path), "native_cpu") as ds:
        with pytest.raises(ValueError):
            ds.metrics()
    none = ct.write_grid(tmp_path / "n.zema", grid=(1, 1, 2))
    with ZEMADataset(str(none.path), "native_cpu") as ds:
        assert ds.metrics() is None
    assert capsys.readouterr().out == ""


# ---- a container the compressor wrote ----

def test_a_compressor_written_container(tmp_path):
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
    import cubes
    import pipeline

    cube = cubes.seasonal(frames=4, h=16, w=16)
    path = pipeline.compress(cube, tmp_path, dict(xy_hash_size=8, xy_n_levels=2, t_hash_size=8,
                                                  t_n_levels=2, decoder_hidden=16),
                             steps=20, batch_size=1024, residual_threshold=10.0, quiet=True)
    rectified = path.with_name("cube-rectified.zema")
    valid = int(np.isfinite(cube.values[..., 0]).sum())
    rmse = {}
    for p, residuals in ((path, False), (rectified, True)):
        want = pipeline.decode(p)
        with zemakit.open(str(p), mode="native_cpu", prefetch_bytes=1 << 20) as ds:
            m = ds.metrics()
            assert [b["band"] for b in m["bands"]] == ["B1", "B2", "B3", "B4"]
            assert [b["n_valid"] for b in m["bands"]] == [valid] * 4
            rmse[residuals] = np.array([b["rmse"] for b in m["bands"]])
            assert ds.shape == cube.values.shape and ds.has_residuals is residuals
            assert ds.crs is None or ds.crs.to_epsg() == 32633
            assert len(ds.timestamps) == 4 and ds.band_names == ["B1", "B2", "B3", "B4"]
            with ds.iter_chunk_readers(ds.manifest.chunks) as pairs:
                ((entry, reader),) = list(pairs)
                got = np.stack([reader.reconstruct_single_frame(t) for t in range(4)])
            np.testing.assert_array_equal(got, want)
            assert ds.prefetch_stats["reads"] == 1
            assert ds.info().startswith(f"ZEMA Container: {p}\n")
    assert (rmse[True] < rmse[False]).all()  # the corrections show in the pooled figures
