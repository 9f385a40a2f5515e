"""The raw frame of the view and the viewer's GeoTIFF and GIF exports.

GeoTIFFs go through core's writer (zemakit.viewer._exports), which writes a sibling
"<target>.XXXXXX.part" file and renames it over the target, so a failed export leaves an existing file
as it was. The GIF follows the same rule in Python.
"""

import os
import traceback

import numpy as np

from zemakit.viewer import _host
from zemakit.viewer import _render
from zemakit.viewer._exports import grid_transform, shift_transform, start_geotiff, write_geotiff


def _generate_raw_data_for_t(self, t_idx):
    transform = list(self.reader.dataset_meta["transform"])
    row_off, col_off, height, width = 0, 0, self.H, self.W
    if self.cropped_region:
        x0, y0, x1, y1 = (int(v) for v in self.cropped_region)
        row_off, col_off, height, width = y0, x0, y1 - y0, x1 - x0
        transform = shift_transform(transform, x0, y0)
    data = self.reader.reconstruct_window(t_idx=t_idx, t_norm=None, row_off=row_off,
                                          col_off=col_off, height=height, width=width,
                                          band_idx=-1)
    data = np.asarray(data, dtype=np.float32)
    if data.ndim == 2:
        data = data[:, :, np.newaxis]
    return data, transform


_RAW_PROFILE = dict(dtype="float32", compress="lzw", predictor=2)


def _write_raw(path, data, transform, crs, band_names):
    write_geotiff(data, path, transform=transform, crs=crs, band_names=band_names,
                  **_RAW_PROFILE)


def _report(title, text):
    traceback.print_exc()
    _host.module.messagebox.showerror(title, text)


def save_current_view_as_tif(self):
    m = _host.module
    if not self.is_loaded or self.cached_pil_img is None:
        m.messagebox.showwarning("Warning", "No image rendered yet.")
        return
    if self.current_dt is not None:
        name = ("ZEMA_" + self.display_mode.get() + "_" + self.current_dt.strftime("%Y%m%d")
                + ".tif")
    else:
        name = "output.tif"
    path = m.filedialog.asksaveasfilename(defaultextension=".tif", initialfile=name,
                                          filetypes=[("GeoTIFF", "*.tif;*.tiff")])
    if not path:
        return
    try:
        img = np.asarray(self.cached_pil_img)
        meta = self.reader.dataset_meta
        transform = meta["transform"]
        # The picture is a grid over the rendered extent, decimated when the extent is
        # larger than the render limit: its pixels are that much larger on the ground.
        extent = getattr(self, "_render_extent", None)
        dims = getattr(self, "_render_dims", None)
        if extent is not None and dims is not None:
            transform = grid_transform(transform, extent, dims)
        write_geotiff(img, path, transform=transform, crs=meta.get("crs"), dtype="uint8",
                      compress="lzw", bigtiff=True)
        print("Saved view to " + str(path))
    except Exception as e:  # noqa: BLE001 - shown to the user
        _report("Error", "Failed to save TIF:\n" + str(e))


def _region_suffix(self):
    return "Crop" if self.cropped_region else "Full"


def save_current_frame_raw(self):
    m = _host.module
    if not self.is_loaded:
        return
    times = np.array([dt.timestamp() for dt in self.obs_datetimes], dtype=np.float64)
    t_idx = int(_render.nearest_observation(times, self.current_dt.timestamp()))
    name = ("Raw_" + self.obs_datetimes[t_idx].strftime("%Y%m%d") + "_" + _region_suffix(self)
            + ".tif")
    path = m.filedialog.asksaveasfilename(defaultextension=".tif", initialfile=name,
                                          filetypes=[("GeoTIFF", "*.tif")])
    if not path:
        return
    try:
        print("Generating Raw Data...")
        data, transform = self._generate_raw_data_for_t(t_idx)
        names = ["Band_" + str(k + 1) for k in range(data.shape[2])]
        _write_raw(path, data, transform, self.meta.get("crs"), names)
        print("Saved Raw Frame to " + str(path))
        m.messagebox.showinfo("Success", "Saved:\n" + str(path))
    except Exception as e:  # noqa: BLE001 - shown to the user
        _report("Export Error", str(e))


