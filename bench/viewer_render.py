"""The viewer's picture composition against the numpy/matplotlib/Pillow reference.

- `_render_composite_image` for an RGB composite with "Linear 2%" (bounds computed afresh on
  every call) and for NDVI with its colour bar, on a 1600 x 1600 x 4 render grid and on a
  4096 x 4096 x 4 frame, beside the same steps in numpy (`numpy.percentile`), matplotlib
  (`Normalize`, the colour map's call) and Pillow (`Image.fromarray`, paste).
- On a 16-chunk container (4 x 4 chunks of --chunk pixels, 4 bands, written into a temporary
  folder; or --container PATH), one slider step of the open viewer split into decode
  (`render_decimated_window`), compose (`_render_composite_image`) and place
  (`display_cropped_image`), on a real Tk window (needs DISPLAY; skipped without one).

Goals: at least 5x the reference at 4096 x 4096 on 8 cores and 3x on one core; compose and
place together under 15 % of a slider step.
"""

import argparse
import os
import sys
import time
import types
from pathlib import Path

# Pin before TBB starts its threads.
_ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
_ap.add_argument("--threads", type=int, default=0, help="cores to use (0: all)")
_ap.add_argument("--repeat", type=int, default=5)
_ap.add_argument("--sizes", default="1600,4096", help="frame sides, comma separated")
_ap.add_argument("--container", default=None, help="a multi-chunk .zema for the step split")
_ap.add_argument("--chunk", type=int, default=512, help="chunk side of the generated container")
ARGS = _ap.parse_args()
if ARGS.threads > 0:
    os.sched_setaffinity(0, set(range(ARGS.threads)))

import numpy as np  # noqa: E402
from PIL import Image, ImageDraw, ImageFont  # noqa: E402

_TESTS = Path(__file__).resolve().parents[1] / "tests"
for _sub in ("viewer", "dataset", "reader"):
    sys.path.insert(0, str(_TESTS / _sub))
import render_reference as ref  # noqa: E402

from zemakit.viewer import _host, _rendering  # noqa: E402


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def line(name, ours, theirs):
    print(f"{name:<38} ours {ours * 1e3:9.2f} ms   reference {theirs * 1e3:9.2f} ms   "
          f"ratio {theirs / ours:6.2f}x")


class _Var:
    def __init__(self, value):
        self.value = value

    def get(self):
        return self.value


def composer():
    """The composite methods on a bare state object, without a window."""
    if _host.module is None:
        _host.module = types.SimpleNamespace(Image=Image, ImageDraw=ImageDraw,
                                             ImageFont=ImageFont,
                                             tk=types.SimpleNamespace(BooleanVar=_Var))
    state = types.SimpleNamespace(stretch_mode=_Var("Linear 2%"), bands_idx=[0, 1, 2],
                                  global_vmin=None, global_vmax=None, show_colorbar=True,
                                  _STRETCH_PCTS=dict(ref.STRETCH_PCTS), _cbar_cache={})
    for name in ("_render_composite_image", "_stretch_sample", "_compute_stretch_bounds",
                 "_render_with_colorbar", "_render_without_colorbar", "_get_cached_colorbar"):
        setattr(state, name, types.MethodType(getattr(_rendering, name), state))
    return state


def reference_rgb(vals):
    rgb = vals[..., [0, 1, 2]]
    bounds = ref.stretch_bounds(ref.strided_sample(rgb, None), "Linear 2%")
    return Image.fromarray(ref.rgb_composite(vals, [0, 1, 2], bounds, None), "RGB")


def reference_ndvi(vals, bar):
    frame = ref.colormapped(ref.ndvi(vals, None), "RdYlGn", -1.0, 1.0)
    return Image.fromarray(ref.with_colorbar(frame, np.asarray(bar)), "RGB")


def bench_compose(side, repeat):
    rng = np.random.default_rng(side)
    vals = rng.uniform(0.0, 0.4, (side, side, 4)).astype(np.float32)
    vals[rng.random((side, side)) < 0.01] = np.nan
    s = composer()

    def ours_rgb():
        s.global_vmin = s.global_vmax = None
        return s._render_composite_image(vals, "RGB", None, side, side)

    assert np.array_equal(np.asarray(ours_rgb()), np.asarray(reference_rgb(vals)))
    line(f"RGB Linear 2% {side}x{side}", best(ours_rgb, repeat),
         best(lambda: reference_rgb(vals), repeat))

    ours_ndvi = lambda: s._render_composite_image(vals, "NDVI", None, side, side)  # noqa: E731
    bar = s._get_cached_colorbar("RdYlGn", -1.0, 1.0, side)
    with np.errstate(invalid="ignore"):
        assert np.array_equal(np.asarray(ours_ndvi()), np.asarray(reference_ndvi(vals, bar)))
        theirs = best(lambda: reference_ndvi(vals, bar), repeat)
    line(f"NDVI with colour bar {side}x{side}", best(ours_ndvi, repeat), theirs)


def bench_step(path, repeat):
    from zemakit.viewer.interactive import ZEMAInteractiveViewer

    app = ZEMAInteractiveViewer(mode="native_cpu")
    app.root.geometry("1200x900")
    app.root.update()
    app.load_model(path)
    times = np.array([dt.timestamp() for dt in app.obs_datetimes])
    split = {"decode": 0.0, "compose": 0.0, "place": 0.0}
    compose, place = app._render_composite_image, app.display_cropped_image

    def timed(key, fn):
        def run(*a, **k):
            t0 = time.perf_counter()
            try:
                return fn(*a, **k)
            finally:
                split[key] += time.perf_counter() - t0
        return run

    class TimedReader:
        is_composite = True

        def __init__(self, inner):
            self._inner = inner
            self.render_decimated_window = timed("decode", inner.render_decimated_window)

        def __getattr__(self, name):
            return getattr(self._inner, name)

    app.reader = TimedReader(app.reader)
    app._render_composite_image = timed("compose", compose)
    app.display_cropped_image = timed("place", place)
    steps = 0
    t0 = time.perf_counter()
    for i in range(repeat):
        app.last_rendered_ts = -1.0
        app.on_slider_change(times[(i + 1) % len(times)])
        steps += 1
    total = time.perf_counter() - t0
    print(f"slider step ({len(app.reader.dataset_meta['timestamps'])} frames, "
          f"{app.W}x{app.H} px): "
          f"{total / steps * 1e3:.1f} ms per step")
    for key, value in split.items():
        print(f"  {key:<8} {value / steps * 1e3:9.2f} ms  {value / total * 100:5.1f} %")
    app.root.destroy()


def main():
    print(f"threads: {len(os.sched_getaffinity(0))}")
    for side in (int(s) for s in ARGS.sizes.split(",")):
        bench_compose(side, ARGS.repeat)
    if not os.environ.get("DISPLAY"):
        print("slider step: skipped (no DISPLAY)")
        return
    if ARGS.container:
        bench_step(ARGS.container, ARGS.repeat)
        return
    import tempfile

    import containers

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "grid16.zema")
        containers.write_grid(path, grid=(1, 4, 4), chunk=(6, ARGS.chunk, ARGS.chunk),
                              n_bands=4)
        bench_step(path, ARGS.repeat)


if __name__ == "__main__":
    main()
