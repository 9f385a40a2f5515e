"""Containers, sidecars and mask files for the viewer's rendering tests.

Chunks decode to known constants: each band's stored data range is [v, v], so every pixel
of the chunk de-normalises to exactly v whatever its field answers.
"""

import os
import sys
from pathlib import Path
from unittest import mock

import numpy as np

_TESTS = Path(__file__).resolve().parents[1]
for _sub in ("dataset", "reader", "encoder"):
    if str(_TESTS / _sub) not in sys.path:
        sys.path.insert(0, str(_TESTS / _sub))

import containers  # noqa: E402


def constant_grid(path, values, *, grid=(1, 2, 2), chunk=(3, 20, 30), dtype="float32",
                  **kw):
    """A container whose chunk `key` holds the per-band constants values(key) (a list of C
    numbers) in every frame; `dtype` is the stored element type text."""
    import zemakit.format.meta as fm

    real = fm.Meta

    def meta_with_dtype(shape, axes, _dtype, **k):
        return real(shape, axes, dtype, **k)

    n_bands = len(values((0, 0, 0)))
    with mock.patch.object(fm, "Meta", meta_with_dtype):
        return containers.write_grid(path, grid=grid, chunk=chunk, n_bands=n_bands,
                                     train_ranges=lambda k: [[float(v), float(v)]
                                                             for v in values(k)], **kw)


def overview_sidecar(arr, t_idx=None):
    """The bytes of an overview.tif holding `arr` (oh, ow, C); `t_idx` records its frame."""
    from rasterio.io import MemoryFile
    from rasterio.transform import Affine

    oh, ow, c = arr.shape
    with MemoryFile() as mem:
        with mem.open(driver="GTiff", height=oh, width=ow, count=c, dtype="float32",
                      transform=Affine(10.0, 0.0, 0.0, 0.0, -10.0, 0.0),
                      compress="deflate") as ds:
            ds.write(np.transpose(arr.astype(np.float32), (2, 0, 1)))
            if t_idx is not None:
                ds.update_tags(ZEMA_T_IDX=str(t_idx))
        return bytes(mem.read())


def write_mask(path, data, nodata=None):
    """A GeoTIFF of `data` ((h, w) or (bands, h, w)) with its no-data value."""
    import rasterio
    from rasterio.transform import from_origin

    bands = data.reshape((-1,) + data.shape[-2:])
    with rasterio.open(path, "w", driver="GTiff", height=bands.shape[1], width=bands.shape[2],
                       count=len(bands), dtype=data.dtype, nodata=nodata,
                       transform=from_origin(500000, 4600000, 30, 30)) as ds:
        ds.write(bands)
    return str(path)


def shown_pixels(viewer, points):
    """Screen colours at picture pixels `points` ((x, y) of the rendered picture), taken
    from a grab of the viewer's canvas on the X display."""
    from PIL import ImageGrab

    viewer.root.update()
    canvas = viewer.main_canvas
    x0, y0 = canvas.winfo_rootx(), canvas.winfo_rooty()
    shot = ImageGrab.grab(bbox=(x0, y0, x0 + canvas.winfo_width(), y0 + canvas.winfo_height()),
                          xdisplay=os.environ["DISPLAY"]).convert("RGB")
    out = []
    for px, py in points:
        cx = int(viewer.img_offset_x + (px + 0.5) * viewer.img_scale)
        cy = int(viewer.img_offset_y + (py + 0.5) * viewer.img_scale)
        out.append(shot.getpixel((cx, cy)))
    return out


def sidecar_container(path, values, overview, t_idx=None, **kw):
    return constant_grid(path, values, sidecars={"overview.tif": overview_sidecar(overview, t_idx)},
                         **kw)
