"""Constructing the viewer: its window, back end, settings and initial state."""

import tkinter as tk

import pytest

TITLE = "Zemacube Neural Earth Viewer"

# Every plain attribute the constructor gives its initial value.
INITIAL = {
    "loaded_path": None, "decoder_pool": None, "is_loaded": False, "meta": {},
    "H": 0, "W": 0, "C": 0, "full_flat_rows": None, "full_flat_cols": None,
    "active_flat_rows": None, "active_flat_cols": None, "has_mask": False,
    "valid_indices": None, "cached_spatial_coords": None, "max_render_dim": 1600,
    "full_coord_pixel_limit": 50000000, "tk_image_ref": None, "canvas_image_id": None,
    "global_vmax": None, "global_vmin": None, "bands_idx": None, "_cbar_cache": {},
    "img_scale": 1.0, "img_offset_x": 0, "img_offset_y": 0, "crop_mode": False,
    "ts_mode": False, "crop_rect": None, "crop_rect_id": None, "crop_start": None,
    "cached_pil_img": None, "cropped_region": None, "_overview": None,
    "valid_dates_set": set(), "obs_datetimes": [], "current_dt": None,
    "last_rendered_ts": 0, "external_mask_bool": None, "mask_is_static": True,
    "last_mask_t_idx": -1,
    "_STRETCH_MODES": ["None", "Linear", "Linear 1%", "Linear 2%", "Linear 5%",
                       "Optimized Linear"],
    "_STRETCH_PCTS": {"Linear": 0.0, "Linear 1%": 1.0, "Linear 2%": 2.0, "Linear 5%": 5.0},
}

TK_VARIABLES = {
    "mode_var": "native_wgpu", "show_colorbar": True, "ts_band_var": "ALL",
    "display_mode": "RGB", "res_var": "0", "smooth_method": "None",
    "show_current_time_on_ts": True, "apply_mask": True, "stretch_mode": "Linear 2%",
}


@pytest.fixture(autouse=True)
def _no_viewer_settings(monkeypatch):
    monkeypatch.delenv("ZEMAKIT_VIEWER_MAX_CACHED_CHUNKS", raising=False)
    monkeypatch.delenv("ZEMAKIT_VIEWER_WGPU_SLOTS", raising=False)


def test_defaults(viewer):
    assert viewer.root.title() == TITLE
    for name, want in INITIAL.items():
        assert getattr(viewer, name) == want, name
    for name, want in TK_VARIABLES.items():
        assert isinstance(getattr(viewer, name), tk.Variable), name
        assert getattr(viewer, name).get() == want, name
    assert viewer.max_cached_chunk_readers == 9
    assert viewer.max_wgpu_decoder_slots == 9
    assert viewer.reader.model is None
    assert viewer.device == str(viewer.reader.device)
    # Nothing rendered yet: the view geometry appears with the first render.
    assert not hasattr(viewer, "_render_extent")


@pytest.mark.parametrize("mode, want", [("", "native_wgpu"), (None, "native_wgpu"),
                                        ("native_cpu", "native_cpu")])
def test_mode(make_viewer, mode, want):
    viewer = make_viewer(mode=mode)
    assert viewer.mode_var.get() == want
    assert viewer.reader.mode == want


def test_unknown_mode_is_the_readers_error(make_viewer):
    with pytest.raises(ValueError, match="Invalid mode 'bogus'"):
        make_viewer(mode="bogus")


@pytest.mark.parametrize("text, want", [("0", 1), ("-3", 1), ("12", 12), ("100000", 100000)])
@pytest.mark.parametrize("variable, attribute", [
    ("ZEMAKIT_VIEWER_MAX_CACHED_CHUNKS", "max_cached_chunk_readers"),
    ("ZEMAKIT_VIEWER_WGPU_SLOTS", "max_wgpu_decoder_slots"),
])
def test_env_counts(make_viewer, monkeypatch, variable, attribute, text, want):
    monkeypatch.setenv(variable, text)
    viewer = make_viewer()
    assert getattr(viewer, attribute) == want


@pytest.mark.parametrize("variable", ["ZEMAKIT_VIEWER_MAX_CACHED_CHUNKS",
                                      "ZEMAKIT_VIEWER_WGPU_SLOTS"])
@pytest.mark.parametrize("text", ["x1", "2.5"])
def test_env_count_that_is_no_integer(make_viewer, monkeypatch, variable, text):
    monkeypatch.setenv(variable, text)
    with pytest.raises(ValueError, match=variable):
        make_viewer()


@pytest.fixture
def dpi_calls(iv, monkeypatch):
    """Records enable_high_dpi, configure_root and the root's creation, in order."""
    calls = []
    real_tk = iv.tk.Tk

    class RecordedTk(real_tk):
        def __init__(self, *args, **kwargs):
            calls.append(("Tk",))
            super().__init__(*args, **kwargs)

    tk_module = type(iv.tk)("tkinter_recorded")
    tk_module.__dict__.update(iv.tk.__dict__)
    tk_module.Tk = RecordedTk
    monkeypatch.setattr(iv, "tk", tk_module)
    monkeypatch.setattr(iv, "enable_high_dpi", lambda: calls.append(("enable_high_dpi",)))
    monkeypatch.setattr(iv, "configure_root",
                        lambda root: calls.append(("configure_root", root.title())))
    return calls


def test_own_root_is_configured_after_its_title(make_viewer, dpi_calls):
    viewer = make_viewer()
    assert dpi_calls == [("enable_high_dpi",), ("Tk",), ("configure_root", TITLE)]
    assert viewer.root.title() == TITLE


def test_given_master(make_viewer, dpi_calls):
    master = tk.Tk()
    try:
        dpi_calls.clear()
        viewer = make_viewer(master)
        assert viewer.root is master
        assert master.title() == TITLE
        assert dpi_calls == [("enable_high_dpi",)]
    finally:
        master.destroy()


def test_two_viewers_have_their_own_tables_and_variables(make_viewer):
    first, second = make_viewer(), make_viewer()
    first._STRETCH_MODES.append("Extra")
    first._STRETCH_PCTS["Linear"] = 9.0
    first.stretch_mode.set("None")
    first.display_mode.set("NDVI")
    assert second._STRETCH_MODES[-1] == "Optimized Linear"
    assert second._STRETCH_PCTS["Linear"] == 0.0
    assert second.stretch_mode.get() == "Linear 2%"
    assert second.display_mode.get() == "RGB"


def test_window_helpers_never_fail(viewer):
    from zemakit.viewer import dpi
    assert dpi.enable_high_dpi() is None
    scaling = viewer.root.tk.call("tk", "scaling")
    assert dpi.configure_root(viewer.root) is None
    assert viewer.root.tk.call("tk", "scaling") == scaling
