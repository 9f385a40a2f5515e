"""The viewer's pixel kernels against the numpy/matplotlib oracle, bit for bit."""

import matplotlib
import numpy as np
import pytest
import rasterio
from rasterio.enums import Resampling
from rasterio.transform import from_origin

import render_reference as ref
from zemakit.viewer import _render


def rdylgn_table():
    cmap = matplotlib.colormaps["RdYlGn"]
    return (cmap(np.arange(cmap.N))[:, :3] * 255.0).astype(np.uint8)


def hard_frame(seed, h=97, w=83, c=4, lo=-0.2, hi=1.2):
    """Random values with NaN, infinities, all-zero and constant pixels."""
    rng = np.random.default_rng(seed)
    v = rng.uniform(lo, hi, (h, w, c)).astype(np.float32)
    v.reshape(-1)[rng.choice(v.size, v.size // 40, replace=False)] = np.nan
    v.reshape(-1)[rng.choice(v.size, v.size // 80, replace=False)] = np.inf
    v.reshape(-1)[rng.choice(v.size, v.size // 80, replace=False)] = -np.inf
    v[::7, ::5] = 0.0
    v[3:9, 3:9] = np.float32(0.37)
    nodata = rng.random((h, w)) < 0.1
    return v, nodata


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("mode", ["Linear", "Linear 1%", "Linear 2%", "Linear 5%",
                                  "Optimized Linear", "Other"])
def test_stretch_sample_and_bounds_equal_numpy(seed, mode):
    v, nodata = hard_frame(seed)
    bands = [3, 3, 2]
    want_sample = ref.strided_sample(v[..., bands], nodata)
    pixels = _render.strided_pixels(v, bands, nodata, 10)
    got_sample = _render.stretch_sample(pixels)
    np.testing.assert_array_equal(got_sample, want_sample)
    got = _render.stretch_bounds(got_sample, mode, ref.STRETCH_PCTS.get(mode))
    assert got == ref.stretch_bounds(want_sample, mode)


@pytest.mark.parametrize("pixels, kept", [
    ([[0, 0, 0]], []),
    ([[0, 5, 0]], [0, 5, 0]),
    ([[np.nan, 1, 1]], []),
    ([[1, np.inf, 1], [2, 3, 4]], [2, 3, 4]),
    (np.zeros((0, 3)), []),
])
def test_stretch_sample_filter(pixels, kept):
    got = _render.stretch_sample(np.asarray(pixels, dtype=np.float32))
    assert got.ndim == 1
    np.testing.assert_array_equal(got, np.asarray(kept, dtype=np.float32))


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int16])
@pytest.mark.parametrize("mode", ["Linear", "Linear 2%", "Optimized Linear"])
def test_a_sample_keeps_its_own_type(dtype, mode):
    pixels = (np.random.default_rng(3).standard_normal((500, 3)) * 1000).astype(dtype)
    pixels[::7] = 0  # dropped
    want = ref.stretch_sample(pixels)
    sample = _render.stretch_sample(pixels)
    assert sample.dtype == (np.float32 if dtype == np.float32 else np.float64)
    np.testing.assert_array_equal(sample, want)
    assert _render.stretch_bounds(want, mode, ref.STRETCH_PCTS.get(mode)) == \
        ref.stretch_bounds(want, mode)
    assert _render.percentile(want, 33.3) == np.percentile(want, 33.3)
    assert _render.stretch_bounds(np.array([0.1, 0.2, 0.3]), "Linear", 0.0) == (0.1, 0.3)


def test_percentile_equals_numpy_on_many_sizes():
    rng = np.random.default_rng(5)
    for n in (1, 2, 3, 10, 101, 5000):
        x = (rng.standard_normal(n) * 1e3).astype(np.float32)
        for q in (0.0, 1.0, 2.0, 2.5, 33.3, 50.0, 98.0, 99.0, 100.0):
            assert _render.percentile(x, q) == np.percentile(x, q), (n, q)


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("bounds", [None, (0.1, 0.8), (0.3, 0.3), (-5.0, 40.0)])
@pytest.mark.parametrize("with_mask", [False, True])
def test_rgb_composite_equals_numpy(seed, bounds, with_mask):
    v, nodata = hard_frame(seed)
    nd = nodata if with_mask else None
    got = _render.compose_rgb(v, [0, 3, 1], bounds, nd)
    np.testing.assert_array_equal(got, ref.rgb_composite(v, [0, 3, 1], bounds, nd))


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("with_mask", [False, True])
def test_grey_and_ndvi_equal_numpy(seed, with_mask):
    v, nodata = hard_frame(seed, c=2, lo=-50.0, hi=300.0)
    nd = nodata if with_mask else None
    np.testing.assert_array_equal(_render.compose_grey(v, nd), ref.grey_image(v, nd))
    with np.errstate(invalid="ignore", divide="ignore"):
        want = ref.ndvi(v, nd)
    np.testing.assert_array_equal(_render.ndvi(v, nd), want)


def test_grey_of_a_constant_and_of_an_all_masked_frame():
    v = np.full((4, 5, 1), 7.5, np.float32)
    np.testing.assert_array_equal(_render.compose_grey(v, None), ref.grey_image(v, None))
    allmasked = np.ones((4, 5), bool)
    assert not _render.compose_grey(v, allmasked).any()


def bin_edge_values():
    # Values that Normalize(-1, 1) takes onto k / 256, the table's bin edges, and just beside.
    k = np.arange(0, 257, dtype=np.float32)
    edges = k / np.float32(128.0) - np.float32(1.0)
    return np.concatenate([edges, np.nextafter(edges, np.float32(-2)),
                           np.nextafter(edges, np.float32(2)),
                           np.float32([np.nan, np.inf, -np.inf, -3.0, 3.0, 0.0])])


@pytest.mark.parametrize("vmin, vmax", [(-1.0, 1.0), (-0.3, 0.7), (0.25, 0.25)])
def test_colormap_equals_matplotlib(vmin, vmax):
    rng = np.random.default_rng(9)
    arr = np.concatenate([bin_edge_values(),
                          rng.uniform(-1.5, 1.5, 4000).astype(np.float32)]).reshape(1, -1)
    got = _render.colormap(arr, rdylgn_table(), vmin, vmax)
    np.testing.assert_array_equal(got, ref.colormapped(arr, "RdYlGn", vmin, vmax))


def test_colormap_refuses_reversed_range():
    with pytest.raises(ValueError, match="minvalue must be less than or equal to maxvalue"):
        _render.colormap(np.zeros((2, 2), np.float32), rdylgn_table(), 1.0, -1.0)


@pytest.mark.parametrize("height", [1, 47, 81, 144, 176, 417, 1600])
def test_colorbar_strip_equals_matplotlib_gradient(height):
    bucket = _render.colorbar_bucket(height)
    strip = _render.colorbar_strip(rdylgn_table(), bucket, _render.colorbar_strip_width(bucket))
    np.testing.assert_array_equal(strip, ref.colorbar_strip("RdYlGn", height))


@pytest.mark.parametrize("h, w, bar_h", [(90, 400, 96), (100, 400, 96), (1, 1, 64),
                                         (1600, 1600, 1600), (700, 523, 704)])
def test_colormap_with_colorbar_equals_pillow_paste(h, w, bar_h):
    rng = np.random.default_rng(h)
    arr = rng.uniform(-1.2, 1.2, (h, w)).astype(np.float32)
    arr[rng.random((h, w)) < 0.05] = np.nan
    bar = rng.integers(0, 256, (bar_h, 132, 3), dtype=np.uint8)
    got = _render.colormap_with_colorbar(arr, rdylgn_table(), -1.0, 1.0, bar)
    want = ref.with_colorbar(ref.colormapped(arr, "RdYlGn", -1.0, 1.0), bar)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("oh, ow, rh, rw", [(50, 80, 700, 1000), (313, 200, 313, 200),
                                            (64, 64, 1, 1), (400, 300, 1600, 7)])
def test_overview_nearest_resample_equals_numpy(oh, ow, rh, rw):
    ov = np.random.default_rng(oh).standard_normal((oh, ow, 3)).astype(np.float32)
    rows = ref.linspace_indices(0, oh - 1, rh)
    cols = ref.linspace_indices(0, ow - 1, rw)
    np.testing.assert_array_equal(_render.gather_grid(ov, rows, cols),
                                  ref.overview_grid(ov, rh, rw))


def test_grid_flags_equal_numpy():
    v, _ = hard_frame(3)
    np.testing.assert_array_equal(_render.nonfinite_flags(v), ~np.isfinite(v).all(axis=-1))
    valid = np.random.default_rng(4).random((120, 90)) < 0.7
    rows = ref.linspace_indices(0, 119, 37)
    cols = ref.linspace_indices(0, 89, 90)
    np.testing.assert_array_equal(_render.invalid_at_grid(valid, rows, cols),
                                  ~valid[np.ix_(rows, cols)])
    with pytest.raises(IndexError):
        _render.invalid_at_grid(valid, np.array([120]), cols)


def write_mask(path, data, nodata):
    h, w = data.shape[-2:]
    bands = data.reshape(-1, h, w)
    with rasterio.open(path, "w", driver="GTiff", height=h, width=w, count=len(bands),
                       dtype=data.dtype, nodata=nodata,
                       transform=from_origin(500000, 4600000, 30, 30), crs="EPSG:32631") as ds:
        ds.write(bands)
    return path


@pytest.mark.parametrize("name, data, nodata", [
    ("half", np.random.default_rng(0).choice([0, 1, 255], (30, 41)).astype(np.uint8), 255),
    ("none", np.random.default_rng(1).integers(-3, 3, (61, 83)).astype(np.int16), None),
    ("float", np.random.default_rng(2).choice([0.0, 0.1, 2.5], (20, 20)).astype(np.float32), 0.1),
    ("bands", np.random.default_rng(3).integers(0, 2, (3, 61, 83)).astype(np.uint8), None),
])
def test_mask_read_equals_rasterio(tmp_path, name, data, nodata):
    path = write_mask(tmp_path / f"{name}.tif", data, nodata)
    H, W = 61, 83
    with rasterio.open(path) as ds:
        band = ds.read(1, out_shape=(H, W), resampling=Resampling.nearest)
        want = band != (ds.nodata if ds.nodata is not None else 0)
    np.testing.assert_array_equal(_render.read_validity_mask(str(path), H, W), want)


def test_mask_read_with_nan_nodata_masks_nan_cells(tmp_path):
    data = np.array([[np.nan, 0.0, 1.0, np.nan]], np.float32)
    path = write_mask(tmp_path / "nan.tif", data, float("nan"))
    np.testing.assert_array_equal(_render.read_validity_mask(str(path), 1, 4),
                                  [[False, True, True, False]])


def test_mask_read_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        _render.read_validity_mask(str(tmp_path / "missing.tif"), 4, 4)
    (tmp_path / "junk.tif").write_text("no raster")
    with pytest.raises(OSError):
        _render.read_validity_mask(str(tmp_path / "junk.tif"), 4, 4)


@pytest.mark.parametrize("mode", ["RGB", "L"])
@pytest.mark.parametrize("src, size", [
    ((1600, 1600), (560, 560)),   # the first picture on the benchmark's canvas
    ((1600, 1237), (799, 618)),
    ((97, 83), (41, 200)),        # one side shrinks, the other grows
    ((83, 97), (83, 40)),         # the width stays: no horizontal pass
    ((83, 97), (30, 97)),         # the height stays: no vertical pass
    ((1, 1), (7, 5)),
    ((300, 2), (1, 1)),
    ((5, 3), (1001, 13)),
])
def test_bilinear_resize_equals_pillow(mode, src, size):
    from PIL import Image
    w, h = src
    shape = (h, w, 3) if mode == "RGB" else (h, w)
    pixels = np.random.default_rng(w * h).integers(0, 256, shape, dtype=np.uint8)
    want = np.asarray(Image.fromarray(pixels, mode).resize(size, Image.Resampling.BILINEAR))
    np.testing.assert_array_equal(_render.resize_bilinear(pixels, *size), want)


def test_bilinear_resize_refuses_empty_sizes():
    with pytest.raises(ValueError, match="every side needs at least one pixel"):
        _render.resize_bilinear(np.zeros((4, 4, 3), np.uint8), 0, 3)
