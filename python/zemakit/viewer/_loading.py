"""Opening a container in the viewer, and unloading the one open before.

The reader of an open container is always the tiled mosaic reader over a `ZEMADataset`,
whatever its number of chunks. Toolkit choosers, message boxes and the classes used are
looked up in the viewer module when a method runs, so a host or a test may replace them.
"""

import gc
import os
import traceback

from zemakit.viewer import _host

_FILE_TYPES = [("ZEMA Container", "*.zema"), ("All Files", "*.*")]
_RAW_BYTE_TYPES = ("uint8", "int8", "byte")


def load_model(self, path=None):
    m = _host.module
    if not path:
        self.root.focus_force()
        self.root.update()
        path = m.filedialog.askopenfilename(defaultextension=".zema", filetypes=_FILE_TYPES)
    if not path:
        return
    try:
        _open(self, m, path)
    except Exception as e:  # noqa: BLE001 - every failure is the user's to see
        traceback.print_exc()
        m.messagebox.showerror("Error", str(e))


def _open(self, m, path):
    if self.is_loaded or getattr(self.reader, "model", None) is not None:
        print("Unloading previous model...")
        self._reset_app_state()
    mode = self.mode_var.get()
    pool = None
    if mode == "native_wgpu":
        pool = m.NativeWgpuDecoderPool(max_slots=self.max_wgpu_decoder_slots)
    ds = m.ZEMADataset(path, mode=mode, max_cached_readers=self.max_cached_chunk_readers,
                       decoder_pool=pool)
    self.decoder_pool = pool
    self.reader = m.MultiChunkReaderShim(ds)
    self.mode_var.set(self.reader.mode)
    self.device = m._display_device(self.reader.device)

    _load_overview(self, m, ds)
    if self._overview is not None:
        print(f"[viewer] overview {self._overview.shape[0]}x{self._overview.shape[1]} loaded"
              " - full-extent first paint is instant; zoom loads chunks on demand")
    shape = ds.shape
    print(f"[viewer] opened native container: {len(ds.manifest.chunks)} chunks, "
          f"{shape[1]}x{shape[2]} px")
    print(f"[viewer] chunk reader LRU cache: max {self.max_cached_chunk_readers} "
          "host-cached models")
    if pool is not None:
        print(f"[viewer] shared WGPU decoder pool: max {self.max_wgpu_decoder_slots} "
              "resident model slots")
    self.root.title("Zemacube Viewer - " + os.path.basename(path))
    self.loaded_path = path

    self.meta, self.H, self.W, self.C = self._prepare_spatial_coords(self.reader)
    self.mask_is_static = True
    if self.reader.mask_vol is None:
        self.has_mask = False
    else:
        self.mask_is_static = getattr(self.reader, "mask_is_static", True)
        self.has_mask = True
        print(f"Mask available (Type: {'Static' if self.mask_is_static else 'Dynamic'})")
        if self.apply_mask.get():
            print("Apply Mask is ON — filtering pixels")
        else:
            print("Apply Mask is OFF — using all pixels")

    if self.C >= 5:
        self.bands_idx = [0, 3, 2]
    elif self.C >= 3:
        self.bands_idx = [0, 1, 2]
    else:
        self.bands_idx = [0]
    dtype = str(self.meta.get("dtype", "")).lower()
    self.stretch_mode.set("None" if dtype in _RAW_BYTE_TYPES else "Linear 2%")
    self.global_vmax, self.global_vmin = None, None

    self.obs_datetimes = [m._naive_iso(t) for t in self.meta.get("timestamps", [])]
    self.valid_dates_set = {dt.strftime("%Y-%m-%d") for dt in self.obs_datetimes}
    start = self.obs_datetimes[0].timestamp()
    end = self.obs_datetimes[-1].timestamp()
    self.time_slider.configure(from_=start, to=end)
    self.time_slider.set(start)
    self.is_loaded = True
    self.on_slider_change(start)


def _load_overview(self, m, ds):
    # A missing or damaged sidecar only costs the instant first paint.
    self._overview = None
    self._overview_t_idx = 0
    try:
        found = m._overview_with_frame(ds._container)  # one read of the sidecar for both
        if isinstance(found, tuple) and len(found) == 3:
            self._overview = found[0]
            self._overview_t_idx = int(found[2])
    except Exception:  # noqa: BLE001
        self._overview = None
        self._overview_t_idx = 0


def _prepare_spatial_coords(self, reader):
    meta = reader.dataset_meta
    if meta is None:
        raise RuntimeError("No dataset metadata available.")
    _, H, W, C = meta["shape"]
    return meta, int(H), int(W), int(C)


def _reset_app_state(self):
    self.is_loaded = False
    self.reader.reset()
    if self.decoder_pool is not None:
        self.decoder_pool.clear()
        self.decoder_pool = None
    self.meta = {}
    self.H, self.W, self.C = 0, 0, 0
    self.has_mask = False
    self.external_mask_bool = None
    self.tk_image_ref = None
    self.canvas_image_id = None
    self.global_vmax, self.global_vmin = None, None
    self.cached_pil_img = None
    self.cropped_region = None
    self.crop_mode = False
    self.crop_rect = None
    if self.crop_rect_id is not None:
        self.main_canvas.delete(self.crop_rect_id)
        self.crop_rect_id = None
    self._sync_crop_btn()
    self.main_canvas.delete("all")
    self.obs_datetimes = []
    self.valid_dates_set = set()
    self.last_rendered_ts = -1.0
    gc.collect()
