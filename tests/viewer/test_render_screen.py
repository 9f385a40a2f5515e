"""What the viewer's canvas shows, grabbed from the X display at known picture pixels."""

import matplotlib
import numpy as np
import pytest

import render_containers as rc
import render_reference as ref
import tiled_fixtures as tf

# Centres of the four chunks of a (1, 2, 2) grid of 20 x 30 chunks: picture (x, y).
CENTRES = {(0, 0, 0): (15, 10), (0, 0, 1): (45, 10), (0, 1, 0): (15, 30), (0, 1, 1): (45, 30)}


def chunk_rgb(k):
    return [0.1 + 0.2 * k[1] + 0.3 * k[2], 0.8 - 0.25 * k[2], 0.05 + 0.4 * k[1]]


def open_grid(viewer, tmp_path, values, capsys, **kw):
    path = tmp_path / "g.zema"
    rc.constant_grid(path, values, **kw)
    viewer.root.geometry("900x700")
    viewer.root.update()
    viewer.mode_var.set("native_cpu")
    viewer.load_model(str(path))
    capsys.readouterr()
    return path


def frame_of(values, keys=CENTRES):
    """The 40 x 60 frame the chunks hold."""
    c = len(values((0, 0, 0)))
    frame = np.zeros((40, 60, c), np.float32)
    for k in keys:
        frame[k[1] * 20:(k[1] + 1) * 20, k[2] * 30:(k[2] + 1) * 30] = values(k)
    return frame


@pytest.mark.parametrize("dtype, stretch", [("uint8", "None"), ("float32", "Linear 2%")])
def test_constant_chunks_show_exact_colours(viewer, tmp_path, capsys, dtype, stretch):
    open_grid(viewer, tmp_path, chunk_rgb, capsys, dtype=dtype)
    assert viewer.stretch_mode.get() == stretch
    frame = frame_of(chunk_rgb)
    bounds = None
    if stretch != "None":
        bounds = ref.stretch_bounds(ref.strided_sample(frame, None), stretch)
        assert (viewer.global_vmin, viewer.global_vmax) == bounds
    want = ref.rgb_composite(frame, [0, 1, 2], bounds, None)
    for key, (x, y) in CENTRES.items():
        (got,) = rc.shown_pixels(viewer, [(x, y)])
        assert got == tuple(want[y, x]), key


def test_a_new_frame_of_the_same_size_replaces_the_shown_one(viewer, tmp_path, capsys):
    open_grid(viewer, tmp_path, chunk_rgb, capsys)
    frame = frame_of(chunk_rgb)
    stretched = ref.rgb_composite(
        frame, [0, 1, 2], ref.stretch_bounds(ref.strided_sample(frame, None), "Linear 2%"), None)
    plain = ref.rgb_composite(frame, [0, 1, 2], None, None)
    assert not np.array_equal(stretched, plain)
    for mode, want in [("None", plain), ("Linear 2%", stretched)]:
        viewer.stretch_mode.set(mode)
        viewer._on_stretch_changed()
        viewer.root.update()
        for key, (x, y) in CENTRES.items():
            assert rc.shown_pixels(viewer, [(x, y)]) == [tuple(want[y, x])], (mode, key)


def ndvi_chunks(k):
    # red, near infrared: NDVI -0.5, 0, 0.8 and 0.8 again (masked below)
    return {(0, 0, 0): [0.3, 0.1], (0, 0, 1): [0.2, 0.2], (0, 1, 0): [0.1, 0.9],
            (0, 1, 1): [0.1, 0.9]}[tuple(k)]


def test_ndvi_colours_mask_and_colour_bar(viewer, tmp_path, capsys, choosers):
    open_grid(viewer, tmp_path, ndvi_chunks, capsys)
    mask = np.ones((40, 60), np.uint8)
    mask[20:, 30:] = 0
    choosers.answers["askopenfilename"] = rc.write_mask(tmp_path / "m.tif", mask)
    viewer.load_mask()
    viewer.display_mode.set("NDVI")
    viewer.global_vmin = viewer.global_vmax = None
    viewer.last_rendered_ts = -1.0
    viewer.on_slider_change(viewer.time_slider.get())
    cmap = matplotlib.colormaps["RdYlGn"]
    img = viewer.cached_pil_img
    assert img.size == (60 + 4 + 132, 64)
    ndvi = ref.ndvi(frame_of(ndvi_chunks), None)
    colours = ref.colormapped(ndvi, "RdYlGn", -1.0, 1.0)
    for key, value in [((0, 0, 0), -0.5), ((0, 0, 1), 0.0), ((0, 1, 0), 0.8)]:
        x, y = CENTRES[key]
        assert ndvi[y, x] == pytest.approx(value, abs=1e-6)
        assert rc.shown_pixels(viewer, [(x, y)]) == [tuple(colours[y, x])], key
    assert rc.shown_pixels(viewer, [CENTRES[(0, 1, 1)]]) == [(0, 0, 0)]
    # The bar beside the frame, 64 rows from y 0: top row the map's 1.0, bottom its 0.0.
    top = tuple((np.asarray(cmap(1.0)[:3]) * 255.0).astype(np.uint8))
    bottom = tuple((np.asarray(cmap(0.0)[:3]) * 255.0).astype(np.uint8))
    assert tuple(np.asarray(img)[0, 64 + 5]) == top
    assert tuple(np.asarray(img)[63, 64 + 5]) == bottom
    assert rc.shown_pixels(viewer, [(64 + 5, 0), (64 + 5, 63)]) == [top, bottom]


