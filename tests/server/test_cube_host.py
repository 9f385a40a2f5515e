"""CubeHost in process, on containers written by the test builders: identifiers, records,
pixel series, releasing, the argument rules, threads and the failure paths."""

import re
import threading
from pathlib import Path

import numpy as np
import pytest

import zemakit.reader.reader as reader_module
from zemakit.reader.reader import ZEMAReader
from zemakit.server.services import cube_host as cube_host_module
from zemakit.server.services.cube_host import CubeHost, cube_host

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
CPU = "native_cpu"
RECORD_KEYS = ["file_path", "height", "width", "n_bands", "n_timestamps", "crs", "bounds",
               "resolution", "band_names", "has_residuals", "has_mask", "timestamps",
               "global_start_date", "global_end_date", "bands"]


@pytest.fixture
def host():
    h = CubeHost()
    yield h
    h.unload_all()


@pytest.fixture
def resets(monkeypatch):
    """Counts ZEMAReader.reset calls, by reader."""
    calls = []
    original = ZEMAReader.reset

    def counted(self):
        calls.append(self)
        return original(self)

    monkeypatch.setattr(ZEMAReader, "reset", counted)
    return calls


def test_the_module_makes_one_shared_empty_host():
    assert isinstance(cube_host, CubeHost) and cube_host_module.cube_host is cube_host
    other = CubeHost()
    assert other.loaded_count == 0 and other._readers is not cube_host._readers


def test_loading_one_path_twice_gives_two_files(host, masked):
    a = host.load(str(masked.path), CPU)
    b = host.load(str(masked.path), CPU)
    assert UUID4.fullmatch(a) and UUID4.fullmatch(b) and a != b
    assert host.loaded_count == 2 and list(host._readers) == [a, b] == list(host._metadata)
    assert host.is_loaded(a) and host.is_loaded(b)
    ra, rb = host.get_reader(a), host.get_reader(b)
    assert isinstance(ra, ZEMAReader) and ra is not rb and ra.mode == CPU
    assert host.get_metadata(a) is host.get_metadata(a)  # the stored record itself


def test_the_default_mode_loads_through_the_reader_default(host, plain):
    file_id = host.load(str(plain.path))
    assert host.get_reader(file_id).mode == "native_wgpu"


@pytest.mark.parametrize(
    "args, error, match",
    [
        (("{missing}", CPU), FileNotFoundError, "Model file not found: "),
        (("{path}", "native_gpu"), ValueError, "Invalid mode 'native_gpu'"),
        ((None, CPU), TypeError, "'file_path'"),
        ((Path("x.zema"), CPU), TypeError, "'file_path'"),
        (("{path}", None), TypeError, "'mode'"),
    ],
    ids=["missing path", "bad mode", "None path", "Path object", "None mode"],
)
def test_a_refused_load_changes_nothing(host, plain, tmp_path, args, error, match):
    kept = host.load(str(plain.path), CPU)
    fill = {"missing": str(tmp_path / "missing.zema"), "path": str(plain.path)}
    path, mode = (a.format(**fill) if isinstance(a, str) else a for a in args)
    with pytest.raises(error, match=match):
        host.load(path, mode)
    assert host.loaded_count == 1 and list(host._readers) == [kept] == list(host._metadata)


def test_the_record_of_a_north_up_chunk(host, masked):
    file_id = host.load(str(masked.path), CPU)
    rec = host.get_metadata(file_id)
    reader = host.get_reader(file_id)
    meta = reader.dataset_meta
    assert list(rec) == RECORD_KEYS
    assert rec["file_path"] == "" and str(masked.path) not in repr(rec)
    assert (rec["height"], rec["width"], rec["n_bands"], rec["n_timestamps"]) == (10, 20, 3, 5)
    assert rec["crs"] == "EPSG:32633"
    assert rec["bounds"] == {"left": 100.0, "bottom": 880.0, "right": 140.0, "top": 900.0}
    assert list(rec["bounds"]) == ["left", "bottom", "right", "top"]
    assert rec["resolution"] == (2.0, 2.0)
    assert rec["band_names"] is None
    assert rec["has_residuals"] is True and rec["has_mask"] is True
    assert rec["timestamps"] == [
        {"index": i, "datetime": ts, "t_norm": tn}
        for i, (ts, tn) in enumerate(zip(meta["timestamps"], meta["t_norms"]))
    ]
    assert rec["global_start_date"] == meta["global_start_date"]
    assert rec["global_end_date"] == meta["global_end_date"]
    assert rec["bands"] == [{"index": i, "name": None, "wavelength": None} for i in range(3)]


def test_the_record_without_geotransform_or_mask(host, plain):
    rec = host.get_metadata(host.load(str(plain.path), CPU))
    assert rec["bounds"] is None and rec["resolution"] is None
    assert rec["has_mask"] is False and rec["has_residuals"] is False
    assert rec["crs"] is None and len(rec["bands"]) == 2


