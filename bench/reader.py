"""Reader benchmark: ZEMAReader's queries against the engine's raw rate on the same work.

A chunk shaped like the planner's default (10 bands, 1024 x 1024, 365 frames) with random
weights is loaded into a "native_cpu" reader. For a whole frame, a 365-frame pixel series,
100,000 points at one time and 1,000 points x 365 frames it prints the engine's time on
the same queries (prebuilt coordinates, no de-normalisation), the reader's time, and their
ratio; the reader's overhead should stay under 20 %.

The load line loads 64 small single-chunk containers one after another through
ZEMAReader.load, against the same files' raw chunk reads (open, manifest, chunk bytes,
section split) plus the weights decompression and decode; the load's overhead should stay
under 20 % too.

    PYTHONPATH=build/python /usr/bin/python3 bench/reader.py [--threads N] [--repeats R]
        [--only queries|load] [--chunks N]
"""

import argparse
import json
import os
import time

p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
p.add_argument("--threads", type=int, default=0, help="cores to use (default: all available)")
p.add_argument("--repeats", type=int, default=5, help="best of R runs per query")
p.add_argument("--quick", action="store_true", help="a smaller field (tables 2^16)")
p.add_argument("--only", choices=["queries", "load"], help="run one part only")
p.add_argument("--chunks", type=int, default=64, help="containers the load line loads")
ARGS = p.parse_args()
if ARGS.threads:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: ARGS.threads])

import numpy as np  # noqa: E402
from zemakit import _native  # noqa: E402
from zemakit.encoder.compression import fast_compress  # noqa: E402
from zemakit.format.chunk_io import ChunkMeta, QuantizationInfo, write_chunk_bytes  # noqa: E402
from zemakit.reader.reader import ZEMAReader  # noqa: E402

T, H, W, C = 365, 1024, 1024, 10
XY_LOG2, T_LOG2 = (16, 16) if ARGS.quick else (22, 20)
CONFIG = {
    "type": "ZEMANetwork", "n_bands": C, "block_size": [1, 1], "spatial_dims": 2,
    "xy_hash_size": XY_LOG2, "xy_base_resolution": 64, "xy_n_levels": 12,
    "xy_per_level_scale": 1.42, "xy_features_per_level": 4,
    "t_hash_size": T_LOG2, "t_base_resolution": 16, "t_n_levels": 8,
    "t_per_level_scale": 1.4, "t_features_per_level": 4,
    "spatial_scale": 0.1, "decoder_hidden": 64, "n_hidden_layers": 3, "temporal_mode": "hash3d",
}


def best_pair(raw, query):
    """Best of R runs of each, interleaved so that load from elsewhere hits both alike."""
    raw(), query()  # warm caches and pools
    e = r = float("inf")
    for _ in range(ARGS.repeats):
        t0 = time.perf_counter()
        raw()
        t1 = time.perf_counter()
        query()
        t2 = time.perf_counter()
        e, r = min(e, t1 - t0), min(r, t2 - t1)
    return e, r


# The load line's chunks: small, as a tile of a mosaic is (32 x 32 pixels, 12 frames).
LOAD_T, LOAD_H, LOAD_W = 12, 32, 32
LOAD_CONFIG = dict(CONFIG, xy_hash_size=12, t_hash_size=12, xy_n_levels=8, t_n_levels=6)


def write_containers(folder, n):
    """n single-chunk containers of random float16 weights, one file each."""
    from zemakit.format.container import write_container
    from zemakit.format.manifest import AxisChunking, ChunkEntry, Manifest
    from zemakit.format.meta import BandInfo, Meta, TimeInfo

    engine = _native.EngineDecoder(json.dumps(dict(LOAD_CONFIG, norm_mode=3)))
    rng = np.random.default_rng(1)
    name = "chunks/t0000_y0000_x0000.zemac"
    shape = [LOAD_T, LOAD_H, LOAD_W, C]
    grid = {axis: AxisChunking(n=1, size=size)
            for axis, size in (("time", LOAD_T), ("y", LOAD_H), ("x", LOAD_W))}
    days = [f"2021-01-{d + 1:02d} 00:00:00" for d in range(LOAD_T)]
    time = TimeInfo(values=days, global_start=days[0], global_end=days[-1])
    paths = []
    for i in range(n):
        weights = rng.uniform(-0.5, 0.5, engine.weight_count).astype(np.float16)
        meta = ChunkMeta(model_config=dict(LOAD_CONFIG),
                         quantization_info=QuantizationInfo(mode="float16"),
                         extras={"norm_mode": 3})
        blob = write_chunk_bytes(meta, fast_compress(weights.tobytes()), b"", b"")
        entry = ChunkEntry(id=[0, 0, 0], bounds={"time": [0, LOAD_T], "y": [0, LOAD_H],
                                                 "x": [0, LOAD_W]},
                           file=name, size_bytes=len(blob))
        outer = Meta(shape, ["time", "y", "x", "band"], "float32",
                     bands=[BandInfo(name=f"b{k}") for k in range(C)], time=time)
        path = os.path.join(folder, f"c{i:03d}.zema")
        write_container(path, outer, Manifest(chunk_grid=grid, chunks=[entry]), [(name, blob)])
        paths.append(path)
    return paths, engine.weight_count


