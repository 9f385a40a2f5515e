"""ZEMACollection: records, the constructor, the helpers that see Python values, membership
over real containers, the open-dataset LRU and the summary text."""

import datetime as dt
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import containers as ct

pytest.importorskip("zemakit._native")

from zemakit.dataset import collection as col  # noqa: E402
from zemakit.dataset.collection import QueryBlock, ZEMACollection, _Member  # noqa: E402
from zemakit.exceptions import CoordinateError, QueryMemoryError, ZEMAError  # noqa: E402
from zemakit.format.meta import BandInfo  # noqa: E402

NORTH_UP = (10.0, 0.0, 100.0, 0.0, -10.0, 900.0)


def member(folder, name, **kw):
    """A one-chunk container of 2 frames, 4 x 5 pixels and 2 bands; returns its path."""
    path = Path(folder) / name
    path.parent.mkdir(parents=True, exist_ok=True)
    kw.setdefault("crs", "EPSG:32633")
    ct.write_grid(path, grid=(1, 1, 1), chunk=(2, 4, 5), **kw)
    return path


def test_records_and_module_names():
    assert col.__all__ == ("ZEMACollection", "QueryBlock", "QueryMemoryError")
    assert (col.COLLECTION_FORMAT, col.COLLECTION_VERSION, col._GIB) == \
        ("zema_collection", "1.0", 1073741824)
    assert issubclass(QueryMemoryError, ZEMAError) and col.QueryMemoryError is QueryMemoryError

    data = np.zeros((1, 1, 1), np.float32)
    block = QueryBlock(data, ("2021-01-01",))
    assert (block.point_indices, block.window, block.bbox) == (None, None, None)
    for field in ("data", "times", "point_indices", "window", "bbox"):
        with pytest.raises(AttributeError):
            setattr(block, field, 1)
    with pytest.raises(AttributeError):
        block.extra = 1
    assert block.data is data and block.times == ("2021-01-01",)
    window = QueryBlock(data=data, times=(), window=(0, 0, 1, 1), bbox=(0.0, 0.0, 1.0, 1.0))
    assert window.window == (0, 0, 1, 1)

    m = _Member("a", "/x/a.zema", [0.0, 1.0, 2.0, 3.0], [2, 4, 5, 2], 10, 20)
    d = m.to_dict()
    assert list(d) == ["id", "href", "bbox", "shape", "size_bytes", "modified_ns"]
    d["bbox"][0] = 99.0
    d["shape"].append(7)
    assert m.bbox == [0.0, 1.0, 2.0, 3.0] and m.shape == [2, 4, 5, 2]
    assert m == _Member(id="a", href="/x/a.zema", bbox=[0, 1, 2, 3], shape=[2, 4, 5, 2],
                        size_bytes=10, modified_ns=20)
    m.size_bytes = 11
    assert m != _Member("a", "/x/a.zema", [0, 1, 2, 3], [2, 4, 5, 2], 10, 20)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"max_open": 0}, ValueError, "max_open must be positive"),
    ({"workers": -1}, ValueError, "workers must be positive"),
    ({"mode": 3}, TypeError, "mode"),
    ({"max_open": "two"}, TypeError, "max_open"),
    ({"memory_limit": True}, TypeError,
     "memory_limit must be a byte count or a string such as '4 GiB'"),
    # The limits are parsed before the counts are looked at, the cache limit worded the same.
    ({"memory_limit": "four", "max_open": "two"}, ValueError, "invalid memory_limit: 'four'"),
    ({"cache_limit": 0, "workers": 0}, ValueError, "memory_limit must be positive"),
    ({"memory_limit": 2 ** 64}, ValueError, "memory_limit must be at most 9223372036854775807"),
    ({"memory_limit": 4000000000.0}, ValueError, "invalid memory_limit: 4000000000.0"),
])
def test_constructor_checks(kwargs, error, message):
    with pytest.raises(error, match=message):
        ZEMACollection(**kwargs)