def test_a_configuration_without_band_count_gives_one_band(host, plain):
    reader = host.get_reader(host.load(str(plain.path), CPU))
    del reader.model_config["n_bands"]
    rec = host._extract_metadata(reader)
    assert rec["n_bands"] == 1 and rec["bands"] == [{"index": 0, "name": None, "wavelength": None}]


def test_only_a_reader_has_a_record(host):
    with pytest.raises(TypeError, match="reader must be a ZEMAReader, not dict"):
        host._extract_metadata({"shape": [1, 2, 3, 4]})


def test_absent_t_norms_give_empty_series(host, untimed, capsys):
    file_id = host.load(str(untimed.path), CPU)
    assert "Warning: Failed to reconstruct t_norms dynamically: " in capsys.readouterr().out
    rec = host.get_metadata(file_id)
    assert rec["timestamps"] == [] and rec["n_timestamps"] == 3
    result = host.pixel_series(file_id, 1, 2)
    assert result == {"series": [], "bands": rec["bands"]}


@pytest.mark.parametrize("method", ["get_metadata", "get_reader", "pixel_series"])
def test_an_identifier_not_loaded_is_a_key_error_carrying_it(host, plain, method):
    host.load(str(plain.path), CPU)
    unknown = "00000000-0000-4000-8000-000000000000"
    args = (unknown, 0, 0) if method == "pixel_series" else (unknown,)
    with pytest.raises(KeyError) as err:
        getattr(host, method)(*args)
    assert err.value.args == (unknown,)
    assert host.is_loaded(unknown) is False and host.unload(unknown) is False
    with pytest.raises(TypeError, match="'file_id'"):
        getattr(host, method)(None, *args[1:])


def test_unload_releases_once(host, plain, resets):
    file_id = host.load(str(plain.path), CPU)
    reader = host.get_reader(file_id)
    assert host.unload(file_id) is True
    assert host.unload(file_id) is False
    assert resets == [reader] and reader.model is None
    assert host.loaded_count == 0 and file_id not in host._metadata


def test_unload_all_counts_what_was_loaded(host, plain, masked, resets):
    assert host.unload_all() == 0
    ids = [host.load(str(p.path), CPU) for p in (plain, masked, plain)]
    readers = [host.get_reader(i) for i in ids]
    assert host.unload_all() == 3
    assert host.loaded_count == 0 and not host._metadata
    assert resets == readers


def _masked_pixel(grid):
    """A pixel whose mask has some frames set and some not."""
    frames = grid.masks[(0, 0, 0)]
    for row in range(frames.shape[1]):
        for col in range(frames.shape[2]):
            if 0 < frames[:, row, col].sum() < frames.shape[0]:
                return row, col
    raise AssertionError("no partly masked pixel")


def test_series_with_and_without_the_mask(host, masked):
    file_id = host.load(str(masked.path), CPU)
    reader, rec = host.get_reader(file_id), host.get_metadata(file_id)
    row, col = _masked_pixel(masked)
    nodata = reader.get_pixel_mask_series(row, col)

    shown = host.pixel_series(file_id, row, col)
    assert list(shown) == ["series", "bands", "nan_mask"]
    assert shown["bands"] is rec["bands"]
    assert shown["nan_mask"] == nodata.tolist() and isinstance(shown["nan_mask"][0], bool)
    want = reader.reconstruct_pixel_series(row=row, col=col, apply_mask=True, add_residuals=True)
    assert [e["t"] for e in shown["series"]] == [t["datetime"] for t in rec["timestamps"]]
    assert [e["t_index"] for e in shown["series"]] == list(range(5))
    got = np.array([e["values"] for e in shown["series"]])
    np.testing.assert_array_equal(got, want.astype(np.float64))
    assert np.isnan(got[nodata]).all() and not np.isnan(got[~nodata]).any()
    assert list(shown["series"][0]) == ["t", "t_index", "values"]

    raw = host.pixel_series(file_id, row, col, apply_mask=0)
    assert "nan_mask" not in raw
    unmasked = reader.reconstruct_pixel_series(row=row, col=col, apply_mask=False)
    np.testing.assert_array_equal([e["values"] for e in raw["series"]], unmasked)


def test_masking_a_chunk_without_mask_adds_no_mask_entry(host, plain):
    result = host.pixel_series(host.load(str(plain.path), CPU), 2, 3, apply_mask=True)
    assert list(result) == ["series", "bands"] and len(result["series"]) == 4


