"""ZEMACollection.query by bbox: the output grid, the window blocks and their order, the
assembly in memory and into a .npy file, the memory guard and the bounds on grid sizes."""

import glob
import json
import os

import numpy as np
import pytest

import containers as ct

pytest.importorskip("zemakit._native")

from zemakit.dataset.collection import QueryMemoryError, ZEMACollection  # noqa: E402


def empty(tmp_path, n_times=1, resolution=(1.0, 1.0), **kw):
    """A collection file with a grid (bands b0, b1) but no members: every pixel is NaN and no
    member is ever opened."""
    doc = {"format": "zema_collection", "version": "1.0", "crs": "EPSG:32633",
           "resolution": resolution, "bands": [{"name": "b0"}, {"name": "b1"}],
           "timestamps": [f"2021-01-{d + 1:02d}T00:00:00Z" for d in range(n_times)]}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(doc))
    return ZEMACollection(path, **kw)


@pytest.mark.parametrize("bbox, kwargs, shape, window_bbox", [
    ((0, 0, 10, 10), {"resolution": 3}, (4, 4, 2), (0.0, -2.0, 10.0, 10.0)),
    ((0, 0, 10, 4), {"out_shape": (2, 5)}, (2, 5, 2), (0.0, 0.0, 10.0, 4.0)),
    ((0, 0, 90, 60), {"resolution": (30, -30)}, (2, 3, 2), (0.0, 0.0, 90.0, 60.0)),
    ((0, 0, 0.5, 3), {}, (3, 1, 2), (0.0, 0.0, 0.5, 3.0)),
])
def test_output_grids(tmp_path, bbox, kwargs, shape, window_bbox):
    c = empty(tmp_path)
    r = c.query(bbox=bbox, time=0, **kwargs)
    assert r.shape == shape and np.isnan(r).all()
    (block,) = list(c.query(bbox=bbox, time=0, stream=True, **kwargs))
    assert block.window == (0, 0, shape[1], shape[0]) and block.bbox == window_bbox
    assert block.point_indices is None and block.data.shape == (1,) + shape


@pytest.mark.parametrize("kwargs, message", [
    ({"bbox": (10, 0, 0, 10), "resolution": 0}, r"bbox must be \(west, south, east, north\)"),
    ({"bbox": (0, 0, 0, 10)}, r"bbox must be \(west, south, east, north\)"),
    ({"bbox": (0, 0, 1)}, "bbox must hold four values"),
    ({"bbox": (0, 0, 1, 1), "resolution": 1, "out_shape": (1, 1)},
     "provide resolution or out_shape, not both"),
    ({"bbox": (0, 0, 1, 1), "out_shape": (0, 5)}, "out_shape must contain positive integers"),
    ({"bbox": (0, 0, 1, 1), "resolution": -30}, "resolution must be positive"),
    ({"bbox": (0, 0, 1, 1), "resolution": (0, 30)}, "resolution must be positive"),
    ({"bbox": (0, 0, 1, 1), "resolution": 1e-300}, "is too large"),
])
def test_grid_errors(tmp_path, kwargs, message):
    with pytest.raises(ValueError, match=message):
        empty(tmp_path).query(**kwargs)


def test_grid_without_native_resolution(tmp_path):
    c = empty(tmp_path, resolution=None)
    with pytest.raises(ValueError, match="resolution is required for a collection without "
                                         "native resolution"):
        c.query(bbox=(0, 0, 1, 1))


