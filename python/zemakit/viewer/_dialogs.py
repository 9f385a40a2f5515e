"""The settings dialogs: display mode and RGB bands, time-series settings, chunk cache.

The texts and choices they show come from the small functions at the top, which need no Tk.
"""

from zemakit.viewer import _host

HEADING_FONT = ("Arial", 10, "bold")

TS_HELP = "\n".join([
    "TimeSeries Settings:",
    "",
    "\u2022 Res (Days): Time interval for time series reconstruction.",
    "  0 = use original observation dates only.",
    "",
    "\u2022 Smooth: Smoothing method for time series.",
    "  - None: No smoothing",
    "  - Simple: Moving average",
    "  - Savitzky-Golay: Polynomial smoothing",
    "",
    "\u2022 TS Band: Band to display in time series chart.",
])

SMOOTH_METHODS = ("None", "Simple", "Savitzky-Golay")


def band_names(n_bands):
    """The display dialog's band list: "Band 1" .. "Band C", or "Band 1" alone."""
    return [f"Band {i + 1}" for i in range(n_bands)] if n_bands > 0 else ["Band 1"]


def initial_rgb(n_bands):
    """The red, green and blue selectors' first names; they follow the band count only."""
    names = band_names(n_bands)
    last = len(names) - 1
    if n_bands >= 3:
        return names[min(0, last)], names[min(2, last)], names[min(1, last)]
    return names[0], names[0], names[0]


def ts_band_choices(n_bands):
    return ["ALL"] + [f"Band {i + 1}" for i in range(n_bands)]


def _modal(parent, title):
    tk = _host.module.tk
    dialog = tk.Toplevel(parent)
    dialog.title(title)
    dialog.transient(parent)
    dialog.grab_set()
    return dialog


def show_display_settings_dialog(self):
    tk, ttk = _host.module.tk, _host.module.ttk
    dialog = _modal(self.root, "Display Settings")
    body = tk.Frame(dialog)
    body.pack(fill=tk.BOTH, expand=True, padx=15, pady=10)
    tk.Label(body, text="Display Mode:", font=HEADING_FONT).pack(anchor=tk.W, pady=(5, 3))
    for mode in ("RGB", "NDVI"):
        ttk.Radiobutton(body, text=mode, value=mode, variable=self.display_mode).pack(
            anchor=tk.W, padx=15)
    tk.Label(body, text="RGB Bands:", font=HEADING_FONT).pack(anchor=tk.W, pady=(15, 3))

    names = band_names(self.C)
    red, green, blue = initial_rgb(self.C)
    self.rgb_r_var = tk.StringVar(self.root, value=red)
    self.rgb_g_var = tk.StringVar(self.root, value=green)
    self.rgb_b_var = tk.StringVar(self.root, value=blue)
    row = tk.Frame(body)
    row.pack(fill=tk.X, padx=10)
    combos = []
    for col, (text, var) in enumerate((("R:", self.rgb_r_var), ("G:", self.rgb_g_var),
                                       ("B:", self.rgb_b_var))):
        ttk.Label(row, text=text).grid(row=0, column=2 * col, sticky=tk.W, padx=5, pady=2)
        combo = ttk.Combobox(row, textvariable=var, values=names, state="readonly", width=12)
        combo.grid(row=0, column=2 * col + 1, padx=5, pady=2)
        combos.append(combo)

    def apply():
        self.apply_display_settings(*(c.current() for c in combos))
        dialog.destroy()

    buttons = tk.Frame(dialog)
    buttons.pack(side=tk.BOTTOM, fill=tk.X, padx=15, pady=10)
    ttk.Button(buttons, text="Apply", command=apply).pack(side=tk.LEFT, padx=5)
    ttk.Button(buttons, text="Cancel", command=dialog.destroy).pack(side=tk.LEFT, padx=5)


def apply_display_settings(self, r_idx, g_idx, b_idx):
    if self.display_mode.get() == "RGB":
        self.bands_idx = [r_idx, g_idx, b_idx] if self.C >= 3 else [r_idx]
    self.render_image_fast()