def test_constructor_arguments():
    with pytest.raises(TypeError):
        ZEMACollection(None, "native_cpu")  # only the path may be positional
    c = ZEMACollection(mode="native_cpu", memory_limit="512 MiB", cache_limit=3000,
                       max_open=2.9, workers=3)
    assert (c.mode, c.memory_limit, c.cache_limit, c.max_open, c.workers) == \
        ("native_cpu", 536870912, 3000, 2, 3)
    assert c._reader_pool.info()["cache_limit"] == 3000
    assert col._parse_memory_limit(value=" 512 mib ") == 536870912
    assert col._format_bytes(1536.9) == "1.5 KiB"
    with pytest.raises(TypeError, match="value"):
        col._format_bytes("12")


def test_time_keys():
    utc = dt.datetime(2021, 6, 1, tzinfo=dt.timezone.utc)
    cases = [
        (utc, "2021-06-01T00:00:00Z"),
        (dt.datetime(2021, 6, 1), "2021-06-01T00:00:00"),
        (dt.datetime(2021, 6, 1, 0, 0, 0, 5, tzinfo=dt.timezone.utc), "2021-06-01T00:00:00.000005Z"),
        (dt.datetime(2021, 6, 1, tzinfo=dt.timezone(dt.timedelta(hours=2))),
         "2021-06-01T00:00:00+02:00"),
        ("2021-06-01", "2021-06-01"),
        (5, "5"),
    ]
    for value, key in cases:
        assert col._time_key(value=value) == key


def test_as_paths_gives_resolved_paths(tmp_path, monkeypatch):
    for name in ("b.zema", "A.zema", "a.zema", "c.tif"):
        (tmp_path / name).write_bytes(b"")
    monkeypatch.chdir(tmp_path)
    folder = col._as_paths(tmp_path)
    assert folder == [tmp_path / "A.zema", tmp_path / "a.zema", tmp_path / "b.zema"]
    assert all(isinstance(p, Path) for p in folder)
    assert col._as_paths(["b.zema", tmp_path / "b.zema", "c.tif", "gone.zema"]) == \
        [tmp_path / "b.zema", tmp_path / "gone.zema"]
    assert col._as_paths(str(tmp_path / "*.tif")) == []
    assert col._as_paths(iter([str(tmp_path / "[ab].zema")])) == \
        [tmp_path / "a.zema", tmp_path / "b.zema"]


def test_as_paths_skips_the_temporary_files_of_writes(tmp_path):
    """A write's temporary file beside a container is partial, or whole but not yet renamed:
    neither a folder nor a pattern turns it up; look-alike names stay."""
    temporaries = [".b.zema.Ab12Cd.zema", "b.zema.Xy9876.part", "b.zema.part"]
    kept = ["b.zema", ".notes.zema", ".b.zema.Ab12C.zema", "c.Ab12Cd.zema"]
    for name in temporaries + kept:
        (tmp_path / name).write_bytes(b"")
    want = sorted((tmp_path / n for n in kept), key=lambda p: str(p).lower())
    assert col._as_paths(tmp_path) == want
    assert col._as_paths([str(tmp_path / ".*"), str(tmp_path / "*")]) == want


@pytest.mark.parametrize("spelling", ["real", "link", "link/", "./link/../link"])
def test_as_paths_of_a_folder_resolves_its_links(tmp_path, monkeypatch, spelling):
    """Entries of a folder reached under any spelling, entries that are links to files
    elsewhere or to each other: every path as the system resolves it."""
    (tmp_path / "real").mkdir()
    (tmp_path / "away").mkdir()
    (tmp_path / "real" / "plain.zema").write_bytes(b"")
    (tmp_path / "away" / "far.zema").write_bytes(b"")
    os.symlink(tmp_path / "away" / "far.zema", tmp_path / "real" / "to_far.zema")
    os.symlink("plain.zema", tmp_path / "real" / "to_plain.zema")
    os.symlink(tmp_path / "real", tmp_path / "link")
    monkeypatch.chdir(tmp_path)
    expected = sorted({Path(os.path.realpath(p)) for p in (tmp_path / "real").iterdir()},
                      key=lambda p: str(p).lower())
    assert col._as_paths(spelling) == expected
    assert len(expected) == 2

