"""The torch back end's residual scan and quality metrics: the trained field evaluated over the
in-memory training data (or sampled frames of a source), errors in physical units per band,
and the corrections a residual payload stores.

Functions that take the compressor as their first argument; the methods of
``cudafit.ZEMACompressor`` call them.

This is Python because it evaluates a torch network on torch tensors.
"""

import numpy as np
import torch
from tqdm import tqdm

from zemakit.encoder.cudafit.training import autocast


def _pairs(data_range, n):
    """(mins, maxs) per band from one [min, max] pair or a list of pairs, as floats; one pair
    is repeated for ``n`` bands."""
    if data_range and isinstance(data_range[0], (list, tuple)):
        mins = [float(p[0]) for p in data_range]
        maxs = [float(p[1]) for p in data_range]
    else:
        mins, maxs = [float(data_range[0])], [float(data_range[1])]
    if len(mins) == 1 and n > 1:
        mins, maxs = mins * n, maxs * n
    return mins, maxs


def per_band(value, n):
    """A threshold as one float per band: a sequence or array elementwise (one element is
    repeated), anything else as one number."""
    if isinstance(value, (list, tuple, np.ndarray)):
        out = [float(v) for v in np.asarray(value, dtype=np.float64).reshape(-1)]
        return out * n if len(out) == 1 and n > 1 else out
    return [float(value)] * n


def block_of(config):
    bs = (config or {}).get("block_size", [1, 1]) if config else [1, 1]
    return int(bs[0]), int(bs[1])


class _BlockSlots:
    """Where the columns of a block grid position land in the unblocked (T0, H0, W0, C) cube:
    column k * C + b is band b of block pixel k = dy * bw + dx."""

    def __init__(self, block, grid_hw, original_shape, n_bands, device, pixel_mask=None):
        self.bh, self.bw = block
        self.factor = self.bh * self.bw
        self.Hb, self.Wb = grid_hw
        self.C = n_bands
        if self.factor == 1:
            return
        _, self.H0, self.W0 = (int(v) for v in original_shape[:3])
        k = torch.arange(self.factor, device=device)
        self.dy = torch.div(k, self.bw, rounding_mode="floor")
        self.dx = k % self.bw
        self.pixel_mask = None if pixel_mask is None else pixel_mask.reshape(-1).to(device)

    def pixels(self, g):
        """(frame, row, column) per block pixel, (rows, factor) each, and whether it lies
        inside the cube (pad pixels do not)."""
        spatial = self.Hb * self.Wb
        t = torch.div(g, spatial, rounding_mode="floor")
        s = g - t * spatial
        i = torch.div(s, self.Wb, rounding_mode="floor")
        y = (i * self.bh).unsqueeze(1) + self.dy
        x = ((s - i * self.Wb) * self.bw).unsqueeze(1) + self.dx
        return t, y, x, (y < self.H0) & (x < self.W0)

    def inside_columns(self, g):
        """(rows, factor * C): the columns that hold a pixel of the cube with data."""
        t, y, x, inside = self.pixels(g)
        if self.pixel_mask is not None:
            index = ((t.unsqueeze(1) * self.H0 + y) * self.W0 + x).clamp_(
                max=self.pixel_mask.numel() - 1)
            inside &= self.pixel_mask[index]
        return inside.repeat_interleave(self.C, dim=1)

    def value_index(self, g, cols):
        """Value indices ((t * H0 + y) * W0 + x) * C + b of columns ``cols`` of rows ``g``."""
        if self.factor == 1:
            return g * self.C + cols
        t, y, x, _ = self.pixels(g)
        k = torch.div(cols, self.C, rounding_mode="floor")
        y = y.gather(1, k.unsqueeze(1)).squeeze(1)
        x = x.gather(1, k.unsqueeze(1)).squeeze(1)
        return ((t * self.H0 + y) * self.W0 + x) * self.C + cols % self.C


def _physical_columns(comp, n_bands, factor):
    """(dmin, scale) row vectors over the network's output columns, on the device."""
    mins, maxs = _pairs(comp.meta_info["data_range"], n_bands)
    mins, maxs = mins * factor, maxs * factor
    dmin = torch.tensor([mins], dtype=torch.float32, device=comp.device)
    scale = torch.tensor([maxs], dtype=torch.float32, device=comp.device) - dmin
    return dmin, scale


