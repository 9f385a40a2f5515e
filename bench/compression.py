"""File size at equal error: zemakit against ZFP and LERC on three kinds of cube.

Each cube (smooth seasonal reflectance, textured multiband, sparse precipitation with zeros
and gaps, monthly temperature in degrees C) is compressed by zemakit's one-call road
(`estimate_config` then `compress`, nothing edited; its plan's wall-time estimate is printed
beside the measured time) and by hand-chosen fields at a few sizes; ZFP (accuracy mode, python3-zfpy)
and LERC (GDAL GeoTIFF, LERC_ZSTD with MAX_Z_ERROR) are then tuned by bisection to the
PSNR zemakit reached, and to 40 dB. Printed per cube and codec: bytes, bits per value,
PSNR (peak = the cube's data range, over valid values) and max error.

No-data is part of every file: zemakit stores its mask, LERC its own, and ZFP (which has
none) gets the flags as packed bits in one zstd frame beside its stream, with the gaps
filled by the band mean so they cost it nothing. Not run by the tests:

    PYTHONPATH=build/python /usr/bin/python3 bench/compression.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import cubes  # noqa: E402


def psnr_and_max(ref: np.ndarray, got: np.ndarray) -> tuple:
    valid = np.isfinite(ref)
    diff = (got[valid].astype(np.float64) - ref[valid])
    lo, hi = float(ref[valid].min()), float(ref[valid].max())
    mse = float(np.mean(diff * diff))
    peak = hi - lo
    psnr = float("inf") if mse == 0 else 10.0 * np.log10(peak * peak / mse)
    return psnr, float(np.abs(diff).max())


def _bisect(encode, lo: float, hi: float, target: float, steps: int = 24):
    """Largest tolerance in [lo, hi] (log scale) whose PSNR is at least `target`."""
    best = encode(lo)
    if best[1] < target:
        return best
    for _ in range(steps):
        mid = float(np.sqrt(lo * hi))
        got = encode(mid)
        if got[1] >= target:
            lo, best = mid, got
        else:
            hi = mid
    return best


def zfp_at(cube: cubes.Cube, target: float):
    import zfpy
    import zstandard

    vals = cube.values
    gaps = ~np.isfinite(vals[..., 0])
    filled = vals.copy()
    for c in range(vals.shape[-1]):
        band = filled[..., c]
        band[~np.isfinite(band)] = np.nanmean(band)
    mask_bytes = len(zstandard.ZstdCompressor(level=19).compress(np.packbits(gaps).tobytes()))
    # bands as the slowest axis, so zfp's 4^d blocks never mix bands
    stack = np.ascontiguousarray(filled.transpose(3, 0, 1, 2))
    span = cube.valid_range[1] - cube.valid_range[0]

    def encode(tol):
        blob = zfpy.compress_numpy(stack, tolerance=tol)
        back = zfpy.decompress_numpy(blob).transpose(1, 2, 3, 0)
        p, m = psnr_and_max(vals, back)
        return len(blob) + mask_bytes, p, m

    return _bisect(encode, span * 1e-7, span, target)


def lerc_at(cube: cubes.Cube, target: float, workdir: Path):
    from osgeo import gdal

    gdal.UseExceptions()
    vals = cube.values
    t, h, w, c = vals.shape
    nodata = -9999.0
    # one band per (frame, band): LERC works per 2-D band; the file holds the whole cube
    planes = np.nan_to_num(vals, nan=nodata).transpose(0, 3, 1, 2).reshape(t * c, h, w)
    mem = gdal.GetDriverByName("MEM").Create("", w, h, t * c, gdal.GDT_Float32)
    for i in range(t * c):
        band = mem.GetRasterBand(i + 1)
        band.WriteArray(planes[i])
        band.SetNoDataValue(nodata)
    span = cube.valid_range[1] - cube.valid_range[0]
    path = str(workdir / "lerc.tif")

    def encode(tol):
        gdal.GetDriverByName("GTiff").CreateCopy(
            path, mem, options=["COMPRESS=LERC_ZSTD", f"MAX_Z_ERROR={tol}", "INTERLEAVE=BAND",
                                "TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"])
        ds = gdal.Open(path)
        back = ds.ReadAsArray().astype(np.float32).reshape(t, c, h, w).transpose(0, 2, 3, 1)
        ds = None
        back[back == nodata] = np.nan
        p, m = psnr_and_max(vals, back)
        return os.path.getsize(path), p, m

    return _bisect(encode, span * 1e-7, span, target)


def zema_at(cube: cubes.Cube, setting: dict, workdir: Path, steps: int):
    """Compresses `cube` with zemakit's native CPU back end; returns (bytes, psnr, max, secs)."""
    from pipeline import compress_and_decode

    start = time.perf_counter()
    path, decoded = compress_and_decode(cube, workdir, setting, steps=steps, quiet=True)
    secs = time.perf_counter() - start
    p, m = psnr_and_max(cube.values, decoded)
    return os.path.getsize(path), p, m, secs