def test_block_order_and_windows(tmp_path):
    # The limit holds one block's values (each block passes the guard), not the whole result.
    c = empty(tmp_path, n_times=10, memory_limit=8 * 512 * 512 * 2 * 4)
    with pytest.raises(QueryMemoryError):
        c.query(bbox=(0, 0, 1300, 1000))
    blocks = c.query(bbox=(0, 0, 1300, 1000), stream=True)
    windows = [(0, 0, 512, 512), (512, 0, 512, 512), (1024, 0, 276, 512),
               (0, 512, 512, 488), (512, 512, 512, 488), (1024, 512, 276, 488)]
    got = [(b.window, len(b.times), b.data.shape) for b in blocks]
    assert [w for w, _, _ in got] == windows * 2
    assert [n for _, n, _ in got] == [8] * 6 + [2] * 6
    assert got[-1][2] == (2, 488, 276, 2)
    small = empty(tmp_path, n_times=3)
    windows = [b.window for b in small.query(bbox=(0, 0, 250, 2), chunk_shape=(0, -5, 100.9),
                                             stream=True)]
    assert windows == [(0, 0, 100, 1), (100, 0, 100, 1), (200, 0, 50, 1),
                       (0, 1, 100, 1), (100, 1, 100, 1), (200, 1, 50, 1)] * 3
    bad = small.query(bbox=(0, 0, 1, 1), chunk_shape=(1, 2), stream=True)
    with pytest.raises(ValueError, match="chunk_shape must hold three values"):
        next(bad)


def test_empty_times_and_grids_too_large_to_address(tmp_path):
    c = empty(tmp_path, n_times=2)
    assert c.query(bbox=(0, 0, 3, 2), time=[]).shape == (0, 2, 3, 2)
    assert list(c.query(bbox=(0, 0, 3, 2), time=[], stream=True)) == []
    huge = {"bbox": (0, 0, 10000, 10000), "resolution": 1e-6}
    with pytest.raises(QueryMemoryError, match="cannot be addressed"):
        c.query(**huge)
    with pytest.raises(ValueError, match="too large for one file"):
        c.query(**huge, out=tmp_path / "huge.npy")
    assert not (tmp_path / "huge.npy").exists()


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """Two members side by side: x in [100, 150) and [150, 200), y in [860, 900)."""
    folder = tmp_path_factory.mktemp("pair")
    for i in range(2):
        ct.write_grid(folder / f"p{i}.zema", grid=(1, 1, 1), chunk=(3, 4, 5), crs="EPSG:32633",
                      transform=(10.0, 0.0, 100.0 + 50 * i, 0.0, -10.0, 900.0), seed=20 + i)
    return sorted(folder.glob("*.zema"))


def test_bbox_results_agree_with_point_queries(pair, tmp_path):
    c = ZEMACollection(mode="native_cpu", workers=1)
    c.add(pair)
    bbox = (95.0, 850.0, 205.0, 905.0)
    full = c.query(bbox=bbox, resolution=5.0, chunk_shape=(2, 4, 7))
    assert full.shape == (3, 11, 22, 2)
    xs = 95.0 + (np.arange(22) + 0.5) * 5.0
    ys = 905.0 - (np.arange(11) + 0.5) * 5.0
    centres = np.stack(np.meshgrid(xs, ys), axis=-1).reshape(-1, 2)
    points = c.query(points=centres).reshape(11, 22, 3, 2).transpose(2, 0, 1, 3)
    np.testing.assert_array_equal(full, points)
    assert np.isnan(full[:, 0]).all() and not np.isnan(full[:, 2, 2]).any()

    streamed = np.full_like(full, np.nan)
    for b in c.query(bbox=bbox, resolution=5.0, chunk_shape=(2, 4, 7), stream=True):
        col, row, w, h = b.window
        t0 = 0 if b.times[0] == c.timestamps[0] else 2
        streamed[t0:t0 + len(b.times), row:row + h, col:col + w] = b.data
    np.testing.assert_array_equal(streamed, full)
    mapped = c.query(bbox=bbox, resolution=5.0, time=1, out=tmp_path / "b.npy")
    assert mapped.shape == (11, 22, 2)
    assert np.load(tmp_path / "b.npy").shape == (1, 11, 22, 2)
    np.testing.assert_array_equal(mapped, full[1])
    # Parallel member calls give the same grid; repeated times are all filled.
    par = ZEMACollection(mode="native_cpu", workers=4)
    par.add(pair)
    np.testing.assert_array_equal(par.query(bbox=bbox, resolution=5.0), full)
    # Many blocks, several evaluated at once, into memory and into a file.
    np.testing.assert_array_equal(par.query(bbox=bbox, resolution=5.0, chunk_shape=(2, 4, 7)), full)
    both = par.query(bbox=bbox, resolution=5.0, time=[1, 1], chunk_shape=(1, 3, 4),
                     out=tmp_path / "p.npy")
    np.testing.assert_array_equal(both, full[[1, 1]])
    par.close()
    twice = c.query(bbox=bbox, resolution=5.0, time=[1, 1], chunk_shape=(1, 512, 512))
    np.testing.assert_array_equal(twice, full[[1, 1]])


