"""The viewer window as a user sees it: menus, toolbar, layout and the controls' wiring."""

import sys
import types

import pytest

SEP = ("separator", None)

# (kind, label) per entry; a cascade's submenu follows as a nested list.
MENU_TREE = [
    ("cascade", "File", [
        ("command", "Open Model..."), ("command", "Load Mask (Optional)..."), SEP,
        ("command", "Save Current View as TIF (Visual)..."), SEP,
        ("command", "Export Current Frame (Raw Data)..."),
        ("command", "Export Time Series (Raw Data)..."), SEP,
        ("command", "Export GIF Animation..."), SEP, ("command", "Exit")]),
    ("cascade", "Option", [
        ("cascade", "Display", [
            ("command", "Display Settings..."), SEP, ("checkbutton", "Show Colorbar"),
            ("checkbutton", "Apply Mask"),
            ("cascade", "Contrast Stretch (RGB)", [
                ("radiobutton", "None"), ("radiobutton", "Linear"),
                ("radiobutton", "Linear 1%"), ("radiobutton", "Linear 2%"),
                ("radiobutton", "Linear 5%"), ("radiobutton", "Optimized Linear")])]),
        ("cascade", "TimeSeries", [
            ("command", "TimeSeries Settings..."), SEP,
            ("checkbutton", "Show Current Time Line")]),
        ("cascade", "Mode", [
            ("radiobutton", "native_wgpu"), ("radiobutton", "native_cuda"),
            ("radiobutton", "native_cpu"), ("radiobutton", "tcnn_cuda")])]),
    ("cascade", "Tools", [
        ("command", "WGPU Adapter..."), ("command", "CUDA Device..."),
        ("command", "Chunk Cache..."), SEP, ("command", "Model Info...")]),
]


def menubar(viewer):
    return viewer.root.nametowidget(viewer.root.cget("menu"))


def read_menu(menu):
    """The menu's entries as MENU_TREE writes them, read from the widget."""
    entries = []
    last = menu.index("end")
    for i in range(0 if last is None else last + 1):
        kind = menu.type(i)
        if kind in ("separator", "tearoff"):
            entries.append((kind, None))
            continue
        label = menu.entrycget(i, "label")
        if kind == "cascade":
            entries.append((kind, label, read_menu(menu.nametowidget(menu.entrycget(i, "menu")))))
        else:
            entries.append((kind, label))
    return entries


def submenu(viewer, *labels):
    menu = menubar(viewer)
    for label in labels:
        menu = menu.nametowidget(menu.entrycget(menu.index(label), "menu"))
    return menu


def test_menu_tree_word_for_word(viewer):
    # A menu bar never shows Tk's default tear-off entry; every menu below it has none.
    entries = [e for e in read_menu(menubar(viewer)) if e[0] != "tearoff"]
    assert entries == MENU_TREE


def toolbar_children(viewer):
    toolbar = viewer.crop_btn.master
    return [(w.winfo_class(), w.cget("text") if "text" in w.keys() else None)
            for w in toolbar.pack_slaves()]


def test_toolbar_left_to_right(viewer):
    assert toolbar_children(viewer) == [
        ("TButton", "\U0001F4C2 Open"), ("TSeparator", None),
        ("TButton", "\u2702 Select Region"), ("TButton", "\u27F3 Reset View"),
        ("TButton", "\U0001F4C8 Time Series"), ("TSeparator", None),
        ("TLabel", "Display:"), ("TCombobox", None), ("TSeparator", None),
        ("TCheckbutton", "Mask"), ("TLabel", "Stretch:"), ("TCombobox", None)]
    assert viewer._disp_combo.get() == "RGB"
    assert list(viewer._disp_combo.cget("values")) == ["RGB", "NDVI"]
    assert list(viewer._stretch_combo.cget("values")) == viewer._STRETCH_MODES
    assert str(viewer._disp_combo.cget("state")) == "readonly"
    assert viewer._stretch_combo.get() == "Linear 2%"


def test_layout_top_to_bottom(viewer):
    """Toolbar above the canvas though the canvas is packed first; slider row at the bottom."""
    toolbar = viewer.crop_btn.master
    canvas, slider, label = viewer.main_canvas, viewer.time_slider, viewer.time_label
    assert viewer.root.pack_slaves()[:2] == [toolbar, canvas]
    assert toolbar.winfo_y() + toolbar.winfo_height() <= canvas.winfo_y()
    assert canvas.winfo_y() + canvas.winfo_height() <= label.winfo_rooty() - viewer.root.winfo_rooty()
    assert label.winfo_rooty() < slider.winfo_rooty()
    assert toolbar.winfo_width() == viewer.root.winfo_width()
    assert canvas.cget("background") == "#202020"
    assert viewer.time_label.cget("text") == "Date: YYYY-MM-DD"
    assert float(slider.cget("from")) == 0.0 and float(slider.cget("to")) == 1.0


def mode_states(viewer):
    menu = submenu(viewer, "Option", "Mode")
    return {menu.entrycget(i, "label"): str(menu.entrycget(i, "state")) for i in range(4)}


@pytest.mark.parametrize("engine, native", [
    (types.SimpleNamespace(HAS_NATIVE=False), False),
    (None, False),  # the import itself fails
    (types.SimpleNamespace(HAS_NATIVE=True), True),
])
def test_mode_entries_follow_the_native_engine(make_viewer, monkeypatch, engine, native):
    monkeypatch.setitem(sys.modules, "zemakit.reader.engine_decoder", engine)
    viewer = make_viewer()
    state = "normal" if native else "disabled"
    assert mode_states(viewer) == {"native_wgpu": state, "native_cuda": state,
                                   "native_cpu": state, "tcnn_cuda": "normal"}
    # The radio mark stays on the constructor's mode even when that entry is disabled.
    assert viewer.mode_var.get() == "native_wgpu"