def show_timeseries_settings_dialog(self):
    tk, ttk = _host.module.tk, _host.module.ttk
    dialog = _modal(self.root, "TimeSeries Settings")
    ttk.Label(dialog, text="Time Series Resolution:").pack(anchor=tk.W, padx=10, pady=(10, 5))

    res_row = tk.Frame(dialog)
    res_row.pack(fill=tk.X, padx=10, pady=5)
    ttk.Label(res_row, text="Res (Days):").pack(side=tk.LEFT)
    ttk.Entry(res_row, textvariable=self.res_var, width=10).pack(side=tk.LEFT, padx=5)
    ttk.Label(res_row, text="(0 = Original observation dates)").pack(side=tk.LEFT)

    smooth_row = tk.Frame(dialog)
    smooth_row.pack(fill=tk.X, padx=10, pady=5)
    tk.Label(smooth_row, text="Smooth:").pack(side=tk.LEFT)
    ttk.Combobox(smooth_row, textvariable=self.smooth_method, values=list(SMOOTH_METHODS),
                 state="readonly", width=15).pack(side=tk.LEFT, padx=5)

    band_row = tk.Frame(dialog)
    band_row.pack(fill=tk.X, padx=10, pady=5)
    tk.Label(band_row, text="TS Band:").pack(side=tk.LEFT)
    # A band chosen before goes back to "ALL" at every opening.
    self.ts_band_var = tk.StringVar(self.root, value="ALL")
    ttk.Combobox(band_row, textvariable=self.ts_band_var, values=ts_band_choices(self.C),
                 state="readonly", width=15).pack(side=tk.LEFT, padx=5)

    panel = tk.Frame(dialog, relief=tk.SUNKEN, bd=1)
    panel.pack(fill=tk.BOTH, expand=True, padx=10, pady=10)
    tk.Label(panel, text=TS_HELP, justify=tk.LEFT, font=("Arial", 9)).pack(
        anchor=tk.W, padx=5, pady=5)

    buttons = tk.Frame(dialog)
    buttons.pack(side=tk.BOTTOM, pady=10)
    ttk.Button(buttons, text="Apply", command=dialog.destroy).pack(side=tk.LEFT, padx=5)
    ttk.Button(buttons, text="Cancel", command=dialog.destroy).pack(side=tk.LEFT, padx=5)


def cache_prompt(info):
    """The chunk cache prompt for `info`, a dataset's cache information dictionary or None."""
    entries, nbytes, gpu = 0, 0, ""
    if info is not None:
        entries = int(info["entries"])
        nbytes = int(info["estimated_resident_bytes"])
        pool = info.get("decoder_pool")
        if pool:
            gpu = (f"\nGPU slots: {pool['slots']}/{pool['max_slots']}; weights: "
                   f"{pool['resident_weight_bytes'] / 1048576:.1f} MiB; uploads: "
                   f"{pool['uploads']}; hits: {pool['hits']}.")
    size = f"{nbytes / 1048576:.1f} MiB" if nbytes != 0 else "0 MiB"
    return ("Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: "
            f"{entries} model(s), estimated {size}.\n{gpu}"
            "\nLower values reduce memory use; higher values make repeated pan/zoom faster.")


def show_chunk_cache_dialog(self):
    ds = getattr(getattr(self, "reader", None), "_ds", None)
    info = None
    if ds is not None and hasattr(ds, "chunk_reader_cache_info"):
        info = ds.chunk_reader_cache_info()
    answer = _host.module.simpledialog.askinteger(
        "Chunk Cache", cache_prompt(info), parent=self.root,
        initialvalue=self.max_cached_chunk_readers, minvalue=1, maxvalue=256)
    if answer is None:
        return
    self.max_cached_chunk_readers = int(answer)
    released = 0
    if ds is not None and hasattr(ds, "set_max_cached_readers"):
        released = ds.set_max_cached_readers(answer)
    print(f"[viewer] chunk reader LRU cache changed to {answer}; released {released} "
          "resident model(s)")
