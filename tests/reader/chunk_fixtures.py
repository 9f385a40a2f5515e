"""Real chunks for the reader tests: a tiny field trained on the CPU engine, its weights
quantised by the format's writer rule, framed as a chunk binary and stored in a container."""

import json
from pathlib import Path

import numpy as np

# The stand-ins of tests/stubs (tiny-cuda-nn in torch).
STUBS = str(Path(__file__).resolve().parents[1] / "stubs")


def field_config(n_bands=2, block=(1, 1)):
    return {
        "type": "ZEMANetwork", "n_bands": n_bands, "block_size": list(block),
        "xy_hash_size": 8, "xy_base_resolution": 4, "xy_n_levels": 2,
        "xy_per_level_scale": 2.0, "xy_features_per_level": 2,
        "t_hash_size": 8, "t_base_resolution": 2, "t_n_levels": 2,
        "t_per_level_scale": 2.0, "t_features_per_level": 2,
        "spatial_scale": 1.0, "decoder_hidden": 16, "n_hidden_layers": 1,
    }


def frame_times(T):
    return [0.0] if T == 1 else [i / (T - 1) for i in range(T)]


def train_field(config, T, H, W, steps=40, seed=3):
    """Weights of a field fitted for a few steps to a smooth cube; enough to give every
    pixel, band and frame its own value."""
    from zemakit import _native

    trainer = _native.EngineTrainer(json.dumps(config))
    trainer.initialize_weights(seed)
    bh, bw = config["block_size"]
    hb, wb = -(-H // bh), -(-W // bw)
    yy, xx, tt = np.meshgrid((np.arange(hb) + 0.5) / hb, (np.arange(wb) + 0.5) / wb,
                             np.asarray(frame_times(T)), indexing="ij")
    coords = np.stack([xx.ravel(), yy.ravel(), tt.ravel()], axis=1).astype(np.float32)
    width = trainer.output_dim
    phase = np.arange(width, dtype=np.float32)
    targets = (0.5 + 0.4 * np.sin(3 * coords[:, :1] + 2 * coords[:, 1:2] + coords[:, 2:] + phase))
    for _ in range(steps):
        trainer.train_step(coords, targets.astype(np.float32), 1e-2)
    return np.asarray(trainer.weights(), dtype=np.float32)


def components(config, weights):
    """The flat vector split into its named components, as the trainer exports them."""
    from zemakit.encoder.engine_trainer import EngineTrainer

    adapter = EngineTrainer(dict(config, norm_mode=3), device="cpu")
    adapter.load_weights(weights)
    return adapter.export_weight_components()


def quantise(arrays, names, bits):
    """The writer rule of the weights payload: per-tensor integers with a float16 decoder
    tail for 8 and 16 bits, the whole vector as float16 otherwise."""
    if bits in (8, 16):
        qmax, dtype = (127, np.int8) if bits == 8 else (32767, np.int16)
        scales, sizes, chunks = [], [], []
        for arr in arrays[:-1]:
            s = qmax / max(float(np.max(np.abs(arr))) if arr.size else 0.0, 1e-9)
            chunks.append(np.rint(arr * np.float32(s)).astype(dtype).tobytes())
            scales.append(s)
            sizes.append(int(arr.size))
        chunks.append(arrays[-1].astype(np.float16).tobytes())
        info = {"mode": f"int{bits}_per_tensor_f16dec", "scales": scales, "sizes": sizes,
                "components": list(names[:-1]), "decoder_size": int(arrays[-1].size),
                "decoder_name": names[-1]}
        return b"".join(chunks), info
    return np.concatenate(arrays).astype(np.float16).tobytes(), {"mode": "float16"}


def chunk_blob(config, weights, bits=16, *, mask=b"", residuals=b"", has_residuals=False,
               extras=None):
    from zemakit.encoder.compression import fast_compress
    from zemakit.format.chunk_io import ChunkMeta, QuantizationInfo, write_chunk_bytes

    arrays, names = components(config, weights)
    raw, info = quantise(arrays, names, bits)
    meta = ChunkMeta(model_config=dict(config), quantization_info=QuantizationInfo(**info),
                     has_residuals=has_residuals, extras=dict(extras or {"norm_mode": 3}))
    return write_chunk_bytes(meta, fast_compress(raw), mask, residuals), raw, info


def dataset_meta(T, H, W, C, *, data_range=(0.0, 1.0), use_log=False, t_norms=True):
    meta = {
        "shape": [T, H, W, C], "norm_mode": 3, "data_range": list(data_range),
        "use_log": use_log, "transform": [10.0, 0.0, 500.0, 0.0, -10.0, 900.0],
        "timestamps": [f"2021-01-{d + 1:02d} 00:00:00" for d in range(T)],
        "global_start_date": "2021-01-01 00:00:00",
        "global_end_date": f"2021-01-{T:02d} 00:00:00",
    }
    if t_norms:
        meta["t_norms"] = frame_times(T)
    return meta


def write_single_chunk_container(path, blob, T, H, W, C):
    from zemakit.format import Container  # noqa: F401  (the package exports both)
    from zemakit.format.container import write_container
    from zemakit.format.manifest import AxisChunking, ChunkEntry, Manifest
    from zemakit.format.meta import BandInfo, Meta

    name = "chunks/t0000_y0000_x0000.zemac"
    meta = Meta([T, H, W, C], ["time", "y", "x", "band"], "float32",
                bands=[BandInfo(name=f"b{k}") for k in range(C)])
    grid = {axis: AxisChunking(n=1, size=size) for axis, size in (("time", T), ("y", H), ("x", W))}
    entry = ChunkEntry(id=[0, 0, 0], bounds={"time": [0, T], "y": [0, H], "x": [0, W]},
                       file=name, size_bytes=len(blob))
    return write_container(path, meta, Manifest(chunk_grid=grid, chunks=[entry]), [(name, blob)])


def engine_reference(config, weights, coords):
    """What the CPU engine answers, in normalised units."""
    from zemakit import _native

    dec = _native.EngineDecoder(json.dumps(dict(config, norm_mode=3)))
    dec.load_weights(np.ascontiguousarray(weights, dtype=np.float32))
    return np.asarray(dec.forward(np.ascontiguousarray(coords, dtype=np.float32)))


def pixel_centres(H, W, t, block=(1, 1)):
    """Query rows of every pixel of an H x W frame at time t, in row-major pixel order,
    each pixel at the centre of its block."""
    bh, bw = block
    hb, wb = -(-H // bh), -(-W // bw)
    rows, cols = np.meshgrid(np.arange(H), np.arange(W), indexing="ij")
    x = ((cols // bw).astype(np.float32) + np.float32(0.5)) / np.float32(wb)
    y = ((rows // bh).astype(np.float32) + np.float32(0.5)) / np.float32(hb)
    t_col = np.full(x.shape, t, dtype=np.float32)
    return np.stack([x.ravel(), y.ravel(), t_col.ravel()], axis=1), rows.ravel(), cols.ravel()


def reference_frame(config, weights, H, W, t, data_range=(0.0, 1.0), use_log=False):
    """The de-normalised engine output at pixel centres: (H, W, C)."""
    C = config["n_bands"]
    bh, bw = config["block_size"]
    coords, rows, cols = pixel_centres(H, W, t, (bh, bw))
    out = engine_reference(config, weights, coords).reshape(-1, bh, bw, C)
    vals = out[np.arange(len(rows)), rows % bh, cols % bw, :]
    lo, hi = data_range
    vals = vals * np.float32(hi - lo) + np.float32(lo)
    if use_log:
        vals = np.expm1(vals)
    return vals.reshape(H, W, C)


def decoded(raw, info):
    """The float32 weights a payload stands for, by the format's arithmetic."""
    mode = info.get("mode", "float16")
    if not mode.endswith("_f16dec"):
        return np.frombuffer(raw, dtype=np.float16).astype(np.float32)
    dtype = np.int8 if mode.startswith("int8") else np.int16
    out, offset = [], 0
    for size, scale in zip(info["sizes"], info["scales"]):
        seg = np.frombuffer(raw, dtype=dtype, count=size, offset=offset)
        out.append(seg.astype(np.float32) * np.float32(1.0 / scale))
        offset += size * np.dtype(dtype).itemsize
    out.append(np.frombuffer(raw[offset:], dtype=np.float16).astype(np.float32))
    return np.concatenate(out)
