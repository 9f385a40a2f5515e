"""Compressors set up by hand for the residual and metrics tests, and the rules those passes
follow written out in numpy (the oracles).

`prepared(...)` fills the fields the in-memory preparation leaves (cpu_values, cpu_mask,
_native_pixel_mask, xyz_cache, time_lut, meta_info, config) from a (T, H, W, C) cube and a
no-data mask, and trains an EngineTrainer on them for a few steps; `streamed(...)` does the same
over a ZarrStreamingSource of an xarray-written store, whose frames reach the passes through
the compressor's own training transform."""

import numpy as np

from compressor_fixtures import quiet_compressor, write_zarr_store
from model_configs import make_config


def smooth_cube(t=5, h=7, w=6, c=3, seed=0, outliers=0.1):
    """Seasonal, spatially smooth bands plus sparse large deviations."""
    rng = np.random.default_rng(seed)
    tt, yy, xx = np.meshgrid(np.arange(t), np.arange(h), np.arange(w), indexing="ij")
    bands = [10 * b + np.sin(0.7 * tt + 0.3 * b) + np.cos(0.5 * yy) * np.sin(0.4 * xx + b)
             for b in range(c)]
    cube = np.stack(bands, axis=-1).astype(np.float32)
    far = rng.random(cube.shape) < outliers
    cube[far] += rng.normal(0, 1.5, size=far.sum()).astype(np.float32)
    return cube


def grid_centres(hg, wg):
    xs = (np.arange(wg, dtype=np.float32) + np.float32(0.5)) / np.float32(wg)
    ys = (np.arange(hg, dtype=np.float32) + np.float32(0.5)) / np.float32(hg)
    return np.column_stack([np.tile(xs, hg), np.repeat(ys, wg)]).astype(np.float32)


