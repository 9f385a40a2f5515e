"""The model information window: what is gathered from a real container and its metrics
sidecar, and the window built from it."""

import json
import os
import types

import pytest

import render_containers as rc
from test_viewer_dialogs import dialog, widgets
from zemakit.viewer import _modelinfo as mi


@pytest.mark.parametrize("n, text", [(1023, "1023 B"), (1024, "1.0 KB"), (1536, "1.5 KB"),
                                     (1048576, "1.0 MB"), (1024 ** 5, "1024.0 TB"),
                                     ("2048", "2.0 KB")])
def test_human_bytes(n, text):
    assert mi.human_bytes(n) == text


def two_bands(k):
    return [0.1 * (1 + k[1] + k[2]), 0.5]


def container(tmp_path, metrics=None, dtype="float32", raw=None):
    sidecars = {}
    if raw is not None:
        sidecars["metrics.json"] = raw
    elif metrics is not None:
        sidecars["metrics.json"] = json.dumps(metrics).encode()
    path = tmp_path / "m.zema"
    rc.constant_grid(path, two_bands, dtype=dtype, sidecars=sidecars)
    return str(path)


def loaded(viewer, path, capsys):
    viewer.mode_var.set("native_cpu")
    viewer.load_model(path)
    capsys.readouterr()
    return viewer


def test_summary_before_any_load(viewer):
    assert viewer._gather_model_info() == ([
        ("File", ""), ("Dimensions (T\u00d7H\u00d7W\u00d7C)", "0 \u00d7 0 \u00d7 0 \u00d7 0"),
        ("Weight quantization", "(per-chunk)"), ("Residual correction", "no")], [], [])


@pytest.mark.parametrize("dtype, itemsize, label", [("float32", 4, "float32"),
                                                    ("", 1, "uint8?")])
def test_summary_of_a_loaded_container(viewer, tmp_path, capsys, dtype, itemsize, label):
    path = container(tmp_path, dtype=dtype)
    summary, rows, notes = loaded(viewer, path, capsys)._gather_model_info()
    size = os.path.getsize(path)
    raw = 3 * 40 * 60 * 2 * itemsize
    assert summary == [
        ("File", "m.zema"), ("File size", mi.human_bytes(size)),
        ("Dimensions (T\u00d7H\u00d7W\u00d7C)", "3 \u00d7 40 \u00d7 60 \u00d7 2"),
        ("Raw cube size", f"{mi.human_bytes(raw)} ({label})"),
        ("Compression ratio", f"{raw / size:.1f} : 1"),
        ("Weight quantization", "(per-chunk)"), ("Residual correction", "no"),
        ("Scale factor", "1.0")]
    assert rows == [] and notes == [
        "No per-band quality metrics (metrics.json) stored in this file."]


def fake_viewer(path, meta, **reader):
    return types.SimpleNamespace(loaded_path=path,
                                 reader=types.SimpleNamespace(dataset_meta=meta, **reader))


@pytest.mark.parametrize("meta, want", [
    ({"shape": [10, 100, 100, 4]}, ["390.6 KB (uint8?)", "400.0 : 1"]),
    ({"shape": [12, 100, 200]}, []),
    ({}, []),
])
def test_size_rows_follow_the_shape(tmp_path, meta, want):
    path = tmp_path / "k.zema"
    path.write_bytes(b"x" * 1000)  # no container: one byte per sample
    summary, rows, notes = mi._gather_model_info(fake_viewer(str(path), meta))
    assert [v for k, v in summary if k in ("Raw cube size", "Compression ratio")] == want
    assert rows == [] and len(notes) == 1
    assert notes[0].startswith("Could not read container metadata: ")


