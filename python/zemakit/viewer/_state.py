"""Construction of the viewer: the window, the back end and every attribute of its state."""

from zemakit.viewer import _host
from zemakit.viewer._render import viewer_count_setting

TITLE = "Zemacube Neural Earth Viewer"


def init(self, master=None, mode=None):
    m = _host.module
    m.enable_high_dpi()
    if master is None:
        self.root = m.tk.Tk()
        self.root.title(TITLE)
        m.configure_root(self.root)
    else:
        self.root = master
        self.root.title(TITLE)
    resolved = mode if mode else m._viewer_default_mode()
    tk = m.tk
    root = self.root

    # Window and back end.
    self.mode_var = tk.StringVar(root, value=resolved)
    self.reader = m.ZEMAReader(mode=resolved)
    self.mode_var.set(self.reader.mode)
    self.device = m._display_device(self.reader.device)
    self.loaded_path = None
    self.max_cached_chunk_readers = viewer_count_setting(
        "ZEMAKIT_VIEWER_MAX_CACHED_CHUNKS", m.DEFAULT_MAX_CACHED_CHUNK_READERS)
    self.max_wgpu_decoder_slots = viewer_count_setting(
        "ZEMAKIT_VIEWER_WGPU_SLOTS", m.DEFAULT_MAX_WGPU_DECODER_SLOTS)
    self.decoder_pool = None
    self.is_loaded = False

    # Description of the open file.
    self.meta = {}
    self.H, self.W, self.C = 0, 0, 0
    self.full_flat_rows, self.full_flat_cols = None, None
    self.active_flat_rows, self.active_flat_cols = None, None
    self.has_mask = False
    self.valid_indices = None
    self.cached_spatial_coords = None

    # Rendering limits and rendering state.
    self.max_render_dim = 1600
    self.full_coord_pixel_limit = 50000000
    self.tk_image_ref = None
    self.canvas_image_id = None
    self.global_vmax, self.global_vmin = None, None
    self.bands_idx = None
    self._cbar_cache = {}
    self.show_colorbar = tk.BooleanVar(root, value=True)
    self.img_scale = 1.0
    self.img_offset_x, self.img_offset_y = 0, 0

    # Interaction state.
    self.crop_mode = False
    self.ts_mode = False
    self.crop_rect = None
    self.crop_rect_id = None
    self.crop_start = None
    self.cached_pil_img = None
    self.cropped_region = None
    self._overview = None

    # Time state.
    self.valid_dates_set = set()
    self.obs_datetimes = []
    self.current_dt = None

    # Settings held in Tk variables, and render bookkeeping.
    self.ts_band_var = tk.StringVar(root, value="ALL")
    self.display_mode = tk.StringVar(root, value="RGB")
    self.res_var = tk.StringVar(root, value="0")
    self.smooth_method = tk.StringVar(root, value="None")
    self.last_rendered_ts = 0
    self.external_mask_bool = None
    self.show_current_time_on_ts = tk.BooleanVar(root, value=True)
    self.apply_mask = tk.BooleanVar(root, value=True)

    # Contrast stretch tables and state; each viewer has its own.
    self._STRETCH_MODES = ["None", "Linear", "Linear 1%", "Linear 2%", "Linear 5%",
                           "Optimized Linear"]
    self._STRETCH_PCTS = {"Linear": 0.0, "Linear 1%": 1.0, "Linear 2%": 2.0, "Linear 5%": 5.0}
    self.stretch_mode = tk.StringVar(root, value="Linear 2%")
    self.mask_is_static = True
    self.last_mask_t_idx = -1

    self.setup_ui()


def run(self):
    self.root.mainloop()