def to_blocks(frames, bh, bw):
    """(T, H, W, C) -> (T * Hg * Wg, bh * bw * C), zero padded, pixels row-major in a block."""
    t, h, w, c = frames.shape
    hp, wp = -(-h // bh) * bh, -(-w // bw) * bw
    padded = np.zeros((t, hp, wp, c), frames.dtype)
    padded[:, :h, :w] = frames
    blocks = padded.reshape(t, hp // bh, bh, wp // bw, bw, c).transpose(0, 1, 3, 2, 4, 5)
    return np.ascontiguousarray(blocks.reshape(t * (hp // bh) * (wp // bw), bh * bw * c))


def train(model, xyz, time_lut, values, mask, g, steps=15, seed=5):
    pos = np.flatnonzero(mask)
    coords = np.column_stack([xyz[pos % g], time_lut[pos // g]]).astype(np.float32)
    targets = np.nan_to_num(values[pos].astype(np.float32))
    model.initialize_weights(seed)
    for _ in range(steps):
        model.train_step_streaming(coords, targets, 1e-2)
    return model


def prepared(cube, nodata=None, block=(1, 1), use_log=False, dtype=np.float32, steps=15):
    """A compressor holding `cube` as the in-memory preparation leaves it."""
    from zemakit.encoder.engine_trainer import EngineTrainer

    t, h, w, c = cube.shape
    bh, bw = block
    valid = np.ones((t, h, w), bool) if nodata is None else ~nodata
    v = np.log1p(cube) if use_log else cube.astype(np.float32)
    usable = valid[..., None] & np.isfinite(v)
    lo = np.where(usable, v, np.inf).min(axis=(0, 1, 2))
    hi = np.where(usable, v, -np.inf).max(axis=(0, 1, 2))
    norm = ((v - lo) / ((hi - lo) + np.float32(1e-6))).astype(np.float32)
    norm[~valid] = 0.0
    hg, wg = -(-h // bh), -(-w // bw)
    comp = quiet_compressor(train_mode="native_cpu")
    comp.cpu_values = to_blocks(norm, bh, bw).astype(dtype)
    comp.cpu_mask = to_blocks(valid[..., None], bh, bw).any(axis=1)
    comp._native_pixel_mask = valid.reshape(-1).copy()
    comp.xyz_cache = grid_centres(hg, wg)
    comp.time_lut = np.linspace(0, 1, t, dtype=np.float32)
    comp.meta_info.update({
        "n_bands": c, "timestamps": [f"2020-01-{d + 1:02d}" for d in range(t)],
        "height": hg, "width": wg, "original_shape": [t, h, w, c], "use_log": use_log,
        "data_range": [[float(a), float(b)] for a, b in zip(lo, hi)], "block_size": [bh, bw],
    })
    comp.config = make_config(n_bands=c, block_size=[bh, bw])
    comp.model = train(EngineTrainer(comp.config, "cpu"), comp.xyz_cache, comp.time_lut,
                       comp.cpu_values, comp.cpu_mask, hg * wg, steps)
    return comp


def streamed(path, values, block=(1, 1), valid_range=(-5.0, 45.0), steps=15):
    """A compressor over a ZarrStreamingSource of (T, H, W) `values`, set up as the streaming
    preparation leaves it, with a model trained on the streamed frames."""
    from zemakit.encoder.engine_trainer import EngineTrainer
    from zemakit.encoder.streamsrc import ZarrStreamingSource

    store = write_zarr_store(path, values)
    source = ZarrStreamingSource(zarr_path=store, variable="ndvi", global_start_date=None,
                                 global_end_date=None, valid_range=valid_range,
                                 dtype_np=np.float32)
    t, h, w = values.shape
    bh, bw = block
    hg, wg = -(-h // bh), -(-w // bw)
    comp = quiet_compressor(train_mode="native_cpu")
    comp.streaming_source = source
    comp.xyz_cache = grid_centres(hg, wg)
    comp.time_lut = np.linspace(0, 1, t, dtype=np.float32)
    comp.meta_info.update({
        "n_bands": 1, "height": hg, "width": wg, "original_shape": [t, h, w, 1],
        "data_range": [[float(valid_range[0]), float(valid_range[1])]], "use_log": False,
    })
    comp.config = make_config(n_bands=1, block_size=[bh, bw])
    frames = comp._transform_native_streaming_pool(source.read_timesteps(np.arange(t)))
    mask = np.ones(t * hg * wg, bool)
    comp.model = train(EngineTrainer(comp.config, "cpu"), comp.xyz_cache, comp.time_lut,
                       frames.reshape(t * hg * wg, -1), mask, hg * wg, steps)
    return comp


# ---- the rules in numpy ----

def slot_pixels(comp, frames, spatial):
    """(valid, pixels) of every block slot, computed independently of the compressor."""
    bh, bw = comp.config.get("block_size", [1, 1])
    _, h0, w0 = comp.meta_info["original_shape"][:3]
    wg = comp.meta_info["width"]
    k = np.arange(bh * bw)
    y = (spatial // wg)[:, None] * bh + k // bw
    x = (spatial % wg)[:, None] * bw + k % bw
    pixels = (frames[:, None] * h0 + y) * w0 + x
    valid = (y < h0) & (x < w0)
    mask = getattr(comp, "_native_pixel_mask", None)
    if mask is not None and comp.streaming_source is None:
        valid &= mask[np.minimum(pixels, mask.size - 1)]
    return valid, pixels


def physical(comp, v):
    """Normalised rows -> physical units, in float32 like the passes."""
    bh, bw = comp.config.get("block_size", [1, 1])
    ranges = np.asarray(comp.meta_info["data_range"], np.float32).reshape(-1, 2)
    c = int(comp.meta_info["n_bands"])
    ranges = np.broadcast_to(ranges, (c, 2))
    offset = np.tile(ranges[:, 0], bh * bw)
    scale = np.tile(ranges[:, 1] - ranges[:, 0], bh * bw)
    out = v.astype(np.float32) * scale + offset
    return np.expm1(out) if comp.meta_info.get("use_log") else out


def errors_of(comp, grid, refs):
    """Residuals (n, slots, bands), slot validity and pixels of grid positions `grid` whose
    normalised reference rows are `refs`."""
    g = int(comp.meta_info["height"]) * int(comp.meta_info["width"])
    frames, spatial = grid // g, grid % g
    q = np.column_stack([comp.xyz_cache[spatial], comp.time_lut[frames]]).astype(np.float32)
    preds = np.asarray(comp.model.forward(q), np.float32)
    c = int(comp.meta_info["n_bands"])
    r = (physical(comp, refs) - physical(comp, preds)).reshape(len(grid), -1, c)
    valid, pixels = slot_pixels(comp, frames, spatial)
    return r, valid, pixels


def residual_rule(comp, r, valid, pixels, thr):
    """Corrections {value index: residual} and the before/after sums of the rule, with
    non-finite residuals skipped."""
    c = r.shape[2]
    thr = np.broadcast_to(np.asarray(thr, np.float32).reshape(-1), (c,))
    e = r[valid]
    idx = pixels[valid][:, None] * c + np.arange(c)
    finite = np.isfinite(e)
    corrected = finite & ~(np.abs(e) < thr)
    kept = finite & ~corrected
    f = np.where(finite, e, 0).astype(np.float64)
    sums = {
        "before": ((f * f).sum(0), np.abs(f).sum(0), np.abs(f).max(0, initial=0.0)),
        "after": ((np.where(kept, f, 0) ** 2).sum(0), np.abs(np.where(kept, f, 0)).sum(0),
                  np.abs(np.where(kept, f, 0)).max(0, initial=0.0)),
    }
    return dict(zip(idx[corrected].tolist(), e[corrected].tolist())), sums, int(valid.sum())


def in_memory_errors(comp):
    mask = np.asarray(comp.cpu_mask, bool).reshape(-1)
    grid = np.flatnonzero(mask)
    return errors_of(comp, grid, np.asarray(comp.cpu_values)[grid])


def record_of(sums, count, source):
    sq, ab, mx = sums
    return {"unit": "physical", "source": source, "n_valid": count,
            "bands": [{"rmse": float(np.sqrt(a / count)), "mae": float(b / count), "max": float(m)}
                      for a, b, m in zip(sq, ab, mx)]}


def assert_records_close(got, want, rel=1e-5):
    import pytest

    assert got.keys() == want.keys()
    assert {k: v for k, v in got.items() if k != "bands"} == \
        {k: v for k, v in want.items() if k != "bands"}
    assert len(got["bands"]) == len(want["bands"])
    for g, w in zip(got["bands"], want["bands"]):
        assert g.keys() == w.keys()
        for key in g:
            assert g[key] == pytest.approx(w[key], rel=rel, abs=1e-9), key
