"""The viewer window: fonts and styles, canvas, menus, toolbar, bindings and bottom panel."""

from zemakit.viewer import _host

BASE_FONT = ("Arial", 12)
LABEL_FONT = ("Arial", 14, "bold")


def _later(viewer, name, *args):
    """A callback that looks the method up when it runs.

    Loading, the exports and the dialogs are methods of their own modules; a control finds
    the method at the moment it is used, not when the window is built.
    """
    return lambda: getattr(viewer, name)(*args)


def _native_available():
    try:
        from zemakit.reader.engine_decoder import HAS_NATIVE
        return bool(HAS_NATIVE)
    except Exception:  # noqa: BLE001 - any failed import means no native engine
        return False


def setup_ui(self):
    tk = _host.module.tk
    ttk = _host.module.ttk
    root = self.root

    # 1. Fonts and styles.
    root.option_add("*Font", BASE_FONT)
    style = ttk.Style(root)
    for name in (".", "TButton", "TCombobox", "TRadiobutton"):
        style.configure(name, font=BASE_FONT)

    # 2. The canvas is packed first; the toolbar is packed before it below.
    self.main_canvas = tk.Canvas(root, bg="#202020", highlightthickness=0)
    self.main_canvas.pack(side=tk.TOP, fill=tk.BOTH, expand=True)

    # 3. Menus, each added to its parent once it is complete.
    menubar = tk.Menu(root)

    def menu(parent):
        return tk.Menu(parent, tearoff=0, font=BASE_FONT)

    file_menu = menu(menubar)
    file_menu.add_command(label="Open Model...", command=_later(self, "load_model"))
    file_menu.add_command(label="Load Mask (Optional)...", command=_later(self, "load_mask"))
    file_menu.add_separator()
    file_menu.add_command(label="Save Current View as TIF (Visual)...",
                          command=_later(self, "save_current_view_as_tif"))
    file_menu.add_separator()
    file_menu.add_command(label="Export Current Frame (Raw Data)...",
                          command=_later(self, "save_current_frame_raw"))
    file_menu.add_command(label="Export Time Series (Raw Data)...",
                          command=_later(self, "save_time_series_raw"))
    file_menu.add_separator()
    file_menu.add_command(label="Export GIF Animation...",
                          command=_later(self, "export_gif_animation"))
    file_menu.add_separator()
    file_menu.add_command(label="Exit", command=root.quit)
    menubar.add_cascade(label="File", menu=file_menu)

    option_menu = menu(menubar)
    display_menu = menu(option_menu)
    display_menu.add_command(label="Display Settings...",
                             command=_later(self, "show_display_settings_dialog"))
    display_menu.add_separator()
    display_menu.add_checkbutton(label="Show Colorbar", variable=self.show_colorbar,
                                 onvalue=True, offvalue=False)
    display_menu.add_checkbutton(label="Apply Mask", variable=self.apply_mask,
                                 onvalue=True, offvalue=False,
                                 command=_later(self, "_on_apply_mask_changed"))
    stretch_menu = menu(display_menu)
    for name in self._STRETCH_MODES:
        stretch_menu.add_radiobutton(label=name, variable=self.stretch_mode, value=name,
                                     command=_later(self, "_on_stretch_changed"))
    display_menu.add_cascade(label="Contrast Stretch (RGB)", menu=stretch_menu)
    option_menu.add_cascade(label="Display", menu=display_menu)

    ts_menu = menu(option_menu)
    ts_menu.add_command(label="TimeSeries Settings...",
                        command=_later(self, "show_timeseries_settings_dialog"))
    ts_menu.add_separator()
    ts_menu.add_checkbutton(label="Show Current Time Line",
                            variable=self.show_current_time_on_ts, onvalue=True,
                            offvalue=False)
    option_menu.add_cascade(label="TimeSeries", menu=ts_menu)

    # 4. Native modes are offered only with the native engine; the menu never changes
    # mode_var, so a disabled mode may stay selected.
    mode_menu = menu(option_menu)
    native_state = tk.NORMAL if _native_available() else tk.DISABLED
    for name in ("native_wgpu", "native_cuda", "native_cpu"):
        mode_menu.add_radiobutton(label=name, variable=self.mode_var, value=name,
                                  state=native_state)
    mode_menu.add_radiobutton(label="tcnn_cuda", variable=self.mode_var, value="tcnn_cuda",
                              state=tk.NORMAL)
    option_menu.add_cascade(label="Mode", menu=mode_menu)
    menubar.add_cascade(label="Option", menu=option_menu)

    tools_menu = menu(menubar)
    tools_menu.add_command(label="WGPU Adapter...",
                           command=_later(self, "show_wgpu_adapter_dialog"))
    tools_menu.add_command(label="CUDA Device...",
                           command=_later(self, "show_cuda_device_dialog"))
    tools_menu.add_command(label="Chunk Cache...",
                           command=_later(self, "show_chunk_cache_dialog"))
    tools_menu.add_separator()
    tools_menu.add_command(label="Model Info...", command=_later(self, "show_model_info_dialog"))
    menubar.add_cascade(label="Tools", menu=tools_menu)
    root.config(menu=menubar)

    # 5. The toolbar sits between the menu bar and the canvas.
    toolbar = tk.Frame(root, bd=1, relief=tk.RAISED)
    toolbar.pack(side=tk.TOP, fill=tk.X, before=self.main_canvas)

    def _tb_sep():
        ttk.Separator(toolbar, orient=tk.VERTICAL).pack(side=tk.LEFT, fill=tk.Y, padx=6,
                                                        pady=4)

    # 6. Toolbar controls, left to right.
    ttk.Button(toolbar, text="\U0001F4C2 Open",
               command=_later(self, "load_model")).pack(side=tk.LEFT, padx=3, pady=3)
    _tb_sep()
    self.crop_btn = ttk.Button(toolbar, text="\u2702 Select Region",
                               command=self.toggle_crop_mode)
    self.crop_btn.pack(side=tk.LEFT, padx=3)
    ttk.Button(toolbar, text="\u27F3 Reset View",
               command=self.reset_to_full_image).pack(side=tk.LEFT, padx=3)
    self.ts_btn = ttk.Button(toolbar, text="\U0001F4C8 Time Series", command=self.toggle_ts_mode)
    self.ts_btn.pack(side=tk.LEFT, padx=3)
    _tb_sep()
    ttk.Label(toolbar, text="Display:").pack(side=tk.LEFT, padx=(3, 2))
    self._disp_labels = {"RGB": "RGB", "NDVI": "NDVI"}
    self._disp_combo = ttk.Combobox(toolbar, values=list(self._disp_labels), state="readonly",
                                    width=13)
    self._disp_combo.pack(side=tk.LEFT, padx=3)
    _tb_sep()
    ttk.Checkbutton(toolbar, text="Mask", variable=self.apply_mask,
                    command=_later(self, "_on_apply_mask_changed")).pack(side=tk.LEFT, padx=3)
    ttk.Label(toolbar, text="Stretch:").pack(side=tk.LEFT, padx=(3, 2))
    self._stretch_combo = ttk.Combobox(toolbar, textvariable=self.stretch_mode,
                                       values=self._STRETCH_MODES, state="readonly", width=15)
    self._stretch_combo.pack(side=tk.LEFT, padx=3)

    # 7. Selector handlers.
    def _on_disp(event=None):
        self.display_mode.set(self._disp_labels.get(self._disp_combo.get(), "RGB"))
        if not getattr(self, "is_loaded", False):
            return
        self.global_vmax = None
        self.global_vmin = None
        self.last_rendered_ts = -1.0
        self.on_slider_change(self.time_slider.get())

    self._disp_combo.set("RGB")
    self._disp_combo.bind("<<ComboboxSelected>>", _on_disp)
    self._stretch_combo.bind("<<ComboboxSelected>>", lambda event: self._on_stretch_changed())

    # 8. Canvas bindings.
    self.main_canvas.bind("<Button-1>", self.on_canvas_press)
    self.main_canvas.bind("<B1-Motion>", self.on_canvas_drag)
    self.main_canvas.bind("<ButtonRelease-1>", self.on_canvas_release)
    self.main_canvas.bind("<Configure>", self.on_window_resize)

    # 9. Bottom panel: the date label, then the slider with the stepping buttons.
    bottom = tk.Frame(root)
    bottom.pack(side=tk.BOTTOM, fill=tk.X, padx=10, pady=10)
    info_row = tk.Frame(bottom)
    info_row.pack(side=tk.TOP, fill=tk.X, pady=5)
    self.time_label = tk.Label(info_row, text="Date: YYYY-MM-DD", font=LABEL_FONT)
    self.time_label.pack(side=tk.LEFT, padx=15)
    slider_row = tk.Frame(bottom)
    slider_row.pack(side=tk.TOP, fill=tk.X, pady=5)
    self.time_slider = ttk.Scale(slider_row, from_=0.0, to=1.0, orient=tk.HORIZONTAL,
                                 length=400, command=self.on_slider_change)
    self.time_slider.set(0)
    self.time_slider.pack(side=tk.LEFT, fill=tk.X, expand=True)
    self.time_slider.bind("<Button-1>", self.jump_to_click_slider)
    steps = tk.Frame(slider_row)
    steps.pack(side=tk.RIGHT, padx=5)
    ttk.Button(steps, text="< Prev Obs", command=lambda: self.step_time(-1)).pack(side=tk.LEFT)
    ttk.Button(steps, text="Next Obs >", command=lambda: self.step_time(1)).pack(side=tk.LEFT)
