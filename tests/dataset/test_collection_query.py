"""ZEMACollection.query by points: the entry checks, time and band selection, the member
lookup, the memory guard, the three output forms and the parallel path."""

import dataclasses
import datetime as dt
import glob
import os
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest

import containers as ct

pytest.importorskip("zemakit._native")

from zemakit.dataset.collection import QueryMemoryError, ZEMACollection  # noqa: E402
from zemakit.dataset.dataset import ZEMADataset  # noqa: E402

STAMPS = ["2021-01-01T10:00:00Z", "2021-01-01T14:00:00Z", "2021-01-11T00:00:00Z"]


@pytest.fixture(scope="module")
def tiles(tmp_path_factory):
    """Three members side by side along x (50 units each), 3 frames of 4 x 5 pixels, 2 bands;
    the middle one overlaps nothing, the last starts where the middle ends."""
    folder = tmp_path_factory.mktemp("tiles")
    paths = []
    for i in range(3):
        path = folder / f"t{i}.zema"
        ct.write_grid(path, grid=(1, 1, 1), chunk=(3, 4, 5), n_bands=2, crs="EPSG:32633",
                      times=STAMPS, transform=(10.0, 0.0, 100.0 + 50 * i, 0.0, -10.0, 900.0),
                      seed=10 + i)
        paths.append(path)
    return paths


@pytest.fixture
def coll(tiles):
    c = ZEMACollection(mode="native_cpu", workers=1)
    c.add(tiles)
    yield c
    c.close()


def points(n=60, seed=0):
    rng = np.random.default_rng(seed)
    return np.c_[rng.uniform(90.0, 260.0, n), rng.uniform(855.0, 905.0, n)]


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, ValueError, "provide exactly one of points= or bbox="),
    ({"points": [[0, 0]], "bbox": (0, 0, 1, 1)}, ValueError,
     "provide exactly one of points= or bbox="),
    ({"bbox": (0, 0, 1, 1), "stream": True, "out": "x.npy"}, ValueError,
     "stream=True and out= cannot be used together"),
    ({"bbox": (0, 0, 1, 1), "batch_size": 0}, ValueError, "batch_size must be positive"),
    ({"bbox": (0, 0, 1, 1), "batch_size": 0.5}, ValueError, "batch_size must be positive"),
    ({"points": [[0, 0]], "workers": 0}, ValueError, "workers must be positive"),
    ({"points": [[0, 0]], "batch_size": "9"}, TypeError, "batch_size"),
    ({"points": [[0, 0]], "workers": "2"}, TypeError, "workers"),
    ({"bbox": (0, 0, 1, 1), "chunk_shape": [4, 256, 256]}, TypeError, "chunk_shape"),
    ({"points": [[0, 0]], "chunk_shape": [4, 256, 256]}, TypeError, "chunk_shape"),
    ({"points": [[0, 0]], "resolution": 30}, ValueError,
     "resolution and out_shape are only valid for bbox queries"),
    # Bands are resolved before the point-only check.
    ({"points": [[0, 0]], "resolution": 30, "bands": ["nope"]}, KeyError, "unknown band 'nope'"),
    ({"points": [1.0, 2.0, 3.0]}, ValueError, r"a point must be an \(x, y\) pair"),
    ({"points": []}, ValueError, r"a point must be an \(x, y\) pair"),
    ({"points": [[1, 2, 3]]}, ValueError, r"points must have shape \(N, 2\)"),
    ({"points": 5.0}, ValueError, r"points must have shape \(N, 2\)"),
])
def test_entry_checks(coll, tmp_path, kwargs, error, message):
    kwargs = {k: (str(tmp_path / v) if k == "out" else v) for k, v in kwargs.items()}
    with pytest.raises(error, match=message):
        coll.query(**kwargs)
    assert coll._datasets == {} and list(tmp_path.iterdir()) == []


def test_positional_arguments_and_parallel_modes(tiles):
    c = ZEMACollection(mode="native_wgpu", workers=4)
    c.add(tiles)
    with pytest.raises(TypeError):
        c.query([[0.0, 0.0]])
    for workers in (None, 2):
        with pytest.raises(ValueError,
                           match="parallel member queries currently require mode='native_cpu'"):
            c.query(points=[[0.0, 0.0]], workers=workers)
    assert c.query(points=[[0.0, 0.0]], workers=1).shape == (1, 3, 2)


