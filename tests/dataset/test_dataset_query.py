"""ZEMADataset.query and prefetch at the Python surface, over real multi-chunk containers:
the argument checks in their order, the band and time resolutions, the result shapes, point
values against read / interpolate / series and the chunk readers, the unobserved fill, bbox
stacks, and the readers a prefetch loads."""

import datetime as dt
import re

import numpy as np
import pytest

import containers as ct

pytest.importorskip("zemakit._native")

from zemakit.dataset import ChunkReaderPool  # noqa: E402
from zemakit.dataset.dataset import ZEMADataset  # noqa: E402
from zemakit.exceptions import CoordinateError, ZEMAError  # noqa: E402
from zemakit.format.meta import SensorInfo  # noqa: E402

AXES = ct.AXES
CLOSED = "Dataset is closed."
EXACTLY_ONE = "provide exactly one of points= or bbox="
COLLECTION_ONLY = "resolution and out_shape are currently available on ZEMACollection queries"
NO_SLICE = "slice time selection requires observed timestamps"
PAIR = "a point must be an (x, y) pair"
N_BY_2 = "points must have shape (N, 2)"
NOT_STORED = "does not exactly match any stored timestamp"

# quad: 3 frames of 8 x 10 pixels, 2 bands named b0 and b1, chunks split at row 4 and
# column 5; a bbox over the corner of all four chunks (pixel rows 3..6, columns 2..5).
BOX = (120, 840, 150, 870)
# pixels in every chunk, on the chunk edges, and one repeated
PIXELS = [(0, 0), (3, 4), (4, 5), (7, 9), (2, 7), (5, 1), (3, 4)]
OUTSIDE = [(-1, 3), (2, 10), (8, 0)]


def _xy(pixels):
    """The world (x, y) centres of (row, col) pixels under the default transform."""
    return np.array([(100.0 + 10.0 * (c + 0.5), 900.0 - 10.0 * (r + 0.5)) for r, c in pixels])


def _open(grid, **kw):
    return ZEMADataset(str(grid.path), "native_cpu", **kw)


def _readers(grid):
    return {tuple(e.id): ct.reader_of(grid, tuple(e.id)) for e in grid.entries}


@pytest.fixture(scope="module")
def split(tmp_path_factory):
    """Two temporal chunks (cores [0, 4) and [4, 8), halo 2 frames) by two along x, masked."""
    grid = ct.write_grid(tmp_path_factory.mktemp("split") / "split.zema", grid=(2, 1, 2),
                         chunk=(4, 4, 5), t_overlap=2, mask=True, seed=3)
    return grid, _readers(grid)


@pytest.fixture(scope="module")
def stacked(tmp_path_factory):
    """Two chunks in rows, cores [0, 10) and [10, 20), a halo of 4: rows 6..13 lie in both."""
    grid = ct.write_grid(tmp_path_factory.mktemp("stacked") / "stacked.zema", grid=(1, 2, 1),
                         chunk=(2, 10, 3), overlap=4, seed=11)
    return grid, _readers(grid)


@pytest.fixture(scope="module")
def layers(tmp_path_factory):
    """2 x 2 x 2 chunks of 2 x 4 x 5 without halo: 4 frames of 8 x 10 pixels."""
    return ct.write_grid(tmp_path_factory.mktemp("layers") / "layers.zema", grid=(2, 2, 2),
                         chunk=(2, 4, 5), seed=8)


@pytest.fixture(scope="module")
def unnamed(tmp_path_factory):
    """Three bands without names, three frames."""
    return ct.write_grid(tmp_path_factory.mktemp("unnamed") / "unnamed.zema", grid=(1, 1, 1),
                         n_bands=3, bands=[], seed=2)


# ---- the argument checks, in their order ----

