"""The desktop viewer of .zema containers: `ZEMAInteractiveViewer` and `start_viewer`.

Run ``python3 -m zemakit.viewer.interactive`` (or call `start_viewer`) to open the window.
The class's methods live in the private modules beside this one; they look this module's
names up when they run.
"""

import tkinter as tk
from tkinter import filedialog, messagebox, simpledialog, ttk

import matplotlib.pyplot as plt
from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg
from matplotlib.figure import Figure
import matplotlib.dates as mdates
import matplotlib

import numpy as np
import os
import sys
from pathlib import Path

# Loaded as a file outside its package: the package folder's parent goes first on the
# search path, so the package imports below find this source tree.
if not __package__:
    _source_root = str(Path(__file__).resolve().parents[2])
    try:
        sys.path.remove(_source_root)
    except ValueError:
        pass
    sys.path.insert(0, _source_root)

# GDAL finds its data files only through GDAL_DATA when it lives under the interpreter's
# prefix; set it before rasterio loads GDAL.
if not os.environ.get("GDAL_DATA"):
    for _candidate in (Path(sys.prefix, "Library", "share", "gdal"),
                       Path(sys.prefix, "share", "gdal")):
        if (_candidate / "gdalvrt.xsd").is_file():
            os.environ["GDAL_DATA"] = str(_candidate)
            break

import rasterio
from rasterio.enums import Resampling
from datetime import datetime, timedelta
from PIL import Image, ImageTk, ImageDraw, ImageFont

from zemakit.reader.reader import ZEMAReader
from zemakit.reader.engine_decoder import NativeWgpuDecoderPool
from zemakit.dataset import ZEMADataset
from zemakit.overview import _overview_frame, _overview_with_frame, read_overview
from zemakit.viewer.tilemosaic import MultiChunkReaderShim
from zemakit.utils.date_utils import normalize_time, parse_naive_iso
from zemakit.viewer.dpi import configure_root, enable_high_dpi

try:
    import torch
except ImportError:
    torch = None

DEFAULT_MAX_CACHED_CHUNK_READERS = 9
DEFAULT_MAX_WGPU_DECODER_SLOTS = 9


def _naive_iso(s):
    """The wall-clock date-time a stored timestamp writes, naive: a zone is dropped, not
    applied.

    Raises
    ------
    TypeError
        `s` is not a str.
    ValueError
        Text that is no "YYYY-MM-DD[THH[:MM[:SS[.fff|.ffffff]]]]" once the zone is cut.
    """
    return parse_naive_iso(s)


try:
    from scipy.signal import savgol_filter
except Exception:  # noqa: BLE001 - a broken SciPy only turns smoothing off
    savgol_filter = None


def _viewer_default_mode():
    return "native_wgpu"


def _display_device(reader_device):
    return reader_device if isinstance(reader_device, str) else str(reader_device)


from zemakit.viewer import _host  # noqa: E402
from zemakit.viewer import _crop, _state, _timenav, _ui  # noqa: E402
from zemakit.viewer import _loading, _mask, _rendering  # noqa: E402
from zemakit.viewer import _devices, _dialogs, _modelinfo  # noqa: E402
from zemakit.viewer import _export_methods, _series  # noqa: E402

_host.module = sys.modules[__name__]


class ZEMAInteractiveViewer:
    """The viewer window: opens a container, shows one moment on the canvas, steps through
    time, crops, picks pixels for their series and exports.

    Parameters
    ----------
    master : tkinter.Tk, optional
        The window to use as the viewer's root; a new root window when None.
    mode : str, optional
        Decode mode for the files opened ("native_wgpu", "native_cpu", "native_cuda",
        "tcnn_cuda"); None or "" gives "native_wgpu".

    Raises
    ------
    ValueError
        An unknown mode, or ZEMAKIT_VIEWER_MAX_CACHED_CHUNKS or ZEMAKIT_VIEWER_WGPU_SLOTS
        set to a text that is no integer.
    """

    __init__ = _state.init
    run = _state.run
    setup_ui = _ui.setup_ui
    on_slider_change = _timenav.on_slider_change
    jump_to_click_slider = _timenav.jump_to_click_slider
    step_time = _timenav.step_time
    on_window_resize = _timenav.on_window_resize
    _sync_crop_btn = _crop._sync_crop_btn
    toggle_crop_mode = _crop.toggle_crop_mode
    toggle_ts_mode = _crop.toggle_ts_mode
    on_canvas_press = _crop.on_canvas_press
    on_canvas_drag = _crop.on_canvas_drag
    on_canvas_release = _crop.on_canvas_release
    reset_to_full_image = _crop.reset_to_full_image
    on_click_canvas = _crop.on_click_canvas
    load_model = _loading.load_model
    _prepare_spatial_coords = _loading._prepare_spatial_coords
    _reset_app_state = _loading._reset_app_state
    _stretch_sample = _rendering._stretch_sample
    _compute_stretch_bounds = _rendering._compute_stretch_bounds
    _on_stretch_changed = _rendering._on_stretch_changed
    render_image_fast = _rendering.render_image_fast
    display_cropped_image = _rendering.display_cropped_image
    _render_composite_image = _rendering._render_composite_image
    _render_with_colorbar = _rendering._render_with_colorbar
    _render_without_colorbar = _rendering._render_without_colorbar
    _get_cached_colorbar = _rendering._get_cached_colorbar
    load_mask = _mask.load_mask
    _on_apply_mask_changed = _mask._on_apply_mask_changed
    show_display_settings_dialog = _dialogs.show_display_settings_dialog
    apply_display_settings = _dialogs.apply_display_settings
    show_timeseries_settings_dialog = _dialogs.show_timeseries_settings_dialog
    show_chunk_cache_dialog = _dialogs.show_chunk_cache_dialog
    _gather_model_info = _modelinfo._gather_model_info
    show_model_info_dialog = _modelinfo.show_model_info_dialog
    show_wgpu_adapter_dialog = _devices.show_wgpu_adapter_dialog
    show_cuda_device_dialog = _devices.show_cuda_device_dialog
    popup_trend_window = _series.popup_trend_window
    _generate_raw_data_for_t = _export_methods._generate_raw_data_for_t
    save_current_view_as_tif = _export_methods.save_current_view_as_tif
    save_current_frame_raw = _export_methods.save_current_frame_raw
    save_time_series_raw = _export_methods.save_time_series_raw
    export_gif_animation = _export_methods.export_gif_animation


def start_viewer():
    """Opens the viewer window and runs it until it is closed."""
    app = ZEMAInteractiveViewer()
    app.root.mainloop()


if __name__ == "__main__":
    start_viewer()
