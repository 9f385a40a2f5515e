"""Region cropping with a rubber band, and picking a pixel for its time series.

The canvas-to-pixel arithmetic is core's (zemakit.viewer._render); these handlers keep the
modes, the rubber band and the buttons.
"""

from zemakit.viewer._render import crop_from_drag, pick_pixel


def _drop_rubber_band(self):
    if self.crop_rect_id is not None:
        self.main_canvas.delete(self.crop_rect_id)
        self.crop_rect_id = None


def _sync_crop_btn(self):
    self.crop_btn.config(text="\u2702 Stop Selecting" if self.crop_mode else "\u2702 Select Region")


def toggle_crop_mode(self):
    self.crop_mode = not self.crop_mode
    self._sync_crop_btn()
    if not self.crop_mode:
        _drop_rubber_band(self)


def toggle_ts_mode(self):
    self.ts_mode = not self.ts_mode
    if self.ts_mode:
        if self.crop_mode:
            self.crop_mode = False
            _drop_rubber_band(self)
            self._sync_crop_btn()
        self.main_canvas.config(cursor="crosshair")
        self.ts_btn.config(text="\U0001F4C8 Exit Time Series")
        if hasattr(self, "crop_btn"):
            self.crop_btn.config(state="disabled")
    else:
        self.main_canvas.config(cursor="")
        self.ts_btn.config(text="\U0001F4C8 Time Series")
        if hasattr(self, "crop_btn"):
            self.crop_btn.config(state="normal")


def on_canvas_press(self, event):
    if self.crop_mode:
        self.crop_start = (event.x, event.y)
    elif self.ts_mode:
        self.on_click_canvas(event)


def on_canvas_drag(self, event):
    if not self.crop_mode or self.crop_start is None:
        return
    if self.crop_rect_id is not None:
        self.main_canvas.delete(self.crop_rect_id)
    x0, y0 = self.crop_start
    self.crop_rect_id = self.main_canvas.create_rectangle(x0, y0, event.x, event.y,
                                                          outline="yellow", width=2)


def _shown_view(self):
    """(`_render_extent`, `_render_dims`) of the last render, or (None, None) before it."""
    if not hasattr(self, "_render_extent"):
        return None, None
    return self._render_extent, self._render_dims


def on_canvas_release(self, event):
    if not self.crop_mode or self.crop_start is None:
        return
    extent, dims = _shown_view(self)
    if self.cached_pil_img is None:
        extent, dims = None, None
    verdict, region = crop_from_drag(self.crop_start, (event.x, event.y), self.img_scale,
                                     self.img_offset_x, self.img_offset_y, extent, dims,
                                     self.W, self.H)
    if verdict == "ignored":
        return
    if verdict == "empty":
        print("Invalid crop region.")
        return
    self.cropped_region = region
    self.render_image_fast()
    _drop_rubber_band(self)


def reset_to_full_image(self):
    if self.cropped_region is None:
        return
    self.cropped_region = None
    _drop_rubber_band(self)
    self.render_image_fast()


def on_click_canvas(self, event):
    if not self.is_loaded:
        return
    x = self.main_canvas.canvasx(event.x)
    y = self.main_canvas.canvasy(event.y)
    extent, dims = _shown_view(self)
    picked = pick_pixel(x, y, self.img_scale, self.img_offset_x, self.img_offset_y, extent,
                        dims, self.W, self.H)
    if picked is None:
        return
    row, col = picked
    print(f"Clicked Pixel: {row}, {col}")
    self.popup_trend_window(row, col)