@pytest.mark.parametrize("kw, error, message", [
    (dict(points=[(150.0, 850.0)], bbox=BOX), ValueError, EXACTLY_ONE),
    (dict(), ValueError, EXACTLY_ONE),
    (dict(points=[(150.0, 850.0)], bbox=BOX, resolution=10.0), ValueError, EXACTLY_ONE),
    (dict(points=[1, 2, 3], resolution=10.0), ValueError, COLLECTION_ONLY),
    (dict(bbox=BOX, out_shape=(4, 4)), ValueError, COLLECTION_ONLY),
    (dict(points=[1, 2, 3], out_shape=(4, 4), bands="nir"), ValueError, COLLECTION_ONLY),
    # bands before times, times before the points
    (dict(points=[1, 2, 3], bands="nir", time=slice(0, 1), interpolate=True), KeyError,
     "unknown band 'nir'; available bands: ['b0', 'b1']"),
    (dict(points=[1, 2, 3], bands=[0, 2], time=slice(0, 1), interpolate=True), IndexError,
     "band index 2 out of range"),
    (dict(points=[1, 2, 3], bands=[-1]), IndexError, "band index -1 out of range"),
    (dict(points=[1, 2, 3], time=slice(0, 1), interpolate=1), ValueError, NO_SLICE),
    (dict(bbox=BOX, time=slice(None), interpolate=True), ValueError, NO_SLICE),
    (dict(points=[1, 2, 3], time=slice("2030-01-01", None)), ValueError,
     "time='2030-01-01' " + NOT_STORED),
    # the point shapes
    (dict(points=[1, 2, 3]), ValueError, PAIR),
    (dict(points=[150.0]), ValueError, PAIR),
    (dict(points=[[1, 2, 3]]), ValueError, N_BY_2),
    (dict(points=5.0), ValueError, N_BY_2),
    (dict(points=np.zeros((2, 2, 2))), ValueError, N_BY_2),
    (dict(points=np.zeros((0, 3))), ValueError, N_BY_2),
    # a time entry no stored frame matches fails in the path that uses it
    (dict(points=[(150.0, 850.0)], time=["2030-01-01"]), ValueError, NOT_STORED),
    (dict(bbox=BOX, time=[]), ValueError, "time selection is empty"),
], ids=["both", "neither", "both-before-resolution", "resolution", "out-shape",
        "out-shape-before-bands", "band-name", "band-index", "negative-band", "slice-interp",
        "bbox-slice-interp", "slice-bound", "flat-triple", "flat-one", "list-of-triple",
        "scalar", "three-dims", "zero-by-three", "unstored-time", "bbox-empty-times"])
def test_query_argument_checks_in_order(quad, kw, error, message):
    with _open(quad) as ds:
        with pytest.raises(error) as caught:
            ds.query(**kw)
    assert message in caught.value.args[0]


def test_a_closed_dataset_refuses_query_and_prefetch_first(quad):
    ds = _open(quad)
    ds.close()
    for call in (lambda: ds.query(points=[1, 2, 3], bbox=BOX, resolution=1),
                 lambda: ds.prefetch(), lambda: ds.query(points=[(150.0, 850.0)])):
        with pytest.raises(ZEMAError, match=f"^{re.escape(CLOSED)}$"):
            call()


def test_query_arguments_are_keyword_only(quad):
    with _open(quad) as ds:
        with pytest.raises(TypeError):
            ds.query([(150.0, 850.0)])
        with pytest.raises(TypeError):
            ds.prefetch([(150.0, 850.0)])


# ---- band and time resolution ----

@pytest.mark.parametrize("bands, want", [
    (None, [0, 1, 2]), ("B2", [1]), ([2, "B1", 2], [2, 0, 2]), ((1, 0), [1, 0]),
    ([2.7], [2]), (np.int64(1), [1]), (np.array([2, 0]), [2, 0]), ([], []),
])
def test_band_selections_without_band_names(unnamed, bands, want):
    with _open(unnamed) as ds:
        assert ds._resolve_query_bands(bands) == want


@pytest.mark.parametrize("bands, error, message", [
    (-1, IndexError, "band index -1 out of range"),
    ([0, -3], IndexError, "band index -3 out of range"),
    (3, IndexError, "band index 3 out of range"),
    (2.7, TypeError, "not iterable"),
    ("b1", KeyError, "unknown band 'b1'; available bands: ['B1', 'B2', 'B3']"),
    (["B1", "b2"], KeyError, "unknown band 'b2'; available bands: ['B1', 'B2', 'B3']"),
])
def test_band_selections_refused(unnamed, bands, error, message):
    with _open(unnamed) as ds:
        with pytest.raises(error) as caught:
            ds._resolve_query_bands(bands)
    assert message in str(caught.value.args[0])


def test_band_names_are_looked_up_exactly_and_the_first_repeat_wins(tmp_path, quad):
    from zemakit.format.meta import BandInfo

    grid = ct.write_grid(tmp_path / "names.zema", grid=(1, 1, 1), n_bands=3,
                         bands=[BandInfo(name=n) for n in ("red", "nir", "red")])
    with _open(grid) as ds:
        assert ds._resolve_query_bands(["nir", "red", 2]) == [1, 0, 2]
        with pytest.raises(KeyError, match="unknown band 'Red'; available bands: "
                                           r"\['red', 'nir', 'red'\]"):
            ds._resolve_query_bands("Red")
        with pytest.raises(KeyError, match="unknown band 'B1'"):
            ds._resolve_query_bands("B1")
    with _open(quad) as ds:
        assert ds._resolve_query_bands("b1") == [1]


