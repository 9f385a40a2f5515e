"""Synthetic but realistic data cubes for the demo and the compression benchmark.

Each maker returns a `Cube`: float32 values (frames, rows, columns, bands) in physical
units with NaN where there is no data, the frame dates, a geotransform and a CRS. They are
seeded, so every run sees the same cube.
"""

from __future__ import annotations

import datetime as dt
from dataclasses import dataclass
from pathlib import Path

import numpy as np

CRS = "EPSG:32633"


@dataclass
class Cube:
    values: np.ndarray  # (T, H, W, C) float32, NaN = no data
    dates: list  # one datetime per frame
    transform: tuple  # GDAL order: (x0, dx, 0, y0, 0, -dy)
    crs: str
    band_names: list

    @property
    def valid_range(self) -> tuple:
        finite = self.values[np.isfinite(self.values)]
        return float(finite.min()), float(finite.max())


def _dates(frames: int, start=dt.datetime(2023, 1, 3), step_days: int = 8) -> list:
    return [start + dt.timedelta(days=step_days * i) for i in range(frames)]


def _smooth_field(rng, shape, scale: float) -> np.ndarray:
    """Spatially correlated noise with a power-law spectrum (larger `scale`, smoother)."""
    h, w = shape
    fy = np.fft.fftfreq(h)[:, None]
    fx = np.fft.rfftfreq(w)[None, :]
    f = np.sqrt(fx * fx + fy * fy)
    f[0, 0] = 1.0
    spectrum = (rng.standard_normal((h, w // 2 + 1)) + 1j * rng.standard_normal((h, w // 2 + 1)))
    field = np.fft.irfft2(spectrum / f ** scale, s=(h, w))
    field -= field.mean()
    return (field / (field.std() + 1e-12)).astype(np.float32)


def _cloud_gaps(rng, frames: int, h: int, w: int, fraction: float) -> np.ndarray:
    """No-data flags (T, H, W): drifting cloud blobs plus a fixed hole (a lake, say)."""
    gaps = np.zeros((frames, h, w), dtype=bool)
    yy, xx = np.mgrid[0:h, 0:w]
    lake = (yy - 0.7 * h) ** 2 / (0.08 * h) ** 2 + (xx - 0.25 * w) ** 2 / (0.12 * w) ** 2 < 1.0
    for t in range(frames):
        field = _smooth_field(rng, (h, w), 2.2)
        cut = np.quantile(field, 1.0 - fraction * rng.uniform(0.2, 1.8))
        gaps[t] = (field > cut) | lake
    return gaps


def seasonal(frames=36, h=128, w=128, seed=1) -> Cube:
    """Four reflectance-like bands: smooth land cover, a seasonal vegetation cycle, gaps."""
    rng = np.random.default_rng(seed)
    dates = _dates(frames)
    doy = np.array([d.timetuple().tm_yday for d in dates], dtype=np.float32)
    season = 0.5 - 0.5 * np.cos(2 * np.pi * (doy - 30) / 365.0)  # 0 in winter, 1 in summer
    cover = _smooth_field(rng, (h, w), 2.0)
    vigour = 0.5 + 0.5 * np.tanh(cover)  # vegetation density per pixel
    base = [600, 900, 700, 2600]  # blue, green, red, nir
    swing = [-150, -100, -350, 2400]  # how strongly each band follows the season
    vals = np.empty((frames, h, w, 4), dtype=np.float32)
    for c in range(4):
        vals[..., c] = (base[c] + 200 * cover)[None] + swing[c] * season[:, None, None] * vigour[None]
    vals += rng.normal(0, 15, vals.shape).astype(np.float32)
    vals[_cloud_gaps(rng, frames, h, w, 0.08)] = np.nan
    return Cube(vals, dates, (500000.0, 30.0, 0.0, 4500000.0, 0.0, -30.0), CRS,
                ["blue", "green", "red", "nir"])


def textured(frames=24, h=128, w=128, seed=2) -> Cube:
    """Six correlated bands over a rough, field-like landscape with a slower cycle."""
    rng = np.random.default_rng(seed)
    dates = _dates(frames, step_days=16)
    parcels = np.floor(_smooth_field(rng, (h, w), 1.2) * 3.0)  # sharp-edged parcels
    rough = _smooth_field(rng, (h, w), 0.9)
    t = np.arange(frames, dtype=np.float32) / frames
    vals = np.empty((frames, h, w, 6), dtype=np.float32)
    for c in range(6):
        phase = rng.uniform(0, 2 * np.pi, size=7)
        per_parcel = np.cos(phase[(parcels.astype(int) % 7)])
        cycle = np.sin(2 * np.pi * t[:, None, None] + per_parcel[None])
        vals[..., c] = 1500 + 400 * c + 300 * rough[None] + 500 * per_parcel[None] + 250 * cycle
    vals += rng.normal(0, 25, vals.shape).astype(np.float32)
    vals[_cloud_gaps(rng, frames, h, w, 0.05)] = np.nan
    return Cube(vals, dates, (300000.0, 10.0, 0.0, 5200000.0, 0.0, -10.0), CRS,
                [f"b{c + 1}" for c in range(6)])


def precipitation(frames=48, h=128, w=128, seed=3) -> Cube:
    """Daily rain: mostly zeros, moving gamma-distributed cells, a few missing frames' parts."""
    rng = np.random.default_rng(seed)
    dates = _dates(frames, step_days=1)
    vals = np.zeros((frames, h, w, 1), dtype=np.float32)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    for t in range(frames):
        for _ in range(rng.poisson(3)):
            cy, cx = rng.uniform(0, h), rng.uniform(0, w)
            r = rng.uniform(6, 24)
            depth = rng.gamma(2.0, 8.0)
            cell = depth * np.exp(-((yy - cy) ** 2 + (xx - cx) ** 2) / (2 * r * r))
            vals[t, ..., 0] += np.where(cell > 0.3, cell, 0.0)
    vals[_cloud_gaps(rng, frames, h, w, 0.02)] = np.nan
    return Cube(vals, dates, (10.0, 0.05, 0.0, 50.0, 0.0, -0.05), "EPSG:4326", ["precip"])


def temperature(frames=40, h=24, w=26, seed=4) -> Cube:
    """Monthly near-surface temperature in degrees C (about -0.4 to 29): a float cube whose
    values lie far outside [0, 1], over a coast with a sea that has no data."""
    rng = np.random.default_rng(seed)
    dates = [dt.datetime(2015 + i // 12, i % 12 + 1, 1) for i in range(frames)]
    relief = _smooth_field(rng, (h, w), 2.5)
    month = np.arange(frames, dtype=np.float32) % 12
    season = -np.cos(2 * np.pi * (month - 0.5) / 12.0)  # coldest in January
    vals = (14.5 - 2.5 * relief[None] + 12.0 * season[:, None, None])[..., None]
    vals = vals + rng.normal(0, 0.3, vals.shape).astype(np.float32)
    vals = np.clip(vals, -0.4, 29.0).astype(np.float32)
    sea = np.zeros((h, w), dtype=bool)
    sea[:, :1] = True  # a strip of sea along the west edge, the same every month
    vals[:, sea] = np.nan
    return Cube(vals, dates, (6.0, 0.25, 0.0, 48.0, 0.0, -0.25), "EPSG:4326", ["t2m"])


def write_geotiff_folder(cube: Cube, folder: Path, nodata: float = -9999.0) -> list:
    """One multi-band GeoTIFF per frame, named after its date; returns the paths."""
    import rasterio
    from rasterio.transform import Affine

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    t, h, w, c = cube.values.shape
    x0, dx, _, y0, _, dy = cube.transform
    paths = []
    for i, day in enumerate(cube.dates):
        path = folder / f"frame_{day:%Y%m%d}.tif"
        frame = np.nan_to_num(cube.values[i], nan=nodata).transpose(2, 0, 1)
        with rasterio.open(path, "w", driver="GTiff", height=h, width=w, count=c,
                           dtype="float32", crs=cube.crs, nodata=nodata,
                           transform=Affine(dx, 0.0, x0, 0.0, dy, y0)) as dst:
            dst.write(frame.astype(np.float32))
        paths.append(path)
    return paths
