"""The model information window: what the open container holds, how far it is compressed,
and its per-band accuracy from the metrics.json sidecar."""

import json
import os

import numpy as np

from zemakit.format.container import Container
from zemakit.viewer import _host

LABEL_FONT = ("Arial", 10, "bold")
VALUE_FONT = ("Consolas", 10)
NOTE_FONT = ("Arial", 9)
DASH = "\u2014"
# The sidecar is a record like meta.json: the same size cap keeps a hostile one from being
# read whole.
MAX_SIDECAR_BYTES = 64 << 20
_UNITS = ("B", "KB", "MB", "GB", "TB")


def human_bytes(n):
    n = float(n)
    for unit in _UNITS:
        if n < 1024 or unit == "TB":
            return f"{int(n)} B" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024


def _read_metrics(container, band_rows, notes):
    if not container.has_sidecar("metrics.json"):
        notes.append("No per-band quality metrics (metrics.json) stored in this file.")
        return
    size = container.chunk_size("metrics.json")
    if size > MAX_SIDECAR_BYTES:
        raise ValueError(f"metrics.json holds {size} bytes, more than the {MAX_SIDECAR_BYTES} "
                         "a metrics record may hold; rewrite the sidecar")
    m = json.loads(container.read_sidecar("metrics.json").decode("utf-8"))
    rows = m.get("bands", [])
    if not isinstance(rows, list):
        raise TypeError(f"metrics.json: \"bands\" is {type(rows).__name__}, not a list")
    # Only object rows reach the table, also when a later step fails.
    band_rows.extend(row for row in rows if isinstance(row, dict))
    pre = (m.get("pre_residual") or {}).get("bands", [])
    pre_by_name = {p.get("band"): p for p in pre}
    for row in band_rows:
        found = pre_by_name.get(row.get("band"))
        if found:
            row["_pre"] = found
    if len(band_rows) != len(rows):
        bad = next(row for row in rows if not isinstance(row, dict))
        raise TypeError(f"metrics.json: a band row is {type(bad).__name__} ({bad!r}), "
                        "not an object")
    if pre:
        notes.append("Columns: 'post' = decoded accuracy (after residual track); "
                     "'pre' = model-only (before residuals).")
    unit = m.get("unit")
    if unit:
        source = m.get("source")
        notes.append(f"Metrics unit: {unit}" + (f" (source: {source})" if source else ""))


def _itemsize(name):
    if not name:
        return 1
    try:
        return np.dtype(name).itemsize
    except (TypeError, ValueError):
        return 1


def _gather_model_info(self):
    reader = self.reader
    meta_d = reader.dataset_meta or {}
    shape = (list(meta_d.get("shape") or [0, 0, 0, 0]) + [0, 0, 0, 0])[:4]
    T, H, W, C = shape
    summary, notes = [], []
    path = self.loaded_path
    summary.append(("File", os.path.basename(path) if path else ""))
    exists = bool(path) and os.path.isfile(path)
    file_size = None
    if exists:
        file_size = os.path.getsize(path)
        summary.append(("File size", human_bytes(file_size)))
    summary.append(("Dimensions (T\u00d7H\u00d7W\u00d7C)", " \u00d7 ".join(str(v) for v in shape)))
    crs = meta_d.get("crs")
    if crs:
        summary.append(("CRS", str(crs)))

    band_rows, src_dtype = [], None
    if bool(path) and os.path.isfile(path):
        try:
            with Container.open(path) as container:
                src_dtype = getattr(container.meta, "dtype", None)
                _read_metrics(container, band_rows, notes)
        except Exception as e:  # noqa: BLE001 - a damaged file only costs the table
            notes.append(f"Could not read container metadata: {e}")

    if file_size and T and H and W and C:
        raw_bytes = int(T) * int(H) * int(W) * int(C) * _itemsize(src_dtype)
        if raw_bytes > 0:
            ratio = raw_bytes / file_size
            summary.append(("Raw cube size", f"{human_bytes(raw_bytes)} ({src_dtype or 'uint8?'})"))
            summary.append(("Compression ratio", f"{ratio:.1f} : 1"))

    qmode = getattr(reader, "quant_mode", None)
    summary.append(("Weight quantization", qmode if qmode else "(per-chunk)"))
    if getattr(reader, "has_residuals", False):
        rinfo = getattr(reader, "residual_info", None) or {}
        text = f"yes (dtype={rinfo.get('dtype', '?')}"
        if rinfo.get("scale") is not None:
            text += f", scale={rinfo['scale']}"
        summary.append(("Residual correction", text + ")"))
    else:
        summary.append(("Residual correction", "no"))
    sf = meta_d.get("scale_factor")
    if sf is not None:
        summary.append(("Scale factor", str(sf)))
    return summary, band_rows, notes