def _predict(comp, xyz_rows, times):
    coords = torch.cat([xyz_rows.to(comp.device, non_blocking=True),
                        times.to(comp.device, non_blocking=True).reshape(-1, 1)], dim=1)
    with autocast(comp.use_amp):
        return comp.model(coords)[0].to(torch.float32)


def _slots(comp, n_bands):
    block = block_of(getattr(comp, "config", None))
    info = comp.meta_info
    return _BlockSlots(block, (int(info["height"]), int(info["width"])),
                       info.get("original_shape"), n_bands, comp.device,
                       getattr(comp, "_pixel_mask", None))


def compute_residuals(comp, threshold=0.005, batch_size=1048576, quantize="int8"):
    """Evaluate the trained field at every valid value and return the values it misses by
    at least ``threshold`` (physical units, one number or one per band)."""
    print(f"Computing Physical Residuals (Threshold={threshold}, Quantize={quantize})...")
    if comp.model is None:
        raise RuntimeError("Build and train the model before computing residuals.")
    if comp.cpu_values is None or comp.cpu_mask is None:
        raise NotImplementedError(
            "compute_residuals needs the training data in memory; a streaming source "
            "keeps none (prepare an in-memory dataset first).")
    comp.model.eval()
    info = comp.meta_info
    n_bands = int(info["n_bands"])
    slots = _slots(comp, n_bands)
    dmin_t, scale_t = _physical_columns(comp, n_bands, slots.factor)
    thresholds = per_band(threshold, n_bands)
    if len(thresholds) != n_bands:
        raise ValueError(f"residual threshold has {len(thresholds)} values for {n_bands} "
                         "bands")
    thr_t = torch.tensor([thresholds * slots.factor], dtype=torch.float32,
                         device=comp.device)
    use_log = bool(info.get("use_log", False))
    T, H, W = len(info["timestamps"]), int(info["height"]), int(info["width"])
    spatial = H * W
    total_pixels = T * spatial
    print(f" -> Total Pixels to scan: {total_pixels}")
    flat_mask = comp.cpu_mask.reshape(-1)
    pos_parts, val_parts = [], []
    acc = [torch.zeros(n_bands, dtype=torch.float64, device=comp.device) for _ in range(7)]
    m_sse, m_sae, m_max, m_n, r_sse, r_sae, r_max = acc
    with torch.no_grad():
        for start in tqdm(range(0, total_pixels, batch_size), desc="Residual Stream"):
            end = min(start + batch_size, total_pixels)
            g = torch.nonzero(flat_mask[start:end]).reshape(-1) + start
            if g.numel() == 0:
                continue
            frame = torch.div(g, spatial, rounding_mode="floor")
            pred = _predict(comp, comp.xyz_cache[g - frame * spatial],
                                 comp.time_lut[frame.to(comp.time_lut.device)])
            tgt = comp.cpu_values[g].to(comp.device, non_blocking=True).to(torch.float32)
            diff, finite = _physical_errors(pred, tgt, scale_t, dmin_t, use_log, slots,
                                            g.to(comp.device))
            _accumulate(diff, finite, n_bands, m_sse, m_sae, m_max, m_n)
            deadzone = diff.abs() < thr_t
            kept = torch.where(deadzone, diff, torch.zeros_like(diff))
            _accumulate(kept, None, n_bands, r_sse, r_sae, r_max, None)
            diff[deadzone] = 0
            hits = torch.nonzero(diff)
            if hits.numel():
                rows, cols = hits[:, 0], hits[:, 1]
                pos = slots.value_index(g.to(comp.device)[rows], cols)
                pos_parts.append(pos.to(torch.int64).cpu())
                val_parts.append(diff[rows, cols].to(torch.float32).cpu())
    if pos_parts:
        positions = torch.cat(pos_parts).numpy()
        values = torch.cat(val_parts).numpy()
        if slots.factor > 1:  # block rows do not follow the pixel order
            order = np.argsort(positions, kind="stable")
            positions, values = positions[order], values[order]
        n_pixels = total_pixels if slots.factor == 1 else T * slots.H0 * slots.W0
        share = positions.size * 100.0 / (n_pixels * n_bands)
        print(f" -> Outlier escape track: {positions.size} values ({share:.4f}% of pixels)")
    else:
        positions = np.empty(0, dtype=np.int64)
        values = np.empty(0, dtype=np.float32)
    base = comp._finalize_metrics(m_sse, m_sae, m_max, m_n, n_bands, source="model")
    resid = comp._finalize_metrics(r_sse, r_sae, r_max, m_n, n_bands, source="residual")
    comp._quality_metrics_base = base
    comp._quality_metrics_resid = resid
    return positions, values


