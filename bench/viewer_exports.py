"""Viewer exports benchmark: the raw frame export and the time-series export.

A container of 4 x 4 chunks (4096 x 4096 pixels, 4 bands, random weights) is opened in the
viewer on an X server without a screen (``Xvfb``, started here unless DISPLAY is set).
Timed:

- `save_current_frame_raw` of the whole view (decode through the mosaic, LZW with
  predictor 2), beside `ZEMADataset.read` of the frame plus rasterio writing the same array
  with the same profile;
- the write alone (`zemakit.viewer._exports.write_geotiff`) beside rasterio's write;
- `save_time_series_raw` of 24 frames beside 24 single-frame exports.

It prints the times and the ratios. Goals: the write within 1.1x of rasterio's, the whole
export no slower than the baseline; the series within 1.05 x 24 single-frame exports.

    PYTHONPATH=build/python /usr/bin/python3 bench/viewer_exports.py [--quick]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
p.add_argument("--quick", action="store_true", help="a small container (a smoke run)")
ARGS = p.parse_args()

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dataset"))

import containers  # noqa: E402

SIDE = 64 if ARGS.quick else 1024
GRID = (1, 4, 4)
BANDS = 4
FRAMES = 24
PROFILE = dict(driver="GTiff", dtype="float32", nodata=float("nan"), compress="lzw",
               predictor=2)


def start_display():
    if os.environ.get("DISPLAY"):
        return None
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                             "1280x1024x24", "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        os.environ["DISPLAY"] = ":" + pipe.readline().strip()
    return proc


class Answers:
    """The viewer's choosers and message boxes, answering without a person."""

    path = folder = ""

    def asksaveasfilename(self, **kwargs):
        return self.path

    def askdirectory(self, **kwargs):
        return self.folder

    def showinfo(self, *args, **kwargs):
        pass

    showerror = showwarning = showinfo


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def rasterio_write(path, frame, transform):
    import rasterio
    from rasterio.transform import Affine

    h, w, c = frame.shape
    with rasterio.open(path, "w", width=w, height=h, count=c, transform=Affine(*transform),
                       **PROFILE) as dst:
        for k in range(c):
            dst.write(frame[:, :, k], k + 1)


def main():
    import contextlib
    import io

    from zemakit.viewer import interactive as iv
    from zemakit.viewer._exports import write_geotiff
    import zemakit

    xvfb = start_display()
    answers = Answers()
    iv.filedialog = iv.messagebox = answers
    try:
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp, "c.zema")
            containers.write_grid(path, grid=GRID, chunk=(FRAMES, SIDE, SIDE), n_bands=BANDS)
            viewer = iv.ZEMAInteractiveViewer(mode="native_cpu")
            viewer.load_model(str(path))
            viewer.root.update()
            quiet = contextlib.redirect_stdout(io.StringIO())

            answers.path = str(Path(tmp, "export.tif"))
            with quiet:
                export = timed(viewer.save_current_frame_raw)
            t_idx = viewer.obs_datetimes.index(min(
                viewer.obs_datetimes, key=lambda d: abs(d - viewer.current_dt)))

            frame = None

            def baseline():
                nonlocal frame
                with zemakit.open(str(path), mode="native_cpu") as ds:
                    frame = np.asarray(ds.read(time=t_idx), dtype=np.float32)
                rasterio_write(Path(tmp, "base.tif"), frame, viewer.meta["transform"])

            base = timed(baseline)
            ours_write = timed(lambda: write_geotiff(frame, Path(tmp, "w.tif"),
                                                     transform=viewer.meta["transform"],
                                                     compress="lzw", predictor=2))
            rio_write = timed(lambda: rasterio_write(Path(tmp, "r.tif"), frame,
                                                         viewer.meta["transform"]))

            folder = Path(tmp, "series")
            folder.mkdir()
            answers.folder = str(folder)
            with contextlib.redirect_stdout(io.StringIO()):
                series = timed(viewer.save_time_series_raw)
            viewer.root.destroy()
    finally:
        if xvfb is not None:
            xvfb.kill()
            xvfb.wait()
    side = SIDE * GRID[1]
    print(f"raw frame export {side}x{side}x{BANDS}   {export:8.3f} s")
    print(f"read + rasterio write          {base:8.3f} s  (export {export / base:.2f}x, "
          f"goal <= 1.0x)")
    print(f"write alone                    {ours_write:8.3f} s")
    print(f"rasterio write                 {rio_write:8.3f} s  "
          f"(write {ours_write / rio_write:.2f}x, "
          f"goal <= 1.1x)")
    print(f"series of {FRAMES} frames            {series:8.3f} s  "
          f"({series / (FRAMES * export):.2f}x {FRAMES} exports, goal <= 1.05x)")


if __name__ == "__main__":
    main()
