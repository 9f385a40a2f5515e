"""ZEMADataset reads end to end over real multi-chunk containers: read, interpolate and series
against the chunk readers' own decodes stitched here with numpy, the selectors, the band
lists, the unobserved-band fill and the argument rules at the Python surface."""

import re
import sys
from pathlib import Path

import numpy as np
import pytest

import containers as ct

pytest.importorskip("zemakit._native")

from zemakit.dataset.dataset import ZEMADataset, _feather_1d  # noqa: E402
from zemakit.exceptions import CoordinateError, ZEMAError  # noqa: E402
from zemakit.format.meta import SensorInfo  # noqa: E402

AXES = ct.AXES
ONE_SELECTOR = "Provide at most one spatial selector (window=, bbox=, rowcol=, or latlng=)."
ONE_POINT = "Provide exactly one of rowcol= or latlng=."


def _open(grid):
    return ZEMADataset(str(grid.path), "native_cpu")


def _readers(grid):
    return {tuple(e.id): ct.reader_of(grid, tuple(e.id)) for e in grid.entries}


def _span(bounds, axis, total):
    lo, hi = bounds.get(axis, (0, total))
    return int(lo), int(hi)


def _placed(grid, readers, t, window):
    """A no-halo frame window as a user stitches it: each chunk's own decode of its part of
    the window, placed side by side; NaN where no chunk lies."""
    col_off, row_off, w, h = window
    T, H, W, C = grid.shape
    out = np.full((h, w, C), np.nan, np.float32)
    for e in grid.entries:
        (t0, t1), (y0, y1), (x0, x1) = (_span(e.bounds, a, n) for a, n in zip(AXES, (T, H, W)))
        r0, r1 = max(y0, row_off), min(y1, row_off + h)
        c0, c1 = max(x0, col_off), min(x1, col_off + w)
        if not t0 <= t < t1 or r1 <= r0 or c1 <= c0:
            continue
        out[r0 - row_off:r1 - row_off, c0 - col_off:c1 - col_off] = readers[tuple(e.id)] \
            .reconstruct_window(t_idx=t - t0, row_off=r0 - y0, col_off=c0 - x0,
                                height=r1 - r0, width=c1 - c0)
    return out


def _blended(grid, readers, t, window):
    """A halo frame window: every chunk whose stored extent holds the frame and touches the
    window, weighted by the outer product of its row and column seam weights times its
    frame weight, and normalised by the weight sum (a masked part leaves NaN)."""
    col_off, row_off, w, h = window
    acc = np.zeros((h, w, grid.shape[3]))
    wsum = np.zeros((h, w))
    for e in grid.entries:
        key = tuple(e.id)
        (s_t0, s_t1), (sy0, sy1), (sx0, sx1) = (grid.stored[key][a] for a in AXES)
        r0, r1 = max(sy0, row_off), min(sy1, row_off + h)
        c0, c1 = max(sx0, col_off), min(sx1, col_off + w)
        if not s_t0 <= t < s_t1 or r1 <= r0 or c1 <= c0:
            continue
        part = readers[key].reconstruct_window(t_idx=t - s_t0, row_off=r0 - sy0,
                                               col_off=c0 - sx0, height=r1 - r0, width=c1 - c0)
        wt = _feather_1d(np.array([t]), *e.bounds["time"], s_t0, s_t1)[0]
        wy = _feather_1d(np.arange(r0, r1), *e.bounds["y"], sy0, sy1)
        wx = _feather_1d(np.arange(c0, c1), *e.bounds["x"], sx0, sx1)
        plane = np.outer(wy, wx) * wt
        rows, cols = slice(r0 - row_off, r1 - row_off), slice(c0 - col_off, c1 - col_off)
        acc[rows, cols] += plane[..., None] * part
        wsum[rows, cols] += plane
    return (acc / wsum[..., None]).astype(np.float32)


