"""Dataset benchmark: what `ZEMADataset.query` costs on top of the grouped chunk-reader calls.

The reads benchmark's container (4 x 4 chunks in space, 1024 x 1024 pixels, 10 bands, 48
frames, a halo of 16 pixels, random int16 weights) in two layouts: split in two along time
(halo 2 frames), as the reads benchmark writes it, and with the 48 frames in one temporal
chunk. On each, 100,000 random points are queried at one observed time, at 10 observed
times, at 10 interpolated times and over the full series. Each query is timed beside the raw
grouped reader calls that answer it (`reconstruct_points`, `reconstruct_points_times`,
`reconstruct_point_series` on chunk-local indices grouped by their first chunk in advance)
and beside the Python loop a user would write over 1,000 of the points (`read(t, latlng=...)`
per time, `interpolate(t, latlng=...)` per interpolated time, `series(latlng=...)` for the full
series). It prints the times, the overhead (query - raw) / raw, goal under 15 %, and the
loop's cost per point. On the split layout the full series is answered as one `series` per
point, which takes each pixel from every chunk storing it and blends the seams: its raw
figure is one point-series call per chunk over all the points the chunk stores, without the
blend. Every reader is loaded before timing.

    PYTHONPATH=build/python /usr/bin/python3 bench/dataset_query.py [--quick] [--repeats R]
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
p.add_argument("--quick", action="store_true", help="small chunks, field and point sets")
p.add_argument("--repeats", type=int, default=3, help="best of R runs of each query")
p.add_argument("--threads", type=int, default=0, help="cores to use (default: all available)")
ARGS = p.parse_args()
if ARGS.threads:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: ARGS.threads])

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dataset"))

import containers  # noqa: E402
import zemakit  # noqa: E402

# the reads benchmark's container
SPACE = (4, 4)
if ARGS.quick:
    CHUNK, BANDS, OVERLAP, T_OVERLAP = (6, 32, 32), 2, 4, 1
    FIELD = dict(xy_hash_size=10, t_hash_size=10, decoder_hidden=16)
    N_POINTS, N_LOOP = 10_000, 100
else:
    CHUNK, BANDS, OVERLAP, T_OVERLAP = (24, 256, 256), 10, 16, 2
    FIELD = dict(xy_hash_size=16, xy_n_levels=8, xy_features_per_level=2, t_hash_size=16,
                 t_n_levels=6, t_features_per_level=2, decoder_hidden=64, n_hidden_layers=2)
    N_POINTS, N_LOOP = 100_000, 1_000
T, H, W = 2 * CHUNK[0], SPACE[0] * CHUNK[1], SPACE[1] * CHUNK[2]
AXES = containers.AXES
TRANSFORM = (10.0, 0.0, 100.0, 0.0, -10.0, 900.0)  # write_grid's default
N_TIMES = 10


def write(folder, split):
    grid = (2, *SPACE) if split else (1, *SPACE)
    chunk = CHUNK if split else (T, *CHUNK[1:])
    name = "split.zema" if split else "one.zema"
    return containers.write_grid(Path(folder) / name, grid=grid, chunk=chunk, n_bands=BANDS,
                                 field=FIELD, overlap=OVERLAP,
                                 t_overlap=T_OVERLAP if split else 0, bits=16, seed=1)


def first_chunk_tables(grid):
    """Per axis, for every index, the first chunk along that axis whose stored extent holds
    it: the manifest lists chunks in (time, y, x) order, so a pixel's first candidate is the
    first along each axis."""
    tables = {}
    for k, (axis, n) in enumerate(zip(AXES, (T, H, W))):
        extents = sorted({key[k]: grid.stored[key][axis] for key in grid.stored}.items())
        table = np.full(n, -1, np.int64)
        for i, (lo, hi) in reversed(extents):
            table[lo:hi] = i
        tables[axis] = table
    return tables


def groups(ds, grid, tables, rows, cols, frame):
    """The points grouped by their first chunk at routing frame `frame` (None: every
    temporal chunk in turn), with each group's reader and chunk-local indices."""
    iy, ix = tables["y"][rows], tables["x"][cols]
    gid = iy * SPACE[1] + ix
    order = np.argsort(gid, kind="stable")
    bounds = np.flatnonzero(np.diff(gid[order])) + 1
    out = []
    temporal = (range(int(tables["time"].max()) + 1) if frame is None
                else [int(tables["time"][frame])])
    for it in temporal:
        for idx in np.split(order, bounds):
            key = (it, int(iy[idx[0]]), int(ix[idx[0]]))
            ext = grid.stored[key]
            out.append(dict(reader=ds._chunk_reader(grid.entry(key)), idx=idx,
                            rows=rows[idx] - ext["y"][0], cols=cols[idx] - ext["x"][0],
                            t0=ext["time"][0]))
    return out


def holder_groups(ds, grid, rows, cols):
    """Every chunk with the points its stored extent holds, in manifest order: what one
    `series` per point decodes, since a pixel's series takes every chunk that stores it."""
    out = []
    for entry in grid.entries:
        ext = grid.stored[tuple(entry.id)]
        (y0, y1), (x0, x1) = ext["y"], ext["x"]
        idx = np.flatnonzero((rows >= y0) & (rows < y1) & (cols >= x0) & (cols < x1))
        if len(idx):
            out.append(dict(reader=ds._chunk_reader(entry), idx=idx, rows=rows[idx] - y0,
                            cols=cols[idx] - x0))
    return out