def test_footprints_follow_the_transform(tmp_path):
    north = member(tmp_path, "n.zema", transform=(2.0, 0.0, 100.0, 0.0, -2.0, 300.0))
    south = member(tmp_path, "s.zema", transform=(2.0, 0.0, 100.0, 0.0, 2.0, 292.0))
    from zemakit.format.container import Container
    for path in (north, south):
        with Container.open(str(path)) as box:
            assert col._meta_bbox(box.meta) == (100.0, 292.0, 110.0, 300.0)
    c = ZEMACollection()
    assert c.add([north, south]) == 2
    assert c.resolution == (2.0, 2.0)
    assert c.bounds == (100.0, 292.0, 110.0, 300.0)


@pytest.fixture
def first(tmp_path):
    """A collection holding one member, and its folder."""
    c = ZEMACollection(mode="native_cpu")
    c.add(member(tmp_path, "first.zema", crs="EPSG:4326", transform=NORTH_UP))
    return c, tmp_path


@pytest.mark.parametrize("kwargs, error, suffix", [
    ({"crs": "EPSG:32633"}, ValueError,
     ": CRS 'EPSG:32633' does not match collection CRS 'EPSG:4326'"),
    ({"transform": (20.0, 0.0, 100.0, 0.0, -10.0, 900.0)}, ValueError,
     ": resolution (20.0, 10.0) does not match (10.0, 10.0)"),
    ({"transform": (10.000001, 0.0, 100.0, 0.0, -10.0, 900.0)}, ValueError,
     ": resolution (10.000001, 10.0) does not match (10.0, 10.0)"),
    ({"transform": (10.0 + 1e-13, 0.0, 300.0, 0.0, -10.0, 900.0)}, None, None),
    ({"transform": (10.0, 0.0, 300.0, 0.0, 10.0, 900.0)}, None, None),
    ({"transform": (10.0, 1e-12, 300.0, 0.0, -10.0, 900.0)}, None, None),
    ({"transform": (10.0, 2e-12, 300.0, 0.0, -10.0, 900.0)}, CoordinateError,
     ": rotated transforms are not supported in collections"),
    ({"transform": (10.0, 0.0, 300.0, -1.0, -10.0, 900.0)}, CoordinateError,
     ": rotated transforms are not supported in collections"),
    ({"transform": None}, CoordinateError, "collection members must contain a geospatial transform"),
    ({"bands": [BandInfo(name="b1"), BandInfo(name="b0")]}, ValueError,
     ": band names do not match the collection"),
    ({"bands": [BandInfo(name="b0", scale_factor=2.0), BandInfo(name="b1", add_offset=1.0)]},
     None, None),
    ({"times": ["2022-01-01T00:00:00Z", "2022-01-02T00:00:00Z"]}, ValueError,
     ": time axis does not match the collection"),
    ({"times": False}, ValueError, ": time axis does not match the collection"),
])
def test_membership_rules(first, kwargs, error, suffix):
    c, folder = first
    kwargs = dict({"crs": "EPSG:4326", "transform": NORTH_UP}, **kwargs)
    path = member(folder / "more", "second.zema", **kwargs)
    if error is None:
        assert c.add(path) == 1
        assert len(c.members) == 2
        assert c.band_names == ["b0", "b1"] and c._bands[0].get("scale_factor") == 1.0
        return
    with pytest.raises(error) as info:
        c.add(path)
    text = str(info.value)
    assert text.endswith(suffix)
    if suffix.startswith(":"):
        assert text == str(path) + suffix
    assert [m["id"] for m in c.members] == ["first"]


def test_crs_texts_of_one_system_match(first):
    c, folder = first
    from osgeo import osr
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    assert ZEMACollection._same_crs("EPSG:4326", srs.ExportToWkt())
    assert c.add(member(folder, "wkt.zema", crs=srs.ExportToWkt(), transform=NORTH_UP)) == 1
    assert c.crs == "EPSG:4326"
    # A text that names a file with that definition is never read.
    crs_file = folder / "crs.wkt"
    crs_file.write_text(srs.ExportToWkt())
    assert not ZEMACollection._same_crs("EPSG:4326", str(crs_file))
    with pytest.raises(TypeError, match="left"):
        ZEMACollection._same_crs(4326, "EPSG:4326")