def test_mode_menu_sets_only_the_mode_variable(viewer):
    menu = submenu(viewer, "Option", "Mode")
    menu.invoke(menu.index("tcnn_cuda"))
    assert viewer.mode_var.get() == "tcnn_cuda"
    assert viewer.reader.mode == "native_wgpu"


@pytest.fixture
def calls(iv, monkeypatch):
    """Replaces the methods the controls call by recorders of their names and arguments."""
    made = []
    names = ["load_model", "load_mask", "save_current_view_as_tif", "save_current_frame_raw",
             "save_time_series_raw", "export_gif_animation", "show_display_settings_dialog",
             "show_timeseries_settings_dialog", "show_wgpu_adapter_dialog",
             "show_cuda_device_dialog", "show_chunk_cache_dialog", "show_model_info_dialog",
             "_on_apply_mask_changed", "_on_stretch_changed", "render_image_fast"]
    for name in names:
        monkeypatch.setattr(iv.ZEMAInteractiveViewer, name,
                            lambda self, *a, _n=name: made.append((_n,) + a), raising=False)
    return made


@pytest.mark.parametrize("path, label, method", [
    (("File",), "Open Model...", "load_model"),
    (("File",), "Load Mask (Optional)...", "load_mask"),
    (("File",), "Save Current View as TIF (Visual)...", "save_current_view_as_tif"),
    (("File",), "Export Current Frame (Raw Data)...", "save_current_frame_raw"),
    (("File",), "Export Time Series (Raw Data)...", "save_time_series_raw"),
    (("File",), "Export GIF Animation...", "export_gif_animation"),
    (("Option", "Display"), "Display Settings...", "show_display_settings_dialog"),
    (("Option", "Display"), "Apply Mask", "_on_apply_mask_changed"),
    (("Option", "Display", "Contrast Stretch (RGB)"), "Linear 5%", "_on_stretch_changed"),
    (("Option", "TimeSeries"), "TimeSeries Settings...", "show_timeseries_settings_dialog"),
    (("Tools",), "WGPU Adapter...", "show_wgpu_adapter_dialog"),
    (("Tools",), "CUDA Device...", "show_cuda_device_dialog"),
    (("Tools",), "Chunk Cache...", "show_chunk_cache_dialog"),
    (("Tools",), "Model Info...", "show_model_info_dialog"),
])
def test_menu_entries_call_their_methods(calls, make_viewer, path, label, method):
    viewer = make_viewer()
    menu = submenu(viewer, *path)
    menu.invoke(menu.index(label))
    assert calls == [(method,)]


def test_check_entries_share_variables_with_the_toolbar(calls, make_viewer):
    viewer = make_viewer()
    display = submenu(viewer, "Option", "Display")
    display.invoke(display.index("Show Colorbar"))
    assert viewer.show_colorbar.get() is False and calls == []
    display.invoke(display.index("Apply Mask"))
    assert viewer.apply_mask.get() is False
    mask_button = [w for w in viewer.crop_btn.master.pack_slaves()
                   if w.winfo_class() == "TCheckbutton"][0]
    mask_button.invoke()
    assert viewer.apply_mask.get() is True
    assert calls == [("_on_apply_mask_changed",)] * 2
    ts = submenu(viewer, "Option", "TimeSeries")
    ts.invoke(ts.index("Show Current Time Line"))
    assert viewer.show_current_time_on_ts.get() is False


def test_stretch_menu_and_selector_in_step(calls, make_viewer):
    viewer = make_viewer()
    stretch = submenu(viewer, "Option", "Display", "Contrast Stretch (RGB)")
    stretch.invoke(stretch.index("Optimized Linear"))
    viewer.root.update()
    assert viewer._stretch_combo.get() == "Optimized Linear"
    viewer._stretch_combo.set("Linear 1%")
    viewer._stretch_combo.event_generate("<<ComboboxSelected>>")
    viewer.root.update()
    assert viewer.stretch_mode.get() == "Linear 1%"
    assert stretch.entrycget(stretch.index("Linear 1%"), "value") == "Linear 1%"
    assert calls == [("_on_stretch_changed",)] * 2


def test_toolbar_open_calls_load_model(calls, make_viewer):
    viewer = make_viewer()
    open_button = viewer.crop_btn.master.pack_slaves()[0]
    open_button.invoke()
    assert calls == [("load_model",)]


@pytest.mark.parametrize("loaded", [False, True])
def test_display_selector(calls, make_viewer, loaded):
    viewer = make_viewer()
    viewer.is_loaded = loaded
    viewer.global_vmin, viewer.global_vmax = 1.0, 2.0
    seen = []
    viewer.on_slider_change = lambda val: seen.append((val, viewer.last_rendered_ts))
    viewer.time_slider.set(0.5)
    viewer._disp_combo.set("NDVI")
    viewer._disp_combo.event_generate("<<ComboboxSelected>>")
    viewer.root.update()
    assert viewer.display_mode.get() == "NDVI"
    if loaded:
        assert seen == [(0.5, -1.0)]
        assert (viewer.global_vmin, viewer.global_vmax) == (None, None)
    else:
        assert seen == [] and viewer.global_vmin == 1.0
    assert calls == []


def test_exit_ends_the_main_loop(viewer):
    file_menu = submenu(viewer, "File")
    # The loop returns once Exit has run; a stuck loop fails by the test's timeout.
    viewer.root.after_idle(lambda: file_menu.invoke(file_menu.index("Exit")))
    viewer.run()