def _series_blend(grid, readers, row, col):
    """One pixel's series: every chunk holding the pixel, weighted along time by its seam
    weights, a frame with a non-finite value weighing nothing."""
    T, _, _, C = grid.shape
    acc, wsum = np.zeros((T, C)), np.zeros(T)
    for e in grid.entries:
        key = tuple(e.id)
        (y0, y1), (x0, x1) = e.bounds["y"], e.bounds["x"]
        if not (y0 <= row < y1 and x0 <= col < x1):
            continue
        (s_t0, s_t1), (sy0, _), (sx0, _) = (grid.stored[key][a] for a in AXES)
        ts = readers[key].reconstruct_pixel_series(row - sy0, col - sx0)
        valid = np.isfinite(ts).all(axis=1)
        wt = _feather_1d(np.arange(s_t0, s_t1), *e.bounds["time"], s_t0, s_t1) * valid
        acc[s_t0:s_t1] += np.where(valid[:, None], ts, 0.0) * wt[:, None]
        wsum[s_t0:s_t1] += wt
    out = np.full((T, C), np.nan)
    seen = wsum > 0
    out[seen] = acc[seen] / wsum[seen, None]
    return out.astype(np.float32)


@pytest.fixture(scope="module")
def quad_readers(quad):
    return _readers(quad)


@pytest.fixture(scope="module")
def stacked(tmp_path_factory):
    """Two chunks stacked in rows of a 20-row grid, cores [0, 10) and [10, 20), overlap 4:
    stored extents [0, 14) and [6, 20). No mask, so every blend is a number."""
    grid = ct.write_grid(tmp_path_factory.mktemp("stacked") / "stacked.zema", grid=(1, 2, 1),
                         chunk=(2, 10, 3), overlap=4, seed=11)
    return grid, _readers(grid)


@pytest.fixture(scope="module")
def seam(tmp_path_factory):
    """Two temporal chunks, cores [0, 4) and [4, 8), t_overlap 2 (stored [0, 6) and [2, 8)),
    each with a no-data mask."""
    grid = ct.write_grid(tmp_path_factory.mktemp("seam") / "seam.zema", grid=(2, 1, 1),
                         chunk=(4, 4, 5), t_overlap=2, mask=True, seed=3)
    return grid, _readers(grid)


# ---- window reads ----

@pytest.mark.parametrize("window", [
    None, (0, 0, 10, 8), (3, 2, 5, 4), (4, 3, 2, 2), (1, 0, 3, 8), (5, 4, 5, 4), (6, 5, 2, 2),
], ids=["frame", "frame-window", "four-chunks", "corner-of-four", "one-column-of-chunks", "one-chunk",
        "inside-one-chunk"])
def test_no_halo_reads_place_the_chunk_decodes_side_by_side(quad, quad_readers, window):
    with _open(quad) as ds:
        for t in range(quad.shape[0]):
            got = ds.read(t, window=window)
            want = _placed(quad, quad_readers, t, window or (0, 0, 10, 8))
            assert got.dtype == np.float32
            np.testing.assert_array_equal(got, want)


def test_a_window_inside_one_chunk_is_that_readers_window(quad, quad_readers):
    # chunk (0, 1, 1) covers rows [4, 8) and columns [5, 10)
    with _open(quad) as ds:
        got = ds.read(2, window=(6, 5, 3, 2), bands=[1])
    want = quad_readers[(0, 1, 1)].reconstruct_window(t_idx=2, row_off=1, col_off=1, height=2,
                                                      width=3)
    np.testing.assert_array_equal(got, want[..., [1]])


def test_halo_rows_blend_with_the_seam_weights(stacked):
    grid, readers = stacked
    a = readers[(0, 0, 0)].reconstruct_window(t_idx=1, row_off=0, col_off=0, height=14, width=3)
    b = readers[(0, 1, 0)].reconstruct_window(t_idx=1, row_off=0, col_off=0, height=14, width=3)
    with _open(grid) as ds:
        got = ds.read(1)
        assert got.shape == (20, 3, 2)
        np.testing.assert_allclose(got, _blended(grid, readers, 1, (0, 0, 3, 20)), rtol=1e-5)
        np.testing.assert_allclose(got[6], (1.0 * a[6] + 0.125 * b[0]) / 1.125, rtol=1e-5)
        np.testing.assert_allclose(got[10], (0.875 * a[10] + 1.0 * b[4]) / 1.875, rtol=1e-5)
        # rows that only one stored extent holds are that chunk's values
        np.testing.assert_allclose(got[:6], a[:6], rtol=1e-6)
        np.testing.assert_allclose(got[14:], b[8:], rtol=1e-6)
        window = ds.read(1, window=(1, 4, 2, 9))
        np.testing.assert_allclose(window, _blended(grid, readers, 1, (1, 4, 2, 9)), rtol=1e-5)


