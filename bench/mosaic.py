"""Mosaic benchmark: a decimated render of a tiled container against the engine's own rate.

A container of 4 x 4 chunks (4096 x 4096 pixels, 4 bands, 4 frames, a halo of 32 pixels, a
small planner-shaped field with random weights, "native_cpu") is rendered by the mosaic
reader's `render_decimated_window` on a 1600 x 1600 grid spread evenly over the whole extent,
beside
  (a) the engine's raw `forward` on the same per-chunk query grids (coordinates built before
      the timing), summed over the chunks: the mosaic's overhead (mosaic - raw) / raw, goal
      under 15 %;
  (b) what a caller does without the mosaic: each chunk's `reconstruct_window` over its whole
      stored extent at full resolution, blended with numpy by the feathered seam weights,
      then every sampled row and column: goal at least 4 x slower than the mosaic.
Every reader is loaded before the timing. Last, one render with `retain_readers` false over
the whole extent from an empty cache: it prints the largest single reader's bytes, the bound
on what the render held at once, and what the cache holds afterwards.

    PYTHONPATH=build/python /usr/bin/python3 bench/mosaic.py [--quick] [--repeats R]
"""

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
p.add_argument("--quick", action="store_true", help="small chunks and field (a smoke run)")
p.add_argument("--repeats", type=int, default=3, help="best of R runs of each step")
p.add_argument("--threads", type=int, default=0, help="cores to use (default: all available)")
ARGS = p.parse_args()
if ARGS.threads:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: ARGS.threads])

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dataset"))

import containers  # noqa: E402
import zemakit  # noqa: E402
from zemakit.dataset.dataset import _feather_1d  # noqa: E402
from zemakit.viewer.tilemosaic import MultiChunkReaderShim  # noqa: E402

GRID = (1, 4, 4)
if ARGS.quick:
    CHUNK, BANDS, OVERLAP, SAMPLES = (2, 64, 64), 4, 4, 40
    FIELD = dict(xy_hash_size=10, t_hash_size=10, decoder_hidden=16)
else:
    CHUNK, BANDS, OVERLAP, SAMPLES = (4, 1024, 1024), 4, 32, 1600
    FIELD = dict(xy_hash_size=16, xy_n_levels=8, xy_features_per_level=2, t_hash_size=16,
                 t_n_levels=6, t_features_per_level=2, decoder_hidden=64, n_hidden_layers=2)
T, H, W = (g * c for g, c in zip(GRID, CHUNK))
AXES = containers.AXES
FRAME = 1


def best(fn):
    seconds, result = float("inf"), None
    for _ in range(ARGS.repeats):
        t0 = time.perf_counter()
        result = fn()
        seconds = min(seconds, time.perf_counter() - t0)
    return seconds, result


def query_grids(ds, grid, rows, cols):
    """Per chunk: its reader and the (N, 3) queries the mosaic builds for it."""
    out = []
    for entry in grid.entries:
        ext = grid.stored[tuple(entry.id)]
        (_, _), (sy0, sy1), (sx0, sx1) = (ext[a] for a in AXES)
        lr = rows[(rows >= sy0) & (rows < sy1)] - sy0
        lc = cols[(cols >= sx0) & (cols < sx1)] - sx0
        if not len(lr) or not len(lc):
            continue
        reader = ds._chunk_reader(entry)
        _, h, w, _ = reader.dataset_meta["shape"]
        yy, xx = np.meshgrid((lr + 0.5) / h, (lc + 0.5) / w, indexing="ij")
        t = reader.dataset_meta["t_norms"][FRAME]
        q = np.stack([xx.ravel(), yy.ravel(), np.full(xx.size, t)], axis=1).astype(np.float32)
        out.append((reader, np.clip(q, 0.0, 1.0)))
    return out


def stitched(ds, grid, rows, cols):
    """Every chunk decoded whole, blended with numpy, then the sampled rows and columns."""
    acc = np.zeros((H, W, BANDS), np.float32)
    wsum = np.zeros((H, W), np.float32)
    for entry in grid.entries:
        ext = grid.stored[tuple(entry.id)]
        (_, _), (sy0, sy1), (sx0, sx1) = (ext[a] for a in AXES)
        values = ds._chunk_reader(entry).reconstruct_window(
            t_idx=FRAME, row_off=0, col_off=0, height=sy1 - sy0, width=sx1 - sx0)
        plane = np.outer(_feather_1d(np.arange(sy0, sy1), *entry.bounds["y"], sy0, sy1),
                         _feather_1d(np.arange(sx0, sx1), *entry.bounds["x"], sx0, sx1))
        plane = plane.astype(np.float32)
        acc[sy0:sy1, sx0:sx1] += plane[..., None] * values
        wsum[sy0:sy1, sx0:sx1] += plane
    return (acc / wsum[..., None])[np.ix_(rows, cols)]


def main():
    rows = np.round(np.linspace(0, H - 1, SAMPLES)).astype(np.int64)
    cols = np.round(np.linspace(0, W - 1, SAMPLES)).astype(np.int64)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "bench.zema"
        grid = containers.write_grid(path, grid=GRID, chunk=CHUNK, n_bands=BANDS, field=FIELD,
                                     overlap=OVERLAP, bits=16, seed=1)
        print(f"{len(grid.entries)} chunks of {CHUNK[1]} x {CHUNK[2]} x {BANDS} (halo "
              f"{OVERLAP} px), {T} x {H} x {W} in all, a {SAMPLES} x {SAMPLES} grid, "
              f"{len(os.sched_getaffinity(0))} cores")
        with zemakit.open(str(path), mode="native_cpu",
                          max_cached_readers=len(grid.entries)) as ds:
            shim = MultiChunkReaderShim(ds)
            with contextlib.redirect_stdout(io.StringIO()):  # the readers' load lines
                grids = query_grids(ds, grid, rows, cols)
            render = lambda: shim.render_decimated_window(None, FRAME, rows, cols)  # noqa: E731
            raw = lambda: [r.model.forward(q) for r, q in grids]  # noqa: E731
            render()  # warm the engine's pools
            t_mosaic, got = best(render)
            t_raw, _ = best(raw)
            t_np, want = best(lambda: stitched(ds, grid, rows, cols))
            if not np.allclose(got, want, rtol=1e-4, atol=1e-4):
                print("  warning: the mosaic and the numpy stitching differ")
            queries = sum(len(q) for _, q in grids)
            print(f"{'step':44s} {'seconds':>9s}")
            print(f"{'raw forward, ' + str(queries) + ' queries':44s} {t_raw:9.4f}")
            print(f"{'render_decimated_window':44s} {t_mosaic:9.4f}")
            print(f"{'reconstruct_window + numpy stitch + subsample':44s} {t_np:9.4f}")
            print(f"mosaic overhead over raw: {(t_mosaic - t_raw) / t_raw:.1%} (goal < 15 %); "
                  f"stitching / mosaic: {t_np / t_mosaic:.1f} x (goal >= 4 x)")
            largest = max(r.estimated_resident_bytes for r, _ in grids)

        with zemakit.open(str(path), mode="native_cpu") as ds:
            shim = MultiChunkReaderShim(ds)
            with contextlib.redirect_stdout(io.StringIO()):
                shim.render_decimated_window(None, FRAME, rows, cols, retain_readers=False)
            info = ds.chunk_reader_cache_info()
            print(f"retain_readers false: at most one reader held at once, the largest "
                  f"{largest / 2**20:.1f} MB; afterwards {info['entries']} cached "
                  f"({info['estimated_resident_bytes']} bytes)")


if __name__ == "__main__":
    main()