UTC = dt.timezone.utc


@pytest.mark.parametrize("time, interpolate, want", [
    (None, False, [0, 1, 2]),
    (None, True, [dt.datetime(2021, 1, d, tzinfo=UTC) for d in (1, 2, 3)]),
    (slice(ct.day_text(0), ct.day_text(2)), False, [0, 1, 2]),  # the stop is inclusive
    (slice(ct.day_text(1), None), False, [1, 2]),
    (slice(None, 1), False, [0, 1]),
    (slice(None, None, 2), False, [0, 2]),
    (slice(2, 0, -1), False, [2]),  # the stop given as 0 still counts one past frame 0
    (1, False, [1]),
    (ct.day_text(1), False, [ct.day_text(1)]),          # a text is one time
    ([ct.day_text(1)], False, [ct.day_text(1)]),
    ((2, ct.day_text(0), 2), False, [2, ct.day_text(0), 2]),  # entries unchanged
    (0.25, True, [0.25]),
    ([], False, []),
    # numpy arrays: their elements as the Python values they stand for
    (np.array([2, 0]), False, [2, 0]),
    (np.array([0.25, 1.0]), True, [0.25, 1.0]),
    (np.array(["2021-01-02T00:00"], dtype="datetime64[m]"), False,
     [dt.datetime(2021, 1, 2, tzinfo=UTC)]),
    (np.array([], dtype=np.int64), False, []),
], ids=["all", "all-interp", "slice-texts", "slice-open-stop", "slice-int-stop", "slice-step",
        "slice-down", "int", "text", "text-list", "tuple", "float", "empty", "int-array",
        "float-array", "datetime64-array", "empty-array"])
def test_time_selections(quad, time, interpolate, want):
    with _open(quad) as ds:
        got = ds._resolve_query_times(time, interpolate=interpolate)
    assert got == want
    assert [type(g) for g in got] == [type(w) for w in want]


@pytest.mark.parametrize("time, interpolate, message", [
    (slice(0, 2), True, NO_SLICE),
    (slice(None), True, NO_SLICE),
    (slice(None, None, 0), False, "range() arg 3 must not be zero"),
    (slice("2030-01-01", None), False, NOT_STORED),
    (slice(None, 3), False, "out of range"),
])
def test_time_selections_refused(quad, time, interpolate, message):
    with _open(quad) as ds:
        with pytest.raises((ValueError, IndexError)) as caught:
            ds._resolve_query_times(time, interpolate=interpolate)
    assert message in str(caught.value)


def test_interpolate_is_required_and_keyword_only(quad):
    with _open(quad) as ds:
        with pytest.raises(TypeError):
            ds._resolve_query_times(None)
        with pytest.raises(TypeError):
            ds._resolve_query_times(None, True)


@pytest.mark.parametrize("array, same, interpolate", [
    (np.array([2, 0]), [2, 0], False),
    (np.array([0.25, 0.75]), [0.25, 0.75], True),
    (np.array([ct.day_text(2)[:-1], ct.day_text(1)[:-1]], dtype="datetime64[s]"),
     [ct.day_text(2), ct.day_text(1)], False),
], ids=["frames", "normalised", "instants"])
def test_a_numpy_time_array_queries_as_its_values(quad, array, same, interpolate):
    pts = _xy(PIXELS[:3])
    with _open(quad) as ds:
        np.testing.assert_array_equal(ds.query(points=pts, time=array, interpolate=interpolate),
                                      ds.query(points=pts, time=same, interpolate=interpolate))


# ---- result shapes ----

