"""Small inputs for the compressor tests: GeoTIFF folders written by rasterio in the three folder
layouts, Zarr stores written by xarray, and a quiet compressor.

Import the helpers (``from compressor_fixtures import write_zarr_store``) or the pytest fixtures
(``from compressor_fixtures import zarr_store, standard_folder  # noqa: F401``).
"""

import contextlib
import io
import os
import time
from datetime import datetime, timedelta

import numpy as np
import pandas as pd
import pytest

LAT = [50.0, 49.75, 49.5, 49.25, 49.0, 48.75, 48.5, 48.25]
LON = [10.0, 10.25, 10.5, 10.75, 11.0, 11.25, 11.5, 11.75, 12.0]


# ---- Zarr stores ----

def write_zarr_store(path, values, *, times=None, name="ndvi", attrs=None, encoding=None,
                     extra=None, lat=None, lon=None):
    """A (time, latitude, longitude) store of one variable (plus `extra` variables), written by
    xarray with its defaults and consolidated metadata. `times` defaults to daily frames from
    2020-01-01; `lat` and `lon` to 0.25-degree axes starting at 50 N, 10 E. Returns the path
    as text."""
    import xarray as xr

    values = np.asarray(values)
    t, h, w = values.shape
    if times is None:
        times = pd.date_range("2020-01-01", periods=t, freq="D")
    lat = LAT[:h] if lat is None else lat
    lon = LON[:w] if lon is None else lon
    da = xr.DataArray(values, dims=("time", "latitude", "longitude"),
                      coords={"time": times, "latitude": lat, "longitude": lon},
                      attrs=attrs or {})
    ds = xr.Dataset({name: da, **(extra or {})})
    if encoding:
        ds[name].encoding.update(encoding)
    ds.to_zarr(str(path), consolidated=True)
    return str(path)


def ramp_cube(t=4, h=3, w=5, start=0.0, step=1.0, dtype=np.float32):
    """Values start, start + step, ... over (t, h, w): every pixel distinct."""
    return (start + step * np.arange(t * h * w, dtype=np.float64)).reshape(t, h, w).astype(dtype)


# ---- GeoTIFF frames ----

def write_tif(path, data, *, nodata=None, crs="EPSG:4326", transform=None, scale=None,
              descriptions=None):
    """One GeoTIFF of `data` (bands, rows, columns), or (rows, columns) for one band."""
    import rasterio
    from rasterio.transform import Affine

    data = np.asarray(data)
    if data.ndim == 2:
        data = data[None]
    if transform is None:
        transform = Affine(0.5, 0.0, 100.0, 0.0, -0.5, 200.0)
    path.parent.mkdir(parents=True, exist_ok=True)
    with rasterio.open(path, "w", driver="GTiff", height=data.shape[1], width=data.shape[2],
                       count=data.shape[0], dtype=data.dtype, crs=crs, transform=transform,
                       nodata=nodata) as ds:
        ds.write(data)
        if scale is not None:
            ds.scales = [scale] * data.shape[0]
        for i, text in enumerate(descriptions or []):
            ds.set_band_description(i + 1, text)
    return path


def frame_values(seed, bands=2, h=3, w=4, dtype=np.uint16):
    """Distinct small integers per frame, band, row and column."""
    base = np.arange(bands * h * w).reshape(bands, h, w)
    return (base + 100 * seed + 1).astype(dtype)


def day(i, start=datetime(2020, 1, 1)):
    return start + timedelta(days=i)


def write_standard_folder(root, n_frames=3, bands=2, h=3, w=4, dtype=np.uint16, nodata=None,
                          **tif_args):
    """Frames named frame_YYYYMMDD.tif, one per day from 2020-01-01, written out of date order.
    Returns (folder, {date: (bands, h, w) values})."""
    root.mkdir(parents=True, exist_ok=True)
    frames = {}
    for i in reversed(range(n_frames)):
        data = frame_values(i, bands, h, w, dtype)
        write_tif(root / f"frame_{day(i):%Y%m%d}.tif", data, nodata=nodata, **tif_args)
        frames[day(i)] = data
    return root, dict(sorted(frames.items()))


def glass_name(product, tile, when, version="V60"):
    """A GLASS product file name: GLASS01B01.V60.A2020001.h20v04.2022010.tif."""
    number = {"LAI": "01", "FPAR": "09"}[product]
    return f"GLASS{number}B01.{version}.A{when:%Y%j}.{tile}.2022010.tif"


def write_higlass_folder(root, n_frames=3, h=3, w=4, tile="h20v04", every=8, nodata=255):
    """One GLASS LAI product (uint8, one band) every `every` days from 2020-01-01.
    Returns (folder, {date: (h, w) values})."""
    frames = {}
    for i in range(n_frames):
        when = day(every * i)
        data = frame_values(i, 1, h, w, np.uint8)[0]
        write_tif(root / glass_name("LAI", tile, when), data, nodata=nodata)
        frames[when] = data
    return root, frames


def write_lai_fpar_folder(root, dates, tiles=("h20v04", "h21v04"), h=3, w=4, nodata=255,
                          fpar_missing=()):
    """LAI and FPAR products of several tiles in LAI/ and FPAR/ subfolders, one file per
    product, tile and date (FPAR left out for the dates in `fpar_missing`). Returns
    (folder, {(product, tile, date): (h, w) values})."""
    written = {}
    for p, product in enumerate(("LAI", "FPAR")):
        for k, tile in enumerate(tiles):
            for i, when in enumerate(dates):
                if product == "FPAR" and when in fpar_missing:
                    continue
                data = ((np.arange(h * w).reshape(h, w) + 20 * i + 10 * p + 5 * k) % 250
                        ).astype(np.uint8)
                write_tif(root / product / glass_name(product, tile, when), data, nodata=nodata)
                written[(product, tile, when)] = data
    return root, written


# ---- compressors ----

def quiet_compressor(*args, **kwargs):
    """A ZEMACompressor built with its construction lines swallowed."""
    from zemakit.encoder.compressor import ZEMACompressor

    with contextlib.redirect_stdout(io.StringIO()):
        return ZEMACompressor(*args, **kwargs)


# ---- threads ----

def _listed_threads(prefix):
    names = []
    for tid in os.listdir("/proc/self/task"):
        with contextlib.suppress(OSError), open(f"/proc/self/task/{tid}/comm") as f:
            names.append(f.read().strip())
    return [n for n in names if n.startswith(prefix)]


def engine_threads(prefix="zema-", patience=10.0):
    """System names of this process's threads that start with `prefix` (the system keeps 15
    characters of a name), once every joined one is gone: a joined thread stays listed until
    the system reaps it, an instant later, so the list is read again until it is empty. A
    thread still running keeps it from emptying; after `patience` seconds the names still
    listed are returned."""
    deadline = time.monotonic() + patience
    names = _listed_threads(prefix)
    while names and time.monotonic() < deadline:
        os.sched_yield()
        names = _listed_threads(prefix)
    return names


# ---- pytest fixtures ----

@pytest.fixture
def zarr_store(tmp_path):
    """Factory: zarr_store(values, **write_zarr_store options) -> store path in tmp_path."""
    counter = iter(range(1000))

    def make(values, **kwargs):
        return write_zarr_store(tmp_path / f"store{next(counter)}.zarr", values, **kwargs)

    return make


@pytest.fixture
def standard_folder(tmp_path):
    return write_standard_folder(tmp_path / "standard")


@pytest.fixture
def higlass_folder(tmp_path):
    return write_higlass_folder(tmp_path / "higlass")