def finalize_metrics(m_sse, m_sae, m_max, m_n, n_bands, source):
    """A quality-metrics record from per-band error sums, or None when nothing counted."""
    if torch.is_tensor(m_n):
        counts = _host64(m_n)
    else:
        counts = np.full(n_bands, float(m_n), dtype=np.float64)
    if not (counts > 0).any():
        return None
    sse, sae, mx = (_host64(v) for v in (m_sse, m_sae, m_max))
    bands = []
    for b in range(n_bands):
        n = counts[b]
        bands.append({
            "rmse": float(np.sqrt(sse[b] / n)) if n > 0 else 0.0,
            "mae": float(sae[b] / n) if n > 0 else 0.0,
            "max": float(mx[b]),
            "n_valid": int(n),
        })
    return {"unit": "physical", "source": source, "n_valid": int(counts.sum()),
            "bands": bands}


def compute_quality_metrics(comp, n_frames=24, batch_size=1048576):
    """Per-band errors of the field, in physical units, over every valid value of up to
    ``n_frames`` frames spread evenly over the time axis."""
    if comp.model is None:
        return None
    info = comp.meta_info
    n_bands = int(info["n_bands"])
    slots = _slots(comp, n_bands)
    dmin_t, scale_t = _physical_columns(comp, n_bands, slots.factor)
    use_log = bool(info.get("use_log", False))
    n_files = len(info["timestamps"])
    spatial = int(info["height"]) * int(info["width"])
    picks = np.linspace(0, n_files - 1, min(n_frames, n_files))
    frames = sorted({int(v) for v in np.rint(picks)})
    acc = [torch.zeros(n_bands, dtype=torch.float64, device=comp.device) for _ in range(4)]
    source = comp.streaming_source
    with torch.no_grad():
        for f in frames:
            if source is not None:
                host = source.read_timesteps(np.array([f], dtype=np.int64))
                values = torch.from_numpy(np.ascontiguousarray(host).reshape(spatial, -1))
                mask, offset = torch.isfinite(values).all(dim=1), 0
            else:
                values, mask, offset = comp.cpu_values, comp.cpu_mask.reshape(-1), f * spatial
            for start in range(offset, offset + spatial, batch_size):
                end = min(start + batch_size, offset + spatial)
                rel = torch.nonzero(mask[start:end]).reshape(-1)
                if rel.numel() == 0:
                    continue
                idx = rel + start
                g = idx + (f * spatial - offset)
                pred = _predict(comp, comp.xyz_cache[g % spatial],
                                     comp.time_lut[torch.div(g, spatial, rounding_mode="floor")
                                                   .to(comp.time_lut.device)])
                tgt = values[idx].to(comp.device, non_blocking=True).to(torch.float32)
                diff, finite = _physical_errors(pred, tgt, scale_t, dmin_t, use_log, slots,
                                                g.to(comp.device))
                _accumulate(diff, finite, n_bands, *acc)
    return comp._finalize_metrics(*acc, n_bands, source=f"sampled({len(frames)}f)")


def _accumulate(diff, finite, n_bands, sse, sae, mx, count):
    """Adds (rows, factor * n_bands) errors to per-band sums; every block pixel is a sample."""
    d = diff.reshape(-1, n_bands).to(torch.float64)
    sse += (d * d).sum(dim=0)
    ad = d.abs()
    sae += ad.sum(dim=0)
    torch.maximum(mx, ad.amax(dim=0), out=mx)
    if count is not None:
        count += finite.reshape(-1, n_bands).sum(dim=0).to(torch.float64)


def _host64(v):
    if torch.is_tensor(v):
        return v.detach().cpu().to(torch.float64).numpy()
    return np.asarray(v, dtype=np.float64)


def _physical_errors(pred, tgt, scale_t, dmin_t, use_log, slots, g):
    """(target - prediction) in physical units with non-finite errors and block slots
    outside the raster zeroed, and the mask of the kept ones."""
    pp, tp = pred * scale_t + dmin_t, tgt * scale_t + dmin_t
    if use_log:
        pp, tp = torch.expm1(pp), torch.expm1(tp)
    diff = tp - pp
    finite = torch.isfinite(diff)
    if slots.factor > 1:
        finite &= slots.inside_columns(g)
    return torch.where(finite, diff, torch.zeros_like(diff)), finite
