"""Region cropping and pixel picking with the mouse on the canvas.

Until loading lands, the viewer is given the view that a render leaves: a 200 x 100 image
drawn at scale 2 with a 40-pixel margin on the left.
"""

import pytest
from PIL import Image

W, H = 200, 100


@pytest.fixture
def renders(iv, monkeypatch):
    """The crop each render_image_fast call drew (None for the full image)."""
    drawn = []
    monkeypatch.setattr(iv.ZEMAInteractiveViewer, "render_image_fast",
                        lambda self: drawn.append(self.cropped_region), raising=False)
    return drawn


@pytest.fixture
def trends(iv, monkeypatch):
    opened = []
    monkeypatch.setattr(iv.ZEMAInteractiveViewer, "popup_trend_window",
                        lambda self, row, col: opened.append((row, col)), raising=False)
    return opened


def show(viewer, extent=(0, 0, W, H), dims=(W, H), scale=2.0, offset=(40, 0)):
    viewer.is_loaded = True
    viewer.W, viewer.H = W, H
    viewer._render_extent, viewer._render_dims = extent, dims
    viewer.img_scale = scale
    viewer.img_offset_x, viewer.img_offset_y = offset
    viewer.cached_pil_img = Image.new("RGB", dims)
    return viewer


@pytest.fixture
def shown(viewer, renders):
    return show(viewer)


