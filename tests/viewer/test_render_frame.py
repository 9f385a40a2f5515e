"""Frame rendering, canvas placement, composites, colour bars and the external mask, on a
real viewer whose reader records what it is asked."""

import datetime as dt
import pickle

import numpy as np
import pytest
from PIL import Image

import render_reference as ref
from zemakit.viewer import _render


class RecordingReader:
    """A mosaic reader that answers `value` (or `answer(rows, cols)`) and records calls."""

    is_composite = True

    def __init__(self, bands=3, value=0.5, answer=None, has_residuals=False):
        self.bands, self.value, self.answer = bands, value, answer
        self.has_residuals = has_residuals
        self.calls = []
        self.dataset_meta = {"global_start_date": "2021-01-01T00:00:00Z",
                             "global_end_date": "2021-01-11T00:00:00Z"}

    def render_decimated_window(self, **kw):
        self.calls.append(kw)
        rows, cols = kw["row_idx_np"], kw["col_idx_np"]
        if self.answer is not None:
            return self.answer(rows, cols)
        return np.full((len(rows), len(cols), self.bands), self.value, np.float32)


DAYS = [dt.datetime(2021, 1, 1 + 2 * i) for i in range(6)]


def loaded(viewer, reader, W, H, current=None):
    viewer.reader = reader
    viewer.W, viewer.H, viewer.C = W, H, reader.bands
    viewer.obs_datetimes = list(DAYS)
    viewer.current_dt = current or DAYS[0]
    viewer.bands_idx = [0, 1, 2]
    viewer.is_loaded = True
    return viewer


@pytest.mark.parametrize("W, H, crop, extent, dims", [
    (1000, 700, None, (0, 0, 1000, 700), (1000, 700)),
    (3200, 3200, None, (0, 0, 3200, 3200), (1600, 1600)),
    (3000, 1000, None, (0, 0, 3000, 1000), (1600, 1000)),
    (500, 500, (10.7, 20, 11, 21), (10, 20, 11, 21), (1, 1)),
])
def test_render_grid_cases(viewer, W, H, crop, extent, dims):
    reader = RecordingReader()
    loaded(viewer, reader, W, H)
    viewer.cropped_region = crop
    viewer.render_image_fast()
    assert viewer._render_extent == extent and viewer._render_dims == dims
    (call,) = reader.calls
    rows, cols = call["row_idx_np"], call["col_idx_np"]
    assert rows.dtype == np.int64 and cols.dtype == np.int64
    np.testing.assert_array_equal(rows, ref.linspace_indices(extent[1], extent[3] - 1, dims[1]))
    np.testing.assert_array_equal(cols, ref.linspace_indices(extent[0], extent[2] - 1, dims[0]))
    assert call["t_norm"] == 0.0 and call["t_idx"] == 0
    assert viewer.cached_pil_img.size == dims


@pytest.mark.parametrize("current, t_idx", [
    (dt.datetime(2021, 1, 8), 3),    # halfway between observations 3 and 4
    (dt.datetime(2021, 1, 8, 0, 0, 1), 4),
    (dt.datetime(2020, 5, 1), 0),
    (dt.datetime(2022, 5, 1), 5),
])
def test_nearest_observation_and_time(viewer, current, t_idx):
    reader = RecordingReader()
    loaded(viewer, reader, 20, 10, current)
    viewer.render_image_fast()
    (call,) = reader.calls
    assert call["t_idx"] == t_idx
    span = (dt.datetime(2021, 1, 11) - dt.datetime(2021, 1, 1)).total_seconds()
    assert call["t_norm"] == pytest.approx((current - dt.datetime(2021, 1, 1)).total_seconds()
                                           / span)


def test_nothing_loaded_touches_nothing(viewer):
    reader = RecordingReader()
    viewer.reader = reader
    viewer.render_image_fast()
    assert reader.calls == [] and viewer.cached_pil_img is None
    assert not hasattr(viewer, "_render_extent")