def test_temporal_halo_frames_blend_both_chunks(seam):
    grid, readers = seam
    with _open(grid) as ds:
        for t in range(8):
            np.testing.assert_allclose(ds.read(t), _blended(grid, readers, t, (0, 0, 5, 4)),
                                       rtol=1e-5)
        # frame 3: weight 1 in the first chunk's core, 0.75 in the second's halo
        a = readers[(0, 0, 0)].reconstruct_window(t_idx=3, row_off=0, col_off=0, height=4,
                                                  width=5)
        b = readers[(1, 0, 0)].reconstruct_window(t_idx=1, row_off=0, col_off=0, height=4,
                                                  width=5)
        np.testing.assert_allclose(ds.read(3), (a + 0.75 * b) / 1.75, rtol=1e-5)


@pytest.mark.parametrize("overlap", [0, 1])
def test_pixels_no_chunk_covers_hold_the_missing_fill(tmp_path, overlap):
    grid = ct.write_grid(tmp_path / "gap.zema", grid=(1, 1, 2), overlap=overlap,
                         missing_fill=-5.0, skip={(0, 0, 1)})
    with _open(grid) as ds:
        got = ds.read(0)
    assert got.shape == (4, 10, 2)
    assert (got[:, 5 + overlap:] == -5.0).all()
    assert np.isfinite(got[:, :5]).all() and (got[:, :5] != -5.0).all()


# ---- interpolate ----

