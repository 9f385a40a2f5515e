"""Small GeoTIFF inputs and a field small enough to train in seconds, for the tiled encoder
and the one-call front end, and the environment of a script that runs them."""

import datetime as dt
import os
from pathlib import Path

import numpy as np

# Model and training settings a tile trains with in a few seconds on the CPU engine.
SMALL_FIELD = dict(
    xy_hash_size=12, xy_base_resolution=8, xy_n_levels=4, xy_per_level_scale=1.5,
    xy_features_per_level=2, t_hash_size=12, t_base_resolution=4, t_n_levels=3,
    t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=16,
    n_hidden_layers=2, epochs=100, lr=0.01, train_mode="native_cpu", train_dtype="float32",
    early_stop=False,
)


def smooth_cube(frames=4, h=32, w=32, bands=2):
    """Values in (0, 1) that vary smoothly over rows, columns, bands and time."""
    yy, xx = np.mgrid[0:h, 0:w]
    out = np.empty((frames, h, w, bands), np.float32)
    for t in range(frames):
        for b in range(bands):
            out[t, :, :, b] = (0.5 + 0.25 * np.sin(xx / (5.0 + b) + 0.7 * t)
                               + 0.15 * np.cos(yy / (6.0 + 2 * b) - 0.3 * t))
    return out


def write_frames(folder, values, names=None, nodata=None, start=dt.date(2020, 1, 1),
                 dtype="float32"):
    """One GeoTIFF per frame (`dtype`, bands first), named by date unless `names` says."""
    import rasterio
    from rasterio.transform import Affine

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    t, h, w, c = values.shape
    paths = []
    for i in range(t):
        name = names[i] if names else f"frame_{start + dt.timedelta(days=8 * i):%Y%m%d}.tif"
        path = folder / name
        with rasterio.open(path, "w", driver="GTiff", height=h, width=w, count=c,
                           dtype=dtype, crs="EPSG:32633", nodata=nodata,
                           transform=Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4100000.0)) as dst:
            dst.write(values[i].transpose(2, 0, 1))
        paths.append(path)
    return paths


def scene_counts(dtype, frames=3, h=24, w=24, bands=3):
    """A scene's digital numbers: smooth_cube spread over most of `dtype`'s physical range
    [0, 1] (the planner's valid range) and rounded to counts."""
    low, span = {"uint8": (20, 200), "uint16": (500, 8000)}[dtype]
    return np.rint(low + span * smooth_cube(frames, h, w, bands)).astype(dtype)


def one_call(folder, output, **edits):
    """The one-call road, estimate_config then compress, with the planner's configuration
    trimmed to train in seconds on the CPU engine; `edits` set further fields. Returns the
    configuration it compressed with."""
    from zemakit.encoder.autopilot import compress, estimate_config

    cfg = estimate_config(folder, str(output))
    settings = dict(train_mode="native_cpu", train_dtype="float32", epochs=20, batch_size=4096,
                    early_stop=False, importance_sampling=False, bake_preview=False)
    settings.update(edits)
    for key, value in settings.items():
        setattr(cfg, key, value)
    assert compress(cfg) == str(output)
    return cfg


def script_env(**extra):
    """The environment of an interpreter run on a script: this package first on its path."""
    import zemakit

    staged = str(Path(zemakit.__file__).resolve().parents[1])
    return dict(os.environ, PYTHONPATH=staged, TZ="UTC", **extra)