@pytest.mark.parametrize("apply, has_mask, external, want_apply, flagged", [
    (True, True, None, True, "nonfinite"),
    (True, True, "ext", False, "external"),
    (True, False, None, False, None),
    (False, True, "ext", False, None),
])
def test_mask_routes(viewer, apply, has_mask, external, want_apply, flagged):
    H, W = 6, 8

    def answer(rows, cols):
        v = np.full((len(rows), len(cols), 3), 0.5, np.float32)
        v[1, 2, 1] = np.nan  # one band of one pixel
        return v

    reader = RecordingReader(answer=answer, has_residuals=True)
    loaded(viewer, reader, W, H)
    viewer.stretch_mode.set("None")
    viewer.apply_mask.set(apply)
    viewer.has_mask = has_mask
    ext = np.ones((H, W), bool)
    ext[4, 5] = False
    viewer.external_mask_bool = ext if external else None
    seen = []
    real = viewer._render_composite_image
    viewer._render_composite_image = lambda *a: seen.append(a) or real(*a)
    viewer.render_image_fast()
    (call,) = reader.calls
    assert call["apply_mask"] is want_apply and call["add_residuals"] is True
    nodata = seen[0][2]
    if flagged is None:
        assert nodata is None
    elif flagged == "nonfinite":
        assert nodata.sum() == 1 and nodata[1, 2]
    else:
        np.testing.assert_array_equal(nodata, ~ext)


def overview_viewer(viewer, t_idx_of_overview=0, current=None):
    reader = RecordingReader(value=0.25)
    loaded(viewer, reader, 40, 30, current)
    viewer.stretch_mode.set("None")
    ov = np.zeros((3, 4, 3), np.float32)
    ov[..., 0] = np.arange(12, dtype=np.float32).reshape(3, 4) / 12
    viewer._overview = ov
    viewer._overview_t_idx = t_idx_of_overview
    viewer.has_mask = True
    return reader, ov


def test_first_observation_full_extent_paints_the_overview(viewer):
    reader, ov = overview_viewer(viewer)
    viewer.render_image_fast()
    assert reader.calls == []
    want = ref.overview_grid(ov, 30, 40)
    np.testing.assert_array_equal(np.asarray(viewer.cached_pil_img)[..., 0],
                                  ref.to_bytes(want[..., 0]))


@pytest.mark.parametrize("crop, current, overview_frame", [
    ((0, 0, 20, 20), None, 0),
    (None, DAYS[2], 0),
    (None, None, 2),            # baked from frame 2: not the first observation's picture
])
def test_crop_other_date_or_other_baked_frame_decodes(viewer, crop, current, overview_frame):
    reader, _ = overview_viewer(viewer, overview_frame, current)
    viewer.cropped_region = crop
    viewer.render_image_fast()
    assert len(reader.calls) == 1


def test_overview_of_its_own_frame_is_used_there(viewer):
    reader, _ = overview_viewer(viewer, 2, DAYS[2])
    viewer.render_image_fast()
    assert reader.calls == []


def test_empty_grid_result_is_black(viewer):
    reader = RecordingReader(answer=lambda r, c: np.zeros((0, 0, 3), np.float32))
    loaded(viewer, reader, 30, 20)
    viewer.render_image_fast()
    img = viewer.cached_pil_img
    assert img.mode == "RGB" and img.size == (30, 20) and not np.asarray(img).any()


# ---- placement ----