@pytest.mark.parametrize("kw, shape", [
    (dict(points=(150.0, 850.0)), (3, 2)),                  # a flat pair: no point axis
    (dict(points=(150.0, 850.0), time=0), (2,)),
    (dict(points=(150.0, 850.0), time=[0, 1]), (2, 2)),
    (dict(points=[(150.0, 850.0)], time=0), (1, 2)),        # a list holding one pair
    (dict(points=[(150.0, 850.0)], time=[0]), (1, 2)),
    (dict(points=[(150.0, 850.0)], time=ct.day_text(1)), (1, 2)),
    (dict(points=[(150.0, 850.0)], time=[ct.day_text(1)]), (1, 2)),
    (dict(points=[(150.0, 850.0)]), (1, 3, 2)),
    (dict(points=_xy(PIXELS), time=[0, 2], bands=[1]), (7, 2, 1)),
    (dict(points=_xy(PIXELS), interpolate=True), (7, 3, 2)),
    (dict(points=_xy(PIXELS), time=0.5, interpolate=True, bands=[]), (7, 0)),
    (dict(points=np.zeros((0, 2))), (0, 3, 2)),
    (dict(points=np.zeros((0, 2)), time=0), (0, 2)),
    (dict(points=np.zeros((0, 2)), time=[0, 1]), (0, 2, 2)),
    # an empty time list on the fused path and on the per-time path
    (dict(points=_xy(PIXELS), time=[]), (7, 0, 2)),
    (dict(points=_xy(PIXELS), time=[], interpolate=True), (7, 0, 2)),
    (dict(points=(150.0, 850.0), time=[]), (0, 2)),
    (dict(bbox=BOX), (3, 4, 4, 2)),
    (dict(bbox=BOX, time=1), (4, 4, 2)),
    (dict(bbox=BOX, time=[1]), (4, 4, 2)),
    (dict(bbox=BOX, time=[0.2, 0.7], interpolate=True, bands=[1, 1, 0]), (2, 4, 4, 3)),
], ids=lambda v: None if isinstance(v, dict) else str(v))
def test_result_shapes(quad, kw, shape):
    with _open(quad) as ds:
        got = ds.query(**kw)
    assert got.shape == shape and got.dtype == np.float32


def test_an_empty_time_list_on_a_container_split_along_time(split):
    grid, _ = split
    with _open(grid) as ds:
        assert ds.query(points=[(120.0, 880.0), (170.0, 860.0)], time=[]).shape == (2, 0, 2)


@pytest.mark.parametrize("kw, shape", [
    (dict(points=[(105.0, 895.0), (115.0, 885.0)]), (2, 1, 2)),   # time kept
    (dict(points=[(105.0, 895.0), (115.0, 885.0)], time=0), (2, 2)),
    (dict(points=(105.0, 895.0)), (1, 2)),
    (dict(bbox=(100, 885, 115, 900)), (2, 2, 2)),
    (dict(bbox=(100, 885, 115, 900), time=0), (2, 2, 2)),
])
def test_shapes_on_a_single_frame_dataset(tmp_path, kw, shape):
    grid = ct.write_grid(tmp_path / "one.zema", grid=(1, 1, 1), chunk=(1, 4, 5))
    with _open(grid) as ds:
        assert ds.query(**kw).shape == shape


# ---- values ----

def test_full_series_is_each_points_series(quad):
    pts = _xy(PIXELS)
    with _open(quad) as ds:
        assert ds._has_single_temporal_chunk()
        got = ds.query(points=pts, bands=[1, 0, 1])
        want = np.stack([ds.series(latlng=tuple(p), bands=[1, 0, 1]) for p in pts])
        single = ds.query(points=tuple(pts[1]))
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(single, got[1][:, [1, 0]])
    np.testing.assert_array_equal(got[1], got[6])  # a repeated point
    assert np.isnan(got).any() and np.isfinite(got).any()  # the masks show


def test_selected_times_are_the_reads_at_those_times(quad):
    pts = _xy(PIXELS)
    times = [2, ct.day_text(0), 2]
    with _open(quad) as ds:
        got = ds.query(points=pts, time=times, bands=[1, 0])
        want = np.stack([np.stack([ds.read(t, latlng=tuple(p), bands=[1, 0]) for t in times])
                         for p in pts])
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(ds.query(points=pts, time=1),
                                      np.stack([ds.read(1, latlng=tuple(p)) for p in pts]))