def test_timeless_members(tmp_path):
    c = ZEMACollection()
    c.add(member(tmp_path, "a.zema", times=False))
    assert c.timestamps == []
    assert c.add(member(tmp_path, "b.zema", times=False)) == 1
    with pytest.raises(ValueError, match="time axis does not match"):
        c.add(member(tmp_path, "c.zema"))


def test_add_errors_leave_the_collection_unchanged(tmp_path):
    c = ZEMACollection()
    (tmp_path / "empty").mkdir()
    (tmp_path / "x.tif").write_bytes(b"")
    for arg in (str(tmp_path / "empty"), tmp_path / "x.tif", [str(tmp_path / "x.tif")]):
        with pytest.raises(FileNotFoundError) as info:
            c.add(arg)
        assert str(info.value) == "no .zema files matched " + repr(arg)
    with pytest.raises(FileNotFoundError) as info:
        c.add(os.path.relpath(tmp_path / "gone.zema"))
    assert str(info.value) == str(tmp_path / "gone.zema")
    (tmp_path / "folder.zema").mkdir()
    with pytest.raises(FileNotFoundError):
        c.add(tmp_path / "folder.zema")
    assert c.members == [] and c.crs is None


def test_order_refresh_and_duplicates(tmp_path):
    c = ZEMACollection()
    b = member(tmp_path, "b.zema", transform=(10.0, 0.0, 300.0, 0.0, -10.0, 900.0))
    a = member(tmp_path, "a.zema")
    upper = member(tmp_path, "B.zema", transform=(10.0, 0.0, 500.0, 0.0, -10.0, 900.0))
    assert c.add(tmp_path) == 3
    # Code-point order; a.zema and B.zema differ from b.zema only in case yet are files of
    # their own on this file system.
    assert [m["id"] for m in c.members] == ["B", "a", "b"]
    assert c._bbox_index.dtype == np.float64
    np.testing.assert_array_equal(c._bbox_index[1], [100.0, 860.0, 150.0, 900.0])
    assert list(c._member_lookup) == [str(upper), str(a), str(b)]

    # Adding a file again refreshes its record in place.
    old = c.members[1]
    ct.write_grid(a, grid=(1, 1, 1), chunk=(2, 4, 5), crs="EPSG:32633", seed=3, n_bands=2,
                  sidecars={"note.txt": b"x" * 100})
    assert c.add(a) == 1
    new = c.members[1]
    assert len(c.members) == 3 and new["size_bytes"] == a.stat().st_size != old["size_bytes"]
    assert new["modified_ns"] == a.stat().st_mtime_ns

    # A second file of one id: the one sorted first stays, and stays findable.
    one = member(tmp_path / "x", "t.zema", transform=(10.0, 0.0, 700.0, 0.0, -10.0, 900.0))
    two = member(tmp_path / "y", "t.zema", transform=(10.0, 0.0, 900.0, 0.0, -10.0, 900.0))
    with pytest.raises(ValueError) as info:
        c.add([two, one])
    assert str(info.value) == "duplicate member id 't'; rename one file or remove the old member"
    assert [m["href"] for m in c.members if m["id"] == "t"] == [str(one)]
    assert len(c._bbox_index) == 4 and str(one) in c._member_lookup
    with pytest.raises(ValueError, match="duplicate member id 't'"):
        c.add(two)
    assert c.add(one) == 1


def test_remove_and_grid_reset(tmp_path, monkeypatch):
    c = ZEMACollection(mode="native_cpu")
    a = member(tmp_path, "a.zema")
    b = member(tmp_path, "b.zema", transform=(10.0, 0.0, 300.0, 0.0, -10.0, 900.0))
    c.add([a, b])
    ds = c._open_dataset(c._members[0])
    assert not c.remove("nothing") and len(c.members) == 2
    assert c.remove("a") and ds._closed and list(c._datasets) == []
    monkeypatch.chdir(tmp_path)
    assert c.remove(Path("b.zema"))
    assert c.members == [] and c._bbox_index.shape == (0, 4)
    assert (c.crs, c.resolution, c.band_names, c.timestamps, c.bounds) == (None, None, [], [], None)
    other = member(tmp_path, "other.zema", crs="EPSG:4326", n_bands=3, times=False,
                   transform=(30.0, 0.0, 0.0, 0.0, -30.0, 0.0))
    assert c.add(other) == 1 and c.band_names == ["b0", "b1", "b2"]