def best(fn, repeats=None):
    seconds, result = float("inf"), None
    for _ in range(repeats or ARGS.repeats):
        t0 = time.perf_counter()
        result = fn()
        seconds = min(seconds, time.perf_counter() - t0)
    return seconds, result


def cases(ds, grid, split, pts, rows, cols):
    """(name, query, raw grouped calls, per-point loop, loop count, exact) per query."""
    tables = first_chunk_tables(grid)
    rng = np.random.default_rng(3)
    frames = sorted(rng.choice(T, N_TIMES, replace=False).tolist())
    one = frames[0]
    norms = sorted(rng.uniform(0.02, 0.98, N_TIMES).tolist())
    loop = [tuple(p) for p in pts[:N_LOOP]]

    at_one = groups(ds, grid, tables, rows, cols, one)
    at_frame = {f: groups(ds, grid, tables, rows, cols, f) for f in frames}
    at_norm = [(tn, groups(ds, grid, tables, rows, cols, ds._tnorm_to_frame_index(tn)))
               for tn in norms]
    every = (holder_groups(ds, grid, rows, cols) if split
             else groups(ds, grid, tables, rows, cols, None))
    fused = groups(ds, grid, tables, rows, cols, frames[0])

    def raw_one():
        return [g["reader"].reconstruct_points(g["rows"], g["cols"], t_idx=one - g["t0"])
                for g in at_one]

    def raw_frames():
        if not split:  # the fused call per chunk group
            local = np.array(frames)
            return [g["reader"].reconstruct_points_times(g["rows"], g["cols"], local)
                    for g in fused]
        return [g["reader"].reconstruct_points(g["rows"], g["cols"], t_idx=f - g["t0"])
                for f in frames for g in at_frame[f]]

    def raw_norms():
        return [g["reader"].reconstruct_points(
                    g["rows"], g["cols"], t_norm=ds._global_norm_to_chunk_norm(tn, g["reader"]))
                for tn, gs in at_norm for g in gs]

    def raw_series():
        return [g["reader"].reconstruct_point_series(g["rows"], g["cols"]) for g in every]

    # The grouping agrees with the dataset's: scattered, the raw answers are the query's.
    want = np.full((len(pts), BANDS), np.nan, np.float32)
    for g, values in zip(at_one, raw_one()):
        want[g["idx"]] = values
    if not np.array_equal(ds.query(points=pts, time=one), want, equal_nan=True):
        print("  warning: the query and the raw grouped calls differ")

    return [
        ("1 observed time", lambda: ds.query(points=pts, time=one), raw_one,
         lambda: [ds.read(one, latlng=q) for q in loop]),
        (f"{N_TIMES} observed times", lambda: ds.query(points=pts, time=frames), raw_frames,
         lambda: [ds.read(f, latlng=q) for q in loop for f in frames]),
        (f"{N_TIMES} interpolated times",
         lambda: ds.query(points=pts, time=norms, interpolate=True), raw_norms,
         lambda: [ds.interpolate(tn, latlng=q) for q in loop for tn in norms]),
        (f"full series, {T} frames", lambda: ds.query(points=pts), raw_series,
         lambda: [ds.series(latlng=q) for q in loop]),
    ]


def run(folder, split):
    grid = write(folder, split)
    layout = "split in time" if split else "one temporal chunk"
    print(f"{layout}: {len(grid.entries)} chunks, {T} x {H} x {W} x {BANDS}, "
          f"{grid.path.stat().st_size / 2**20:.1f} MB")
    rng = np.random.default_rng(7)
    a, _, c, _, e, f = TRANSFORM
    xs, ys = c + a * W * rng.random(N_POINTS), f + e * H * rng.random(N_POINTS)
    pts = np.column_stack([xs, ys])
    rows = np.floor((ys - f) / e).astype(np.int64)
    cols = np.floor((xs - c) / a).astype(np.int64)
    with zemakit.open(str(grid.path), mode="native_cpu",
                      max_cached_readers=len(grid.entries)) as ds:
        assert all(ds._resolve_point(None, tuple(q)) == (r, k)
                   for q, r, k in zip(pts[:100], rows, cols))
        with contextlib.redirect_stdout(io.StringIO()):  # the readers' load lines
            for entry in grid.entries:
                ds._chunk_reader(entry)
            table = cases(ds, grid, split, pts, rows, cols)
        print(f"  {'query':28s} {'raw s':>9s} {'query s':>9s} {'overhead':>9s} "
              f"{'loop us/pt':>11s}")
        for name, query, raw, loop in table:
            query()  # warm the engine's pools
            t_query, _ = best(query)
            t_raw, _ = best(raw)
            t_loop, _ = best(loop, repeats=1)
            full = split and name.startswith("full")
            note = "  (raw: every storing chunk, no blend)" if full else ""
            print(f"  {name:28s} {t_raw:9.4f} {t_query:9.4f} {(t_query - t_raw) / t_raw:9.1%} "
                  f"{t_loop / N_LOOP * 1e6:11.1f}{note}")


def main():
    print(f"{N_POINTS} points, loop over {N_LOOP}, {len(os.sched_getaffinity(0))} cores")
    with tempfile.TemporaryDirectory() as folder:
        for split in (True, False):
            run(folder, split)
    print("goal: overhead (query - raw) / raw under 15 %")


if __name__ == "__main__":
    main()