def test_float32_ratio_and_residual_row(tmp_path, monkeypatch):
    path = tmp_path / "k.zema"
    path.write_bytes(b"x" * 1000)

    class Stored:
        meta = types.SimpleNamespace(dtype="float32")

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def has_sidecar(self, name):
            return False

    monkeypatch.setattr(mi.Container, "open", staticmethod(lambda p: Stored()))
    summary, _, _ = mi._gather_model_info(fake_viewer(
        str(path), {"shape": [10, 100, 100, 4], "crs": "EPSG:32633", "scale_factor": 0.5},
        quant_mode="int8", has_residuals=True, residual_info={"dtype": "int16", "scale": 0}))
    assert dict(summary) == {
        "File": "k.zema", "File size": "1000 B",
        "Dimensions (T\u00d7H\u00d7W\u00d7C)": "10 \u00d7 100 \u00d7 100 \u00d7 4",
        "CRS": "EPSG:32633", "Raw cube size": "1.5 MB (float32)",
        "Compression ratio": "1600.0 : 1", "Weight quantization": "int8",
        "Residual correction": "yes (dtype=int16, scale=0)", "Scale factor": "0.5"}


@pytest.mark.parametrize("content", [None, b""])
def test_missing_or_empty_file(tmp_path, content):
    path = tmp_path / "gone.zema"
    if content is not None:
        path.write_bytes(content)
    summary, rows, notes = mi._gather_model_info(fake_viewer(str(path), {"shape": [1, 2, 3, 4]}))
    labels = [k for k, _ in summary]
    assert "Raw cube size" not in labels and "Compression ratio" not in labels
    assert ("File size" in labels) == (content is not None)
    assert rows == [] and len(notes) == (0 if content is None else 1)


POST = [{"band": "B1", "psnr": 35.126, "n_valid": 1234567},
        {"band": "B2", "psnr": "n/a"}, {"psnr": 20.0}]


@pytest.mark.parametrize("metrics, pre_bands, want_notes", [
    ({"bands": POST}, [], []),
    ({"bands": POST, "pre_residual": {"bands": [{"band": "B1", "psnr": 33}, {"band": "B9"}]},
      "unit": "reflectance"}, ["B1"],
     ["Columns: 'post' = decoded accuracy (after residual track); 'pre' = model-only "
      "(before residuals).", "Metrics unit: reflectance"]),
    ({"bands": POST, "pre_residual": None, "unit": "K", "source": "sensor"}, [],
     ["Metrics unit: K (source: sensor)"]),
])
def test_metrics_rows_and_notes(viewer, tmp_path, capsys, metrics, pre_bands, want_notes):
    path = container(tmp_path, metrics)
    _, rows, notes = loaded(viewer, path, capsys)._gather_model_info()
    assert [r.get("psnr") for r in rows] == [35.126, "n/a", 20.0]
    assert [r["band"] for r in rows if "_pre" in r] == pre_bands
    assert notes == want_notes


@pytest.mark.parametrize("raw, rows", [
    (b"{not json", []),
    (b"\xff\xfe", []),
    (json.dumps({"bands": [{"band": "B1"}, 7, {"band": "B2"}]}).encode(), ["B1", "B2"]),
    (json.dumps({"bands": "all"}).encode(), []),
])
def test_damaged_metrics_keep_object_rows(viewer, tmp_path, capsys, raw, rows):
    path = container(tmp_path, raw=raw)
    summary, got, notes = loaded(viewer, path, capsys)._gather_model_info()
    assert [r["band"] for r in got] == rows
    assert len(notes) == 1 and notes[0].startswith("Could not read container metadata: ")
    assert ("Raw cube size" in dict(summary))  # the summary is built all the same


@pytest.mark.parametrize("v, nd, text", [(None, 4, "\u2014"), (35.126, 2, "35.13"),
                                         ("n/a", 4, "n/a"), ([1], 4, "[1]"), (2, 4, "2.0000")])
def test_fmt(v, nd, text):
    assert mi.fmt(v, nd) == text


@pytest.mark.parametrize("row, text", [
    ({"band": "B1", "psnr": 35.126, "n_valid": 1234567, "_pre": {"psnr": 33}},
     ("B1", "35.13 (33.00)", "\u2014", "\u2014", "\u2014", "1,234,567")),
    ({"psnr": "n/a", "rmse": 0.5, "_pre": {"rmse": None}, "n_valid": "many"},
     ("?", "n/a", "0.5000", "\u2014", "\u2014", "many")),
])
def test_table_row(row, text):
    assert mi.table_row(row) == text


def test_no_model_loaded_shows_a_message(viewer, choosers):
    viewer.show_model_info_dialog()
    assert choosers.calls == [("showinfo", {"title": "Model Info", "message":
                                            "No model loaded. Open a .zema file first."})]
    assert dialog(viewer, "Model Info \u2014 Accuracy Metrics") is None