def load_line():
    import tempfile

    from zemakit.format import Container
    from zemakit.format.chunk_io import read_chunk_bytes
    from zemakit.utils.compression import fast_decompress

    with tempfile.TemporaryDirectory() as folder:
        paths, count = write_containers(folder, ARGS.chunks)

        def raw():
            for path in paths:
                with Container.open(path) as c:
                    blob = c.read_chunk(c.manifest.chunks[0].file)
                s = read_chunk_bytes(blob)
                ZEMAReader._decode_weights_from_raw(fast_decompress(s.weights_bytes),
                                                    s.chunk_meta.quantization_info.to_dict())

        def load():
            for path in paths:
                ZEMAReader("native_cpu").load(path)

        e, r = best_pair(raw, load)
    name = f"load ({ARGS.chunks} chunks, {count:,} weights each)"
    print(f"{'load':42s} {'raw ms':>10s} {'reader ms':>10s} {'reader/raw':>14s}")
    print(f"{name:42s} {e * 1e3:10.2f} {r * 1e3:10.2f} {r / e:14.3f}")


def main():
    if ARGS.only != "queries":
        load_line()
    if ARGS.only == "load":
        return
    engine = _native.EngineDecoder(json.dumps(dict(CONFIG, norm_mode=3)))
    rng = np.random.default_rng(0)
    weights = (rng.uniform(-0.5, 0.5, engine.weight_count)).astype(np.float16)
    engine.load_weights(weights.astype(np.float32))
    meta = ChunkMeta(model_config=dict(CONFIG), quantization_info=QuantizationInfo(mode="float16"),
                     extras={"norm_mode": 3})
    blob = write_chunk_bytes(meta, fast_compress(weights.tobytes()), b"", b"")
    t_norms = [i / (T - 1) for i in range(T)]
    dataset_meta = {"shape": [T, H, W, C], "t_norms": t_norms, "norm_mode": 3,
                    "data_range": [0.0, 10000.0], "use_log": False}
    reader = ZEMAReader("native_cpu")
    reader.load_chunk_bytes(blob, dataset_meta)
    print(f"chunk {T} x {H} x {W} x {C}, {engine.weight_count:,} weights, "
          f"{len(os.sched_getaffinity(0))} cores")

    t_idx = 100
    t = np.float32(t_norms[t_idx])
    series_coords = np.column_stack([np.full(T, (300 + 0.5) / W), np.full(T, (200 + 0.5) / H),
                                     np.asarray(t_norms)]).astype(np.float32)
    rows = rng.integers(0, H, 100_000)
    cols = rng.integers(0, W, 100_000)
    point_coords = np.column_stack([(cols + 0.5) / W, (rows + 0.5) / H,
                                    np.full(rows.size, t)]).astype(np.float32)
    prow, pcol = rows[:1000], cols[:1000]
    ps_coords = np.column_stack([np.repeat((pcol + 0.5) / W, T), np.repeat((prow + 0.5) / H, T),
                                 np.tile(np.asarray(t_norms), prow.size)]).astype(np.float32)

    cases = [
        ("reconstruct_single_frame (1024 x 1024)",
         lambda: engine.forward_window(0, 0, float(W), float(H), W, H * W, float(t)),
         lambda: reader.reconstruct_single_frame(t_idx)),
        ("reconstruct_pixel_series (365 frames)",
         lambda: engine.forward(series_coords),
         lambda: reader.reconstruct_pixel_series(200, 300)),
        ("reconstruct_points (100,000 points)",
         lambda: engine.forward(point_coords),
         lambda: reader.reconstruct_points(rows, cols, t_idx=t_idx)),
        ("reconstruct_point_series (1,000 x 365)",
         lambda: engine.forward(ps_coords),
         lambda: reader.reconstruct_point_series(prow, pcol)),
    ]
    print(f"{'query':42s} {'engine ms':>10s} {'reader ms':>10s} {'reader/engine':>14s}")
    for name, raw, query in cases:
        e, r = best_pair(raw, query)
        print(f"{name:42s} {e * 1e3:10.2f} {r * 1e3:10.2f} {r / e:14.3f}")


if __name__ == "__main__":
    main()
