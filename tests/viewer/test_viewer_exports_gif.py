"""The GIF export: its dialog's checks, the frame range, the written animation and the view
put back afterwards."""

import tkinter as tk
from tkinter import ttk

import numpy as np
import pytest
from PIL import Image

import render_containers as rc


def values(k):
    # Each frame is a chunk of its own with its own values, so no two GIF frames are equal.
    return [0.2 + 0.5 * k[2], 0.1 + 0.2 * k[0], 0.9 - 0.2 * k[0]]


TIMES = ["2021-01-01", "2021-01-02T08:00", "2021-01-02T16:00", "2021-01-05", "2021-01-09"]


@pytest.fixture
def loaded(viewer, tmp_path, capsys):
    path = tmp_path / "c.zema"
    rc.constant_grid(path, values, grid=(5, 1, 2), chunk=(1, 20, 30), times=TIMES)
    viewer.mode_var.set("native_cpu")
    viewer.load_model(str(path))
    capsys.readouterr()
    return viewer


def widgets(parent):
    for w in parent.winfo_children():
        yield w
        yield from widgets(w)


def dialog(viewer):
    """The open export dialog's fields and buttons."""
    (top,) = [w for w in viewer.root.winfo_children()
              if isinstance(w, tk.Toplevel) and w.title() == "Export GIF Animation"]
    every = list(widgets(top))
    combos = [w for w in every if isinstance(w, ttk.Combobox)]
    entries = [w for w in every if isinstance(w, ttk.Entry) and not isinstance(w, ttk.Combobox)]
    buttons = {w.cget("text"): w for w in every if isinstance(w, ttk.Button)}
    info = [w.cget("text") for w in every if isinstance(w, tk.Label)][-1]
    return top, combos, entries, buttons, info


def run_export(viewer, start=None, end=None, interval=None, scale=None):
    viewer.export_gif_animation()
    top, combos, entries, buttons, _ = dialog(viewer)
    for field, value in zip(combos, (start, end)):
        if value is not None:
            field.set(value)
    for field, value in zip(entries, (interval, scale)):
        if value is not None:
            field.delete(0, tk.END)
            field.insert(0, value)
    buttons["Export"].invoke()
    return top


def boxes(choosers):
    return [(n, c.get("title"), c.get("message")) for n, c in choosers.calls
            if n.startswith("show")]


def test_warnings_before_any_dialog(viewer, choosers):
    viewer.export_gif_animation()
    viewer.is_loaded, viewer.obs_datetimes = True, []
    viewer.export_gif_animation()
    assert boxes(choosers) == [("showwarning", "Warning", "No model loaded."),
                               ("showwarning", "Warning", "No time series data available.")]
    assert not [w for w in viewer.root.winfo_children() if isinstance(w, tk.Toplevel)]


def test_dialog_fields(loaded):
    loaded.cropped_region = (0, 0, 10, 10)
    loaded.export_gif_animation()
    top, combos, entries, buttons, info = dialog(loaded)
    dates = ["2021-01-01", "2021-01-02", "2021-01-02", "2021-01-05", "2021-01-09"]
    assert [list(c.cget("values")) for c in combos] == [dates, dates]
    assert [c.get() for c in combos] == ["2021-01-01", "2021-01-09"]
    assert [e.get() for e in entries] == ["500", "0.5"]
    assert info == f"Current Mode: RGB\nRGB Bands: {loaded.bands_idx}\nCrop Region: Active"
    assert set(buttons) == {"Export", "Cancel"}
    buttons["Cancel"].invoke()
    assert not top.winfo_exists()


@pytest.mark.parametrize("interval, scale, error", [
    ("0", "0.5", "Invalid interval value. Must be a positive integer."),
    ("-10", "0.5", "Invalid interval value. Must be a positive integer."),
    ("abc", "0.5", "Invalid interval value. Must be a positive integer."),
    ("2.5", "0.5", "Invalid interval value. Must be a positive integer."),
    ("500", "0.09", "Invalid scale value. Must be between 0.1 and 1.0."),
    ("500", "1.01", "Invalid scale value. Must be between 0.1 and 1.0."),
    ("500", "abc", "Invalid scale value. Must be between 0.1 and 1.0."),
])
def test_bad_values_keep_the_dialog(loaded, choosers, interval, scale, error):
    top = run_export(loaded, interval=interval, scale=scale)
    assert boxes(choosers) == [("showerror", "Error", error)]
    assert top.winfo_exists()
    assert not any(n == "asksaveasfilename" for n, _ in choosers.calls)


def test_reversed_dates_after_the_dialog_closed(loaded, choosers):
    top = run_export(loaded, start="2021-01-09", end="2021-01-01")
    assert boxes(choosers) == [("showerror", "Error", "Start date must be before end date.")]
    assert not top.winfo_exists()