def test_interpolated_times_are_the_interpolations(quad):
    pts = _xy(PIXELS)
    times = [0.25, ct.day_text(1), 0.9]
    with _open(quad) as ds:
        got = ds.query(points=pts, time=times, interpolate=True)
        want = np.stack([np.stack([ds.interpolate(t, latlng=tuple(p)) for t in times])
                         for p in pts])
        every = ds.query(points=pts, interpolate=True)  # time None: at each stored stamp
        stamps = np.stack([np.stack([ds.interpolate(t, latlng=tuple(p))
                                     for t in ds.timestamps]) for p in pts])
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(every, stamps, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("kw", [
    dict(), dict(time=[0, 2]), dict(time=1), dict(time=[0.5], interpolate=True),
], ids=["full", "fused", "one", "interpolated"])
def test_points_outside_the_grid_stay_nan_and_leave_the_others_alone(quad, kw):
    inside = _xy(PIXELS)
    with _open(quad) as ds:
        alone = ds.query(points=inside, **kw)
        mixed = ds.query(points=np.concatenate([_xy(OUTSIDE[:1]), inside, _xy(OUTSIDE[1:])]),
                         **kw)
    np.testing.assert_array_equal(mixed[1:-2], alone)
    assert np.isnan(mixed[[0, -2, -1]]).all()


@pytest.mark.parametrize("call, public", [
    (lambda ds, xy: ds._query_full_series_points(xy, [1, 0]),
     lambda ds, xy: ds.query(points=xy, bands=[1, 0])),
    (lambda ds, xy: ds._query_selected_point_times(xy, [2, 0], [1], interpolate=False),
     lambda ds, xy: ds.query(points=xy, time=[2, 0], bands=[1])),
    (lambda ds, xy: ds._query_selected_point_times(xy, [0.3, 0.75], [0, 1], interpolate=True),
     lambda ds, xy: ds.query(points=xy, time=[0.3, 0.75], interpolate=True)),
    (lambda ds, xy: ds._query_selected_observed_points_times(xy, [1], [0, 0]),
     lambda ds, xy: ds.query(points=xy, time=1, bands=[0, 0])[:, None]),
], ids=["full-series", "selected", "interpolated", "observed"])
def test_the_point_paths_answer_by_name(quad, call, public):
    xy = _xy(PIXELS + OUTSIDE)
    with _open(quad) as ds:
        got, want = call(ds, xy), public(ds, xy)
    assert got.dtype == np.float32 and got.ndim == 3
    np.testing.assert_array_equal(got, want)


def test_the_point_paths_by_name_refuse(quad):
    xy = _xy(PIXELS)
    with _open(quad) as ds:
        assert ds._query_selected_point_times(xy, [], [0], interpolate=False).shape == (7, 0, 1)
        assert ds._query_full_series_points(np.zeros((0, 2)), [0]).shape == (0, 3, 1)
        with pytest.raises(IndexError, match="no time selected"):
            ds._query_selected_observed_points_times(xy, [], [0])
        with pytest.raises(TypeError):
            ds._query_selected_point_times(xy, [0], [0])  # interpolate is required
        with pytest.raises(TypeError, match="times"):
            ds._query_selected_observed_points_times(xy, 0, [0])
        with pytest.raises(IndexError, match="band index 2 out of range"):
            ds._query_full_series_points(xy, [2])


def test_split_along_time_full_series_is_the_stacked_series(split):
    grid, _ = split
    pixels = [(0, 0), (1, 4), (2, 5), (3, 9), (1, 4)]
    pts = _xy(pixels)
    with _open(grid) as ds:
        assert not ds._has_single_temporal_chunk()
        got = ds.query(points=pts)
        want = np.stack([ds.series(latlng=tuple(p)) for p in pts])
    assert got.shape == (5, 8, 2)
    np.testing.assert_array_equal(got, want)


def test_split_along_time_full_series_of_many_points(split):
    # Many points, repeated pixels among them, each chunk decoding its share at once: any
    # row is still its own pixel's series.
    grid, _ = split
    rng = np.random.default_rng(5)
    pixels = np.stack([rng.integers(0, 4, 20000), rng.integers(0, 10, 20000)], axis=1)
    pts = _xy([tuple(p) for p in pixels])
    check = [0, 16383, 16384, 16385, 19999]
    with _open(grid) as ds:
        got = ds.query(points=pts)
        want = np.stack([ds.series(latlng=tuple(pts[i])) for i in check])
    assert got.shape == (20000, 8, 2)
    np.testing.assert_array_equal(got[check], want)


def test_split_along_time_selected_frames_take_the_first_listed_chunk(split):
    grid, readers = split
    pixels = [(0, 0), (1, 4), (2, 5), (3, 9)]
    frames = list(range(8))
    with _open(grid) as ds:
        got = ds.query(points=_xy(pixels), time=frames)
        for i, (r, c) in enumerate(pixels):
            for t in frames:
                first = ds.manifest.chunks_for_point({"time": t, "y": r, "x": c})[0]
                (st0, _), (sy0, _), (sx0, _) = (grid.stored[tuple(first.id)][a] for a in AXES)
                alone = readers[tuple(first.id)].reconstruct_points(
                    np.array([r - sy0]), np.array([c - sx0]), t_idx=t - st0)[0]
                np.testing.assert_array_equal(got[i, t], alone)
            # outside the temporal halo [2, 6) only one chunk holds a frame: the read there
            for t in (0, 1, 6, 7):
                np.testing.assert_array_equal(got[i, t], ds.read(t, rowcol=(r, c)))


def test_in_a_halo_the_first_listed_chunk_wins_on_every_path(stacked):
    grid, readers = stacked
    pixels = [(r, 1) for r in range(4, 16)]  # rows 6..13 lie in both stored extents
    pts = _xy(pixels)
    with _open(grid) as ds:
        full = ds.query(points=pts)
        fused = ds.query(points=pts, time=[1, 0])
        between = ds.query(points=pts, time=[0.3], interpolate=True)
        blended = np.stack([ds.read(1, rowcol=p) for p in pixels])
        for i, (r, c) in enumerate(pixels):
            first = ds.manifest.chunks_for_point({"y": r, "x": c})[0]
            reader = readers[tuple(first.id)]
            sy0 = grid.stored[tuple(first.id)]["y"][0]
            rows, cols = np.array([r - sy0]), np.array([c])
            np.testing.assert_array_equal(full[i], reader.reconstruct_point_series(rows, cols)[0])
            np.testing.assert_array_equal(fused[i], reader.reconstruct_points_times(
                rows, cols, np.array([1, 0]))[0])
            t_norm = ds._global_norm_to_chunk_norm(0.3, reader)
            np.testing.assert_array_equal(between[i],
                                          reader.reconstruct_points(rows, cols, t_norm=t_norm)[0])
    # the seam blend of read differs, so the test sees which chunk answered
    halo = [i for i, (r, _) in enumerate(pixels) if 6 <= r < 14]
    assert not np.allclose(fused[halo, 0], blended[halo], rtol=1e-4)


# ---- the unobserved fill ----

SENSORS = [SensorInfo(1, "s2a", ["b0", "b1"]), SensorInfo(2, "l8", ["b1"])]


@pytest.fixture(scope="module", params=[(1, 1, 2), (3, 1, 2)], ids=["one-temporal", "split"])
def sensed(request, tmp_path_factory):
    """Frame 1 is seen by a sensor without band b0; frames 0 and 2 by one with both."""
    grid_shape = request.param
    chunk = (3 // grid_shape[0], 4, 5)
    return ct.write_grid(tmp_path_factory.mktemp("sensed") / "s.zema", grid=grid_shape,
                         chunk=chunk, sensors=SENSORS, sensor_ids=[1, 2, 1],
                         missing_fill=-9999.0, seed=9)


@pytest.mark.parametrize("kw, frames", [
    (dict(), [0, 1, 2]), (dict(time=[1, 0]), [1, 0]), (dict(time=[2, 1, 1]), [2, 1, 1]),
], ids=["full", "selected", "repeated"])
def test_bands_a_frame_did_not_observe_carry_the_fill_at_every_point(sensed, kw, frames):
    pts = _xy([(0, 0), (3, 7), (1, 5)] + OUTSIDE[:1])
    with _open(sensed) as ds:
        got = ds.query(points=pts, bands=[1, 0, 0], **kw)
    assert got.shape == (4, len(frames), 3)
    # A container split along time answers each point by its series, which fills nothing
    # for a pixel no chunk holds.
    split = len({e.id[0] for e in sensed.entries}) > 1
    outside_filled = not (split and not kw)
    for k, frame in enumerate(frames):
        if frame == 1:
            assert (got[:3, k, 1:] == -9999.0).all()
            assert (got[3, k, 1:] == -9999.0).all() == outside_filled
        else:
            assert np.isfinite(got[:3, k]).all() and np.isnan(got[3, k]).all()
        assert np.isfinite(got[:3, k, 0]).all() and np.isnan(got[3, k, 0])


def test_interpolation_fills_no_band(sensed):
    with _open(sensed) as ds:
        got = ds.query(points=_xy([(0, 0), (3, 7)]), time=[ct.day_text(1), 1],
                       interpolate=True)
    assert np.isfinite(got).all() and (got != -9999.0).all()


def test_no_decoded_point_leaves_the_full_series_nan(tmp_path):
    grid = ct.write_grid(tmp_path / "s.zema", grid=(1, 1, 2), sensors=SENSORS,
                         sensor_ids=[1, 2, 1], missing_fill=-9999.0)
    with _open(grid) as ds:
        assert np.isnan(ds.query(points=_xy(OUTSIDE))).all()
        # one decoded point is enough for the fill to reach the others
        assert (ds.query(points=_xy(OUTSIDE + [(0, 0)]))[:, 1, 0] == -9999.0).all()


# ---- bbox queries ----

@pytest.mark.parametrize("kw", [
    dict(), dict(time=[2, 0], bands=[1]), dict(time=slice(1, None), bands="b1"),
    dict(time=[0.25, ct.day_text(1)], interpolate=True, bands=[1, 0]),
], ids=["all", "list", "slice", "interpolated"])
def test_bbox_queries_stack_the_reads_per_time(quad, kw):
    with _open(quad) as ds:
        got = ds.query(bbox=BOX, **kw)
        bands = ds._resolve_query_bands(kw.get("bands"))
        times = ds._resolve_query_times(kw.get("time"), interpolate=kw.get("interpolate", False))
        if kw.get("interpolate"):
            want = np.stack([ds.interpolate(t, bbox=BOX, bands=bands) for t in times])
        else:
            want = np.stack([ds.read(t, bbox=BOX, bands=bands) for t in times])
    np.testing.assert_array_equal(got, want)


# ---- prefetch ----

A, A2, B = (1, 1), (2, 3), (5, 7)  # A and A2 in chunk y0 x0, B in y1 x1 of `layers`
WHOLE = (100, 820, 200, 900)
CORNER = (100, 870, 140, 900)  # rows 0..2, columns 0..3: one spatial chunk


@pytest.mark.parametrize("kw, keys", [
    (dict(points=_xy([A, B])), [(0, 0, 0), (0, 1, 1)]),             # frame 0 by default
    (dict(points=_xy([A, B]), time=None), [(0, 0, 0), (1, 0, 0), (0, 1, 1), (1, 1, 1)]),
    (dict(points=_xy([A, A2, A])), [(0, 0, 0)]),                       # one chunk, once
    (dict(points=_xy([A])[0], time=[0, 1]), [(0, 0, 0)]),              # two frames of one
    (dict(points=_xy([A, B]), time=[3, 0, 2]), [(1, 0, 0), (1, 1, 1), (0, 0, 0), (0, 1, 1)]),
    (dict(points=_xy([A]), time=ct.day_text(2)), [(1, 0, 0)]),
    (dict(points=_xy([A]), time=[0.6], interpolate=True), [(1, 0, 0)]),  # frame 2
    (dict(points=_xy([A]), time=0.4, interpolate=True), [(0, 0, 0)]),    # frame 1
    (dict(points=_xy(OUTSIDE)), []),
    (dict(points=np.zeros((0, 2)), time=None), []),
    (dict(bbox=WHOLE), [(0, 0, 0), (0, 0, 1), (0, 1, 0), (0, 1, 1)]),
    (dict(bbox=WHOLE, time=None), [(t, y, x) for t in (0, 1) for y in (0, 1) for x in (0, 1)]),
    (dict(bbox=CORNER, time=[0, 1, 2]), [(0, 0, 0), (1, 0, 0)]),
], ids=["points", "points-all-times", "same-chunk", "same-chunk-two-frames", "times",
        "text", "interp-later", "interp-earlier", "outside", "no-points", "bbox", "bbox-all",
        "bbox-times"])
def test_prefetch_counts_and_loads_each_chunk_once(layers, kw, keys):
    with _open(layers) as ds:
        assert ds.prefetch(**kw) == len(keys)
        assert list(ds._chunk_readers) == keys


def test_prefetch_loads_into_a_shared_pool(layers):
    pool = ChunkReaderPool(1 << 30)
    pts = _xy([A, B])
    with _open(layers, reader_pool=pool) as ds:
        assert ds.prefetch(points=pts, time=None) == 4
        keys = [ds._shared_reader_key(e) for e in ds.manifest.chunks
                if tuple(e.id)[1:] in {(0, 0), (1, 1)}]
        assert len(ds._chunk_readers) == 0
    assert all(pool.contains(k) for k in keys)
    assert pool.info()["entries"] == 4 and pool.info()["held"] == 0
    with _open(layers, reader_pool=pool) as again:
        assert again.prefetch(points=pts, time=None) == 4  # cached chunks still count
        with again._acquire_chunk_reader(again.manifest.chunks[0]) as reader:
            got = again.query(points=pts, time=0)
            alone = reader.reconstruct_points(np.array([A[0]]), np.array([A[1]]), t_idx=0)
    np.testing.assert_array_equal(got[0], alone[0])
    assert pool.info()["entries"] == 4


def test_a_bounded_cache_still_counts_what_it_evicted(layers):
    with _open(layers, max_cached_readers=2) as ds:
        assert ds.prefetch(bbox=WHOLE, time=None) == 8
        assert list(ds._chunk_readers) == [(1, 1, 0), (1, 1, 1)]


@pytest.mark.parametrize("kw, message", [
    (dict(points=_xy([A]), bbox=WHOLE), EXACTLY_ONE),
    (dict(), EXACTLY_ONE),
    (dict(points=[1, 2, 3], bbox=WHOLE, time=slice(0, 1), interpolate=True), EXACTLY_ONE),
    (dict(points=[1, 2, 3], time=slice(0, 1), interpolate=True), NO_SLICE),
    (dict(points=[1, 2, 3], time=slice("2030-01-01", None)), NOT_STORED),
    (dict(points=[1, 2, 3], time="2030-01-01"), N_BY_2),    # a flat triple: not the pair
    (dict(points=[[1, 2, 3]]), N_BY_2),
    (dict(points=_xy([A]), time="2030-01-01"), NOT_STORED),
    (dict(bbox=(10, 10, 20, 20)), "maps to empty pixel region"),
], ids=["both", "neither", "both-first", "slice-interp", "slice-bound", "flat-triple",
        "list-of-triple", "unstored-time", "empty-bbox"])
def test_prefetch_argument_checks_in_order(layers, kw, message):
    with _open(layers) as ds:
        with pytest.raises((ValueError, CoordinateError)) as caught:
            ds.prefetch(**kw)
        assert message in str(caught.value)
        assert len(ds._chunk_readers) == 0


# ---- a container the compressor wrote ----

def test_a_compressor_written_container_queries_as_it_reads(tmp_path, capsys):
    from test_dataset_reads import _trained_compressor
    from zemakit.format.container import write_container
    from zemakit.format.manifest import AxisChunking, ChunkEntry, Manifest

    T, H, W, C = 4, 6, 5, 2
    t, y, x = np.meshgrid(np.arange(T), np.arange(H), np.arange(2 * W), indexing="ij")
    cube = np.stack([40 + 10 * np.sin(x / 3 + t) + 0.4 * y + 5 * b for b in range(C)],
                    axis=-1).astype(np.float32)
    entries, files = [], []
    for ix in range(2):
        comp = _trained_compressor(cube[:, :, ix * W:(ix + 1) * W], seed=7 + ix)
        target = tmp_path / f"c{ix}.zemac"
        meta, _, size = comp.save_chunk_blob(str(target), 16, "no")
        name = f"chunks/t0000_y0000_x{ix:04d}.zemac"
        entries.append(ChunkEntry(id=[0, 0, ix], bounds={"time": [0, T], "y": [0, H],
                                                         "x": [ix * W, (ix + 1) * W]},
                                  file=name, size_bytes=size))
        files.append((name, target.read_bytes()))
    meta.shape = [T, H, 2 * W, C]
    grid = {a: AxisChunking(n=n, size=s) for a, n, s in zip(AXES, (1, 1, 2), (T, H, W))}
    path = tmp_path / "two.zema"
    write_container(path, meta, Manifest(chunk_grid=grid, chunks=entries), files)
    capsys.readouterr()

    rng = np.random.default_rng(4)
    rows, cols = rng.integers(0, H, 40), rng.integers(0, 2 * W, 40)
    with ZEMADataset(str(path), "native_cpu") as ds:
        # pixel centres through the stored transform (0.5 units a pixel, from (100, 50))
        pts = np.column_stack([100.0 + 0.5 * (cols + 0.5), 50.0 - 0.5 * (rows + 0.5)])
        frames = np.stack([ds.read(f) for f in range(T)])[:, rows, cols]  # (T, N, C)
        np.testing.assert_array_equal(ds.query(points=pts), frames.transpose(1, 0, 2))
        np.testing.assert_array_equal(ds.query(points=pts, time=[3, 1], bands="nir"),
                                      frames[[3, 1]][..., [1]].transpose(1, 0, 2))
        np.testing.assert_array_equal(ds.query(points=pts, time="2020-01-03"), frames[2])
        assert ds.prefetch(points=pts) == 2
    assert np.isfinite(frames).all()
