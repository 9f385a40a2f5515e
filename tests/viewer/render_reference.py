"""The viewer's picture arithmetic written plainly in numpy, matplotlib and Pillow.

The oracle for zemakit.viewer._render: every function here follows the documented steps
with the libraries' own operations, so the kernels must agree with it bit for bit.
"""

import matplotlib
import matplotlib.colors as mcolors
import numpy as np
from PIL import Image

STRETCH_PCTS = {"Linear": 0.0, "Linear 1%": 1.0, "Linear 2%": 2.0, "Linear 5%": 5.0}


def stretch_sample(pixels):
    pixels = np.asarray(pixels)
    if pixels.size == 0:
        return pixels.reshape(-1)
    keep = np.isfinite(pixels).all(axis=-1) & ~(pixels == 0).all(axis=-1)
    return pixels[keep].reshape(-1)


def stretch_bounds(sample, mode):
    if mode == "Optimized Linear":
        lo = float(np.percentile(sample, 0.025 * 100.0))
        hi = float(np.percentile(sample, 0.99 * 100.0))
        s = (hi - lo) / (0.99 - 0.025)
        return lo - 0.025 * s, hi + (1.0 - 0.99) * s
    p = STRETCH_PCTS.get(mode, 2.0)
    return float(np.percentile(sample, p)), float(np.percentile(sample, 100.0 - p))


def strided_sample(rgb, nodata):
    pix = rgb[::10, ::10]
    if nodata is not None:
        pix = pix[~nodata[::10, ::10]]
    return stretch_sample(pix.reshape(-1, rgb.shape[-1]))


def to_bytes(x):
    return (np.clip(np.nan_to_num(x, nan=0.0), 0.0, 1.0) * 255).astype(np.uint8)


def rgb_composite(vals, bands, bounds, nodata):
    """bounds None: stretch mode "None"."""
    vals = np.asarray(vals, dtype=np.float32)
    c = vals.shape[2]
    rgb = vals[..., [min(int(b), c - 1) for b in bands]]
    if bounds is not None:
        lo, hi = bounds
        rgb = (rgb - lo) / max(hi - lo, 1e-6)
    out = to_bytes(rgb)
    if nodata is not None:
        out[nodata] = 0
    return out


def grey_image(vals, nodata):
    gray = np.asarray(vals, dtype=np.float32)[..., 0]
    valid = np.isfinite(gray)
    if nodata is not None:
        valid &= ~nodata
    if valid.any():
        lo, hi = float(np.min(gray[valid])), float(np.max(gray[valid]))
    else:
        lo, hi = 0.0, 1.0
    out = to_bytes((gray - lo) / (hi - lo + 1e-6))
    if nodata is not None:
        out[nodata] = 0
    return out


def ndvi(vals, nodata):
    vals = np.asarray(vals, dtype=np.float32)
    red, nir = vals[..., 0], vals[..., 1]
    out = (nir - red) / (nir + red + 1e-8)
    if nodata is not None:
        out = np.where(nodata, np.float32(np.nan), out)
    return out


def colormapped(arr, cmap_name, vmin, vmax):
    cmap = matplotlib.colormaps[cmap_name]
    norm = mcolors.Normalize(vmin=vmin, vmax=vmax, clip=True)
    with np.errstate(invalid="ignore"):
        rgba = cmap(norm(arr))
    out = (rgba[..., :3] * 255.0).astype(np.uint8)
    out[np.isnan(arr)] = 0
    return out


def colorbar_strip(cmap_name, height):
    h_bucket = max(64, 32 * int(round(height / 32)))
    cb_width = max(12, int(h_bucket * 0.03))
    grad = np.linspace(1.0, 0.0, h_bucket, dtype=np.float32)
    col = (matplotlib.colormaps[cmap_name](grad)[:, :3] * 255.0).astype(np.uint8)
    strip = np.repeat(col[:, None, :], cb_width, axis=1)
    bar = Image.new("RGB", (cb_width + 120, h_bucket), (0, 0, 0))
    bar.paste(Image.fromarray(strip), (0, 0))
    return np.asarray(bar)


def with_colorbar(frame_rgb, bar_rgb):
    h, w = frame_rgb.shape[:2]
    bh, bw = bar_rgb.shape[:2]
    pad = max(4, int(w * 0.01))
    out_h = max(h, bh)
    out = Image.new("RGB", (w + pad + bw, out_h), (0, 0, 0))
    out.paste(Image.fromarray(frame_rgb), (0, 0))
    out.paste(Image.fromarray(bar_rgb), (w + pad, (out_h - bh) // 2))
    return np.asarray(out)


def linspace_indices(first, last, n):
    return np.round(np.linspace(first, last, n)).astype(np.int64)


def overview_grid(overview, render_h, render_w):
    oh, ow = overview.shape[:2]
    rows = linspace_indices(0, oh - 1, render_h)
    cols = linspace_indices(0, ow - 1, render_w)
    return overview[rows][:, cols]