def test_bbox_memory_guard(pair):
    need = 3 * 11 * 22 * 2 * 4
    for limit, ok in ((need, True), (need - 1, False)):
        c = ZEMACollection(mode="native_cpu", memory_limit=limit)
        c.add(pair)
        if ok:
            assert c.query(bbox=(95.0, 850.0, 205.0, 905.0), resolution=5.0).shape == (3, 11, 22, 2)
        else:
            with pytest.raises(QueryMemoryError, match="query output requires approximately"):
                c.query(bbox=(95.0, 850.0, 205.0, 905.0), resolution=5.0)
            assert c._datasets == {}
        c.close()


def test_parallel_blocks_pass_a_member_failure_on(tmp_path):
    for i in range(2):
        ct.write_grid(tmp_path / f"m{i}.zema", grid=(1, 1, 1), chunk=(3, 4, 5), crs="EPSG:32633",
                      transform=(10.0, 0.0, 100.0 + 50 * i, 0.0, -10.0, 900.0),
                      damaged={(0, 0, 0)} if i == 1 else ())
    c = ZEMACollection(mode="native_cpu", workers=3)
    c.add(sorted(tmp_path.glob("*.zema")))
    with pytest.raises(ValueError, match="Damaged chunk binary"):
        c.query(bbox=(100.0, 860.0, 200.0, 900.0), resolution=10.0, chunk_shape=(1, 2, 2))
    # Every pool thread was joined; a joined thread stays listed until the kernel ends it.
    while any(open(t).read().strip() == "zema-query" for t in glob.glob("/proc/self/task/*/comm")):
        os.sched_yield()
    assert c._datasets == {}
    c.close()


@pytest.mark.parametrize("workers", [1, 3])
def test_a_failing_block_leaves_the_file_with_written_blocks_and_nan(tmp_path, workers):
    paths = []
    for i in range(2):
        paths.append(tmp_path / f"m{i}.zema")
        ct.write_grid(paths[-1], grid=(1, 1, 1), chunk=(3, 4, 5), crs="EPSG:32633",
                      transform=(10.0, 0.0, 100.0 + 50 * i, 0.0, -10.0, 900.0), seed=i,
                      damaged={(0, 0, 0)} if i == 1 else ())
    query = dict(bbox=(100.0, 860.0, 200.0, 900.0), resolution=10.0, time=0,
                 chunk_shape=(1, 2, 2))
    healthy = ZEMACollection(mode="native_cpu")
    healthy.add(paths[:1])
    want = healthy.query(**query)  # 4 x 10 pixels, the west half the first member's
    healthy.close()
    c = ZEMACollection(mode="native_cpu", workers=workers)
    c.add(paths)
    with pytest.raises(ValueError, match="Damaged chunk binary"):
        c.query(**query, out=tmp_path / "r.npy")
    got = np.load(tmp_path / "r.npy")[0]
    assert np.isnan(got[:, 5:]).all()
    if workers == 1:
        # The blocks of the first row run up to the failing one, which holds columns 4 and 5,
        # were written; the rows below were never evaluated.
        np.testing.assert_array_equal(got[:2], want[:2])
        assert np.isnan(got[2:]).all()
    else:
        for g, w in zip(got.reshape(-1, 2), want.reshape(-1, 2)):
            assert np.isnan(g).all() or np.array_equal(g, w)
    c.close()
