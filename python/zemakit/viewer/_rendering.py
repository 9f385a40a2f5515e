"""Frame rendering: the contrast stretch, the composite pictures, the colour bar and the
placement on the canvas.

The pixel work is core's (zemakit.viewer._render); this module keeps what belongs to the
toolkit and the libraries: the Tk variables and canvas, the colour table taken from
matplotlib's registry, Pillow's images, fonts and labels, the photo image. The bilinear
resize to the canvas is core's copy of Pillow's, byte for byte.
"""

import matplotlib
import numpy as np
from PIL import Image

from zemakit.viewer import _host
from zemakit.viewer import _render

# Every tenth row and column feeds the stretch bounds.
_STRETCH_STEP = 10
_NDVI_CMAP = "RdYlGn"
_LABEL_COLOUR = (255, 255, 255)
_CORE_RESIZE_MODES = ("RGB", "L")

_color_tables = {}


def _color_table(name):
    """The 8-bit table of colour map `name`: its colours times 255.0, truncated."""
    table = _color_tables.get(name)
    if table is None:
        cmap = matplotlib.colormaps[name]
        table = (cmap(np.arange(cmap.N))[:, :3] * 255.0).astype(np.uint8)
        _color_tables[name] = table
    return table


class _Picture(Image.Image):
    """A picture over the pixel array core composed. Pillow copies the pixels in when
    something first reads them; the canvas shows a resized copy made from the array itself,
    so a frame that is never read back costs no copy."""

    _pixels = None  # also for a copy that pickle makes without __init__

    def __init__(self, pixels, mode):
        super().__init__()
        self._pixels = pixels
        self.mode = mode
        self._size = (pixels.shape[1], pixels.shape[0])

    def load(self):
        if self.im is None and self._pixels is not None:
            self.im = Image.fromarray(self._pixels, self.mode).im
            self._pixels = None  # from here on the image may change in place
        return super().load()

    def frombytes(self, *args, **kwargs):
        self.load()
        return super().frombytes(*args, **kwargs)


def _unread_pixels(picture):
    """The array under a picture nothing has read or changed yet, else None."""
    return getattr(picture, "_pixels", None) if isinstance(picture, _Picture) else None


# ---- contrast stretch ----

def _stretch_sample(self, pixels):
    return _render.stretch_sample(np.asarray(pixels))


def _compute_stretch_bounds(self, sample):
    mode = self.stretch_mode.get()
    return _render.stretch_bounds(sample, mode, self._STRETCH_PCTS.get(mode))


def _on_stretch_changed(self):
    if not self.is_loaded:
        return
    self.global_vmax, self.global_vmin = None, None
    self.last_rendered_ts = -1.0
    self.on_slider_change(self.time_slider.get())


# ---- frame rendering ----

def _nearest_observation(self):
    if not self.obs_datetimes:
        return 0
    times = np.array([dt.timestamp() for dt in self.obs_datetimes], dtype=np.float64)
    return int(_render.nearest_observation(times, self.current_dt.timestamp()))


def render_image_fast(self):
    if not self.is_loaded:
        return
    m = _host.module
    display = self.display_mode.get() if hasattr(self, "display_mode") else "RGB"
    meta = self.reader.dataset_meta
    start = m._naive_iso(meta["global_start_date"])
    end = m._naive_iso(meta["global_end_date"])
    t_norm = m.normalize_time(self.current_dt, start, end)
    t_idx = _nearest_observation(self)
    cropped = bool(self.cropped_region)
    # The overview shows the frame it was baked from, and only the full extent.
    use_overview = (getattr(self.reader, "is_composite", False) and self._overview is not None
                    and not cropped and t_idx == getattr(self, "_overview_t_idx", 0))
    masking = bool(self.apply_mask.get()) and self.has_mask
    extent, dims, rows, cols = _render.render_grid(
        self.W, self.H, self.cropped_region if cropped else None, self.max_render_dim)
    self._render_extent, self._render_dims = extent, dims
    render_w, render_h = dims

    nodata = None
    external = self.external_mask_bool
    if masking and not use_overview and external is not None:
        nodata = _render.invalid_at_grid(external, rows, cols)
    if use_overview:
        vals = _render.resample_nearest(self._overview, render_h, render_w)
    else:
        container_mask = masking and external is None
        vals = self.reader.render_decimated_window(
            t_norm=t_norm, t_idx=t_idx, row_idx_np=rows, col_idx_np=cols,
            apply_mask=container_mask, add_residuals=self.reader.has_residuals)
        if container_mask:
            nodata = _render.nonfinite_flags(vals)

    if vals.shape[0] * vals.shape[1] == 0:
        picture = m.Image.new("RGB", (render_w, render_h))
    else:
        picture = self._render_composite_image(vals, display, nodata, render_h, render_w)
    self.cached_pil_img = picture
    self.display_cropped_image(picture)


def _shown_picture(m, pil_img, width, height):
    """Pillow's bilinear resize of the picture; core's copy of it (the same bytes, on every
    core) for the modes it covers."""
    if pil_img.size == (width, height) and _unread_pixels(pil_img) is not None:
        return pil_img  # Pillow's resize to the same size is a copy
    if pil_img.mode not in _CORE_RESIZE_MODES or pil_img.size == (width, height):
        return pil_img.resize((width, height), m.Image.Resampling.BILINEAR)
    pixels = _unread_pixels(pil_img)
    if pixels is None:
        pixels = np.asarray(pil_img)
    shown = _render.resize_bilinear(pixels, width, height)
    return m.Image.fromarray(shown, pil_img.mode)


