"""The mosaic reader over real multi-chunk containers: construction, routed queries, masks
and residuals across chunks, and decimated renders checked against the dataset's own reads
and the chunk readers' values."""

import types

import numpy as np
import pytest

from mosaic_containers import containers, mosaic_of, open_mosaic, write_grid  # noqa: F401

tilemosaic = pytest.importorskip("zemakit.viewer.tilemosaic")
MultiChunkReaderShim = tilemosaic.MultiChunkReaderShim


# ---- construction ----

@pytest.mark.parametrize("mode, device", [
    ("native_wgpu", "gpu"), ("native_cuda", "gpu"), ("tcnn_cuda", "cuda"),
    ("native_cpu", "cpu"), ("NATIVE_WGPU", "cpu")])
def test_device_follows_mode(mosaic_of, mode, device):
    _, _, shim = mosaic_of(mode=mode)
    assert (shim.mode, shim.device) == (mode, device)


@pytest.mark.parametrize("kwargs, residuals, marker, static", [
    (dict(), False, False, False),
    (dict(mask=True), False, True, False),  # the builder's masks vary by frame
    (dict(residuals=True, damaged=((0, 0, 0),)), True, False, False),
    (dict(mask=True, residuals=True, skip=((0, 0, 1), (0, 0, 2)), damaged=((0, 0, 0),)), False,
     False, False),
])
def test_flags_skip_unreadable_chunks(mosaic_of, kwargs, residuals, marker, static):
    _, ds, shim = mosaic_of(grid=(1, 1, 3), **kwargs)
    assert shim.has_residuals is residuals
    assert (shim.mask_vol is not None) is marker
    assert shim.mask_is_static is static
    assert len(ds._chunk_readers) == 0  # heads only, no reader built


def test_composite_metadata(mosaic_of):
    days = ["2021-01-01", "2021-01-11", "2021-01-21"]
    _, ds, shim = mosaic_of(chunk=(3, 4, 5), times=days, global_span=None)
    meta = shim.dataset_meta
    assert list(meta) == [
        "shape", "height", "width", "n_bands", "dtype", "timestamps", "global_start_date",
        "global_end_date", "crs", "transform", "trans_matrix", "scale_factor", "data_range",
        "use_log", "block_size", "norm_mode", "local_xyz_params", "local_planar_params",
        "bounds", "t_norms"]
    assert meta["shape"] == [3, 4, 10, 2] and meta["dtype"] == "float32"
    assert (meta["global_start_date"], meta["global_end_date"]) == (days[0], days[-1])
    assert meta["t_norms"] == [0.0, 0.5, 1.0]
    assert meta["transform"] == meta["trans_matrix"] == [10.0, 0.0, 100.0, 0.0, -10.0, 900.0]
    assert shim.dataset_meta is meta and shim.quant_mode is None

    _, _, bad = mosaic_of(times=["2021-01-01", "later", "2021-01-21"], global_span=None)
    assert bad.dataset_meta["t_norms"] == []
    _, _, bare = mosaic_of(times=False, transform=None)
    assert bare.dataset_meta["timestamps"] == bare.dataset_meta["t_norms"] == []
    assert bare.dataset_meta["global_start_date"] is None
    assert bare.dataset_meta["transform"] is None


def test_markers_and_reset(mosaic_of):
    _, ds, shim = mosaic_of(mask=True)
    assert MultiChunkReaderShim.is_composite is True
    assert bool(shim.mask_vol) and str(shim.mask_vol) == "<composite-mask>"
    model = shim.model
    assert model.eval() is model and bool(model) and list(model.parameters()) == []
    with pytest.raises(NotImplementedError, match=r"^MultiChunkReaderShim.model is not "
                       r"directly callable. Use shim.reconstruct_window\(...\) for batched"):
        model(np.zeros((1, 3)), chunk=1)
    with pytest.raises(NotImplementedError, match="per-chunk coord spaces"):
        shim._coords_from_rowcol(1, 2)
    for attr in ("backend", "model_config", "residual_info"):
        assert getattr(shim, attr, "absent") == "absent"
    shim.render_decimated_window(None, 0, [0], [0])
    shim.reset()
    shim.reset()
    assert ds._closed and len(ds._chunk_readers) == 0
    with pytest.raises(Exception, match="Dataset is closed."):
        shim.reconstruct_single_frame(0)
    with pytest.raises(Exception, match="Dataset is closed."):
        shim.render_decimated_window(None, 0, [0], [0])


def test_not_a_dataset():
    with pytest.raises(TypeError, match="wraps a ZEMADataset, not dict"):
        MultiChunkReaderShim({})


# ---- routed queries ----

