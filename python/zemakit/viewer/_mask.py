"""The external validity mask and the Apply Mask switch.

A mask file's band 1 is laid over the whole frame grid, resampled by nearest neighbour in
core (zemakit.viewer._render.read_validity_mask); true marks a pixel that is kept.
"""

from zemakit.viewer import _host
from zemakit.viewer._render import read_validity_mask

_FILE_TYPES = [("GeoTIFF", "*.tif;*.tiff")]


def load_mask(self):
    if not self.is_loaded:
        return
    m = _host.module
    path = m.filedialog.askopenfilename(filetypes=_FILE_TYPES)
    if not path:
        return
    try:
        self.external_mask_bool = read_validity_mask(path, self.H, self.W)
        self.has_mask = True
        self.last_rendered_ts = -1.0
        self.on_slider_change(self.time_slider.get())
        print("External Mask Loaded: " + str(path))
    except Exception as e:  # noqa: BLE001 - shown to the user
        m.messagebox.showerror("Mask Error", str(e))


def _on_apply_mask_changed(self):
    if not self.is_loaded:
        return
    self.global_vmax, self.global_vmin = None, None
    self.last_rendered_ts = -1.0
    self.on_slider_change(self.time_slider.get())