def series_file_names(dates, suffix):
    """One name per observation; a later observation of a day already named gets "_2",
    "_3" so that no frame overwrites another."""
    names, seen = [], {}
    for dt in dates:
        day = dt.strftime("%Y%m%d")
        seen[day] = seen.get(day, 0) + 1
        extra = "" if seen[day] == 1 else "_" + str(seen[day])
        names.append("ZEMA_Raw_" + day + "_" + suffix + extra + ".tif")
    return names


def _region_inputs(self):
    """What a raw frame depends on besides its index (the reader is replaced, never
    changed, when another container loads)."""
    crop = self.cropped_region
    return self.reader, (tuple(crop) if crop else crop), self.H, self.W


def _try_generate(self, t_idx):
    try:
        return self._generate_raw_data_for_t(t_idx), None
    except Exception as e:  # noqa: BLE001 - raised where the serial order would raise it
        return None, e


def save_time_series_raw(self):
    m = _host.module
    if not self.is_loaded:
        return
    folder = m.filedialog.askdirectory(title="Select Output Directory for Time Series")
    if not folder:
        return
    try:
        n = len(self.obs_datetimes)
        print("Starting Batch Export of " + str(n) + " frames...")
        names = series_file_names(self.obs_datetimes, _region_suffix(self))
        # Frame i + 1 is decoded while core writes frame i. The window still handles its
        # events between files, before the next frame counts: a frame decoded over a
        # region those events changed is decoded again.
        inputs = _region_inputs(self)
        frame, error = _try_generate(self, 0)
        for i, name in enumerate(names):
            if error is not None:
                raise error
            data, transform = frame
            written = start_geotiff(data, os.path.join(folder, name), transform=transform,
                                    crs=self.meta.get("crs"), **_RAW_PROFILE)
            data = frame = None
            if i + 1 < n:
                frame, error = _try_generate(self, i + 1)
            written.wait()
            self.root.update()
            if i + 1 < n and _region_inputs(self) != inputs:
                inputs = _region_inputs(self)
                frame, error = _try_generate(self, i + 1)
        print("Batch Export Done.")
        m.messagebox.showinfo("Success", "Exported " + str(n) + " files to:\n" + str(folder))
    except Exception as e:  # noqa: BLE001 - shown to the user
        _report("Export Error", str(e))


def _parse_interval(text):
    try:
        value = int(text)
    except ValueError:
        return None
    return value if value > 0 else None


def _parse_scale(text):
    try:
        value = float(text)
    except ValueError:
        return None
    return value if 0.1 <= value <= 1.0 else None