def drag(viewer, start, end):
    canvas = viewer.main_canvas
    canvas.event_generate("<Button-1>", x=start[0], y=start[1])
    canvas.event_generate("<B1-Motion>", x=(start[0] + end[0]) // 2, y=(start[1] + end[1]) // 2)
    canvas.event_generate("<B1-Motion>", x=end[0], y=end[1])
    canvas.event_generate("<ButtonRelease-1>", x=end[0], y=end[1])
    viewer.root.update()


def rubber_bands(viewer):
    canvas = viewer.main_canvas
    return [(canvas.coords(i), canvas.itemcget(i, "outline"), canvas.itemcget(i, "width"))
            for i in canvas.find_all() if canvas.type(i) == "rectangle"]


def test_crop_button_toggles_mode_and_caption(shown):
    assert shown.crop_btn.cget("text") == "\u2702 Select Region"
    shown.crop_btn.invoke()
    assert shown.crop_mode and shown.crop_btn.cget("text") == "\u2702 Stop Selecting"
    shown.crop_btn.invoke()
    assert not shown.crop_mode and shown.crop_btn.cget("text") == "\u2702 Select Region"


@pytest.mark.parametrize("start, end, region", [
    ((60, 20), (70, 30), (10, 10, 15, 15)),
    ((70, 30), (60, 20), (10, 10, 15, 15)),      # dragged the other way
    ((60, 30), (70, 20), (10, 10, 15, 15)),
    ((0, 0), (600, 400), (0, 0, W, H)),           # into the margins: the whole image
])
def test_drag_selects_a_crop(shown, renders, start, end, region):
    shown.crop_btn.invoke()
    drag(shown, start, end)
    assert shown.cropped_region == region
    assert renders == [region]
    assert rubber_bands(shown) == [] and shown.crop_rect_id is None
    assert shown.crop_mode  # stays on for the next selection


@pytest.mark.parametrize("end", [(69, 40), (80, 29)])
def test_drag_under_ten_pixels_is_ignored(shown, renders, end):
    shown.crop_btn.invoke()
    drag(shown, (60, 20), end)
    assert shown.cropped_region is None and renders == []
    assert rubber_bands(shown) == [([60.0, 20.0, float(end[0]), float(end[1])], "yellow", "2.0")]


def test_second_crop_selects_inside_the_shown_one(viewer, renders):
    # The crop of columns 100..150 and rows 20..45 is shown on a 25 x 12 grid.
    show(viewer, extent=(100, 20, 150, 45), dims=(25, 12))
    viewer.cropped_region = (100, 20, 150, 45)
    viewer.crop_btn.invoke()
    drag(viewer, (40, 0), (60, 20))
    assert viewer.cropped_region == (100, 20, 120, 40)
    # Reaching into the canvas margin selects columns left of the shown crop.
    drag(viewer, (0, 0), (60, 20))
    assert viewer.cropped_region == (60, 20, 120, 40)


def test_crop_that_maps_to_nothing(shown, renders, capsys):
    shown.crop_btn.invoke()
    drag(shown, (450, 10), (470, 30))
    assert capsys.readouterr().out == "Invalid crop region.\n"
    assert shown.cropped_region is None and renders == []
    assert len(rubber_bands(shown)) == 1


def test_nothing_rendered_ignores_the_drag(viewer, renders):
    viewer.crop_btn.invoke()
    drag(viewer, (0, 0), (100, 100))
    assert viewer.cropped_region is None and renders == []


def test_drag_outside_crop_mode_draws_nothing(shown, renders):
    drag(shown, (60, 20), (90, 50))
    assert rubber_bands(shown) == [] and shown.cropped_region is None


def test_leaving_crop_mode_removes_the_rubber_band_and_keeps_the_crop(shown, renders):
    shown.crop_btn.invoke()
    drag(shown, (60, 20), (70, 30))
    drag(shown, (60, 20), (65, 25))  # too small: the band stays
    assert len(rubber_bands(shown)) == 1
    shown.crop_btn.invoke()
    assert rubber_bands(shown) == [] and shown.cropped_region == (10, 10, 15, 15)


def reset_button(viewer):
    return [w for w in viewer.crop_btn.master.pack_slaves()
            if w.winfo_class() == "TButton" and w.cget("text") == "\u27F3 Reset View"][0]


def test_reset_view(shown, renders):
    shown.crop_btn.invoke()
    drag(shown, (60, 20), (65, 25))       # a band too small to apply
    reset_button(shown).invoke()          # no crop: nothing, the band stays
    assert renders == [] and len(rubber_bands(shown)) == 1
    drag(shown, (60, 20), (70, 30))
    drag(shown, (60, 20), (65, 25))
    reset_button(shown).invoke()
    assert shown.cropped_region is None
    assert renders == [(10, 10, 15, 15), None]
    assert rubber_bands(shown) == []
    assert shown.crop_mode  # modes are left as they are


def test_time_series_mode_leaves_crop_mode(shown, renders):
    shown.crop_btn.invoke()
    drag(shown, (60, 20), (65, 25))
    shown.ts_btn.invoke()
    assert shown.ts_mode and not shown.crop_mode
    assert rubber_bands(shown) == []
    assert shown.crop_btn.cget("text") == "\u2702 Select Region"
    assert str(shown.crop_btn.cget("state")) == "disabled"
    assert shown.ts_btn.cget("text") == "\U0001F4C8 Exit Time Series"
    assert shown.main_canvas.cget("cursor") == "crosshair"
    shown.ts_btn.invoke()
    assert not shown.ts_mode and not shown.crop_mode
    assert str(shown.crop_btn.cget("state")) == "normal"
    assert shown.ts_btn.cget("text") == "\U0001F4C8 Time Series"
    assert shown.main_canvas.cget("cursor") == ""


def click(viewer, x, y):
    viewer.main_canvas.event_generate("<Button-1>", x=x, y=y)
    viewer.main_canvas.event_generate("<ButtonRelease-1>", x=x, y=y)
    viewer.root.update()


@pytest.mark.parametrize("point, pixel", [
    ((61, 31), (15, 10)),
    ((40, 0), (0, 0)),
    ((439, 199), (99, 199)),
    ((39, 10), (5, 0)),        # under one image pixel left of the image: column 0
    ((50, -1), (0, 5)),        # and above it: row 0
    ((37, 10), None),          # further left
    ((440, 10), None),         # at the right edge
    ((50, 200), None),         # at the bottom edge
])
def test_pixel_pick(shown, trends, capsys, point, pixel):
    shown.ts_btn.invoke()
    click(shown, *point)
    if pixel is None:
        assert trends == [] and capsys.readouterr().out == ""
    else:
        assert trends == [pixel]
        assert capsys.readouterr().out == f"Clicked Pixel: {pixel[0]}, {pixel[1]}\n"


def test_pixel_pick_in_the_margin_of_a_crop(viewer, renders, trends):
    show(viewer, extent=(100, 20, 150, 45), dims=(25, 12))
    viewer.ts_btn.invoke()
    click(viewer, 0, 0)
    assert trends == [(20, 60)]


def test_pixel_pick_needs_a_loaded_file_and_the_mode(shown, trends):
    click(shown, 61, 31)                 # neither mode
    shown.is_loaded = False
    shown.ts_btn.invoke()
    click(shown, 61, 31)
    assert trends == []