@pytest.mark.parametrize("band_indices, columns", [([2, 0], [2, 0]), ([], []), ([-1, 1, -1], [2, 1, 2])])
def test_band_selection(host, masked, band_indices, columns):
    file_id = host.load(str(masked.path), CPU)
    rec = host.get_metadata(file_id)
    full = host.pixel_series(file_id, 4, 5, apply_mask=False)
    picked = host.pixel_series(file_id, 4, 5, band_indices=band_indices, apply_mask=False)
    assert picked["bands"] == [rec["bands"][c] for c in columns]
    assert picked["bands"] is not rec["bands"]
    assert [e["values"] for e in picked["series"]] == [
        [e["values"][c] for c in columns] for e in full["series"]
    ]


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"band_indices": (2, 0)}, TypeError, "band_indices must be None or a list of integers"),
        ({"band_indices": np.array([2, 0])}, TypeError, "not ndarray"),
        ({"band_indices": [0.5]}, TypeError, "item 0 is float"),
        ({"band_indices": [3]}, IndexError, "index 3 is out of bounds for axis 1 with size 3"),
        ({"row": "3"}, TypeError, "'row'"),
        ({"col": None}, TypeError, "'col'"),
        ({"row": 10}, IndexError, ""),  # the reader's own refusal
    ],
)
def test_refused_series_arguments(host, masked, kwargs, error, match):
    file_id = host.load(str(masked.path), CPU)
    args = dict(dict(file_id=file_id, row=1, col=1), **kwargs)
    with pytest.raises(error, match=match):
        host.pixel_series(**args)
    assert host.loaded_count == 1


def test_row_and_col_numbers_are_truncated(host, masked):
    file_id = host.load(str(masked.path), CPU)
    whole = host.pixel_series(file_id, 3, 4, apply_mask=False)
    assert host.pixel_series(file_id, 3.7, np.int64(4), apply_mask=False) == whole
    assert host.pixel_series(file_id, True, 4.2, apply_mask=False) == host.pixel_series(
        file_id, 1, 4, apply_mask=False)


def test_more_time_records_than_frames_are_refused(host, masked):
    file_id = host.load(str(masked.path), CPU)
    times = host.get_metadata(file_id)["timestamps"]
    times.append(dict(times[-1]))
    with pytest.raises(IndexError, match="index 5 is out of bounds for axis 0 with size 5"):
        host.pixel_series(file_id, 2, 3, apply_mask=False)
    del times[-2:]
    assert len(host.pixel_series(file_id, 2, 3, apply_mask=False)["series"]) == 4


def test_a_reader_reset_through_its_handle_refuses_series(host, plain):
    file_id = host.load(str(plain.path), CPU)
    host.get_reader(file_id).reset()
    with pytest.raises(RuntimeError, match="Model not loaded."):
        host.pixel_series(file_id, 0, 0)


def test_the_host_prints_no_path_or_identifier(host, plain, capsys):
    file_id = host.load(str(plain.path), CPU)
    host.pixel_series(file_id, 1, 1)
    host.unload(file_id)
    out = capsys.readouterr()
    assert str(plain.path) not in out.out + out.err and file_id not in out.out + out.err


def test_eight_threads_share_one_host(host, masked, plain):
    shared = host.load(str(masked.path), CPU)
    pixels = [(r, c) for r in range(0, 10, 3) for c in range(0, 20, 4)]
    want = {p: host.pixel_series(shared, *p) for p in pixels}
    want_plain = host.pixel_series(host.load(str(plain.path), CPU), 1, 2)
    start = threading.Barrier(8)
    failures, own = [], []

    def work(k):
        try:
            start.wait()
            mine = host.load(str(plain.path), CPU)
            own.append(mine)
            for p in pixels[k::2]:
                got = host.pixel_series(shared, *p)
                assert repr(got) == repr(want[p])  # NaN compares equal in text
                assert repr(host.pixel_series(mine, 1, 2)) == repr(want_plain)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert host.loaded_count == 10 and len(set(own)) == 8
    assert list(host._readers) == list(host._metadata)


def test_a_failed_record_leaves_no_entry_and_resets_the_reader(host, plain, monkeypatch, resets):
    original = reader_module._build_legacy_dataset_meta

    def with_odd_names(**kwargs):
        meta = original(**kwargs)
        meta["band_names"] = object()  # loads, but no record can hold it
        return meta

    monkeypatch.setattr(reader_module, "_build_legacy_dataset_meta", with_odd_names)
    with pytest.raises(TypeError):
        host.load(str(plain.path), CPU)
    assert host.loaded_count == 0 and not host._readers and not host._metadata
    assert len(resets) == 1 and resets[0].model is None


def test_a_failed_reset_still_removes_both_entries(host, plain, monkeypatch):
    file_id = host.load(str(plain.path), CPU)

    def refuse(self):
        raise RuntimeError("device lost")

    monkeypatch.setattr(ZEMAReader, "reset", refuse)
    with pytest.raises(RuntimeError, match="device lost"):
        host.unload(file_id)
    assert not host.is_loaded(file_id) and file_id not in host._metadata
    assert host.loaded_count == 0