@pytest.mark.parametrize("time, interpolate, want, labels", [
    (None, False, [0, 1, 2], STAMPS),
    (1, False, [1], STAMPS[1:2]),
    (np.int64(2), False, [2], STAMPS[2:]),
    ("2021-01-11", False, [2], STAMPS[2:]),
    # An exact match wins over an earlier timestamp of the same day.
    ("2021-01-01T14:00:00Z", False, [1], STAMPS[1:2]),
    ("2021-01-01T14:00:00+00:00", False, [1], STAMPS[1:2]),
    (dt.datetime(2021, 1, 1, 14, tzinfo=dt.timezone.utc), False, [1], STAMPS[1:2]),
    ("2021-01-01T12:00:00Z", False, [0], STAMPS[:1]),
    (slice("2021-01-01", "2021-01-11"), False, [0, 1, 2], STAMPS),
    (slice(0, 1), False, [0, 1], STAMPS[:2]),
    (slice(None, None, 2), False, [0, 2], [STAMPS[0], STAMPS[2]]),
    # The stop is made inclusive by one step up, whatever the direction.
    (slice(2, 0, -1), False, [2], STAMPS[2:]),
    ([2, "2021-01-01", 2], False, [2, 0, 2], [STAMPS[2], STAMPS[0], STAMPS[2]]),
    ("2021-01-05T00:00:00Z", True, None, ["2021-01-05T00:00:00Z"]),
])
def test_time_selection(coll, time, interpolate, want, labels):
    blocks = list(coll.query(points=[[105.0, 895.0]], time=time, interpolate=interpolate,
                             stream=True))
    assert blocks[0].times == tuple(labels)
    if want is not None:
        ds = ZEMADataset(str(coll._members[0].href), mode="native_cpu")
        full = ds.query(points=[[105.0, 895.0]])
        np.testing.assert_array_equal(blocks[0].data[0], full[0][want])


@pytest.mark.parametrize("time, interpolate, error, message", [
    (3, False, IndexError, "time index 3 out of range"),
    (-1, False, IndexError, "time index -1 out of range"),
    ("2022-01-01", False, KeyError, "timestamp '2022-01-01' is not in the observed time axis"),
    (3.0, False, KeyError, "timestamp 3.0 is not in the observed time axis"),
    (slice(0, 2), True, ValueError,
     "slice time selection is only available for observed timestamps"),
    (slice(0, 2, 0), False, ValueError, "must not be zero"),
])
def test_time_errors(coll, time, interpolate, error, message):
    with pytest.raises(error, match=message):
        coll.query(points=[[105.0, 895.0]], time=time, interpolate=interpolate)


@pytest.mark.parametrize("bands, want", [
    (None, [0, 1]), ("b1", [1]), (1, [1]), ([1, "b0", 1], [1, 0, 1]), ([1.7], [1]),
])
def test_band_selection(coll, bands, want):
    got = coll.query(points=[[105.0, 895.0]], time=0, bands=bands)
    full = coll.query(points=[[105.0, 895.0]], time=0)
    np.testing.assert_array_equal(got, full[:, want])


def test_band_errors(coll):
    with pytest.raises(KeyError, match=r"unknown band 'red'; available bands: \['b0', 'b1'\]"):
        coll.query(points=[[0.0, 0.0]], bands="red")
    with pytest.raises(IndexError, match="band index -1 out of range"):
        coll.query(points=[[0.0, 0.0]], bands=-1)


# ---- the steps of a query, each called by its name ----

# one point in each member, in member order, and one outside them all
XY = np.array([[105.0, 895.0], [155.0, 865.0], [205.0, 875.0], [1e6, 0.0]])
BOX = (100.0, 860.0, 250.0, 900.0)


def loaded(c, tmp_path):
    fresh = ZEMACollection(mode="native_cpu")
    fresh._load_into(c.save(tmp_path / "c.json"))
    return fresh


def created(tmp_path):
    out = ZEMACollection._create_output(tmp_path / "out" / "o.NPY", (2, 3))
    out[:] = 7.0
    del out
    return np.load(tmp_path / "out" / "o.NPY")