def fmt(v, nd=4):
    if v is None:
        return DASH
    try:
        return f"{float(v):.{nd}f}"
    except (TypeError, ValueError):
        return str(v)


def cell(b, key, nd=4):
    post = fmt(b.get(key), nd)
    p = b.get("_pre")
    if p and p.get(key) is not None:
        return f"{post} ({fmt(p.get(key), nd)})"
    return post


def count_text(v):
    """The "N valid" cell: a whole number with thousands separators, "—" when absent, and
    the text itself when it is no whole number."""
    if v is None:
        return DASH
    try:
        return f"{int(v):,}"
    except (TypeError, ValueError, OverflowError):
        return str(v)


COLUMNS = ("band", "psnr", "rmse", "mae", "max", "n_valid")
HEADERS = ("Band", "PSNR (dB)", "RMSE", "MAE", "Max", "N valid")


def table_layout(band_rows):
    """(has_pre, title, widths, n_visible, min_size) of the accuracy table."""
    has_pre = any(b.get("_pre") for b in band_rows)
    wide = 150 if has_pre else 90
    if has_pre:
        title = ("Per-band accuracy (physical units) \u2014 value = post-residual, "
                 "(parens) = pre-residual")
    else:
        title = "Per-band accuracy (physical units)"
    widths = (90, 90, wide, wide, wide, 110)
    n_visible = max(3, min(12, len(band_rows)))
    est_h = 300 + 26 * min(len(band_rows), 12)
    return has_pre, title, widths, n_visible, (820 if has_pre else 600, est_h)


def table_row(b):
    return (str(b.get("band", "?")), cell(b, "psnr", 2), cell(b, "rmse", 4), cell(b, "mae", 4),
            cell(b, "max", 4), count_text(b.get("n_valid")))


def show_model_info_dialog(self):
    m = _host.module
    tk, ttk = m.tk, m.ttk
    if self.loaded_path is None or getattr(self.reader, "model", None) is None:
        m.messagebox.showinfo("Model Info", "No model loaded. Open a .zema file first.")
        return
    summary, band_rows, notes = self._gather_model_info()
    has_pre, title, widths, n_visible, min_size = table_layout(band_rows)

    dialog = tk.Toplevel(self.root)
    dialog.title("Model Info \u2014 Accuracy Metrics")
    dialog.transient(self.root)
    dialog.grab_set()
    dialog.minsize(*min_size)

    summary_frame = tk.LabelFrame(dialog, text="Summary", font=LABEL_FONT)
    summary_frame.pack(side=tk.TOP, fill=tk.X, padx=12, pady=(12, 6))
    for i, (label, value) in enumerate(summary):
        tk.Label(summary_frame, text=f"{label}:", font=LABEL_FONT, anchor=tk.W).grid(
            row=i, column=0, sticky=tk.W, padx=(8, 12), pady=2)
        tk.Label(summary_frame, text=str(value), font=VALUE_FONT, anchor=tk.W).grid(
            row=i, column=1, sticky=tk.W, padx=(0, 8), pady=2)

    if band_rows:
        style = ttk.Style(dialog)
        style.configure("ModelInfo.Treeview", rowheight=26, font=VALUE_FONT)
        style.configure("ModelInfo.Treeview.Heading", font=LABEL_FONT)
        table_frame = tk.LabelFrame(dialog, text=title, font=LABEL_FONT)
        table_frame.pack(fill=tk.BOTH, expand=True, padx=12, pady=6)
        tree = ttk.Treeview(table_frame, columns=COLUMNS, show="headings", height=n_visible,
                            style="ModelInfo.Treeview")
        anchors = (tk.W,) + (tk.E,) * 5
        for col, head, width, anchor in zip(COLUMNS, HEADERS, widths, anchors):
            tree.heading(col, text=head)
            tree.column(col, anchor=anchor, width=width, minwidth=70, stretch=(col == "band"))
        for b in band_rows:
            tree.insert("", tk.END, values=table_row(b))
        vsb = ttk.Scrollbar(table_frame, orient=tk.VERTICAL, command=tree.yview)
        tree.configure(yscrollcommand=vsb.set)
        tree.pack(side=tk.LEFT, fill=tk.BOTH, expand=True)
        vsb.pack(side=tk.RIGHT, fill=tk.Y)

    for line in notes:
        tk.Label(dialog, text=line, font=NOTE_FONT, fg="#666", anchor=tk.W, justify=tk.LEFT,
                 wraplength=520).pack(fill=tk.X, padx=14, pady=(0, 2))
    ttk.Button(dialog, text="Close", command=dialog.destroy).pack(side=tk.BOTTOM, pady=(6, 12))