@pytest.mark.parametrize("bands", [3, 1])
def test_routed_shapes(mosaic_of, bands):
    _, ds, shim = mosaic_of(n_bands=bands)
    frame = ds.read(1)
    win = shim.reconstruct_window(t_idx=1, row_off=1, col_off=3, height=2, width=4)
    np.testing.assert_array_equal(win, frame[1:3, 3:7])
    one = shim.reconstruct_window(t_idx=1, row_off=1, col_off=3, height=2, width=4, band_idx=0)
    assert one.shape == (2, 4, 1)
    assert shim.reconstruct_window(t_idx=1, height=0, width=3).shape == (0, 0, bands)
    assert shim.reconstruct_window(t_idx=1, height=2, width=-1).dtype == np.float32
    if bands == 3:
        np.testing.assert_array_equal(shim.reconstruct_single_frame(1, band_idx=1),
                                      frame[..., 1])
        assert shim.reconstruct_window(t_idx=1, height=2, width=2, band_idx=5).shape == (2, 2, 0)
        with pytest.raises(IndexError):
            shim.reconstruct_single_frame(1, band_idx=5)
        assert shim.reconstruct_single_frame(1).shape == frame.shape
    else:
        assert shim.reconstruct_single_frame(1, band_idx=5).shape == frame.shape[:2]
    np.testing.assert_array_equal(shim.reconstruct_single_frame(1, apply_mask=False),
                                  shim.reconstruct_single_frame(1))
    np.testing.assert_array_equal(shim.reconstruct_pixel_series(3.9, 7.2),
                                  ds.series(rowcol=(3, 7)))
    for kw in ("chunk_size", "apply_mask", "add_residuals"):
        with pytest.raises(TypeError):
            shim.reconstruct_window(t_idx=0, height=1, width=1, **{kw: 1})


def test_lonlat_to_rowcol(mosaic_of):
    _, _, shim = mosaic_of(transform=(10.0, 0.0, 100.0, 0.0, -10.0, 200.0))
    assert shim._lonlat_to_rowcol(125, 155) == (4, 2)
    assert shim._lonlat_to_rowcol(135, 165) == (3, 3)  # the centre of column 3 stays in it
    assert shim._lonlat_to_rowcol(-1000, 155) == (4, -110)  # not clipped
    _, _, bare = mosaic_of(transform=None)
    with pytest.raises(ValueError, match="^dataset has no transform; lonlat unavailable$"):
        bare._lonlat_to_rowcol(0, 0)


def _chunk(**meta):
    return types.SimpleNamespace(dataset_meta=meta)


@pytest.mark.parametrize("global_span, reader, t_idx, t_norm, tb, want", [
    ("frames", _chunk(), None, None, [0, 1], 0.0),
    ("frames", _chunk(t_norms=[i / 10 for i in range(10)]), 12, 0.9, [10, 20], 0.2),
    ("frames", _chunk(), 25, None, [10, 20], 15 / 9),
    ("frames", _chunk(), 7, None, [7, 8], 0.0),
    (("2020-01-01T00:00:00Z", "2020-01-11T00:00:00Z"),
     _chunk(global_start_date="2020-01-01T00:00:00Z", global_end_date="2020-01-11T00:00:00Z"),
     None, 0.5, [0, 3], 0.5),
    (("2020-01-01T00:00:00Z", "2020-01-11T00:00:00Z"),
     _chunk(global_start_date="2020-01-01T00:00:00Z", global_end_date="2020-01-06T00:00:00Z"),
     None, 0.5, [0, 3], 1.0),
    (None, _chunk(), None, 0.5, [0, 3], 0.5),
])
def test_chunk_t_val(mosaic_of, global_span, reader, t_idx, t_norm, tb, want):
    _, _, shim = mosaic_of(global_span=global_span)
    assert shim._chunk_t_val(reader, t_idx, t_norm, tb) == pytest.approx(want, abs=1e-12)


def test_chunk_t_val_refuses_bad_segments(mosaic_of):
    _, _, shim = mosaic_of()
    with pytest.raises(ValueError, match="Invalid isoformat string"):
        shim._chunk_t_val(_chunk(global_start_date="soon", global_end_date="later"), None, 0.5,
                          [0, 3])


# ---- masks and residuals ----

def _expected_masks(grid, t):
    """Global mask frame, residual frame and the flag of every pixel's chunk (missing ones
    True), each from the core of the chunk that holds it."""
    T, H, W, C = grid.shape
    mask = np.ones((H, W), bool)
    resid = np.zeros((H, W, C), np.float32)
    for e in grid.entries:
        key = tuple(e.id)
        (y0, y1), (x0, x1), (t0, _) = e.bounds["y"], e.bounds["x"], grid.stored[key]["time"]
        sy, sx = grid.stored[key]["y"][0], grid.stored[key]["x"][0]
        mask[y0:y1, x0:x1] = grid.masks[key][t - t0, y0 - sy:y1 - sy, x0 - sx:x1 - sx]
        resid[y0:y1, x0:x1] = grid.residuals[key][t - t0, y0 - sy:y1 - sy, x0 - sx:x1 - sx]
    return mask, resid