@pytest.mark.parametrize("name, got, want", [
    ("_load_into", lambda c, tmp: loaded(c, tmp).members, lambda c: c.members),
    ("_normalize_points", lambda c, tmp: ZEMACollection._normalize_points([105.0, 895.0]),
     lambda c: (np.array([[105.0, 895.0]]), True)),
    ("_resolve_bands", lambda c, tmp: c._resolve_bands(["b1", 0.5]), lambda c: [1, 0]),
    ("_resolve_times", lambda c, tmp: c._resolve_times(["2021-01-11", 2], interpolate=True),
     lambda c: ["2021-01-11", 2]),
    ("_timestamp_index", lambda c, tmp: c._timestamp_index("2021-01-11"), lambda c: 2),
    ("_time_labels", lambda c, tmp: c._time_labels([0, 2], False),
     lambda c: (STAMPS[0], STAMPS[2])),
    ("_ensure_memory", lambda c, tmp: c._ensure_memory(c.memory_limit), lambda c: None),
    ("_query_points",
     lambda c, tmp: c._query_points(XY, [0, 2], [1, 0], interpolate=False, batch_size=4096,
                                    workers=1, stream=False, out=None),
     lambda c: c.query(points=XY, time=[0, 2], bands=[1, 0])),
    ("_iter_point_blocks",
     lambda c, tmp: [(b.point_indices.tolist(), b.data) for b in c._iter_point_blocks(
         XY, [0, 2], [1, 0], interpolate=False, batch_size=4096, workers=1)],
     lambda c: [([i], c.query(points=XY[i:i + 1], time=[0, 2], bands=[1, 0]))
                for i in range(3)]),
    ("_query_member_points",
     lambda c, tmp: c._query_member_points(c._members[1], XY[1:2], [0, 2], [1, 0], False),
     lambda c: c.query(points=XY[1:2], time=[0, 2], bands=[1, 0])),
    ("_query_bbox",
     lambda c, tmp: c._query_bbox(BOX, [0, 2], [0, 1], interpolate=False, resolution=10,
                                  out_shape=None, stream=False, out=None,
                                  chunk_shape=(8, 512, 512), workers=1),
     lambda c: c.query(bbox=BOX, time=[0, 2], resolution=10)),
    ("_output_grid", lambda c, tmp: c._output_grid(BOX, 10, None),
     lambda c: (4, 15, 10.0, 10.0)),
    ("_iter_window_blocks",
     lambda c, tmp: [(b.window, b.data) for b in c._iter_window_blocks(
         BOX, [0, 2], [0, 1], interpolate=False, grid=(4, 15, 10.0, 10.0),
         chunk_shape=(8, 4, 8), workers=1)],
     lambda c: [((0, 0, 8, 4), c.query(bbox=BOX, time=[0, 2], resolution=10)[:, :, :8]),
                ((8, 0, 7, 4), c.query(bbox=BOX, time=[0, 2], resolution=10)[:, :, 8:])]),
    ("_create_output", lambda c, tmp: created(tmp), lambda c: np.full((2, 3), 7.0, np.float32)),
])
def test_the_query_steps_answer_by_name(coll, tmp_path, name, got, want):
    answer = got(coll, tmp_path)
    np.testing.assert_equal(answer, want(coll))
    if isinstance(answer, np.ndarray):
        assert answer.dtype == np.asarray(want(coll)).dtype


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c._query_points(XY, (0,), [0], interpolate=False, batch_size=1, workers=1,
                               stream=False, out=None), TypeError, "times"),
    (lambda c: c._query_bbox(BOX, [0], (0,), interpolate=False, resolution=10, out_shape=None,
                             stream=False, out=None, chunk_shape=(1, 1, 1), workers=1),
     TypeError, "bands"),
    (lambda c: c._query_points(XY, [0], [0], interpolate=False, batch_size=0, workers=1,
                               stream=False, out=None), ValueError,
     "batch_size must be positive"),
    (lambda c: c._time_labels([3], False), IndexError, "time index 3 out of range"),
    (lambda c: c._ensure_memory(2.0), TypeError, "output_bytes"),
    (lambda c: c._ensure_memory(c.memory_limit + 1), QueryMemoryError, "exceeding"),
    (lambda c: ZEMACollection._create_output("o.tif", (2,)), ValueError, "only for .npy"),
    (lambda c: ZEMACollection._create_output("o.npy", [2]), TypeError, "shape"),
])
def test_the_query_steps_by_name_refuse(coll, call, error, message):
    with pytest.raises(error, match=message):
        call(coll)