def shown(viewer):
    win = dialog(viewer, "Model Info \u2014 Accuracy Metrics")
    assert win is not None and win.grab_current() is not None
    trees = widgets(win, "Treeview")
    return win, trees[0] if trees else None


def rows_of(n, pre=False):
    out = [{"band": f"B{i + 1}", "psnr": 30.0 + i, "n_valid": 10} for i in range(n)]
    if pre:
        out[0]["_pre"] = {"psnr": 33}
    return out


@pytest.mark.parametrize("n, pre, height, min_size, widths", [
    (0, False, None, (600, 300), None),
    (1, False, 3, (600, 326), [90, 90, 90, 90, 90, 110]),
    (20, False, 12, (600, 612), [90, 90, 90, 90, 90, 110]),
    (2, True, 3, (820, 352), [90, 90, 150, 150, 150, 110]),
])
def test_window_layout(viewer, tmp_path, capsys, n, pre, height, min_size, widths):
    path = container(tmp_path, {"bands": rows_of(n)} if n else None)
    loaded(viewer, path, capsys)
    if pre:
        gathered = viewer._gather_model_info()
        gathered[1][0]["_pre"] = {"psnr": 33}
        viewer._gather_model_info = lambda: gathered
    viewer.show_model_info_dialog()
    win, tree = shown(viewer)
    assert win.minsize() == min_size
    if n == 0:
        assert tree is None
        notes = [w.cget("text") for w in widgets(win, "Label") if w.cget("fg") == "#666"]
        assert notes == ["No per-band quality metrics (metrics.json) stored in this file."]
        return
    assert int(tree.cget("height")) == height and len(tree.get_children()) == n
    # Only "band" stretches: it may have grown to the window's width.
    shown_widths = [tree.column(c, "width") for c in mi.COLUMNS]
    assert shown_widths[1:] == widths[1:] and shown_widths[0] >= widths[0]
    assert [bool(tree.column(c, "stretch")) for c in mi.COLUMNS] == [True] + [False] * 5
    assert {tree.column(c, "minwidth") for c in mi.COLUMNS} == {70}
    (frame,) = [w for w in widgets(win, "Labelframe") if w.cget("text") != "Summary"]
    long_title = "value = post-residual" in frame.cget("text")
    assert long_title == pre
    assert len(widgets(win, "TScrollbar")) == 1
    first = tree.item(tree.get_children()[0], "values")
    assert first[1] == ("30.00 (33.00)" if pre else "30.00")
    (close,) = [b for b in widgets(win, "TButton") if b.cget("text") == "Close"]
    close.invoke()
    assert dialog(viewer, "Model Info \u2014 Accuracy Metrics") is None


def test_table_on_screen(viewer, tmp_path, capsys):
    from PIL import ImageGrab

    path = container(tmp_path, {"bands": rows_of(5)})
    loaded(viewer, path, capsys)
    viewer.show_model_info_dialog()
    win, tree = shown(viewer)
    win.update()
    x0, y0 = tree.winfo_rootx(), tree.winfo_rooty()
    shot = ImageGrab.grab(bbox=(x0, y0, x0 + tree.winfo_width(), y0 + tree.winfo_height()),
                          xdisplay=os.environ["DISPLAY"]).convert("L")
    # Each of the five rows (26 pixels under the heading) holds dark text on a light ground.
    heading = tree.winfo_height() - 26 * 5
    for r in range(5):
        band = shot.crop((0, heading + 26 * r + 3, shot.width, heading + 26 * (r + 1) - 3))
        lo, hi = band.getextrema()
        assert hi - lo > 100, f"row {r} shows nothing"


def test_oversized_metrics_are_not_read(viewer, tmp_path, capsys, monkeypatch):
    path = container(tmp_path, {"bands": rows_of(2)})
    monkeypatch.setattr(mi, "MAX_SIDECAR_BYTES", 16)
    _, rows, notes = loaded(viewer, path, capsys)._gather_model_info()
    assert rows == [] and len(notes) == 1
    assert notes[0].startswith("Could not read container metadata: metrics.json holds ")