def test_first_paint_shows_the_overview_then_crop_and_dates_decode(viewer, tmp_path, capsys):
    overview = np.zeros((4, 6, 3), np.float32)
    overview[..., 0] = 0.9
    overview[..., 2] = np.linspace(0, 1, 6, dtype=np.float32)
    path = tmp_path / "ov.zema"
    rc.sidecar_container(path, chunk_rgb, overview, dtype="uint8")
    viewer.root.geometry("900x700")
    viewer.root.update()
    viewer.mode_var.set("native_cpu")
    viewer.load_model(str(path))
    assert "[viewer] overview 4x6 loaded - full-extent first paint is instant; zoom loads " \
        "chunks on demand" in capsys.readouterr().out
    want = ref.rgb_composite(ref.overview_grid(overview, 40, 60), [0, 1, 2], None, None)
    np.testing.assert_array_equal(np.asarray(viewer.cached_pil_img), want)
    assert rc.shown_pixels(viewer, [(2, 2)]) == [tuple(want[2, 2])]

    decoded = ref.rgb_composite(frame_of(chunk_rgb), [0, 1, 2], None, None)
    viewer.cropped_region = (0, 0, 60, 40)
    viewer.render_image_fast()
    np.testing.assert_array_equal(np.asarray(viewer.cached_pil_img), decoded)
    viewer.cropped_region = None
    viewer.last_rendered_ts = -1.0
    viewer.on_slider_change(viewer.obs_datetimes[1].timestamp())
    np.testing.assert_array_equal(np.asarray(viewer.cached_pil_img), decoded)
    viewer.on_slider_change(viewer.obs_datetimes[0].timestamp())
    np.testing.assert_array_equal(np.asarray(viewer.cached_pil_img), want)


def test_damaged_overview_is_ignored_silently(viewer, tmp_path, capsys, choosers):
    path = tmp_path / "bad.zema"
    rc.constant_grid(path, chunk_rgb, sidecars={"overview.tif": b"II*\x00 damaged"})
    viewer.mode_var.set("native_cpu")
    viewer.load_model(str(path))
    assert viewer.is_loaded and viewer._overview is None and choosers.calls == []
    assert "[viewer] overview" not in capsys.readouterr().out


@pytest.mark.parametrize("name, data, nodata", [
    ("half255", np.kron(np.array([[0, 255, 9], [255, 0, 1]], np.uint8),
                        np.ones((10, 10), np.uint8)), 255),
    ("none", np.kron(np.array([[0, 3], [-1, 0]], np.int16), np.ones((20, 30), np.int16)), None),
    ("nan", np.kron(np.float32([[np.nan, 1], [0, np.nan]]), np.ones((2, 3), np.float32)),
     float("nan")),
])
def test_masks_black_the_right_pixels(viewer, tmp_path, capsys, choosers, name, data, nodata):
    open_grid(viewer, tmp_path, chunk_rgb, capsys, dtype="uint8")
    choosers.answers["askopenfilename"] = rc.write_mask(tmp_path / f"{name}.tif", data, nodata)
    viewer.load_mask()
    valid = viewer.external_mask_bool
    frame = ref.rgb_composite(frame_of(chunk_rgb), [0, 1, 2], None, ~valid)
    np.testing.assert_array_equal(np.asarray(viewer.cached_pil_img), frame)
    points = [(x, y) for x in (7, 22, 37, 52) for y in (5, 15, 25, 35)]
    want = [(0, 0, 0) if not valid[y, x] else tuple(frame[y, x]) for x, y in points]
    assert rc.shown_pixels(viewer, points) == want


def test_overview_baked_from_another_frame_is_shown_only_there(viewer, tmp_path, capsys):
    overview = np.full((4, 6, 3), 0.9, np.float32)
    path = tmp_path / "ov1.zema"
    rc.sidecar_container(path, chunk_rgb, overview, t_idx=1, dtype="uint8")
    viewer.mode_var.set("native_cpu")
    viewer.load_model(str(path))
    assert viewer._overview is not None
    decoded = ref.rgb_composite(frame_of(chunk_rgb), [0, 1, 2], None, None)
    np.testing.assert_array_equal(np.asarray(viewer.cached_pil_img), decoded)
    viewer.on_slider_change(viewer.obs_datetimes[1].timestamp())
    assert (np.asarray(viewer.cached_pil_img) == 229).all()


def test_a_uint8_scene_from_the_one_call_road_shows_its_counts(viewer, tmp_path, capsys,
                                                              monkeypatch):
    # Stretch "None" spans physical values 0 .. 1 over levels 0 .. 255: count c (physical
    # c / 255) shows as level c in its band's channel.
    counts = tf.scene_counts("uint8")
    tf.write_frames(tmp_path / "in", counts, dtype="uint8")
    monkeypatch.setenv("ZEMAKIT_TILED_WORKERS", "1")
    tf.one_call(tmp_path / "in", tmp_path / "scene.zema", save_residuals=True,
                residual_threshold=0.004)
    viewer.root.geometry("900x700")
    viewer.root.update()
    viewer.mode_var.set("native_cpu")
    viewer.load_model(str(tmp_path / "scene.zema"))
    capsys.readouterr()
    assert viewer.is_loaded and viewer.stretch_mode.get() == "None"
    points = [(2, 3), (12, 12), (21, 6), (7, 20)]
    for (x, y), got in zip(points, rc.shown_pixels(viewer, points)):
        # Within the residual bound of 0.004 x 255 grey levels, plus the truncation.
        assert np.abs(np.subtract(got, counts[0, y, x], dtype=int)).max() <= 2, (x, y, got)
