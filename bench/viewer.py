"""Viewer benchmark: how soon the window shows a container, and one slider step.

A container of 4 x 4 chunks (4096 x 4096 pixels, 4 bands, 3 frames one day apart, random
weights) is opened through the viewer's File menu on an X server without a screen (``Xvfb``,
started here unless DISPLAY is set). Timed, each from the event to the picture on the canvas
(`root.update()` returned):

- `load_model` to the first picture, with a baked overview and without one;
- one slider step to the next observation;
- beside them, a script showing one frame: `ZEMADataset.read` of the whole frame, a numpy
  2 % stretch and a Pillow resize to the canvas;
- the model information of a 1,000-chunk container with metrics.json (`_gather_model_info`)
  beside Python's `zipfile` opening the file and `json.loads` of the sidecar, and the
  dialog on the screen after the gathering.

It prints the times and the ratios. Goals: the first picture with an overview under 0.3 s and
at least 5x sooner than without; a slider step at least 4x faster than the script; the
model information within 1.5x of zipfile and json, its dialog within 0.1 s of the gathering.

    PYTHONPATH=build/python /usr/bin/python3 bench/viewer.py [--quick]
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

CHUNK = (3, 64, 64) if ARGS.quick else (3, 1024, 1024)
GRID = (1, 4, 4)
BANDS = 4
CANVAS = (800, 600)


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


def open_in_viewer(path):
    """Seconds from File > Open to the first picture, and the viewer left open."""
    from zemakit.viewer import interactive as iv

    class Chooser:
        @staticmethod
        def askopenfilename(**kwargs):
            return str(path)

    iv.filedialog = Chooser
    viewer = iv.ZEMAInteractiveViewer(mode="native_cpu")
    viewer.root.geometry(f"{CANVAS[0]}x{CANVAS[1] + 150}")
    viewer.root.update()
    t0 = time.perf_counter()
    viewer.load_model()
    viewer.root.update()
    return time.perf_counter() - t0, viewer


def slider_step(viewer):
    t0 = time.perf_counter()
    viewer.step_time(1)
    viewer.root.update()
    return time.perf_counter() - t0


def script_frame(path):
    import zemakit
    from PIL import Image

    t0 = time.perf_counter()
    with zemakit.open(str(path), mode="native_cpu") as ds:
        frame = ds.read(time=1)
    rgb = frame[..., :3]
    lo, hi = np.nanpercentile(rgb, [2, 98])
    img = np.clip((rgb - lo) / max(hi - lo, 1e-12) * 255, 0, 255).astype(np.uint8)
    Image.fromarray(img).resize(CANVAS, Image.BILINEAR)
    return time.perf_counter() - t0


INFO_GRID = (1, 5, 8) if ARGS.quick else (1, 25, 40)


def model_info(tmp):
    """(gathering, zipfile + json, dialog beyond the gathering) in seconds."""
    import json
    import types
    import zipfile

    from zemakit.viewer import interactive as iv

    path = Path(tmp, "info.zema")
    bands = [{"band": f"b{i}", "psnr": 40.0 + i, "rmse": 0.01, "mae": 0.005, "max": 0.2,
              "n_valid": 1000000} for i in range(BANDS)]
    metrics = {"bands": bands, "pre_residual": {"bands": bands}, "unit": "reflectance"}
    containers.write_grid(path, grid=INFO_GRID, chunk=(1, 4, 4), n_bands=BANDS,
                          sidecars={"metrics.json": json.dumps(metrics).encode()})
    reader = types.SimpleNamespace(model=object(), quant_mode=None, has_residuals=False,
                                   dataset_meta={"shape": [1, 100, 160, BANDS], "crs": None,
                                                 "scale_factor": 1.0})
    t0 = time.perf_counter()
    with zipfile.ZipFile(path) as z:
        json.loads(z.read("metrics.json"))
    reference = time.perf_counter() - t0
    host = types.SimpleNamespace(loaded_path=str(path), reader=reader)
    t0 = time.perf_counter()
    iv.ZEMAInteractiveViewer._gather_model_info(host)
    gather = time.perf_counter() - t0
    viewer = iv.ZEMAInteractiveViewer(mode="native_cpu")
    viewer.loaded_path, viewer.reader = str(path), reader
    viewer.root.update()
    t0 = time.perf_counter()
    viewer.show_model_info_dialog()
    viewer.root.update()
    dialog = time.perf_counter() - t0
    viewer.root.destroy()
    return gather, reference, dialog - gather


def main():
    xvfb = start_display()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            plain = Path(tmp, "plain.zema")
            containers.write_grid(plain, grid=GRID, chunk=CHUNK, n_bands=BANDS)
            with_overview = Path(tmp, "overview.zema")
            containers.write_grid(with_overview, grid=GRID, chunk=CHUNK, n_bands=BANDS)
            from zemakit.overview import bake_overview  # the overview's own module
            bake_overview(str(with_overview))

            first_plain, viewer = open_in_viewer(plain)
            step = slider_step(viewer)
            viewer.root.destroy()
            first_overview, viewer = open_in_viewer(with_overview)
            viewer.root.destroy()
            script = script_frame(plain)
            gather, reference, dialog = model_info(tmp)
    finally:
        if xvfb is not None:
            xvfb.kill()
            xvfb.wait()
    print(f"first picture without overview {first_plain:8.3f} s")
    print(f"first picture with overview    {first_overview:8.3f} s  (goal < 0.3 s, "
          f"{first_plain / first_overview:.1f}x sooner, goal >= 5x)")
    print(f"slider step                    {step:8.3f} s")
    print(f"script frame                   {script:8.3f} s  (step {script / step:.1f}x "
          f"faster, goal >= 4x)")
    print(f"model info gathering           {gather:8.3f} s  (zipfile + json {reference:.3f} s, "
          f"{gather / reference:.2f}x, goal <= 1.5x)")
    print(f"model info dialog after it     {dialog:8.3f} s  (goal < 0.1 s)")


if __name__ == "__main__":
    main()
