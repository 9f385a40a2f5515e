"""The settings dialogs on a real Tk: display mode and bands, time-series settings, and the
chunk cache prompt."""

import pytest

import render_containers as rc


def dialog(viewer, title):
    viewer.root.update()
    found = [w for w in viewer.root.winfo_children()
             if w.winfo_class() == "Toplevel" and w.winfo_exists() and w.title() == title]
    assert len(found) <= 1
    return found[0] if found else None


def widgets(root, cls):
    out = []
    for w in root.winfo_children():
        if w.winfo_class() == cls:
            out.append(w)
        out.extend(widgets(w, cls))
    return out


def button(win, text):
    (b,) = [b for b in widgets(win, "TButton") if b.cget("text") == text]
    return b


def renders(viewer):
    calls = []
    viewer.render_image_fast = lambda: calls.append(viewer.display_mode.get())
    return calls


@pytest.mark.parametrize("bands, names, initial, applied", [
    (0, ["Band 1"], ("Band 1",) * 3, [0]),
    (2, ["Band 1", "Band 2"], ("Band 1",) * 3, [0]),
    (4, ["Band 1", "Band 2", "Band 3", "Band 4"], ("Band 1", "Band 3", "Band 2"), [0, 2, 1]),
])
def test_display_settings_choices_and_apply(viewer, bands, names, initial, applied):
    viewer.C = bands
    viewer.bands_idx = [3, 3, 3]
    drawn = renders(viewer)
    viewer.show_display_settings_dialog()
    win = dialog(viewer, "Display Settings")
    assert win is not None and win.grab_current() is not None
    combos = widgets(win, "TCombobox")
    assert [list(viewer.root.tk.splitlist(c.cget("values"))) for c in combos] == [names] * 3
    assert (viewer.rgb_r_var.get(), viewer.rgb_g_var.get(), viewer.rgb_b_var.get()) == initial
    button(win, "Apply").invoke()
    assert viewer.bands_idx == applied and drawn == ["RGB"]
    assert dialog(viewer, "Display Settings") is None


def test_display_settings_changed_band_and_fresh_variables(viewer):
    viewer.C = 5
    renders(viewer)
    viewer.show_display_settings_dialog()
    first = viewer.rgb_r_var
    win = dialog(viewer, "Display Settings")
    widgets(win, "TCombobox")[0].current(4)
    button(win, "Apply").invoke()
    assert viewer.bands_idx == [4, 2, 1]
    viewer.show_display_settings_dialog()
    assert viewer.rgb_r_var is not first and viewer.rgb_r_var.get() == "Band 1"


@pytest.mark.parametrize("press, drawn", [("Apply", ["NDVI"]), ("Cancel", [])])
def test_display_settings_ndvi(viewer, press, drawn):
    viewer.C = 4
    viewer.bands_idx = [0, 1, 2]
    calls = renders(viewer)
    viewer.show_display_settings_dialog()
    win = dialog(viewer, "Display Settings")
    (ndvi,) = [r for r in widgets(win, "TRadiobutton") if r.cget("text") == "NDVI"]
    ndvi.invoke()
    button(win, press).invoke()
    assert viewer.display_mode.get() == "NDVI" and viewer.bands_idx == [0, 1, 2]
    assert calls == drawn and dialog(viewer, "Display Settings") is None


HELP = """TimeSeries Settings:

\u2022 Res (Days): Time interval for time series reconstruction.
  0 = use original observation dates only.

\u2022 Smooth: Smoothing method for time series.
  - None: No smoothing
  - Simple: Moving average
  - Savitzky-Golay: Polynomial smoothing

\u2022 TS Band: Band to display in time series chart."""


@pytest.mark.parametrize("bands, choices", [(0, ["ALL"]), (3, ["ALL", "Band 1", "Band 2",
                                                               "Band 3"])])
def test_timeseries_settings_fields(viewer, bands, choices):
    viewer.C = bands
    viewer.show_timeseries_settings_dialog()
    win = dialog(viewer, "TimeSeries Settings")
    smooth, band = widgets(win, "TCombobox")
    split = viewer.root.tk.splitlist
    assert list(split(smooth.cget("values"))) == ["None", "Simple", "Savitzky-Golay"]
    assert list(split(band.cget("values"))) == choices
    assert [lab.cget("text") for lab in widgets(win, "Label") if "\n" in lab.cget("text")] == [HELP]


