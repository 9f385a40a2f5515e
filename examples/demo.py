"""The demo: a small seasonal cube compressed on the CPU engine and decoded back.

    make demo            (or: PYTHONPATH=build/python /usr/bin/python3 examples/demo.py)

It writes 36 dated 4-band GeoTIFF frames (128 x 128, with cloud and lake gaps) to a
temporary folder, compresses them in one call (`estimate_config`, then `compress`), opens the
container with `zemakit.open`, decodes every frame and prints the size, the ratio and the
error per band.
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np

import cubes
import zemakit
from zemakit.encoder.autopilot import compress, estimate_config


def main() -> None:
    ap = argparse.ArgumentParser(description="Compress and decode a small example cube.")
    ap.add_argument("--epochs", type=int, help="training epochs (default: the plan's)")
    ap.add_argument("--keep", type=Path, help="write the container here instead of a temp folder")
    args = ap.parse_args()

    cube = cubes.seasonal()
    t, h, w, c = cube.values.shape
    raw_bytes = cube.values.size * 4
    print(f"Example cube: {t} frames x {h} x {w} pixels x {c} bands = {cube.values.size:,d} "
          f"values ({raw_bytes / 2**20:.1f} MiB as float32), "
          f"{np.isnan(cube.values[..., 0]).mean():.1%} no-data")
    with tempfile.TemporaryDirectory() as tmp:
        work = args.keep or Path(tmp)
        work.mkdir(parents=True, exist_ok=True)
        frames = work / "frames"
        cubes.write_geotiff_folder(cube, frames)
        start = time.perf_counter()
        cfg = estimate_config(frames)
        if args.epochs:
            cfg.epochs = args.epochs
        path = Path(compress(cfg))
        trained = time.perf_counter()
        with zemakit.open(path) as ds:
            decoded = np.stack([ds.read(i) for i in range(ds.n_timestamps)])
        done = time.perf_counter()
        size = path.stat().st_size

        print()
        print(f"Container: {path.name}, {size:,d} bytes; compression ratio {raw_bytes / size:.1f}:1 "
              f"({8.0 * size / cube.values.size:.3f} bits per value)")
        same_gaps = np.array_equal(np.isnan(decoded), np.isnan(cube.values))
        print(f"No-data restored exactly: {'yes' if same_gaps else 'NO'}")
        lo, hi = cube.valid_range
        print(f"{'band':<8}{'PSNR (dB)':>12}{'max error':>12}{'RMSE':>10}")
        for b, name in enumerate(cube.band_names):
            ref = cube.values[..., b]
            valid = np.isfinite(ref)
            diff = decoded[..., b][valid].astype(np.float64) - ref[valid]
            rmse = float(np.sqrt(np.mean(diff * diff)))
            psnr = 20.0 * np.log10((hi - lo) / rmse) if rmse > 0 else float("inf")
            print(f"{name:<8}{psnr:12.2f}{np.abs(diff).max():12.2f}{rmse:10.2f}")
        print(f"Time: {trained - start:.1f} s to compress, {done - trained:.1f} s to decode "
              f"every frame, {done - start:.1f} s in all")


if __name__ == "__main__":
    main()
