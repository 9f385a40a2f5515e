"""Collection query benchmark: points and bbox grids over 16 members, with 1 and 8 workers,
beside the members' own queries, and the member lookup beside a per-member numpy pass.

16 "native_cpu" members (4 x 4 tiles of 512 x 512 pixels, 10 bands, 24 frames, random
weights) answer 10^6 random points at one time and over the full axis, and a 2048 x 2048
bbox at one time, each with `workers` 1 and 8. Each is timed beside the member datasets' own
`query` on the points grouped by member in advance (the collection's overhead, goal under
10 %), and the 8-worker figure beside the 1-worker one (goal at least 5x on 8 cores). The
member lookup of 10^6 points over 1,000 footprints is timed beside a per-member numpy pass
(goal at least 10x). Every ratio is printed.

The process is pinned to 8 cores (fewer where the machine has fewer) before the engine starts,
so its threads, the 8 workers and the 1-worker run all share the same cores. The member
datasets are warmed like the collection before they are timed, so neither side times reader
loading.

    PYTHONPATH=build/python /usr/bin/python3 bench/collection_query.py [--quick]
"""

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

CORES = sorted(os.sched_getaffinity(0))[:8]
os.sched_setaffinity(0, CORES)  # before the engine's thread pool reads the mask

p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
p.add_argument("--quick", action="store_true", help="tiny tiles, points and grids (a smoke run)")
ARGS = p.parse_args()

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dataset"))

import containers  # noqa: E402
from zemakit.dataset.collection import ZEMACollection  # noqa: E402
from zemakit.dataset.dataset import ZEMADataset  # noqa: E402

TILE = 32 if ARGS.quick else 512
BANDS = 2 if ARGS.quick else 10
FRAMES = 3 if ARGS.quick else 24
N_POINTS = 10_000 if ARGS.quick else 1_000_000
GRID = 64 if ARGS.quick else 2048
N_BOXES = 1000


def timed(f, repeats=3):
    """The best of `repeats` runs: on a shared machine the quickest run is the least disturbed."""
    best = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = f()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best, out


def build(folder):
    paths = []
    for iy in range(4):
        for ix in range(4):
            path = folder / f"tile_{iy}_{ix}.zema"
            containers.write_grid(path, grid=(1, 1, 1), chunk=(FRAMES, TILE, TILE),
                                  n_bands=BANDS, crs="EPSG:32633", seed=iy * 4 + ix,
                                  transform=(1.0, 0.0, ix * TILE, 0.0, -1.0, (4 - iy) * TILE))
            paths.append(path)
    return paths


def member_calls(c, pts, time_arg):
    """The members' own queries on the points grouped in advance, as one call, and the
    datasets to close afterwards."""
    boxes = c._bbox_index
    groups = []
    taken = np.zeros(len(pts), bool)
    for m, (w, s, e, n) in zip(c._members, boxes):
        sel = ~taken & (pts[:, 0] >= w) & (pts[:, 0] < e) & (pts[:, 1] >= s) & (pts[:, 1] < n)
        taken |= sel
        groups.append((ZEMADataset(m.href, mode="native_cpu"), pts[sel]))
    for ds, g in groups:
        if len(g):
            ds.query(points=g[:1000], time=time_arg)  # readers loaded once
    return (lambda: [ds.query(points=g, time=time_arg) for ds, g in groups if len(g)],
            [ds for ds, _ in groups])


def timed_pair(f, g, repeats=5):
    """Best times of f and g run alternately, so a drift of the machine's load hits both."""
    best_f = best_g = float("inf")
    for _ in range(repeats):
        best_f = min(best_f, timed(f, 1)[0])
        best_g = min(best_g, timed(g, 1)[0])
    return best_f, best_g


def main():
    rng = np.random.default_rng(0)
    print(f"{len(CORES)} cores")
    with tempfile.TemporaryDirectory() as tmp:
        paths = build(Path(tmp))
        side = 4 * TILE
        pts = rng.uniform(0, side, (N_POINTS, 2))
        for label, time_arg in (("one time", 0), ("full axis", None)):
            runs = {}
            c = ZEMACollection(mode="native_cpu", workers=8, memory_limit="64 GiB")
            c.add(paths)
            c.query(points=pts[:1000], time=time_arg)  # readers loaded once
            runs[8], _ = timed(lambda: c.query(points=pts, time=time_arg))
            c.close()
            # The overhead compares the sequential query with the member calls it makes, timed
            # alternately: measured minutes apart, load drift alone moved it by 15 points.
            c = ZEMACollection(mode="native_cpu", workers=1, memory_limit="64 GiB")
            c.add(paths)
            c.query(points=pts[:1000], time=time_arg)
            calls, datasets = member_calls(c, pts, time_arg)
            runs[1], raw = timed_pair(lambda: c.query(points=pts, time=time_arg), calls)
            for ds in datasets:
                ds.close()
            c.close()
            print(f"points, {label}: workers 1 {runs[1]:.3f} s, 8 {runs[8]:.3f} s, speed-up "
                  f"{runs[1] / runs[8]:.2f} (goal >= 5); member calls {raw:.3f} s, overhead "
                  f"{(runs[1] - raw) / raw:.1%} (goal < 10 %)")
        res = side / GRID
        runs = {}
        for workers in (1, 8):
            c = ZEMACollection(mode="native_cpu", workers=workers, memory_limit="64 GiB")
            c.add(paths)
            runs[workers], _ = timed(lambda: c.query(bbox=(0, 0, side, side), time=0,
                                                     resolution=res))
            c.close()
        print(f"bbox {GRID} x {GRID}, one time: workers 1 {runs[1]:.3f} s, 8 {runs[8]:.3f} s, "
              f"speed-up {runs[1] / runs[8]:.2f} (goal >= 5)")

        boxes = []
        for i in range(N_BOXES):
            w, s = rng.uniform(0, 10000, 2)
            boxes.append({"id": f"m{i:04d}", "href": f"/none/m{i:04d}.zema",
                          "bbox": [w, s, w + rng.uniform(50, 400), s + rng.uniform(50, 400)],
                          "shape": [1, 1, 1, 1]})
        doc = Path(tmp) / "boxes.json"
        doc.write_text(json.dumps({"format": "zema_collection", "version": "1.0",
                                   "resolution": [1.0, 1.0], "members": boxes}))
        c = ZEMACollection(doc, mode="native_cpu", workers=1, memory_limit="64 GiB")
        look = rng.uniform(0, 10400, (N_POINTS, 2))
        t_lookup, _ = timed(lambda: c._member_indices_for_points(look))
        index = c._bbox_index

        def numpy_pass():
            out = np.full(len(look), -1, np.int64)
            x, y = look[:, 0], look[:, 1]
            for i, (w, s, e, n) in enumerate(index):
                out[(out < 0) & (w <= x) & (x < e) & (s <= y) & (y < n)] = i
            return out

        t_numpy, _ = timed(numpy_pass)
        print(f"member lookup of {N_POINTS} points over {N_BOXES} footprints: "
              f"{t_lookup:.3f} s; numpy per-member pass "
              f"{t_numpy:.3f} s; ratio {t_numpy / t_lookup:.1f} (goal >= 10)")


if __name__ == "__main__":
    main()