@pytest.mark.parametrize("which", ["seam", "stacked"])
def test_interpolate_at_a_stored_frame_is_the_read_there(request, which):
    grid, _ = request.getfixturevalue(which)
    n = grid.shape[0]
    with _open(grid) as ds:
        for t in range(n):
            want = ds.read(t)
            for time in (ct.day_text(t), t / (n - 1)):
                np.testing.assert_allclose(ds.interpolate(time), want, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(ds.interpolate(0.0, rowcol=(2, 1)), ds.read(0)[2, 1],
                                   rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("times, span, cases", [
    # evenly spaced from first to last: round(t x (n - 1)), ties to even
    ([ct.day_text(i) for i in range(6)], "frames",
     [(0.5, 2), (0.7, 4), (0.3, 2), (0.1, 0), (0.9, 4), (-0.3, 0), (1.7, 5)]),
    # uneven frames: the nearest instant, not the nearest index
    ([ct.day_text(i) for i in (0, 1, 2, 10, 11, 12)], "frames",
     [(0.5, 2), (0.75, 3), (0.2, 2)]),
    # a span past the last frame: the instant, not the fraction of the frame count
    ([ct.day_text(i) for i in range(6)], (ct.day_text(0), ct.day_text(10)),
     [(0.5, 5), (0.25, 2), (0.35, 4), (1.0, 5)]),
], ids=["even", "uneven", "long-span"])
def test_a_normalised_time_routes_to_the_nearest_stored_frame(tmp_path, times, span, cases):
    grid = ct.write_grid(tmp_path / "r.zema", grid=(1, 1, 1), chunk=(6, 2, 2), times=times,
                         global_span=span)
    with _open(grid) as ds:
        assert [ds._tnorm_to_frame_index(t) for t, _ in cases] == [f for _, f in cases]


def test_one_frame_routes_to_it(tmp_path):
    grid = ct.write_grid(tmp_path / "one.zema", grid=(1, 1, 1), chunk=(1, 2, 2))
    with _open(grid) as ds:
        assert [ds._tnorm_to_frame_index(t) for t in (0.0, 0.7, -2.0, 3.0)] == [0, 0, 0, 0]


def test_interpolate_routes_a_seam_instant_to_the_chunks_that_hold_it(tmp_path):
    # Frames at days 0..7 over a span of 14 days: t_norm 0.5 is day 7, the last frame, which
    # only the second temporal chunk stores; a fraction of the frame count would pick frame
    # 4 and blend in the first chunk too.
    grid = ct.write_grid(tmp_path / "long.zema", grid=(2, 1, 1), chunk=(4, 4, 5), t_overlap=1,
                         global_span=(ct.day_text(0), ct.day_text(14)), seed=4)
    with _open(grid) as ds:
        assert ds._tnorm_to_frame_index(0.5) == 7
        np.testing.assert_allclose(ds.interpolate(0.5), ds.read(7), rtol=1e-5, atol=1e-6)


# ---- series ----

@pytest.mark.parametrize("pixel", [(0, 0), (3, 4), (4, 5), (7, 9), (2, 7)])
def test_series_is_the_pixel_of_every_frame(quad, quad_readers, pixel):
    row, col = pixel
    with _open(quad) as ds:
        got = ds.series(rowcol=pixel)
        frames = np.stack([ds.read(t)[row, col] for t in range(quad.shape[0])])
    assert got.dtype == np.float32 and got.shape == (3, 2)
    np.testing.assert_array_equal(got, frames)
    np.testing.assert_array_equal(got, _series_blend(quad, quad_readers, row, col))


def test_series_across_a_temporal_seam_is_the_weighted_blend(seam):
    grid, readers = seam
    with _open(grid) as ds:
        for row in range(4):
            for col in range(5):
                np.testing.assert_allclose(ds.series(rowcol=(row, col)),
                                           _series_blend(grid, readers, row, col), rtol=1e-5)


def test_a_frame_one_chunk_masks_is_nan_in_read_and_the_other_chunk_in_series(seam):
    grid, readers = seam
    first, second = grid.masks[(0, 0, 0)], grid.masks[(1, 0, 0)]  # frames [0, 6) and [2, 8)
    cases = [(t, r, c) for t in range(2, 6) for r in range(4) for c in range(5)
             if first[t, r, c] != second[t - 2, r, c]]
    assert cases, "the fixture's masks never differ in the halo frames"
    with _open(grid) as ds:
        for t, r, c in cases:
            assert np.isnan(ds.read(t)[r, c]).all()
            keeper, local = ((1, 0, 0), t - 2) if first[t, r, c] else ((0, 0, 0), t)
            alone = readers[keeper].reconstruct_pixel_series(r, c)[local]
            np.testing.assert_allclose(ds.series(rowcol=(r, c))[t], alone, rtol=1e-6)


def test_series_of_a_pixel_no_chunk_holds_is_nan(quad):
    with _open(quad) as ds:
        got = ds.series(rowcol=(8, 0))
    assert got.shape == (3, 2) and np.isnan(got).all()


# ---- bands the frame's sensor did not measure ----

SENSORS = [SensorInfo(1, "s2a", ["b0", "b1"]), SensorInfo(2, "l8", ["b1"])]


@pytest.mark.parametrize("fill", [-9999.0, None])
def test_unobserved_bands_get_the_fill_in_read_and_series_only(tmp_path, fill):
    grid = ct.write_grid(tmp_path / "s.zema", grid=(1, 1, 2), sensors=SENSORS,
                         sensor_ids=[1, 2, 1], missing_fill=fill)
    readers = _readers(grid)
    want = np.nan if fill is None else fill
    decoded = _placed(grid, readers, 1, (0, 0, 10, 4))
    with _open(grid) as ds:
        got = ds.read(1)
        np.testing.assert_array_equal(got[..., 0], np.full((4, 10), want, np.float32))
        np.testing.assert_array_equal(got[..., 1], decoded[..., 1])
        # positions count from the end before the flags are looked up
        np.testing.assert_array_equal(ds.read(1, bands=[-2, -1]), got)
        np.testing.assert_array_equal(ds.read(1, bands=[-1, 1]), decoded[..., [1, 1]])
        np.testing.assert_array_equal(ds.read(1, rowcol=(2, 6), bands=[-2]), [want])
        np.testing.assert_array_equal(ds.read(0), _placed(grid, readers, 0, (0, 0, 10, 4)))
        np.testing.assert_allclose(ds.interpolate(ct.day_text(1)), decoded, rtol=1e-5,
                                   atol=1e-6)
        series = ds.series(rowcol=(2, 6), bands=[-2, 1])
        np.testing.assert_array_equal(series[1], [want, decoded[2, 6, 1]])
        np.testing.assert_array_equal(series[[0, 2]], ds.series(rowcol=(2, 6))[[0, 2]])
        assert np.isfinite(series[[0, 2]]).all()


def test_fill_unobserved_changes_and_returns_the_very_array(tmp_path):
    grid = ct.write_grid(tmp_path / "s.zema", grid=(1, 1, 1), sensors=SENSORS,
                         sensor_ids=[1, 2, 1], missing_fill=-1.0)
    with _open(grid) as ds:
        arr = np.zeros((3, 4, 2), np.float32)
        assert ds._fill_unobserved_last_axis(arr, 1, [0, 1]) is arr
        assert (arr[..., 0] == -1.0).all() and (arr[..., 1] == 0.0).all()
        vec = np.zeros(3, np.float32)
        assert ds._fill_unobserved_last_axis(vec, 1, [1, 0, 0]) is vec
        np.testing.assert_array_equal(vec, [0.0, -1.0, -1.0])
        untouched = np.zeros(2, np.float32)
        assert ds._fill_unobserved_last_axis(untouched, 0, [0, 1]) is untouched
        assert (untouched == 0.0).all()


# ---- point and bbox selectors ----

@pytest.mark.parametrize("pixel, point", [
    ((5, 7), (175.0, 845.0)),    # the centre
    ((5, 7), (170.0, 850.0)),    # the upper-left corner belongs to the pixel
    ((5, 7), (179.9, 840.1)),    # near the lower-right corner: still this pixel
    ((0, 0), (100.0, 900.0)),
    ((7, 9), (199.99, 820.01)),  # the last pixel of the grid
    ((3, 4), (149.5, 860.5)),
])
def test_a_point_selector_names_the_pixel_that_holds_it(quad, pixel, point):
    with _open(quad) as ds:
        assert ds._resolve_point(None, point) == pixel
        frame = ds.read(1)
        by_rowcol, by_latlng = ds.read(1, rowcol=pixel), ds.read(1, latlng=point)
        assert by_rowcol.shape == by_latlng.shape == (2,) and by_rowcol.dtype == np.float32
        np.testing.assert_array_equal(by_rowcol, frame[pixel])
        np.testing.assert_array_equal(by_latlng, frame[pixel])
        np.testing.assert_array_equal(ds.interpolate(0.5, latlng=point),
                                      ds.interpolate(0.5, rowcol=pixel))
        np.testing.assert_array_equal(ds.series(latlng=point), ds.series(rowcol=pixel))


def test_point_resolution_outside_the_grid_and_fractional_rowcol(quad):
    with _open(quad) as ds:
        assert ds._resolve_point(None, (215, 785)) == (11, 11)
        assert ds._resolve_point(None, (95.0, 905.0)) == (-1, -1)
        assert ds._resolve_point((5.9, 7.2), None) == (5, 7)
        np.testing.assert_array_equal(ds.read(0, rowcol=(5.9, 7.2)), ds.read(0)[5, 7])


NORTH_UP = (10.0, 0.0, 100.0, 0.0, -10.0, 900.0)
SOUTH_UP = (10.0, 0.0, 100.0, 0.0, 10.0, 900.0)


@pytest.mark.parametrize("transform, bbox, want", [
    (NORTH_UP, (120, 840, 150, 870), (3, 2, 4, 4)),   # far edges on boundaries: one more
    (NORTH_UP, (125, 845, 149, 869), (3, 2, 3, 3)),   # fractions floored
    (NORTH_UP, (95, 875, 112, 905), (0, 0, 3, 2)),    # reaching north-west past the grid
    (NORTH_UP, (50, 0, 1e4, 1e4), (0, 0, 8, 10)),     # every pixel
    (SOUTH_UP, (120, 920, 150, 950), (2, 2, 4, 4)),   # e > 0 keeps every row the box covers
    (SOUTH_UP, (125, 925, 149, 949), (2, 2, 3, 3)),
], ids=["boundaries", "fractions", "clipped", "all", "south-up", "south-up-fractions"])
def test_bbox_to_pixel_window(tmp_path, transform, bbox, want):
    grid = ct.write_grid(tmp_path / "b.zema", grid=(1, 1, 1), chunk=(1, 8, 10),
                         transform=transform)
    with _open(grid) as ds:
        assert ds._bbox_to_pixel_window(bbox) == want
        row_off, col_off, h, w = want
        np.testing.assert_array_equal(ds.read(0, bbox=bbox),
                                      ds.read(0, window=(col_off, row_off, w, h)))


@pytest.mark.parametrize("bbox", [
    (50, 840, 95, 870),     # wholly west
    (120, 905, 150, 950),   # wholly north
    (210, 840, 250, 870),   # wholly east
    (120, 700, 150, 815),   # wholly south
])
def test_a_bbox_beside_the_grid_maps_to_no_pixels(quad, bbox):
    with _open(quad) as ds:
        for call in (lambda: ds._bbox_to_pixel_window(bbox), lambda: ds.read(0, bbox=bbox)):
            with pytest.raises(CoordinateError, match=re.escape(
                    f"bbox {bbox!r} maps to empty pixel region")):
                call()


# ---- band lists ----

@pytest.mark.parametrize("read", [
    lambda ds, **kw: ds.read(1, **kw),
    lambda ds, **kw: ds.read(1, rowcol=(4, 5), **kw),
    lambda ds, **kw: ds.interpolate(0.25, window=(2, 1, 6, 5), **kw),
    lambda ds, **kw: ds.series(rowcol=(4, 5), **kw),
], ids=["read", "read-point", "interpolate", "series"])
def test_band_lists_pick_count_from_the_end_and_may_be_empty(quad, read):
    with _open(quad) as ds:
        every = read(ds)
        for bands in ([1], [-1, 0], [-2, -2, 1], [1, 0]):
            np.testing.assert_array_equal(read(ds, bands=bands),
                                          every[..., [b % 2 for b in bands]])
        empty = read(ds, bands=[])
        assert empty.shape == every.shape[:-1] + (0,) and empty.dtype == np.float32
        for bands in ([2], [-3], [0, 5]):
            with pytest.raises(IndexError, match="out of bounds"):
                read(ds, bands=bands)


def test_band_lists_on_the_halo_road(stacked):
    grid, _ = stacked
    with _open(grid) as ds:
        every = ds.read(0)
        np.testing.assert_array_equal(ds.read(0, bands=[-1, 0]), every[..., [1, 0]])
        np.testing.assert_array_equal(ds.read(0, rowcol=(8, 1), bands=[-2]), every[8, 1, [0]])
        assert ds.read(0, bands=[]).shape == (20, 3, 0)
        assert ds.series(rowcol=(8, 1), bands=[]).shape == (2, 0)
        with pytest.raises(IndexError, match="out of bounds"):
            ds.read(0, bands=[-3])


# ---- the argument rules ----

@pytest.mark.parametrize("call", [
    lambda ds, b: ds.read(0, bands=b),
    lambda ds, b: ds.interpolate(0.5, bands=b),
    lambda ds, b: ds.series(rowcol=(0, 0), bands=b),
], ids=["read", "interpolate", "series"])
def test_bands_must_be_a_list(quad, call):
    with _open(quad) as ds:
        with pytest.raises(TypeError, match="bands"):
            call(ds, (0, 1))


def test_series_refuses_a_list_subclass(quad):
    class Bands(list):
        pass

    with _open(quad) as ds:
        with pytest.raises(TypeError, match="bands"):
            ds.series(rowcol=(0, 0), bands=Bands([0]))


@pytest.mark.parametrize("call", [
    lambda ds: ds.read(0, (0, 0, 2, 2)),
    lambda ds: ds.interpolate(0.5, (0, 0, 2, 2)),
    lambda ds: ds.series((0, 0)),
], ids=["read", "interpolate", "series"])
def test_selectors_are_keyword_only(quad, call):
    with _open(quad) as ds:
        with pytest.raises(TypeError):
            call(ds)


@pytest.mark.parametrize("call, message", [
    (lambda ds: ds.read(0, window=(0, 0, 2, 2), rowcol=(0, 0)), ONE_SELECTOR),
    (lambda ds: ds.read(0, bbox=(120, 840, 150, 870), latlng=(150, 850)), ONE_SELECTOR),
    (lambda ds: ds.interpolate(0.5, rowcol=(0, 0), latlng=(150, 850)), ONE_SELECTOR),
    (lambda ds: ds.series(rowcol=(0, 0), latlng=(150, 850)), ONE_POINT),
    (lambda ds: ds.series(), ONE_POINT),
], ids=["read-window-rowcol", "read-bbox-latlng", "interpolate", "series-both",
        "series-none"])
def test_selector_combinations_are_refused(quad, call, message):
    with _open(quad) as ds:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            call(ds)


@pytest.mark.parametrize("call", [
    lambda ds: ds.read(0), lambda ds: ds.interpolate(0.5),
    lambda ds: ds.series(rowcol=(0, 0)),
], ids=["read", "interpolate", "series"])
def test_a_closed_dataset_refuses_reads(quad, call):
    ds = _open(quad)
    ds.close()
    with pytest.raises(ZEMAError, match=r"^Dataset is closed\.$"):
        call(ds)


# ---- seam weights ----

WORKED = [1e-6, 0.125, 0.375, 0.625, 0.875] + [1.0] * 10 + [0.875, 0.625, 0.375, 0.125, 1e-6]


@pytest.mark.parametrize("shape", [(20,), (4, 5), (2, 2, 5), (1, 20, 1)])
@pytest.mark.parametrize("dtype", [np.int64, np.int32])
def test_feather_weights_keep_the_shape_of_the_positions(shape, dtype):
    idx = np.arange(5, 25, dtype=dtype).reshape(shape)
    got = _feather_1d(idx, 10, 20, 6, 24)
    assert got.dtype == np.float64 and got.shape == shape
    np.testing.assert_allclose(got, np.reshape(WORKED, shape), rtol=1e-12)


def test_feather_weights_without_halo_and_with_fractional_bounds():
    idx = np.arange(0, 30)
    np.testing.assert_array_equal(_feather_1d(idx, 10, 20, 10, 20), np.ones(30))
    np.testing.assert_array_equal(_feather_1d(idx, 10.7, 20, 6.9, 24.2),
                                  _feather_1d(idx, 10, 20, 6, 24))
    assert _feather_1d(np.array(7), 10, 20, 6, 24).shape == ()
    assert _feather_1d(np.zeros((0, 3), np.int64), 10, 20, 6, 24).shape == (0, 3)
    with pytest.raises(TypeError, match="c_lo"):
        _feather_1d(idx, "10", 20, 6, 24)


# ---- a container framed from the compressor's own chunk blobs ----

_ENCODER_TESTS = str(Path(__file__).resolve().parents[1] / "encoder")


def _trained_compressor(cube, seed):
    """A native CPU compressor holding a briefly trained field of `cube` (T, H, W, C) and
    the fields its preparation would have left."""
    if _ENCODER_TESTS not in sys.path:
        sys.path.insert(0, _ENCODER_TESTS)
    from compressor_fixtures import quiet_compressor
    from model_configs import make_config
    from zemakit.encoder.engine_trainer import EngineTrainer

    T, H, W, C = cube.shape
    lo, hi = cube.min(axis=(0, 1, 2)), cube.max(axis=(0, 1, 2))
    norm = ((cube - lo) / (hi - lo)).reshape(-1, C).astype(np.float32)
    xs, ys = (np.arange(W) + 0.5) / W, (np.arange(H) + 0.5) / H
    xyz = np.stack([np.tile(xs, H), np.repeat(ys, W)], axis=1).astype(np.float32)
    time_lut = (np.arange(T) / (T - 1)).astype(np.float32)
    coords = np.concatenate([np.column_stack([xyz, np.full(H * W, tv, np.float32)])
                             for tv in time_lut])
    mask = np.ones(T * H * W, bool)
    config = make_config(n_bands=C)
    trainer = EngineTrainer(config, "cpu")
    trainer.initialize_weights(seed)
    for _ in range(30):
        trainer.train_step(coords, norm, 0.01)
    comp = quiet_compressor(train_mode="native_cpu")
    comp.model = trainer
    fields = dict(
        config=config, cpu_values=norm, cpu_mask=mask, _native_pixel_mask=mask, xyz_cache=xyz,
        time_lut=time_lut, global_start_date="2020-01-01", global_end_date="2020-01-04",
        meta_info=dict(
            n_bands=C, height=H, width=W, original_shape=[T, H, W, C], norm_mode=3,
            timestamps=[f"2020-01-0{i + 1}" for i in range(T)], crs="EPSG:4326",
            data_range=[[float(lo[b]), float(hi[b])] for b in range(C)],
            transform=[0.5, 0.0, 100.0, 0.0, -0.5, 50.0], band_names=["red", "nir"]))
    for name, value in fields.items():
        setattr(comp, name, value)
    return comp


def _own_decode(path, frames, height, width):
    """Every frame of a one-chunk container, decoded by a reader of its own."""
    from zemakit.reader.reader import ZEMAReader

    reader = ZEMAReader("native_cpu")
    reader.load(str(path))
    return np.stack([reader.reconstruct_window(t, 0, 0, height, width) for t in range(frames)])


def test_a_container_of_compressor_chunks_reads_as_each_chunks_decode(tmp_path, capsys):
    from zemakit.format.container import write_container
    from zemakit.format.manifest import AxisChunking, ChunkEntry, Manifest

    T, H, W, C = 4, 6, 5, 2
    t, y, x = np.meshgrid(np.arange(T), np.arange(H), np.arange(2 * W), indexing="ij")
    cube = np.stack([40 + 10 * np.sin(x / 3 + t) + 0.4 * y + 5 * b for b in range(C)],
                    axis=-1).astype(np.float32)
    one = {a: AxisChunking(n=1, size=s) for a, s in zip(AXES, (T, H, W))}
    entries, files, own = [], [], []
    for ix in range(2):
        comp = _trained_compressor(cube[:, :, ix * W:(ix + 1) * W], seed=7 + ix)
        target = tmp_path / f"c{ix}.zemac"
        meta, _, size = comp.save_chunk_blob(str(target), 16, "no")
        blob = target.read_bytes()
        name = f"chunks/t0000_y0000_x{ix:04d}.zemac"
        alone = ChunkEntry(id=[0, 0, 0], bounds={"time": [0, T], "y": [0, H], "x": [0, W]},
                           file=name, size_bytes=size)
        write_container(tmp_path / f"alone{ix}.zema", meta, Manifest(chunk_grid=one,
                                                                     chunks=[alone]),
                        [(name, blob)])
        own.append(_own_decode(tmp_path / f"alone{ix}.zema", T, H, W))
        entries.append(ChunkEntry(id=[0, 0, ix], bounds={"time": [0, T], "y": [0, H],
                                                         "x": [ix * W, (ix + 1) * W]},
                                  file=name, size_bytes=size))
        files.append((name, blob))
    meta.shape = [T, H, 2 * W, C]
    grid = {a: AxisChunking(n=n, size=s) for a, n, s in zip(AXES, (1, 1, 2), (T, H, W))}
    path = tmp_path / "two.zema"
    write_container(path, meta, Manifest(chunk_grid=grid, chunks=entries), files)
    capsys.readouterr()

    with ZEMADataset(str(path), "native_cpu") as ds:
        assert ds.shape == (T, H, 2 * W, C)
        got = np.stack([ds.read(frame) for frame in range(T)])
    np.testing.assert_array_equal(got, np.concatenate(own, axis=2))
    assert np.isfinite(got).all()
    # the two fields were fitted apart, so neither half is a copy of the other
    assert not np.array_equal(own[0], own[1])