def test_members_hold_half_open_boxes(coll):
    # t0 holds x in [100, 150), t1 [150, 200), t2 [200, 250); y in [860, 900).
    pts = np.array([[150.0, 880.0], [100.0, 860.5], [250.0, 880.0], [120.0, 900.0],
                    [np.nan, 880.0], [199.999, 899.999]])
    blocks = list(coll.query(points=pts, time=0, stream=True))
    assert [b.point_indices.tolist() for b in blocks] == [[1], [0, 5]]
    r = coll.query(points=pts, time=0)
    assert np.isnan(r[[2, 3, 4]]).all() and not np.isnan(r[[0, 1, 5]]).any()


def test_shapes_and_forms_agree(coll, tmp_path):
    pts = points()
    full = coll.query(points=pts)
    assert full.shape == (60, 3, 2) and full.dtype == np.float32
    outside = (pts[:, 0] < 100) | (pts[:, 0] >= 250) | (pts[:, 1] < 860) | (pts[:, 1] >= 900)
    assert np.isnan(full[outside]).all() and not np.isnan(full[~outside]).any()
    assert coll.query(points=pts, time=1).shape == (60, 2)
    assert coll.query(points=pts[0]).shape == (3, 2)
    assert coll.query(points=pts[0], time=1).shape == (2,)
    assert coll.query(points=np.zeros((0, 2))).shape == (0, 3, 2)
    assert list(coll.query(points=np.zeros((0, 2)), stream=True)) == []
    assert coll.query(points=pts, time=[]).shape == (60, 0, 2)
    assert coll._datasets != {}

    streamed = np.full_like(full, np.nan)
    blocks = list(coll.query(points=pts, stream=True, batch_size=7))
    for b in blocks:
        assert b.data.shape == (len(b.point_indices), 3, 2) and b.window is None
        assert list(b.point_indices) == sorted(b.point_indices) and len(b.point_indices) <= 7
        streamed[b.point_indices] = b.data
    np.testing.assert_array_equal(streamed, full)

    target = tmp_path / "new" / "r.NPY"
    mapped = coll.query(points=pts, time=1, out=target)
    assert isinstance(mapped.base, np.memmap) or isinstance(mapped, np.memmap)
    with open(target, "rb") as f:
        head = f.read(128)
    # Version 1.0, little-endian float32 in C order, the full shape though one time is shown.
    assert head.startswith(b"\x93NUMPY\x01\x00")
    assert b"'descr': '<f4', 'fortran_order': False, 'shape': (60, 1, 2)" in head
    np.testing.assert_array_equal(mapped, full[:, 1])
    np.testing.assert_array_equal(np.load(target), full[:, 1:2])
    with pytest.raises(ValueError, match="supports out= only for .npy files"):
        coll.query(points=pts, out=tmp_path / "other" / "r.tif")
    assert not (tmp_path / "other").exists()


def test_results_written_in_large_calls_agree_with_streamed_batches(coll):
    # 30 times of 2 bands: a written call takes three batches of 5000 points, a member several
    # such calls; a stream still gets blocks of 5000.
    rng = np.random.default_rng(7)
    pts = np.r_[np.c_[rng.uniform(100.0, 150.0, 40000), rng.uniform(860.0, 900.0, 40000)],
                points(500, seed=8)]
    times = [0, 1, 2] * 10
    full = coll.query(points=pts, time=times, batch_size=5000)
    streamed = np.full_like(full, np.nan)
    sizes = []
    for b in coll.query(points=pts, time=times, batch_size=5000, stream=True):
        streamed[b.point_indices] = b.data
        sizes.append(len(b.point_indices))
    assert max(sizes) == 5000
    np.testing.assert_array_equal(streamed, full)