def display_cropped_image(self, pil_img):
    m = _host.module
    canvas = self.main_canvas
    scale, new_w, new_h, x_off, y_off = _render.fit_to_canvas(
        canvas.winfo_width(), canvas.winfo_height(), pil_img.width, pil_img.height)
    shown = _shown_picture(m, pil_img, new_w, new_h)
    # A frame of the shown size and mode goes into the photo on the canvas: Tk redraws it in
    # place instead of building a new photo for the display.
    photo, key = getattr(self, "_shown_photo", (None, None))
    if (self.canvas_image_id is not None and photo is not None and self.tk_image_ref is photo
            and key == (shown.mode, shown.size)):
        photo.paste(shown)
        canvas.coords(self.canvas_image_id, x_off, y_off)
    else:
        self.tk_image_ref = m.ImageTk.PhotoImage(image=shown, master=self.root)
        self._shown_photo = (self.tk_image_ref, (shown.mode, shown.size))
        if self.canvas_image_id is None:
            self.canvas_image_id = canvas.create_image(x_off, y_off, image=self.tk_image_ref,
                                                       anchor=m.tk.NW)
        else:
            canvas.itemconfig(self.canvas_image_id, image=self.tk_image_ref)
            canvas.coords(self.canvas_image_id, x_off, y_off)
    self.img_scale = scale
    self.img_offset_x, self.img_offset_y = x_off, y_off


# ---- composite pictures ----

def _render_composite_image(self, vals, mode, nodata_dec, render_H, render_W):
    m = _host.module
    vals = np.asarray(vals, dtype=np.float32)
    if vals.ndim == 2:
        vals = vals[..., np.newaxis]
    bands = vals.shape[2]
    if mode == "RGB" and bands >= 3:
        return _rgb_composite(self, m, vals, nodata_dec)
    if mode == "RGB":
        return _Picture(_render.compose_grey(vals, nodata_dec), "L")
    if mode == "NDVI":
        if bands < 2:
            return self._render_composite_image(vals, "RGB", nodata_dec, render_H, render_W)
        ndvi = _render.ndvi(vals, nodata_dec)
        show = self.show_colorbar
        with_bar = show.get() if isinstance(show, m.tk.BooleanVar) else True
        render = self._render_with_colorbar if with_bar else self._render_without_colorbar
        return render(ndvi, _NDVI_CMAP, -1.0, 1.0)
    raise ValueError(f"Unknown mode {mode}")


def _band_list(bands_idx, count):
    chosen = []
    for b in bands_idx or [0, 1, 2]:
        b = min(int(b), count - 1)
        chosen.append(b + count if b < 0 else b)  # numpy's counting from the end
    return chosen


def _rgb_composite(self, m, vals, nodata_dec):
    bands = _band_list(self.bands_idx, vals.shape[2])
    mode = self.stretch_mode.get()
    bounds = None
    if mode != "None":
        if self.global_vmax is None or self.global_vmin is None:
            pixels = _render.strided_pixels(vals, bands, nodata_dec, _STRETCH_STEP)
            sample = self._stretch_sample(pixels)
            if sample.size > 0:
                self.global_vmin, self.global_vmax = self._compute_stretch_bounds(sample)
                print(f"Stretch [{mode}]: [{self.global_vmin:.4f}, {self.global_vmax:.4f}]")
        upper = self.global_vmax if self.global_vmax is not None else 1.0
        lower = self.global_vmin if self.global_vmin is not None else 0.0
        bounds = (lower, upper)
    return _Picture(_render.compose_rgb(vals, bands, bounds, nodata_dec), "RGB")


# ---- colour-mapped frames and the colour bar ----

def _plane(arr):
    arr = np.asarray(arr)
    if arr.ndim != 2:
        raise ValueError(f"expected a two-dimensional array, got {arr.ndim} dimensions")
    return arr


def _render_without_colorbar(self, arr, cmap_name, vmin, vmax):
    arr = _plane(arr)
    table = _color_table(cmap_name)
    return _Picture(_render.colormap(arr, table, vmin, vmax), "RGB")


def _render_with_colorbar(self, arr, cmap_name, vmin, vmax):
    arr = _plane(arr)
    table = _color_table(cmap_name)
    bar = self._get_cached_colorbar(cmap_name, vmin, vmax, arr.shape[0])
    out = _render.colormap_with_colorbar(arr, table, vmin, vmax, np.asarray(bar))
    return _Picture(out, "RGB")


def _get_cached_colorbar(self, cmap_name, vmin, vmax, height):
    m = _host.module
    h_bucket = int(_render.colorbar_bucket(int(height)))
    key = (cmap_name, float(vmin), float(vmax), h_bucket)
    bar = self._cbar_cache.get(key)
    if bar is not None:
        return bar
    table = _color_table(cmap_name)
    cb_width = int(_render.colorbar_strip_width(h_bucket))
    bar = m.Image.fromarray(_render.colorbar_strip(table, h_bucket, cb_width), "RGB")
    try:
        draw = m.ImageDraw.Draw(bar)
        try:
            font = m.ImageFont.truetype("arial.ttf", 42)
        except Exception:  # noqa: BLE001 - any font failure falls back silently
            font = m.ImageFont.load_default()
        draw.text((cb_width + 5, 5), format(vmax, ".3g"), fill=_LABEL_COLOUR, font=font)
        draw.text((cb_width + 5, h_bucket - 50), format(vmin, ".3g"), fill=_LABEL_COLOUR,
                  font=font)
    except Exception as e:  # noqa: BLE001
        print(f"Warning: Could not add colorbar text labels: {e}")
    self._cbar_cache[key] = bar
    return bar