def test_placement_fits_centres_and_reuses_the_item(viewer):
    canvas = viewer.main_canvas
    cw, ch = canvas.winfo_width(), canvas.winfo_height()
    for size in [(1600, 1600), (200, 100), (37, 900)]:
        viewer.display_cropped_image(Image.new("RGB", size, (10, 20, 30)))
        scale, w, h, x, y = _render.fit_to_canvas(cw, ch, *size)
        assert viewer.img_scale == pytest.approx(min(cw / size[0], ch / size[1]))
        assert (viewer.img_offset_x, viewer.img_offset_y) == (x, y) == ((cw - w) // 2,
                                                                        (ch - h) // 2)
        assert canvas.coords(viewer.canvas_image_id) == [float(x), float(y)]
        assert (viewer.tk_image_ref.width(), viewer.tk_image_ref.height()) == (w, h)
    first = viewer.canvas_image_id
    viewer.display_cropped_image(Image.new("L", (5, 5)))
    assert viewer.canvas_image_id == first and len(canvas.find_all()) == 1


@pytest.mark.parametrize("cw, ch, size, want", [
    (800, 600, (1600, 1600), (0.375, 600, 600, 100, 0)),
    (1000, 500, (200, 100), (5.0, 1000, 500, 0, 0)),
    (801, 600, (800, 600), (1.0, 800, 600, 0, 0)),
    (1, 1, (1600, 1600), (0.375, 600, 600, 100, 0)),
    (800, 600, (1600, 1), (0.5, 800, 1, 0, 299)),
])
def test_placement_numbers(viewer, monkeypatch, cw, ch, size, want):
    monkeypatch.setattr(viewer.main_canvas, "winfo_width", lambda: cw)
    monkeypatch.setattr(viewer.main_canvas, "winfo_height", lambda: ch)
    viewer.display_cropped_image(Image.new("RGB", size))
    scale, w, h, x, y = want
    assert (viewer.img_scale, viewer.img_offset_x, viewer.img_offset_y) == (scale, x, y)
    assert (viewer.tk_image_ref.width(), viewer.tk_image_ref.height()) == (w, h)


# ---- composites ----

def test_two_dimensional_vals_is_one_band(viewer):
    v = np.arange(12, dtype=np.float32).reshape(3, 4)
    rgb = viewer._render_composite_image(v, "RGB", None, 3, 4)
    ndvi = viewer._render_composite_image(v, "NDVI", None, 3, 4)
    assert rgb.mode == ndvi.mode == "L"
    np.testing.assert_array_equal(np.asarray(rgb), ref.grey_image(v[..., None], None))
    np.testing.assert_array_equal(np.asarray(ndvi), np.asarray(rgb))


def test_bands_are_limited_to_the_last(viewer, capsys):
    v = np.random.default_rng(0).random((20, 20, 4)).astype(np.float32)
    viewer.bands_idx = (5, 3, 2)
    viewer.stretch_mode.set("Linear")
    viewer.global_vmin = viewer.global_vmax = None
    img = viewer._render_composite_image(v, "RGB", None, 20, 20)
    bounds = ref.stretch_bounds(ref.strided_sample(v[..., [3, 3, 2]], None), "Linear")
    np.testing.assert_array_equal(np.asarray(img), ref.rgb_composite(v, [3, 3, 2], bounds, None))
    assert (viewer.global_vmin, viewer.global_vmax) == bounds
    assert capsys.readouterr().out == f"Stretch [Linear]: [{bounds[0]:.4f}, {bounds[1]:.4f}]\n"


def test_bounds_are_kept_until_cleared(viewer, capsys):
    viewer.stretch_mode.set("Linear 2%")
    viewer.bands_idx = [0, 1, 2]
    a = np.random.default_rng(1).random((30, 30, 3)).astype(np.float32)
    viewer.global_vmin, viewer.global_vmax = 0.2, 0.4
    img = viewer._render_composite_image(a * 10, "RGB", None, 30, 30)
    np.testing.assert_array_equal(np.asarray(img),
                                  ref.rgb_composite(a * 10, [0, 1, 2], (0.2, 0.4), None))
    assert capsys.readouterr().out == ""


def test_all_nodata_frame_is_black_and_bounds_stay_unset(viewer, capsys):
    viewer.stretch_mode.set("Linear 2%")
    viewer.bands_idx = [0, 1, 2]
    v = np.full((12, 12, 3), 0.7, np.float32)
    nodata = np.ones((12, 12), bool)
    assert not np.asarray(viewer._render_composite_image(v, "RGB", nodata, 12, 12)).any()
    assert viewer.global_vmin is None and viewer.global_vmax is None
    assert capsys.readouterr().out == ""
    assert not np.asarray(viewer._render_composite_image(v[..., :1], "RGB", nodata, 12, 12)).any()


def test_unknown_mode(viewer):
    with pytest.raises(ValueError, match="^Unknown mode rgb$"):
        viewer._render_composite_image(np.zeros((2, 2, 3), np.float32), "rgb", None, 2, 2)


@pytest.mark.parametrize("mode, pct, want", [
    ("Linear", 0.0, (1.0, 100.0)), ("Linear 1%", 1.0, (1.99, 99.01)),
    ("Linear 2%", 2.0, (2.98, 98.02)), ("Linear 5%", 5.0, (5.95, 95.05)),
    ("Optimized Linear", None, (1.0, 100.0)), ("Something", None, (2.98, 98.02)),
])
def test_stretch_numbers_one_to_hundred(viewer, mode, pct, want):
    viewer.stretch_mode.set(mode)
    sample = viewer._stretch_sample(np.arange(1, 101, dtype=np.float32).reshape(-1, 1))
    assert viewer._compute_stretch_bounds(sample) == pytest.approx(want)


@pytest.mark.parametrize("show, bar", [(True, True), (False, False)])
def test_ndvi_with_and_without_bar(viewer, show, bar):
    viewer.show_colorbar.set(show)
    v = np.zeros((10, 20, 2), np.float32)
    v[..., 0], v[..., 1] = 0.2, 0.6
    img = viewer._render_composite_image(v, "NDVI", None, 10, 20)
    assert img.size == ((20 + 4 + 132, 64) if bar else (20, 10))


@pytest.mark.parametrize("height, bucket, width", [
    (1, 64, 132), (47, 64, 132), (48, 64, 132), (79, 64, 132), (80, 64, 132), (81, 96, 132),
    (112, 128, 132), (144, 128, 132), (176, 192, 132), (1600, 1600, 168),
])
def test_colorbar_sizes_and_cache(viewer, height, bucket, width):
    bar = viewer._get_cached_colorbar("RdYlGn", -1.0, 1.0, height)
    assert bar.size == (width, bucket) and bar.mode == "RGB"
    assert viewer._get_cached_colorbar("RdYlGn", -1, 1, height) is bar
    strip = np.asarray(bar)[:, : width - 120]
    np.testing.assert_array_equal(strip, ref.colorbar_strip("RdYlGn", height)[:, : width - 120])


@pytest.mark.parametrize("h, w, size, bar_y", [(90, 400, (536, 96), 0), (100, 400, (536, 100), 2),
                                               (10, 499, (635, 64), 0), (10, 500, (637, 64), 0)])
def test_frame_with_bar_layout(viewer, h, w, size, bar_y):
    arr = np.linspace(-1, 1, h * w, dtype=np.float32).reshape(h, w)
    arr[0, 0] = np.nan
    img = viewer._render_with_colorbar(arr, "RdYlGn", -1.0, 1.0)
    assert img.size == size
    out = np.asarray(img)
    bar = np.asarray(viewer._get_cached_colorbar("RdYlGn", -1.0, 1.0, h))
    pad = max(4, int(w * 0.01))
    np.testing.assert_array_equal(out[:h, :w], ref.colormapped(arr, "RdYlGn", -1.0, 1.0))
    np.testing.assert_array_equal(out[bar_y:bar_y + bar.shape[0], w + pad:], bar)
    assert not out[:, w:w + pad].any() and not out[h:, :w].any()
    assert not out[0, 0].any()


def test_labels_fall_back_to_the_default_font(viewer, iv, monkeypatch, capsys):
    def no_font(*a, **k):
        raise OSError("cannot open resource")

    monkeypatch.setattr(iv.ImageFont, "truetype", no_font)
    bar = viewer._get_cached_colorbar("RdYlGn", -0.5, 0.25, 300)
    labels = np.asarray(bar)[:, 12:]
    assert labels.any() and capsys.readouterr().out == ""


def test_label_failure_warns_and_keeps_the_bar(viewer, iv, monkeypatch, capsys):
    def broken(_img):
        raise RuntimeError("no drawing")

    monkeypatch.setattr(iv.ImageDraw, "Draw", broken)
    bar = viewer._get_cached_colorbar("RdYlGn", -1.0, 1.0, 640)
    assert capsys.readouterr().out == "Warning: Could not add colorbar text labels: no drawing\n"
    assert not np.asarray(bar)[:, 19:].any()
    assert viewer._get_cached_colorbar("RdYlGn", -1.0, 1.0, 650) is bar


def test_frame_must_be_two_dimensional(viewer):
    for fn in (viewer._render_with_colorbar, viewer._render_without_colorbar):
        with pytest.raises(ValueError):
            fn(np.zeros((2, 2, 1), np.float32), "RdYlGn", -1.0, 1.0)


def test_stretch_change_recomputes_bounds_and_the_slider_keeps_them(viewer, capsys):
    viewer.stretch_mode.set("Linear")
    viewer._on_stretch_changed()  # nothing open: the variable only
    assert viewer.global_vmin is None and capsys.readouterr().out == ""

    def answer(rows, cols):
        v = np.zeros((len(rows), len(cols), 3), np.float32)
        v[...] = (np.arange(len(cols), dtype=np.float32) / len(cols))[None, :, None] + 0.5
        return v

    loaded(viewer, RecordingReader(answer=answer), 100, 50)
    viewer.time_slider.configure(from_=DAYS[0].timestamp(), to=DAYS[-1].timestamp())
    viewer.time_slider.set(DAYS[0].timestamp())
    viewer.global_vmin, viewer.global_vmax = 5.0, 6.0
    capsys.readouterr()
    viewer._on_stretch_changed()
    lo, hi = viewer.global_vmin, viewer.global_vmax
    assert (lo, hi) == (0.5, float(np.float32(1.4)))  # "Linear" over every tenth column
    assert capsys.readouterr().out == "Stretch [Linear]: [0.5000, 1.4000]\n"
    viewer.on_slider_change(DAYS[3].timestamp())
    assert (viewer.global_vmin, viewer.global_vmax) == (lo, hi)
    assert capsys.readouterr().out == ""


# ---- the composed picture: Pillow's copy made on first read ----

READS = {
    "array": lambda im: np.asarray(im),
    "convert": lambda im: np.asarray(im.convert("L")),
    "resize": lambda im: np.asarray(im.resize((7, 5), Image.Resampling.BILINEAR)),
    "crop": lambda im: np.asarray(im.crop((2, 1, 9, 6))),
    "pixel": lambda im: im.getpixel((3, 4)),
    "png": lambda im: _png_round_trip(im),
    "pickle": lambda im: np.asarray(pickle.loads(pickle.dumps(im))),
}


def _png_round_trip(im):
    import io
    buf = io.BytesIO()
    im.save(buf, format="PNG")
    return np.asarray(Image.open(buf))


def _pixels(mode, seed=3):
    shape = (6, 11, 3) if mode == "RGB" else (6, 11)
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


@pytest.mark.parametrize("mode", ["RGB", "L"])
@pytest.mark.parametrize("read", sorted(READS))
def test_composed_picture_reads_as_pillows_own(viewer, mode, read):
    from zemakit.viewer._rendering import _Picture
    pixels = _pixels(mode)
    picture = _Picture(pixels.copy(), mode)
    assert (picture.mode, picture.size) == (mode, (11, 6))
    np.testing.assert_array_equal(READS[read](picture), READS[read](Image.fromarray(pixels, mode)))


@pytest.mark.parametrize("mode", ["RGB", "L"])
@pytest.mark.parametrize("size", [(11, 6), (5, 3), (23, 13)])
@pytest.mark.parametrize("drawn", [False, True])
def test_shown_picture_of_a_composed_picture(viewer, iv, mode, size, drawn):
    """The canvas's copy is made from the array until the picture changes in place; then
    from what it shows."""
    from PIL import ImageDraw

    from zemakit.viewer._rendering import _Picture, _shown_picture
    pixels = _pixels(mode)
    picture, plain = _Picture(pixels.copy(), mode), Image.fromarray(pixels, mode)
    if drawn:
        for im in (picture, plain):
            ImageDraw.Draw(im).rectangle((1, 1, 4, 3), fill=200 if mode == "L" else (9, 8, 7))
    shown = _shown_picture(iv, picture, *size)
    want = plain.resize(size, Image.Resampling.BILINEAR)
    assert (shown.mode, shown.size) == (mode, size)
    np.testing.assert_array_equal(np.asarray(shown), np.asarray(want))