def export_gif_animation(self):
    m = _host.module
    tk, ttk = m.tk, m.ttk
    if not self.is_loaded:
        m.messagebox.showwarning("Warning", "No model loaded.")
        return
    if not self.obs_datetimes:
        m.messagebox.showwarning("Warning", "No time series data available.")
        return
    dates = [dt.strftime("%Y-%m-%d") for dt in self.obs_datetimes]
    mode = self.display_mode.get()
    dlg = tk.Toplevel(self.root)
    dlg.title("Export GIF Animation")
    dlg.transient(self.root)
    try:
        dlg.grab_set()
    except tk.TclError:  # X refuses a grab on a window not yet mapped
        dlg.wait_visibility()
        dlg.grab_set()
    frame = tk.Frame(dlg)
    frame.pack(fill=tk.BOTH, expand=True, padx=15, pady=10)
    caption = ("Arial", 10, "bold")
    start_var = tk.StringVar(dlg, value=dates[0])
    end_var = tk.StringVar(dlg, value=dates[-1])
    interval_var = tk.StringVar(dlg, value="500")
    scale_var = tk.StringVar(dlg, value="0.5")
    for text, var, combo in (("Start Date:", start_var, True), ("End Date:", end_var, True),
                             ("Frame Interval (ms):", interval_var, False),
                             ("Resolution Scale (0.1-1.0):", scale_var, False)):
        tk.Label(frame, text=text, font=caption).pack(anchor=tk.W, pady=(5, 3))
        if combo:
            field = ttk.Combobox(frame, textvariable=var, values=dates, state="readonly",
                                 width=20)
        else:
            field = ttk.Entry(frame, textvariable=var, width=22)
        field.pack(anchor=tk.W, pady=(0, 10))
    info = "Current Mode: " + mode
    if mode == "RGB":
        info += "\nRGB Bands: " + str(self.bands_idx)
    if self.cropped_region is not None:
        info += "\nCrop Region: Active"
    tk.Label(frame, text=info, font=("Arial", 10), fg="grey", justify=tk.LEFT).pack(
        anchor=tk.W, pady=(10, 5))

    def start_export():
        start_text, end_text = start_var.get(), end_var.get()
        interval = _parse_interval(interval_var.get())
        if interval is None:
            m.messagebox.showerror("Error", "Invalid interval value. Must be a positive integer.")
            return
        scale = _parse_scale(scale_var.get())
        if scale is None:
            m.messagebox.showerror("Error", "Invalid scale value. Must be between 0.1 and 1.0.")
            return
        dlg.destroy()
        if start_text not in dates or end_text not in dates:
            m.messagebox.showerror("Error", "Invalid date selection.")
            return
        i, j = dates.index(start_text), dates.index(end_text)
        if i > j:
            m.messagebox.showerror("Error", "Start date must be before end date.")
            return
        path = m.filedialog.asksaveasfilename(
            defaultextension=".gif",
            initialfile="ZEMA_" + mode + "_" + start_text + "_" + end_text + ".gif",
            filetypes=[("GIF", "*.gif")])
        if not path:
            return
        _write_gif(self, path, self.obs_datetimes[i:j + 1], interval, scale)

    buttons = tk.Frame(frame)
    buttons.pack(side=tk.BOTTOM, pady=(15, 0))
    ttk.Button(buttons, text="Export", command=start_export).pack(side=tk.LEFT, padx=5)
    ttk.Button(buttons, text="Cancel", command=dlg.destroy).pack(side=tk.LEFT, padx=5)


def _write_gif(self, path, frame_dates, interval, scale):
    m = _host.module
    remembered = (self.current_dt, self.display_mode.get(), self.bands_idx)

    def restore():
        self.current_dt = remembered[0]
        self.display_mode.set(remembered[1])
        self.bands_idx = remembered[2]
        self.render_image_fast()

    try:
        n = len(frame_dates)
        print("Generating GIF for " + str(n) + " frames...")
        frames = []
        try:
            for k, dt in enumerate(frame_dates):
                self.current_dt = dt
                self.render_image_fast()
                if self.cached_pil_img is None:
                    print("Skipping frame " + str(k + 1) + ": no image rendered")
                    continue
                img = self.cached_pil_img.convert("RGB")
                if scale != 1.0:
                    img = img.resize((int(img.width * scale), int(img.height * scale)),
                                     m.Image.LANCZOS)
                frames.append(img)
                self.root.update()
                if k % 5 == 0:
                    print("Progress: " + str(k + 1) + "/" + str(n))
        finally:
            # The canvas and current_dt go back to the view the label still names, also
            # after a failed frame.
            restore()
        if not frames:
            m.messagebox.showwarning("Warning", "No frames generated.")
            return
        print("Saving GIF with " + str(len(frames)) + " frames...")
        part = str(path) + ".part"
        try:
            frames[0].save(part, format="GIF", save_all=True, append_images=frames[1:],
                           duration=interval, loop=0)
            os.replace(part, path)
        except BaseException:
            if os.path.exists(part):
                os.remove(part)
            raise
        print("GIF saved to " + str(path))
        m.messagebox.showinfo("Success", "GIF saved to:\n" + str(path))
    except Exception as e:  # noqa: BLE001 - shown to the user
        _report("Export Error", str(e))