def test_cancelled_save_renders_nothing(loaded, choosers, monkeypatch):
    rendered = []
    monkeypatch.setattr(loaded, "render_image_fast", lambda: rendered.append(1))
    choosers.answers["asksaveasfilename"] = ""
    run_export(loaded)
    (name, call), = choosers.calls
    assert call == {"defaultextension": ".gif",
                    "initialfile": "ZEMA_RGB_2021-01-01_2021-01-09.gif",
                    "filetypes": [("GIF", "*.gif")]}
    assert rendered == []


@pytest.mark.parametrize("start, end, interval, scale, n_frames, size", [
    ("2021-01-01", "2021-01-09", " 500 ", "0.5", 5, (30, 10)),
    ("2021-01-05", "2021-01-05", "120", "1.0", 1, (60, 20)),
    ("2021-01-01", "2021-01-02", "40", "0.1", 2, (6, 2)),  # the day's first observation
    ("2021-01-02", "2021-01-09", "40", "0.25", 4, (15, 5)),
])
def test_written_animation(loaded, choosers, tmp_path, capsys, start, end, interval, scale,
                           n_frames, size):
    loaded.time_slider.set(loaded.obs_datetimes[3].timestamp())
    loaded.on_slider_change(loaded.time_slider.get())
    before = (loaded.current_dt, loaded.display_mode.get(), list(loaded.bands_idx))
    shown = np.asarray(loaded.cached_pil_img).copy()
    out = tmp_path / "anim.gif"
    choosers.answers["asksaveasfilename"] = str(out)
    capsys.readouterr()
    run_export(loaded, start, end, interval, scale)
    with Image.open(out) as gif:
        assert (gif.format, gif.n_frames, gif.size) == ("GIF", n_frames, size)
        assert gif.info["duration"] == int(interval) and gif.info["loop"] == 0
    assert boxes(choosers) == [("showinfo", "Success", f"GIF saved to:\n{out}")]
    progress = "".join(f"Progress: {k + 1}/{n_frames}\n" for k in range(0, n_frames, 5))
    assert capsys.readouterr().out == (
        f"Generating GIF for {n_frames} frames...\n{progress}"
        f"Saving GIF with {n_frames} frames...\nGIF saved to {out}\n")
    assert (loaded.current_dt, loaded.display_mode.get(), list(loaded.bands_idx)) == before
    np.testing.assert_array_equal(np.asarray(loaded.cached_pil_img), shown)
    assert not (tmp_path / "anim.gif.part").exists()


def test_failed_frame_restores_the_view_and_keeps_the_old_file(loaded, choosers, tmp_path,
                                                               capsys, monkeypatch, iv):
    before = loaded.current_dt
    shown = np.asarray(loaded.cached_pil_img).copy()
    out = tmp_path / "old.gif"
    out.write_bytes(b"kept")
    choosers.answers["asksaveasfilename"] = str(out)
    real = loaded.render_image_fast
    count = []

    def third_fails():
        count.append(1)
        if len(count) == 3:
            raise RuntimeError("render failed")
        real()

    monkeypatch.setattr(loaded, "render_image_fast", third_fails)
    run_export(loaded)
    assert boxes(choosers) == [("showerror", "Export Error", "render failed")]
    assert loaded.current_dt == before
    np.testing.assert_array_equal(np.asarray(loaded.cached_pil_img), shown)
    assert out.read_bytes() == b"kept"
    assert "RuntimeError" in capsys.readouterr().err


def test_failed_save_keeps_the_old_file(loaded, choosers, tmp_path, monkeypatch):
    out = tmp_path / "old.gif"
    out.write_bytes(b"kept")
    choosers.answers["asksaveasfilename"] = str(out)

    def refuse(self, *args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(Image.Image, "save", refuse)
    run_export(loaded)
    assert boxes(choosers) == [("showerror", "Export Error", "disk full")]
    assert out.read_bytes() == b"kept" and not (tmp_path / "old.gif.part").exists()


def test_skipped_frames_end_in_a_warning(loaded, choosers, tmp_path, capsys, monkeypatch):
    def nothing():
        loaded.cached_pil_img = None

    monkeypatch.setattr(loaded, "render_image_fast", nothing)
    choosers.answers["asksaveasfilename"] = str(tmp_path / "none.gif")
    run_export(loaded, start="2021-01-05")
    assert boxes(choosers) == [("showwarning", "Warning", "No frames generated.")]
    assert "Skipping frame 1: no image rendered\nSkipping frame 2: no image rendered\n" in \
        capsys.readouterr().out
    assert not (tmp_path / "none.gif").exists()