@pytest.mark.parametrize("max_open, queries, left_open", [
    (2, [[0, 1, 2]], ["t1", "t2"]),
    (2, [[0, 1, 2], [0, 1, 2]], ["t1", "t2"]),
    (2, [[0, 1, 2], [0]], ["t2", "t0"]),
    (2, [[2], [0, 1]], ["t0", "t1"]),
    (2, [[1], [0, 2], [1, 2]], ["t1", "t2"]),
    (1, [[0, 1, 2]], ["t2"]),
    (3, [[2], [0, 1]], ["t2", "t0", "t1"]),
])
def test_results_in_memory_leave_the_datasets_a_stream_leaves(tiles, max_open, queries,
                                                              left_open):
    # A stream takes every member through the set of open datasets; a result in memory must
    # leave the same datasets open, in the same order, and the same values.
    def inside(m, n=40, seed=0):
        rng = np.random.default_rng(seed + m)
        return np.c_[rng.uniform(100.0 + 50 * m, 150.0 + 50 * m, n), rng.uniform(860.0, 900.0, n)]

    mem = ZEMACollection(mode="native_cpu", workers=1, max_open=max_open)
    streamed = ZEMACollection(mode="native_cpu", workers=1, max_open=max_open)
    mem.add(tiles)
    streamed.add(tiles)
    for q, members in enumerate(queries):
        pts = np.concatenate([inside(m, seed=q) for m in members])
        full = mem.query(points=pts)
        want = np.full_like(full, np.nan)
        for b in streamed.query(points=pts, stream=True, batch_size=16):
            want[b.point_indices] = b.data
        np.testing.assert_array_equal(full, want)
        assert list(mem._datasets) == list(streamed._datasets)
    assert [Path(k).stem for k in mem._datasets] == left_open
    assert not any(ds._closed for ds in mem._datasets.values())
    mem.close()
    streamed.close()


def test_memory_guard_fires_before_any_member_opens(tiles):
    pts = points()
    need = 60 * 3 * 2 * 4
    c = ZEMACollection(mode="native_cpu", memory_limit=need)
    c.add(tiles)
    assert c.query(points=pts).shape == (60, 3, 2)
    c.close()
    c = ZEMACollection(mode="native_cpu", memory_limit=need - 1)
    c.add(tiles)
    with pytest.raises(QueryMemoryError) as info:
        c.query(points=pts)
    assert str(info.value) == (
        "query output requires approximately 1.4 KiB, exceeding the configured 1.4 KiB memory "
        "limit; use stream=True, specify out='result.npy', reduce the spatial resolution, or "
        "query a shorter time range")
    assert c._datasets == {}
    assert sum(b.data.size for b in c.query(points=pts, stream=True)) > 0


def query_threads():
    names = []
    for comm in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(comm) as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return [n for n in names if n.startswith("zema-query")]


def no_query_threads():
    """Waits until no query worker is listed: a joined thread stays listed for a moment while
    the kernel finishes its exit."""
    while query_threads():
        os.sched_yield()
    return True


def test_parallel_results_equal_sequential_ones(coll):
    pts = points(200, seed=3)
    sequential = coll.query(points=pts)
    stream = coll.query(points=pts, workers=4, stream=True)
    first = next(stream)
    # Three members: three tasks on three workers, alive until the iteration ends.
    assert query_threads() == ["zema-query"] * 3
    blocks = [first] + list(stream)
    assert len(blocks) == 3
    parallel = np.full_like(sequential, np.nan)
    for b in blocks:
        parallel[b.point_indices] = b.data
    np.testing.assert_array_equal(parallel, sequential)
    np.testing.assert_array_equal(coll.query(points=pts, workers=4), sequential)
    # All points in one member: one task, run on the consuming thread.
    one = coll.query(points=pts[pts[:, 0] < 140], workers=4, stream=True)
    assert no_query_threads()
    assert len(list(one)) == 1 and query_threads() == []


def open_member_files(paths):
    names = {str(p) for p in paths}
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target in names:
            found.append(target)
    return found


def _three_members_second_damaged(tmp_path):
    """Three side-by-side members; the middle one's chunk binary is damaged."""
    paths = []
    for i in range(3):
        path = tmp_path / f"m{i}.zema"
        ct.write_grid(path, grid=(1, 1, 1), chunk=(3, 4, 5), crs="EPSG:32633",
                      transform=(10.0, 0.0, 100.0 + 50 * i, 0.0, -10.0, 900.0),
                      damaged={(0, 0, 0)} if i == 1 else ())
        paths.append(path)
    return paths


def test_a_failing_member_surfaces_and_every_task_dataset_closes(tmp_path):
    paths = _three_members_second_damaged(tmp_path)
    c = ZEMACollection(mode="native_cpu", workers=3)
    c.add(paths)
    with pytest.raises(ValueError, match="Damaged chunk binary"):
        c.query(points=points(90, seed=4))
    blocks = c.query(points=points(90, seed=4), stream=True)
    with pytest.raises(ValueError, match="Damaged chunk binary"):
        for _ in blocks:
            pass
    assert open_member_files(paths) == []
    assert no_query_threads()
    c.close()