@pytest.mark.parametrize("overlap", [0, 2])
def test_masks_and_residuals_across_chunks(mosaic_of, overlap):
    grid, ds, shim = mosaic_of(grid=(1, 2, 2), chunk=(3, 4, 5), overlap=overlap, mask=True,
                               residuals=True, skip=((0, 1, 1),))
    mask, resid = _expected_masks(grid, 1)
    np.testing.assert_array_equal(shim.get_mask(1), mask)
    assert shim.get_mask(1)[4:, 5:].all()  # the missing chunk
    np.testing.assert_allclose(shim.get_residual(1), resid)
    rows, cols = np.array([0, 3, 5, 7]), np.array([1, 6, 9])
    want = mask[np.ix_(rows, cols)]
    want[2:, 1:] = False  # no chunk: not masked in the decimated form
    np.testing.assert_array_equal(shim.get_mask_decimated(1, rows, cols), want)
    assert shim.get_mask_decimated(None, rows, cols).tolist() == [[False] * 3] * 4
    assert shim.get_mask_decimated(1, [], cols).shape == (0, 3)
    for r, c in [(3, 6), (5, 2)]:
        series = [_expected_masks(grid, t)[0][r, c] for t in range(3)]
        np.testing.assert_array_equal(shim.get_pixel_mask_series(r, c), series)
    assert shim.get_pixel_mask_series(6, 7).all()


def test_residual_none_without_residuals(mosaic_of):
    _, ds, shim = mosaic_of(mask=True)
    assert shim.get_residual(None) is None and len(ds._chunk_readers) == 0
    assert not shim.get_mask(0).all()


# ---- rendering ----

def test_render_edges(mosaic_of):
    _, ds, shim = mosaic_of(grid=(1, 2, 2))
    assert shim.render_decimated_window(None, 0, [], [1, 2]).shape == (0, 0, 2)
    out = shim.render_decimated_window(0.0, 0, np.array([-1, 2, 8]), np.array([3, 10]))
    assert out.dtype == np.float32 and out.shape == (3, 2, 2)
    assert np.isnan(out[[0, 2]]).all() and np.isnan(out[:, 1]).all()
    assert list(ds._chunk_readers) == [(0, 0, 0)]  # only the chunk that was asked for
    np.testing.assert_array_equal(out[1, 0], ds.read(0)[2, 3])
    assert np.isnan(shim.render_decimated_window(None, 7, [0], [0])).all()
    with pytest.raises(TypeError):
        shim.render_decimated_window(None, 0, [0], [0], True)


@pytest.mark.parametrize("overlap", [0, 2])
def test_render_matches_dataset_reads(mosaic_of, overlap):
    grid, ds, shim = mosaic_of(grid=(1, 2, 2), chunk=(3, 5, 6), overlap=overlap, mask=True,
                               residuals=True, train_steps=20)
    rows, cols = np.arange(0, 10, 3), np.arange(1, 12, 2)
    out = shim.render_decimated_window(None, 2, rows, cols)
    ref = ds.read(2)[np.ix_(rows, cols)]
    both = ~np.isnan(ref)
    np.testing.assert_allclose(out[both], ref[both], rtol=1e-5, atol=1e-5)
    if overlap == 0:
        np.testing.assert_array_equal(np.isnan(out), np.isnan(ref))
    raw = shim.render_decimated_window(None, 2, rows, cols, apply_mask=False,
                                       add_residuals=False)
    assert not np.isnan(raw).any()
    plain = shim.render_decimated_window(2 / 2, None, rows, cols)  # by time: no mask
    assert not np.isnan(plain).any()


def test_render_numbers_frames_from_the_temporal_support(mosaic_of):
    # Chunk (1, 0, 0) holds frames [3, 6) and, with the margin, stores [2, 6): global frame 4
    # is its stored frame 2, for the time, the mask and the residuals alike.
    grid, _, shim = mosaic_of(grid=(2, 1, 1), chunk=(3, 4, 5), t_overlap=1, mask=True,
                              residuals=True, train_steps=10)
    rows, cols = np.array([0, 2, 3]), np.array([1, 4])
    out = shim.render_decimated_window(None, 4, rows, cols)
    want = containers.expected_frame(grid, (1, 0, 0), 2)[np.ix_(rows, cols)]
    np.testing.assert_allclose(out, want, rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(np.isnan(out), np.isnan(want))


def test_render_releases_readers(mosaic_of, monkeypatch):
    _, ds, shim = mosaic_of(grid=(1, 2, 2))
    out = shim.render_decimated_window(None, 0, np.arange(8), np.arange(10),
                                       retain_readers=False)
    assert len(ds._chunk_readers) == 0 and not np.isnan(out).any()
    np.testing.assert_array_equal(out, ds.read(0))