def test_open_datasets_least_recently_used_first(tmp_path):
    paths = [member(tmp_path, f"{n}.zema", transform=(10.0, 0.0, 100.0 + 100 * i, 0.0, -10.0, 900.0))
             for i, n in enumerate("abc")]
    with ZEMACollection(mode="native_cpu", max_open=2) as c:
        c.add(paths)
        a, b, m = c._members
        da = c._open_dataset(a)
        db = c._open_dataset(b)
        assert c._open_dataset(a) is da
        dc = c._open_dataset(m)
        assert list(c._datasets) == [str(paths[0]), str(paths[2])]
        assert db._closed and not da._closed and not dc._closed
        assert da._reader_pool is c._reader_pool
        assert da._cache_source_key == ZEMACollection._path_key(a.href)
        da.query(points=[[105.0, 895.0]], time=0)
        assert c.cache_info()["resident_bytes"] >= 0
    assert da._closed and dc._closed and c._datasets == {}
    c.close()
    assert "open files:    0/2" in c.info()


def test_scoped_use_closes_and_passes_the_error(tmp_path):
    path = member(tmp_path, "a.zema")
    with pytest.raises(KeyError, match="boom"):
        with ZEMACollection(mode="native_cpu") as c:
            c.add(path)
            ds = c._open_dataset(c._members[0])
            raise KeyError("boom")
    assert ds._closed


def test_info_of_a_populated_collection(tmp_path):
    c = ZEMACollection(mode="native_cpu", memory_limit="1 GiB", cache_limit="2 MiB", workers=2)
    c.add([member(tmp_path, "a.zema", transform=(30.0, 0.0, 4000000.0, 0.0, -30.0, 10000000.0),
                  bands=[BandInfo(name="red"), BandInfo(name="nir")]),
           member(tmp_path, "b.zema", transform=(30.0, 0.0, 4000150.0, 0.0, -30.0, 10000000.0),
                  bands=[BandInfo(name="red"), BandInfo(name="nir")])])
    assert c.info() == "\n".join([
        "ZEMACollection: <unsaved>",
        "  members:       2",
        "  bounds:        (4000000.0, 9999880.0, 4000300.0, 10000000.0)",
        "  crs:           EPSG:32633",
        "  resolution:    (30.0, 30.0)",
        "  bands:         red, nir",
        "  timestamps:    2",
        "  memory limit:  1.00 GiB",
        "  model cache:   0 B/2.0 MiB",
        "  open files:    0/8",
        "  workers:       2",
    ])
    saved = c.save(tmp_path / "set.json")
    assert c.info().splitlines()[0] == "ZEMACollection: " + str(saved)


@pytest.mark.parametrize("allowed", [1, 2])
def test_worker_defaults_follow_the_affinity_mask(allowed):
    # The CPUs a process may use, not those the machine has, size every default: a fresh
    # process, as the thread pool counts them once.
    cpus = sorted(os.sched_getaffinity(0))[:allowed]
    if len(cpus) < allowed:
        pytest.skip(f"needs {allowed} CPUs")
    code = textwrap.dedent(f"""
        import os
        os.sched_setaffinity(0, {cpus!r})
        from zemakit.dataset.collection import ZEMACollection
        from zemakit.encoder import tiled
        workers = [l for l in ZEMACollection(mode="native_cpu").info().splitlines()
                   if l.startswith("  workers:")]
        print(workers, tiled.tiled_workers(), tiled.threads_per_worker(1))
    """)
    env = {k: v for k, v in os.environ.items() if k != "ZEMAKIT_TILED_WORKERS"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         check=True).stdout.strip()
    assert out == f"['  workers:       {min(allowed, 4)}'] {max(1, allowed // 4)} {allowed}"
