"""The tiled encoder: compress on 1 and on 4 worker processes against a user's script that
loops ZEMACompressor over the same tiles with all cores.

Writes a synthetic 512 x 512 x 4-band cube of 48 dated frames, tiled 2 x 2 x 2 (256-pixel
tiles, 24-frame segments), and fits each tile briefly. It prints the three wall times and the
layer's own time (planning and checking the input, the tiles' windowed reads, the container
assembly) beside the training time. Goals: the 4-worker pool at most 0.8x the script's wall
time; the layer's own time under 5 % of training.

    PYTHONPATH=build/python /usr/bin/python3 bench/tiled.py [--quick]
"""

import argparse
import contextlib
import datetime as dt
import io
import os
import shutil
import tempfile
import time
from pathlib import Path

import numpy as np
import rasterio
from rasterio.transform import Affine

FIELD = dict(
    xy_hash_size=14, xy_base_resolution=16, xy_n_levels=6, xy_per_level_scale=1.5,
    xy_features_per_level=2, t_hash_size=14, t_base_resolution=8, t_n_levels=4,
    t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=32,
    n_hidden_layers=2,
)


def write_cube(folder, frames, side, bands):
    folder.mkdir(parents=True)
    yy, xx = np.mgrid[0:side, 0:side].astype(np.float32)
    for t in range(frames):
        day = dt.date(2020, 1, 1) + dt.timedelta(days=7 * t)
        data = np.stack([0.5 + 0.3 * np.sin(xx / (20 + 5 * b) + 0.2 * t) * np.cos(yy / 30)
                         for b in range(bands)]).astype(np.float32)
        with rasterio.open(folder / f"f_{day:%Y%m%d}.tif", "w", driver="GTiff", height=side,
                           width=side, count=bands, dtype="float32", crs="EPSG:32633",
                           transform=Affine(30, 0, 500000, 0, -30, 4100000)) as dst:
            dst.write(data)


def config(folder, out, epochs, side, frames):
    from zemakit.encoder.config import ZEMAConfig

    return ZEMAConfig(
        input_folder=str(folder), output_model=str(out), data_scale=1.0,
        input_valid_range=[0, 1], train_mode="native_cpu", lr=0.01, batch_size=65536,
        tiled_enabled=True, xy_tile_size=side // 2, t_tile_size=frames // 2, epochs=epochs,
        train_dtype="float32", early_stop=False, **FIELD)


def script_loop(folder, out_dir, epochs, side, frames):
    """What a user writes without the tiled encoder: one compressor per tile, in turn."""
    from zemakit.encoder import tiled as native
    from zemakit.encoder.compressor import ZEMACompressor

    grid = native.plan_input(input_path=folder, dataset_mode="standard", tile_name=None,
                             data_scale=1.0, valid_range=[0, 1], xy_tile_size=side // 2,
                             t_tile_size=frames // 2, overlap=0, t_overlap=0, only_tiles=None)
    out_dir.mkdir()
    for i, tile in enumerate(grid["tiles"]):
        comp = ZEMACompressor(train_dtype="float32", train_mode="native_cpu")
        volume, mask, meta = native.read_tile(folder, "standard", None, 1.0, [0, 1], tile,
                                              comp.dtype_np)
        comp.global_start_date, comp.global_end_date = (meta["global_start_date"],
                                                        meta["global_end_date"])
        comp.meta_info.update(meta)
        comp.volume, comp.nodata_mask_vol = volume, mask
        comp.prepare_training_data_optimized()
        comp.build_zema_model(**FIELD)
        comp.fit(epochs=epochs, batch_size=65536, lr=0.01, early_stop=False)
        comp.save_chunk_blob(str(out_dir / f"tile{i}.zemac"))


def layer_time(folder, out, side, frames):
    """Planning, every tile's read and the assembly, without training."""
    from zemakit.encoder import tiled as native

    t0 = time.perf_counter()
    grid = native.plan_input(input_path=folder, dataset_mode="standard", tile_name=None,
                             data_scale=1.0, valid_range=[0, 1], xy_tile_size=side // 2,
                             t_tile_size=frames // 2, overlap=0, t_overlap=0, only_tiles=None)
    for tile in grid["tiles"]:
        native.read_tile(folder, "standard", None, 1.0, [0, 1], tile, np.float32)
    t1 = time.perf_counter()
    with zipfile_blobs(out) as (meta_json, trained):
        native.write_container(output_path=str(out) + ".again", meta_json=meta_json,
                               extent=grid["extent"], xy_tile_size=side // 2,
                               t_tile_size=frames // 2, overlap=0, t_overlap=0, trained=trained,
                               not_trained=[], timestamps=grid["timestamps"],
                               transform=grid["transform"], global_start_date=None,
                               global_end_date=None)
    return t1 - t0 + time.perf_counter() - t1


@contextlib.contextmanager
def zipfile_blobs(path):
    import json
    import zipfile

    with zipfile.ZipFile(path) as z:
        meta_json = z.read("meta.json").decode()
        manifest = json.loads(z.read("manifest.json"))
        trained = []
        for c in manifest["chunks"]:
            b = c["bounds"]
            spans = tuple(tuple(b[a]) for a in ("time", "y", "x"))
            trained.append(({"id": tuple(c["id"]), "core": spans, "stored": spans},
                            z.read(c["file"]), meta_json))
        yield meta_json, trained


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="a 64 x 64 x 8-frame cube, 3 epochs")
    args = ap.parse_args()
    side, frames, bands, epochs = (64, 8, 2, 3) if args.quick else (512, 48, 4, 20)
    from zemakit.encoder.autopilot import compress

    work = Path(tempfile.mkdtemp(prefix="zema-tiled-bench-"))
    try:
        write_cube(work / "in", frames, side, bands)
        times = {}
        for workers in (1, 4):
            os.environ["ZEMAKIT_TILED_WORKERS"] = str(workers)
            out = work / f"pool{workers}.zema"
            t0 = time.perf_counter()
            with contextlib.redirect_stderr(io.StringIO()):
                compress(config(work / "in", out, epochs, side, frames))
            times[workers] = time.perf_counter() - t0
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            script_loop(work / "in", work / "script", epochs, side, frames)
        script = time.perf_counter() - t0
        own = layer_time(work / "in", work / "pool1.zema", side, frames)
        training = times[1] - own
        print(f"cube {frames} x {side} x {side} x {bands}, 8 tiles, {epochs} epochs")
        print(f"  pool, 1 worker : {times[1]:8.2f} s")
        print(f"  pool, 4 workers: {times[4]:8.2f} s  ({times[4] / script:.2f}x the script; "
              f"goal <= 0.8x)")
        print(f"  script loop    : {script:8.2f} s")
        print(f"  layer's own    : {own:8.2f} s  ({100 * own / max(training, 1e-9):.1f} % of "
              f"training; goal < 5 %)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