def one_call_at(cube: cubes.Cube, workdir: Path):
    """The user's first road on `cube`: (bytes, psnr, max, secs, planned minutes)."""
    import contextlib
    import io

    import zemakit
    from zemakit.encoder.autopilot import compress, estimate_config
    from zemakit.encoder.inputscan import probe
    from zemakit.encoder.paramplan import estimate_params

    folder = workdir / "frames"
    cubes.write_geotiff_folder(cube, folder)
    planned = estimate_params(probe(folder)).estimated["wall_min"]
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        path = compress(estimate_config(folder))
    secs = time.perf_counter() - start
    with zemakit.open(path) as ds:
        decoded = np.stack([ds.read(i) for i in range(ds.n_timestamps)])
    p, m = psnr_and_max(cube.values, decoded)
    return os.path.getsize(path), p, m, secs, planned


SETTINGS = [  # every size named: the rest of the field is examples/pipeline.py's default
    {"name": "tiny", "xy_hash_size": 10, "xy_n_levels": 5, "t_hash_size": 11, "t_n_levels": 5,
     "decoder_hidden": 16},
    {"name": "small", "xy_hash_size": 11, "xy_n_levels": 6, "t_hash_size": 12, "t_n_levels": 6,
     "decoder_hidden": 32},
    # eight spatial levels reach past the pixel pitch of a 128-pixel chunk: texture is kept
    {"name": "small-fine", "xy_hash_size": 11, "xy_n_levels": 8, "t_hash_size": 12,
     "t_n_levels": 6, "decoder_hidden": 32},
    {"name": "medium", "xy_hash_size": 12, "xy_n_levels": 6, "t_hash_size": 14, "t_n_levels": 6,
     "decoder_hidden": 32},
    {"name": "medium-fine", "xy_hash_size": 12, "xy_n_levels": 8, "t_hash_size": 12,
     "t_n_levels": 8, "decoder_hidden": 32},
]


def row(name, values, nbytes, psnr, err, extra=""):
    bpv = 8.0 * nbytes / values
    print(f"  {name:<22} {nbytes:>10,d} B  {bpv:6.3f} bit/value  PSNR {psnr:6.2f} dB  "
          f"max err {err:10.4g}{extra}")
    return bpv


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="smaller cubes and fewer steps")
    ap.add_argument("--steps", type=int, default=3000)
    args = ap.parse_args()
    size = dict(h=64, w=64) if args.quick else {}
    steps = 300 if args.quick else args.steps
    makers = [("smooth seasonal", cubes.seasonal), ("textured multiband", cubes.textured),
              ("sparse precipitation", cubes.precipitation), ("monthly temperature", None)]
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for title, make in makers:
            cube = cubes.temperature() if make is None else make(**size)
            n = int(cube.values.size)
            print(f"\n{title}: {cube.values.shape} = {n:,d} values, "
                  f"{np.isnan(cube.values).mean():.1%} no-data, range {cube.valid_range}")
            targets = [40.0]
            run_dir = work / f"{title.replace(' ', '-')}-one-call"
            run_dir.mkdir()
            try:
                nbytes, p, m, secs, planned = one_call_at(cube, run_dir)
            except ImportError as exc:
                print(f"  zemakit unavailable: {exc}")
                continue
            row("zemakit one call", n, nbytes, p, m,
                f"  ({secs:.1f} s; the plan said ~{planned:.0f} min)")
            targets.append(round(p, 2))
            for s in SETTINGS:
                # containers are never overwritten: one folder per cube and setting
                run_dir = work / f"{title.replace(' ', '-')}-{s['name']}"
                run_dir.mkdir()
                try:
                    nbytes, p, m, secs = zema_at(cube, s, run_dir, steps)
                except ImportError as exc:  # the encoder is not built in this tree
                    print(f"  zemakit unavailable: {exc}")
                    break
                row(f"zemakit {s['name']}", n, nbytes, p, m, f"  ({secs:.1f} s)")
                targets.append(round(p, 2))
            for target in sorted(set(targets)):
                print(f" at PSNR >= {target:.2f} dB:")
                zb, zp, zm = zfp_at(cube, target)
                row("ZFP (accuracy)", n, zb, zp, zm)
                lb, lp, lm = lerc_at(cube, target, work)
                row("LERC_ZSTD", n, lb, lp, lm)


if __name__ == "__main__":
    main()
