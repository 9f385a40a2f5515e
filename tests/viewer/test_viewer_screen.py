"""The crop and pixel tools on a loaded picture, checked on the X display's pixels.

The container holds four constant chunks (2 x 2, each 20 rows x 30 columns, stored as
uint8, so no stretch): every pixel of a chunk shows that chunk's colour exactly.
"""

import numpy as np
import pytest

import render_containers as rc
import render_reference as ref

YELLOW = (255, 255, 0)


def chunk_rgb(k):
    return [0.1 + 0.2 * k[1] + 0.3 * k[2], 0.8 - 0.25 * k[2], 0.05 + 0.4 * k[1]]


def colour(key):
    frame = np.zeros((1, 1, 3), np.float32)
    frame[0, 0] = chunk_rgb(key)
    return tuple(ref.rgb_composite(frame, [0, 1, 2], None, None)[0, 0])


@pytest.fixture
def opened(viewer, tmp_path, capsys):
    path = tmp_path / "four.zema"
    rc.constant_grid(path, chunk_rgb, dtype="uint8")
    viewer.root.geometry("900x700")
    viewer.root.update()
    viewer.mode_var.set("native_cpu")
    viewer.load_model(str(path))
    viewer.root.update()
    capsys.readouterr()
    assert viewer._render_extent == (0, 0, 60, 40) and viewer.img_scale > 5
    return viewer


def canvas_point(viewer, px, py):
    """Canvas position of the centre of picture pixel (px, py)."""
    return (int(viewer.img_offset_x + (px + 0.5) * viewer.img_scale),
            int(viewer.img_offset_y + (py + 0.5) * viewer.img_scale))


def grab(viewer):
    from PIL import ImageGrab
    import os

    viewer.root.update()
    c = viewer.main_canvas
    x0, y0 = c.winfo_rootx(), c.winfo_rooty()
    return ImageGrab.grab(bbox=(x0, y0, x0 + c.winfo_width(), y0 + c.winfo_height()),
                          xdisplay=os.environ["DISPLAY"]).convert("RGB")


def drag(viewer, start, end):
    c = viewer.main_canvas
    c.event_generate("<Button-1>", x=start[0], y=start[1])
    c.event_generate("<B1-Motion>", x=end[0], y=end[1])
    c.event_generate("<ButtonRelease-1>", x=end[0], y=end[1])
    viewer.root.update()


def test_small_drag_leaves_the_yellow_band_on_the_picture(opened):
    opened.crop_btn.invoke()
    x, y = canvas_point(opened, 10, 5)
    drag(opened, (x, y), (x + 9, y + 60))
    assert opened.cropped_region is None
    shot = grab(opened)
    # The band's left edge and bottom edge are yellow; inside it the chunk shows through.
    assert shot.getpixel((x, y + 30)) == YELLOW
    assert shot.getpixel((x + 4, y + 60)) == YELLOW
    assert shot.getpixel((x + 4, y + 30)) == colour((0, 0, 0))
    assert shot.getpixel((x - 6, y + 30)) == colour((0, 0, 0))


def test_crop_shows_the_selected_chunk_and_reset_shows_all(opened):
    opened.crop_btn.invoke()
    # From the centre of picture pixel (31, 21) to that of (58, 38), dragged upwards.
    drag(opened, canvas_point(opened, 58, 38), canvas_point(opened, 31, 21))
    assert opened.cropped_region == (31, 21, 58, 38)
    assert opened._render_extent == (31, 21, 58, 38)
    assert opened.crop_rect_id is None
    shot = grab(opened)
    assert YELLOW not in {c for _, c in shot.getcolors(1 << 20)}
    w, h = opened._render_dims
    for px, py in [(0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1), (w // 2, h // 2)]:
        assert shot.getpixel(canvas_point(opened, px, py)) == colour((0, 1, 1))

    # A second drag inside the crop selects within it: its top-left quarter.
    drag(opened, canvas_point(opened, 0, 0), canvas_point(opened, 13, 8))
    assert opened.cropped_region == (31, 21, 44, 29)

    opened.crop_btn.master.pack_slaves()[3].invoke()  # "⟳ Reset View"
    assert opened.cropped_region is None and opened._render_extent == (0, 0, 60, 40)
    got = rc.shown_pixels(opened, [(15, 10), (45, 10), (15, 30), (45, 30)])
    assert got == [colour(k) for k in [(0, 0, 0), (0, 0, 1), (0, 1, 0), (0, 1, 1)]]


def test_pixel_pick_on_the_picture(opened, iv, monkeypatch, capsys):
    opened_rows = []
    monkeypatch.setattr(iv.ZEMAInteractiveViewer, "popup_trend_window",
                        lambda self, row, col: opened_rows.append((row, col)), raising=False)
    opened.ts_btn.invoke()
    c = opened.main_canvas
    for px, py in [(15, 30), (0, 0), (59, 39)]:
        x, y = canvas_point(opened, px, py)
        c.event_generate("<Button-1>", x=x, y=y)
        c.event_generate("<ButtonRelease-1>", x=x, y=y)
    # Right of the picture, in the canvas margin: nothing.
    right = int(opened.img_offset_x + 60 * opened.img_scale) + 2
    c.event_generate("<Button-1>", x=right, y=10)
    opened.root.update()
    assert opened_rows == [(30, 15), (0, 0), (39, 59)]
    assert capsys.readouterr().out.splitlines() == [
        "Clicked Pixel: 30, 15", "Clicked Pixel: 0, 0", "Clicked Pixel: 39, 59"]
