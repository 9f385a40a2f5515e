"""The README's Python snippets, each run in order as a script of its own on a small cube.

Each runs in a fresh interpreter, as a user would run it: the one-call road spawns worker
processes that import the script again.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import rasterio
from rasterio.transform import from_origin

import zemakit

README = Path(__file__).resolve().parents[2] / "README.md"


def readme_snippets() -> list:
    return re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), flags=re.S)


def write_frames(folder: Path, frames: int = 4, size: int = 24, bands: int = 2) -> None:
    rng = np.random.default_rng(5)
    yy, xx = np.mgrid[0:size, 0:size].astype(np.float32)
    folder.mkdir()
    for t in range(frames):
        data = np.stack([280.0 + 5.0 * np.sin(xx / 6 + t) + 0.2 * b * yy for b in range(bands)])
        data += rng.normal(0, 0.05, data.shape)
        data[:, 3:6, 3:7] = -9999.0  # a gap
        profile = dict(driver="GTiff", height=size, width=size, count=bands, dtype="float32",
                       crs="EPSG:32633", transform=from_origin(500000, 4500000, 30, 30),
                       nodata=-9999.0)
        with rasterio.open(folder / f"t2m_202301{t + 1:02d}.tif", "w", **profile) as dst:
            dst.write(data.astype(np.float32))


def test_readme_snippets_run_in_order(tmp_path):
    snippets = readme_snippets()
    assert len(snippets) >= 6, "the README lost its snippets"
    write_frames(tmp_path / "frames")
    env = dict(os.environ, TZ="UTC",
               PYTHONPATH=str(Path(zemakit.__file__).resolve().parents[1]))
    for k, snippet in enumerate(snippets):
        script = tmp_path / f"readme_{k}.py"
        script.write_text(snippet, encoding="utf-8")
        run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                             capture_output=True, text=True, timeout=600)
        assert run.returncode == 0, snippet + run.stdout[-3000:] + run.stderr[-3000:]
    for written in ("frames/frames.zema", "frames/from_yaml.zema", "frames/tiled.zema",
                    "frame0.tif", "frames.zemacol.json", "plan.yaml"):
        assert (tmp_path / written).is_file(), written
    with zemakit.open(tmp_path / "frames" / "frames.zema") as ds:
        got = ds.read(0)
    with rasterio.open(tmp_path / "frames" / "t2m_20230101.tif") as src:
        want = src.read(masked=True).transpose(1, 2, 0)
    np.testing.assert_array_equal(np.isnan(got), np.ma.getmaskarray(want))
    assert np.nanmax(np.abs(got - want.filled(np.nan))) < 1.0