@pytest.mark.parametrize("workers", [1, 3])
def test_a_failing_member_leaves_the_file_with_written_rows_and_nan(tmp_path, workers):
    paths = []
    for i in range(3):
        path = tmp_path / f"m{i}.zema"
        ct.write_grid(path, grid=(1, 1, 1), chunk=(3, 4, 5), crs="EPSG:32633", seed=i,
                      transform=(10.0, 0.0, 100.0 + 50 * i, 0.0, -10.0, 900.0),
                      damaged={(0, 0, 0)} if i == 1 else ())
        paths.append(path)
    pts = points(90, seed=4)
    healthy = ZEMACollection(mode="native_cpu")
    healthy.add([paths[0], paths[2]])
    want = healthy.query(points=pts)
    owners = healthy._member_indices_for_points(pts)
    healthy.close()
    c = ZEMACollection(mode="native_cpu", workers=workers)
    c.add(paths)
    middle = c._member_indices_for_points(pts) == 1
    assert middle.any() and (owners == 0).any() and (owners == 1).any()
    with pytest.raises(ValueError, match="Damaged chunk binary"):
        c.query(points=pts, out=tmp_path / "r.npy", batch_size=7)
    got = np.load(tmp_path / "r.npy")
    assert np.isnan(got[middle]).all()
    if workers == 1:
        # The first member's calls came before the failure, the last member's never came.
        np.testing.assert_array_equal(got[owners == 0], want[owners == 0])
        assert np.isnan(got[owners == 1]).all()
    else:
        # Each row holds its member's answer or, dropped after the failure, NaN.
        for g, w in zip(got, want):
            assert np.isnan(g).all() or np.array_equal(g, w)
    c.close()


def test_a_failing_member_leaves_no_dataset_its_calls_would_have_closed(tmp_path):
    paths = _three_members_second_damaged(tmp_path)
    c = ZEMACollection(mode="native_cpu", workers=1, max_open=1)
    c.add(paths)
    c.query(points=[[225.0, 880.0]], time=0)
    assert [Path(k).stem for k in c._datasets] == ["m2"]
    # Member by member, m0 would close m2 and m1 would close m0 before it fails.
    with pytest.raises(ValueError, match="Damaged chunk binary"):
        c.query(points=points(90, seed=4))
    assert [Path(k).stem for k in c._datasets] in ([], ["m1"])
    assert open_member_files(paths) == [str(paths[1])] * len(c._datasets)
    c.close()


def test_a_member_missing_on_disk_fails_the_query(coll, tmp_path):
    moved = ZEMACollection(coll.save(tmp_path / "c.json"), mode="native_cpu")
    os.rename(moved._members[0].href, moved._members[0].href + ".away")
    try:
        with pytest.raises(FileNotFoundError):
            moved.query(points=[[105.0, 895.0]])
    finally:
        os.rename(moved._members[0].href + ".away", moved._members[0].href)


def test_compressor_written_members_agree_with_their_own_queries(tmp_path):
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
    import cubes
    import pipeline

    field = dict(xy_hash_size=10, xy_n_levels=4, t_hash_size=10, t_n_levels=4,
                 decoder_hidden=16)
    west = cubes.seasonal(frames=4, h=12, w=10)
    c0, a, b, f, d, e = west.transform
    shifted = (c0 + 10 * a, a, b, f, d, e)
    east = dataclasses.replace(west, transform=shifted)  # the next 10 columns to the east
    paths = []
    for name, cube in (("west", west), ("east", east)):
        made = pipeline.compress(cube, tmp_path / name, field, steps=20, batch_size=1024,
                                 quiet=True)
        paths.append(shutil.copy(made, tmp_path / f"{name}.zema"))
    c = ZEMACollection(mode="native_cpu", workers=2)
    c.add(paths)
    assert len(c.members) == 2 and len(c.band_names) == 4
    w, s, e_, n = c.bounds
    rng = np.random.default_rng(5)
    pts = np.c_[rng.uniform(w, e_, 200), rng.uniform(s, n, 200)]
    got = c.query(points=pts)
    owners = c._member_indices_for_points(pts)
    for m, member in enumerate(c._members):
        with ZEMADataset(member.href, mode="native_cpu") as ds:
            np.testing.assert_array_equal(got[owners == m], ds.query(points=pts[owners == m]))
    assert set(owners.tolist()) == {0, 1}