def test_timeseries_settings_edits_persist_and_band_resets(viewer):
    viewer.C = 3
    viewer.show_timeseries_settings_dialog()
    win = dialog(viewer, "TimeSeries Settings")
    (entry,) = widgets(win, "TEntry")
    entry.delete(0, "end")
    entry.insert(0, "7")
    smooth, band = widgets(win, "TCombobox")
    smooth.current(2)
    band.current(2)
    assert viewer.ts_band_var.get() == "Band 2"
    old = viewer.ts_band_var
    button(win, "Cancel").invoke()
    assert dialog(viewer, "TimeSeries Settings") is None
    assert viewer.res_var.get() == "7" and viewer.smooth_method.get() == "Savitzky-Golay"
    viewer.show_timeseries_settings_dialog()
    assert viewer.ts_band_var is not old and viewer.ts_band_var.get() == "ALL"
    assert viewer.res_var.get() == "7"


ADVICE = "\nLower values reduce memory use; higher values make repeated pan/zoom faster."


class FakeDataset:
    def __init__(self, info):
        self.info, self.resized = info, []

    def chunk_reader_cache_info(self):
        return self.info

    def set_max_cached_readers(self, value):
        self.resized.append(value)
        return 2


@pytest.mark.parametrize("info, middle", [
    (None, "0 model(s), estimated 0 MiB.\n"),
    ({"entries": 3, "estimated_resident_bytes": 5}, "3 model(s), estimated 0.0 MiB.\n"),
    ({"entries": 1, "estimated_resident_bytes": 3 * 1048576, "decoder_pool": {}},
     "1 model(s), estimated 3.0 MiB.\n"),
    ({"entries": 2, "estimated_resident_bytes": 0,
      "decoder_pool": {"slots": 1, "max_slots": 9, "resident_weight_bytes": 1572864,
                       "uploads": 4, "hits": 7}},
     "2 model(s), estimated 0 MiB.\n\nGPU slots: 1/9; weights: 1.5 MiB; uploads: 4; hits: 7."),
])
def test_chunk_cache_prompt_and_resize(viewer, choosers, capsys, info, middle):
    ds = FakeDataset(info)
    if info is not None:
        viewer.reader._ds = ds
    choosers.answers["askinteger"] = 4
    viewer.show_chunk_cache_dialog()
    ((name, call),) = choosers.calls
    assert name == "askinteger" and call["title"] == "Chunk Cache"
    text = call["message"]  # the prompt, by position
    assert text == ("Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: "
                    + middle + ADVICE)
    assert (call["parent"], call["initialvalue"], call["minvalue"], call["maxvalue"]) == (
        viewer.root, 9, 1, 256)
    released = 0 if info is None else 2
    assert viewer.max_cached_chunk_readers == 4
    assert ds.resized == ([] if info is None else [4])
    assert capsys.readouterr().out == (f"[viewer] chunk reader LRU cache changed to 4; released "
                                       f"{released} resident model(s)\n")


def four_chunk_viewer(viewer, tmp_path, capsys):
    path = tmp_path / "four.zema"
    rc.constant_grid(path, lambda k: [0.1 * (1 + k[1] + k[2])] * 2)
    viewer.mode_var.set("native_cpu")
    viewer.load_model(str(path))
    capsys.readouterr()
    return viewer.reader._ds


@pytest.mark.parametrize("answer, entries, released", [(None, 4, None), (1, 1, 3), (20, 4, 0)])
def test_chunk_cache_on_an_open_file(viewer, choosers, tmp_path, capsys, answer, entries,
                                     released):
    ds = four_chunk_viewer(viewer, tmp_path, capsys)
    assert ds.chunk_reader_cache_info()["entries"] == 4
    choosers.answers["askinteger"] = answer
    viewer.show_chunk_cache_dialog()
    assert ds.chunk_reader_cache_info()["entries"] == entries
    out = capsys.readouterr().out
    if answer is None:
        assert out == "" and viewer.max_cached_chunk_readers == 9
    else:
        assert out == (f"[viewer] chunk reader LRU cache changed to {answer}; released "
                       f"{released} resident model(s)\n")
        assert viewer.max_cached_chunk_readers == answer


def test_chunk_cache_real_prompt(viewer, iv, monkeypatch, capsys):
    from tkinter import simpledialog

    monkeypatch.setattr(iv, "simpledialog", simpledialog)
    typed = []

    def answer(prompt):
        (entry,) = widgets(prompt, "Entry")
        entry.delete(0, "end")
        entry.insert(0, "12")
        typed.append(entry.get())
        (ok,) = [b for b in widgets(prompt, "Button") if b.cget("text") == "OK"]
        ok.invoke()

    def on_map(event):
        # The prompt is answered once it is on screen and waiting.
        if event.widget.winfo_class() == "Toplevel" and event.widget.title() == "Chunk Cache":
            viewer.root.after_idle(answer, event.widget)

    viewer.root.bind_class("Toplevel", "<Map>", on_map)
    try:
        viewer.show_chunk_cache_dialog()
    finally:
        viewer.root.unbind_class("Toplevel", "<Map>")
    assert typed == ["12"] and viewer.max_cached_chunk_readers == 12
    assert "changed to 12; released 0" in capsys.readouterr().out
