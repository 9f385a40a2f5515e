"""Overview benchmark: baking, rewriting and reading the overview.tif sidecar.

A container of 4 x 4 chunks (8192 x 8192 pixels, 4 bands, 2 frames, a small planner-shaped
field with random weights, "native_cpu") is used three ways, each beside a reference:
  (a) `bake_overview` at 2048 pixels (render through the mosaic reader, encode, rewrite)
      beside `gdaladdo -r nearest` building the 2048-pixel level of the same frame, stored
      as a float32 deflate GeoTIFF (decoded and written before the timing): goal no slower;
  (b) the rewrite alone (`strip_overview` of the baked container, which copies every other
      entry) beside a plain file copy of the container: goal within 1.3 x;
  (c) `read_overview` of the 2048 x 2048 x 4 sidecar beside rasterio's `MemoryFile` read of
      the same bytes from the same container: goal within 1.1 x.

    PYTHONPATH=build/python /usr/bin/python3 bench/overview.py [--quick] [--repeats R]
"""

import argparse
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
p.add_argument("--quick", action="store_true", help="small chunks and field (a smoke run)")
p.add_argument("--repeats", type=int, default=3, help="best of R runs of each step")
ARGS = p.parse_args()

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dataset"))

import containers  # noqa: E402
import rasterio  # noqa: E402
from rasterio.io import MemoryFile  # noqa: E402

import zemakit  # noqa: E402
from zemakit.format.container import Container  # noqa: E402
from zemakit.overview import SIDECAR_NAME, bake_overview, read_overview, strip_overview  # noqa: E402

GRID = (1, 4, 4)
if ARGS.quick:
    CHUNK, BANDS, MAX_DIM = (2, 64, 64), 4, 64
    FIELD = dict(xy_hash_size=10, t_hash_size=10, decoder_hidden=16)
else:
    CHUNK, BANDS, MAX_DIM = (2, 2048, 2048), 4, 2048
    FIELD = dict(xy_hash_size=16, xy_n_levels=8, xy_features_per_level=2, t_hash_size=16,
                 t_n_levels=6, t_features_per_level=2, decoder_hidden=64, n_hidden_layers=2)
H, W = GRID[1] * CHUNK[1], GRID[2] * CHUNK[2]
FACTOR = max(H, W) // MAX_DIM


def best(fn, before=None):
    seconds, result = float("inf"), None
    for _ in range(ARGS.repeats):
        if before:
            before()
        t0 = time.perf_counter()
        result = fn()
        seconds = min(seconds, time.perf_counter() - t0)
    return seconds, result


def row(label, ours, ref, ref_label, goal):
    print(f"{label:<34} {ours * 1e3:10.1f} ms   {ref_label:<26} {ref * 1e3:10.1f} ms   "
          f"ratio {ours / ref:5.2f} (goal {goal})")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        path = tmp / "cube.zema"
        with contextlib.redirect_stdout(io.StringIO()):
            containers.write_grid(path, grid=GRID, chunk=CHUNK, n_bands=BANDS, field=FIELD,
                                  crs="EPSG:32633", seed=1)
        pristine = tmp / "pristine.zema"
        shutil.copyfile(path, pristine)

        # Reference input: the full frame as a float32 deflate GeoTIFF, written untimed.
        frame_tif = tmp / "frame.tif"
        with contextlib.redirect_stdout(io.StringIO()), zemakit.open(str(path)) as ds:
            frame = ds.read(0)
            transform, crs = ds._meta.transform.to_list(), ds._meta.crs
        with rasterio.open(frame_tif, "w", driver="GTiff", height=H, width=W, count=BANDS,
                           dtype="float32", compress="deflate", crs=crs,
                           transform=rasterio.Affine(*transform)) as dst:
            dst.write(np.nan_to_num(frame).transpose(2, 0, 1))
        del frame

        def restore():
            shutil.copyfile(pristine, path)
            ovr = Path(str(frame_tif) + ".ovr")
            if ovr.exists():
                ovr.unlink()

        def bake():
            with contextlib.redirect_stdout(io.StringIO()):
                return bake_overview(path, max_dim=MAX_DIM, verbose=False)

        def gdaladdo():
            subprocess.run(["gdaladdo", "-q", "-ro", "-r", "nearest", "--config",
                            "COMPRESS_OVERVIEW", "DEFLATE", str(frame_tif), str(FACTOR)],
                           check=True)

        t_bake, _ = best(bake, restore)
        t_addo, _ = best(gdaladdo, restore)
        print(f"container {H} x {W} x {BANDS}, {GRID[1] * GRID[2]} chunks, overview "
              f"{MAX_DIM} pixels, {ARGS.repeats} repeats (best)")
        row("bake_overview", t_bake, t_addo, "gdaladdo -r nearest", "<= 1.0")

        bake()
        baked = tmp / "baked.zema"
        shutil.copyfile(path, baked)
        copy_to = tmp / "copy.zema"
        t_strip, _ = best(lambda: strip_overview(path, verbose=False),
                          lambda: shutil.copyfile(baked, path))
        t_copy, _ = best(lambda: shutil.copyfile(baked, copy_to))
        row("rewrite (strip_overview)", t_strip, t_copy, "file copy", "<= 1.3")

        shutil.copyfile(baked, path)
        c = Container(str(path))
        shape = read_overview(c)[0].shape

        def rasterio_read():
            with MemoryFile(c.read_sidecar(SIDECAR_NAME)) as mem, mem.open() as src:
                return src.read().transpose(1, 2, 0).astype(np.float32), src.transform

        t_read, _ = best(lambda: read_overview(c))
        t_rio, _ = best(rasterio_read)
        row(f"read_overview {shape[0]}x{shape[1]}x{shape[2]}", t_read, t_rio,
            "rasterio MemoryFile", "<= 1.1")


if __name__ == "__main__":
    main()
