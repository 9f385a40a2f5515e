"""One cube through the whole road: GeoTIFF frames in, a .zema out, decoded back.

Used by demo.py and by bench/compression.py. The field sizes come from `setting`; the rest
is what a user script would write.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import io
from pathlib import Path

import numpy as np

import cubes

# A field for a 128 x 128 chunk of a few dozen frames: eight spatial levels reach past the
# pixel pitch; about 50 dB on the demo cube at under half a bit per value.
DEFAULT_FIELD = dict(
    xy_hash_size=11, xy_base_resolution=16, xy_n_levels=8, xy_per_level_scale=1.5,
    xy_features_per_level=2,
    t_hash_size=12, t_base_resolution=8, t_n_levels=6, t_per_level_scale=1.5,
    t_features_per_level=2,
    spatial_scale=1.0, decoder_hidden=32, n_hidden_layers=2,
)


def compress(cube: cubes.Cube, workdir: Path, setting: dict | None = None, *, steps: int = 3000,
             batch_size: int = 65536, residual_threshold: float | None = None,
             quiet: bool = False) -> Path:
    """Trains one chunk on the CPU engine and writes `workdir`/cube.zema; returns its path."""
    from zemakit.encoder.compressor import ZEMACompressor

    workdir = Path(workdir)
    frames = workdir / "frames"
    cubes.write_geotiff_folder(cube, frames)
    field = dict(DEFAULT_FIELD)
    field.update({k: v for k, v in (setting or {}).items() if k in DEFAULT_FIELD})
    t, h, w, c = cube.values.shape
    valid = int(np.isfinite(cube.values[..., 0]).sum())
    epochs = max(1, int(round(steps * batch_size / max(valid, 1))))
    out = io.StringIO()
    with contextlib.redirect_stdout(out) if quiet else contextlib.nullcontext():
        # the time range is [start, end): end one day past the last frame keeps it
        comp = ZEMACompressor(train_dtype="float32", global_start_date=cube.dates[0],
                              global_end_date=cube.dates[-1] + dt.timedelta(days=1),
                              train_mode="native_cpu")
        comp.load_dataset_folder(str(frames), expected_bands=c, scale_factor=1.0,
                                 valid_range=cube.valid_range)
        comp.prepare_training_data_optimized()
        comp.build_zema_model(**field)
        comp.fit(epochs=epochs, batch_size=batch_size, lr=0.01, early_stop=False)
        path = workdir / "cube.zema"
        # clouds move: one mask plane per frame
        # weights stored as int16 unless the setting names another width
        bits = (setting or {}).get("quantization_bit", 16)
        if residual_threshold is None:
            comp.save_zema(str(path), quantization_bit=bits, mask_mode="dynamic")
        else:
            comp.save_zema(str(path), quantization_bit=bits, mask_mode="dynamic",
                           save_residuals=True, residual_threshold=residual_threshold)
    return path


def decode(path: Path) -> np.ndarray:
    """Every frame of the container's chunk, (T, H, W, C) float32 with NaN for no data."""
    from zemakit.reader.reader import ZEMAReader

    reader = ZEMAReader("native_cpu")
    reader.load(str(path))
    frames = reader.dataset_meta["timestamps"]
    return np.stack([reader.reconstruct_single_frame(i) for i in range(len(frames))])


def compress_and_decode(cube, workdir, setting=None, *, steps=3000, quiet=False):
    path = compress(cube, workdir, setting, steps=steps, quiet=quiet)
    return path, decode(path)
