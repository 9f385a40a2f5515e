"""Dataset benchmark: what stitching costs on top of the chunk readers' own decodes.

A container of 4 x 4 chunks in space and 2 in time (1024 x 1024 pixels, 10 bands, 48 frames,
a halo of 16 pixels and 2 frames, random weights stored as int16) is read through a
`ZEMADataset` four ways: a whole frame (`read`), a 256 x 256 window over the corner of four
chunks (`read`), a whole frame between two stored frames (`interpolate`) and one pixel's
series across the temporal seam (`series`). Each is timed beside the raw decodes of the same
parts (`reconstruct_window` / `reconstruct_pixel_series` on the same cached readers, with
the same local windows and times) and beside a numpy stitching of those parts as a user
would write it (decodes plus the feathered blend). It prints the three times, the stitching
overhead (dataset - raw) / raw, goal under 15 %, and the ratios dataset/raw and
dataset/numpy. Every reader is loaded before the timing, so no load is timed.

    PYTHONPATH=build/python /usr/bin/python3 bench/dataset_reads.py [--quick] [--repeats R]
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
p.add_argument("--repeats", type=int, default=3, help="best of R runs of each read")
p.add_argument("--threads", type=int, default=0, help="cores to use (default: all available)")
ARGS = p.parse_args()
if ARGS.threads:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: ARGS.threads])

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dataset"))

import containers  # noqa: E402
import zemakit  # noqa: E402
from zemakit.dataset.dataset import _feather_1d  # noqa: E402

GRID = (2, 4, 4)
if ARGS.quick:
    CHUNK, BANDS, OVERLAP, T_OVERLAP, WINDOW = (4, 32, 32), 2, 4, 1, 32
    FIELD = dict(xy_hash_size=10, t_hash_size=10, decoder_hidden=16)
else:
    CHUNK, BANDS, OVERLAP, T_OVERLAP, WINDOW = (24, 256, 256), 10, 16, 2, 256
    FIELD = dict(xy_hash_size=16, xy_n_levels=8, xy_features_per_level=2, t_hash_size=16,
                 t_n_levels=6, t_features_per_level=2, decoder_hidden=64, n_hidden_layers=2)
T, H, W = (g * c for g, c in zip(GRID, CHUNK))
AXES = containers.AXES


def window_parts(ds, grid, frame, window):
    """The parts a halo read of `window` at routing frame `frame` decodes: per chunk whose
    stored extent holds the frame and touches the window, its reader, its local window and
    temporal origin, its weight plane and where the part lands in the result."""
    col_off, row_off, w, h = window
    parts = []
    for entry in grid.entries:
        ext = grid.stored[tuple(entry.id)]
        (st0, st1), (sy0, sy1), (sx0, sx1) = (ext[a] for a in AXES)
        r0, r1 = max(sy0, row_off), min(sy1, row_off + h)
        c0, c1 = max(sx0, col_off), min(sx1, col_off + w)
        if not st0 <= frame < st1 or r1 <= r0 or c1 <= c0:
            continue
        b = entry.bounds
        wt = _feather_1d(np.array([frame]), *b["time"], st0, st1)[0]
        plane = (np.outer(_feather_1d(np.arange(r0, r1), *b["y"], sy0, sy1),
                         _feather_1d(np.arange(c0, c1), *b["x"], sx0, sx1)) * wt)
        parts.append(dict(reader=ds._chunk_reader(entry), st0=st0,
                          local=dict(row_off=r0 - sy0, col_off=c0 - sx0, height=r1 - r0,
                                     width=c1 - c0),
                          plane=plane.astype(np.float32),
                          at=(slice(r0 - row_off, r1 - row_off),
                              slice(c0 - col_off, c1 - col_off))))
    return parts


def decode_window(parts, frame=None, t_norm=None, ds=None):
    out = []
    for part in parts:
        if frame is not None:
            out.append(part["reader"].reconstruct_window(t_idx=frame - part["st0"],
                                                         **part["local"]))
        else:
            local = float(ds._global_norm_to_chunk_norm(t_norm, part["reader"]))
            out.append(part["reader"].reconstruct_window(t_norm=local, **part["local"]))
    return out


def blend_window(parts, decoded, h, w):
    acc = np.zeros((h, w, BANDS), np.float32)
    wsum = np.zeros((h, w), np.float32)
    for part, values in zip(parts, decoded):
        rows, cols = part["at"]
        acc[rows, cols] += part["plane"][..., None] * values
        wsum[rows, cols] += part["plane"]
    return acc / wsum[..., None]


def series_parts(ds, grid, row, col):
    parts = []
    for entry in ds.manifest.chunks_for_point({"y": row, "x": col}):
        ext = grid.stored[tuple(entry.id)]
        (st0, st1), (sy0, _), (sx0, _) = (ext[a] for a in AXES)
        parts.append(dict(reader=ds._chunk_reader(entry), st0=st0, st1=st1,
                          local=(row - sy0, col - sx0),
                          wt=_feather_1d(np.arange(st0, st1), *entry.bounds["time"], st0,
                                         st1).astype(np.float32)))
    return parts


def decode_series(parts):
    return [part["reader"].reconstruct_pixel_series(*part["local"]) for part in parts]


def blend_series(parts, decoded):
    acc = np.zeros((T, BANDS), np.float32)
    wsum = np.zeros(T, np.float32)
    for part, ts in zip(parts, decoded):
        valid = np.isfinite(ts).all(axis=1)
        wv = part["wt"] * valid
        acc[part["st0"]:part["st1"]] += np.where(valid[:, None], ts, 0.0) * wv[:, None]
        wsum[part["st0"]:part["st1"]] += wv
    out = np.full((T, BANDS), np.nan, np.float32)
    seen = wsum > 0
    out[seen] = acc[seen] / wsum[seen, None]
    return out


def best(fn):
    seconds = float("inf")
    result = None
    for _ in range(ARGS.repeats):
        t0 = time.perf_counter()
        result = fn()
        seconds = min(seconds, time.perf_counter() - t0)
    return seconds, result


def cases(ds, grid):
    """(name, dataset call, raw decodes, numpy stitching) per read."""
    frame = CHUNK[0] // 2  # inside the first temporal core, outside the second's halo
    whole = (0, 0, W, H)
    corner = (W // 2 - WINDOW // 2, H // 2 - WINDOW // 2, WINDOW, WINDOW)
    t_norm = (frame + 0.5) / (T - 1)
    row, col = H // 8, W // 8 + 3  # inside one spatial core, across the temporal seam

    frame_parts = window_parts(ds, grid, frame, whole)
    corner_parts = window_parts(ds, grid, frame, corner)
    between_parts = window_parts(ds, grid, ds._tnorm_to_frame_index(t_norm), whole)
    pixel_parts = series_parts(ds, grid, row, col)
    return [
        (f"read, whole frame ({len(frame_parts)} parts)",
         lambda: ds.read(frame),
         lambda: decode_window(frame_parts, frame),
         lambda: blend_window(frame_parts, decode_window(frame_parts, frame), H, W)),
        (f"read, {WINDOW} x {WINDOW} window ({len(corner_parts)} parts)",
         lambda: ds.read(frame, window=corner),
         lambda: decode_window(corner_parts, frame),
         lambda: blend_window(corner_parts, decode_window(corner_parts, frame), WINDOW,
                              WINDOW)),
        (f"interpolate, whole frame ({len(between_parts)} parts)",
         lambda: ds.interpolate(t_norm),
         lambda: decode_window(between_parts, t_norm=t_norm, ds=ds),
         lambda: blend_window(between_parts, decode_window(between_parts, t_norm=t_norm,
                                                           ds=ds), H, W)),
        (f"series, {T} frames ({len(pixel_parts)} parts)",
         lambda: ds.series(rowcol=(row, col)),
         lambda: decode_series(pixel_parts),
         lambda: blend_series(pixel_parts, decode_series(pixel_parts))),
    ]


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "bench.zema"
        grid = containers.write_grid(path, grid=GRID, chunk=CHUNK, n_bands=BANDS, field=FIELD,
                                     overlap=OVERLAP, t_overlap=T_OVERLAP, bits=16, seed=1)
        print(f"{len(grid.entries)} chunks of {CHUNK[0]} x {CHUNK[1]} x {CHUNK[2]} x {BANDS} "
              f"(halo {OVERLAP} px, {T_OVERLAP} frames), {T} x {H} x {W} in all, "
              f"{path.stat().st_size / 2**20:.1f} MB, {len(os.sched_getaffinity(0))} cores")
        with zemakit.open(str(path), mode="native_cpu",
                          max_cached_readers=len(grid.entries)) as ds:
            with contextlib.redirect_stdout(io.StringIO()):  # the readers' load lines
                for entry in grid.entries:
                    ds._chunk_reader(entry)
                table = cases(ds, grid)
            print(f"{'read':40s} {'raw s':>9s} {'numpy s':>9s} {'dataset s':>9s} "
                  f"{'overhead':>9s} {'ds/raw':>7s} {'ds/numpy':>8s}")
            for name, call, raw, stitched in table:
                call()  # warm the engine's pools
                t_ds, got = best(call)
                t_raw, _ = best(raw)
                t_np, want = best(stitched)
                if not np.allclose(got, want, rtol=1e-4, atol=1e-5, equal_nan=True):
                    print(f"  warning: {name}: the dataset and the numpy stitching differ")
                print(f"{name:40s} {t_raw:9.4f} {t_np:9.4f} {t_ds:9.4f} "
                      f"{(t_ds - t_raw) / t_raw:9.1%} {t_ds / t_raw:7.2f} {t_ds / t_np:8.2f}")
            print("goal: overhead (dataset - raw) / raw under 15 %")


if __name__ == "__main__":
    main()
