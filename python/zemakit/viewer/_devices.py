"""The device dialogs: the WGPU adapter and the CUDA device used by the next open.

Neither reopens the open container: a choice changes the decode mode and the package's
device preference, which the next `load_model` uses.
"""

from zemakit.viewer import _host

WGPU_TITLE = "WGPU Adapter"
CUDA_TITLE = "CUDA Device"
GIB = 1073741824


def _text(record, key):
    value = record.get(key, "")
    return "" if value is None else str(value)


def adapter_label(record):
    """"[1] Vulkan: GPU A (DiscreteGpu) [preferred]" for one adapter record."""
    label = (f"[{int(record['index'])}] {_text(record, 'backend')}: {_text(record, 'name')} "
             f"({_text(record, 'device_type')})")
    return label + " [preferred]" if record.get("preferred") else label


def preselect_adapter(adapters, labels, label_to_index, stored_index, name_filter):
    """The label to show first: a stored index wins, else a name filter, else the preferred
    adapter, else the first. Adapter i sits at list position i."""
    choice = labels[0]
    for label, index in label_to_index.items():
        if adapters[index].get("preferred"):
            choice = label
            break
    if stored_index is not None:
        for label in labels:
            if label_to_index[label] == stored_index:
                return label
        return choice
    if name_filter:
        wanted = name_filter.lower()
        for label in labels:
            adapter = adapters[label_to_index[label]]
            text = f"{_text(adapter, 'backend')}: {_text(adapter, 'name')}".lower()
            if wanted in text:
                return label
    return choice


def adapter_row(record):
    name = _text(record, "name") + (" [preferred]" if record.get("preferred") else "")
    return (_text(record, "index"), _text(record, "backend"), _text(record, "device_type"),
            _text(record, "max_storage_buffers_per_shader_stage"), name)


def _device_window(root, title, geometry, min_size, text, wrap):
    tk, ttk = _host.module.tk, _host.module.ttk
    dialog = tk.Toplevel(root)
    dialog.title(title)
    dialog.geometry(geometry)
    dialog.minsize(*min_size)
    dialog.transient(root)
    dialog.grab_set()
    content = ttk.Frame(dialog, padding=12)
    content.pack(fill=tk.BOTH, expand=True)
    ttk.Label(content, text=text, wraplength=wrap).pack(anchor=tk.W, pady=(0, 8))
    return dialog, content


def _buttons(content, dialog, apply):
    tk, ttk = _host.module.tk, _host.module.ttk
    row = ttk.Frame(content)
    row.pack(fill=tk.X)
    ttk.Button(row, text="Apply", command=apply).pack(side=tk.RIGHT, padx=(6, 0))
    ttk.Button(row, text="Cancel", command=dialog.destroy).pack(side=tk.RIGHT)


_WGPU_COLUMNS = (("index", "Index", 70, 60, "center", False),
                 ("backend", "Backend", 130, 100, "w", False),
                 ("device_type", "Type", 150, 120, "w", False),
                 ("storage", "Storage Buffers", 150, 130, "e", False),
                 ("name", "Name", 520, 320, "w", True))


def show_wgpu_adapter_dialog(self):
    m = _host.module
    tk, ttk = m.tk, m.ttk
    try:
        import zemakit
        adapters = zemakit.list_wgpu_adapters()
    except Exception as e:  # noqa: BLE001 - the user sees why there is no list
        m.messagebox.showerror(WGPU_TITLE, str(e))
        return
    if not adapters:
        m.messagebox.showwarning(WGPU_TITLE, "No WGPU adapters were found.")
        return
    dialog, content = _device_window(
        self.root, WGPU_TITLE, "980x420", (760, 360),
        "Choose before opening a .zema file. Existing WGPU devices are process-wide.", 900)

    labels, label_to_index = [], {}
    for record in adapters:
        index = int(record["index"])
        label = adapter_label(record)
        labels.append(label)
        label_to_index[label] = index
    stored = zemakit.get_wgpu_adapter_index()
    name_filter = zemakit.get_wgpu_adapter()
    selected_var = tk.StringVar(dialog, value=preselect_adapter(
        adapters, labels, label_to_index, stored, name_filter))
    ttk.Combobox(content, textvariable=selected_var, values=labels, state="readonly",
                 width=86).pack(fill=tk.X, pady=(0, 10))

    table = ttk.Frame(content)
    table.pack(fill=tk.BOTH, expand=True, pady=(0, 10))
    style = ttk.Style(dialog)
    style.configure("WgpuAdapter.Treeview", rowheight=30, font=("Arial", 11))
    style.configure("WgpuAdapter.Treeview.Heading", font=("Arial", 11, "bold"))
    tree = ttk.Treeview(table, columns=[c[0] for c in _WGPU_COLUMNS], show="headings",
                        height=max(4, min(8, len(adapters))), style="WgpuAdapter.Treeview")
    for col, head, width, minwidth, anchor, stretch in _WGPU_COLUMNS:
        tree.heading(col, text=head)
        tree.column(col, width=width, minwidth=minwidth, anchor=anchor, stretch=stretch)
    for record in adapters:
        tree.insert("", tk.END, values=adapter_row(record))
    vsb = ttk.Scrollbar(table, orient=tk.VERTICAL, command=tree.yview)
    hsb = ttk.Scrollbar(table, orient=tk.HORIZONTAL, command=tree.xview)
    tree.configure(yscrollcommand=vsb.set, xscrollcommand=hsb.set)
    tree.grid(row=0, column=0, sticky="nsew")
    vsb.grid(row=0, column=1, sticky="ns")
    hsb.grid(row=1, column=0, sticky="ew")
    table.rowconfigure(0, weight=1)
    table.columnconfigure(0, weight=1)

    def apply_selection():
        zemakit.set_wgpu_adapter_index(label_to_index.get(selected_var.get()))
        self.mode_var.set("native_wgpu")
        if self.is_loaded:
            m.messagebox.showinfo(WGPU_TITLE, "Adapter preference saved. Restart the viewer "
                                  "to switch an already initialized WGPU device.")
        dialog.destroy()

    _buttons(content, dialog, apply_selection)


def cuda_records(cuda):
    """One record per device `cuda` (PyTorch's torch.cuda) reports."""
    out = []
    for i in range(cuda.device_count()):
        p = cuda.get_device_properties(i)
        out.append({"index": i, "name": p.name, "memory_gb": p.total_memory / GIB,
                    "capability": f"{p.major}.{p.minor}"})
    return out


def cuda_label(record):
    return f"[{record['index']}] {record['name']} ({record['memory_gb']:.1f} GB)"


def cuda_row(record):
    return (record["index"], record["name"], f"{record['memory_gb']:.1f} GB",
            record["capability"])


_CUDA_COLUMNS = (("index", "Index", 70, "center", False),
                 ("name", "Name", 360, "w", True),
                 ("memory", "Memory", 110, "e", False),
                 ("capability", "Compute Capability", 150, "center", False))


def show_cuda_device_dialog(self):
    m = _host.module
    tk, ttk = m.tk, m.ttk
    torch = m.torch
    if torch is None:
        m.messagebox.showerror(CUDA_TITLE, "PyTorch is not installed. tcnn_cuda requires a "
                               "user-installed PyTorch CUDA and tiny-cuda-nn environment.")
        return
    if not torch.cuda.is_available():
        m.messagebox.showwarning(CUDA_TITLE, "PyTorch CUDA is not available in this Python "
                                 "environment; tcnn_cuda needs a CUDA build of PyTorch.")
        return
    records = cuda_records(torch.cuda)
    if not records:
        m.messagebox.showwarning(CUDA_TITLE, "No CUDA devices were found.")
        return
    dialog, content = _device_window(
        self.root, CUDA_TITLE, "760x360", (620, 300),
        "Choose the CUDA device used by tcnn_cuda before opening a .zema file.", 700)
    labels = [cuda_label(r) for r in records]
    selected_var = tk.StringVar(dialog, value=labels[int(torch.cuda.current_device())])
    ttk.Combobox(content, textvariable=selected_var, values=labels, state="readonly",
                 width=72).pack(fill=tk.X, pady=(0, 10))

    table = ttk.Frame(content)
    table.pack(fill=tk.BOTH, expand=True, pady=(0, 10))
    tree = ttk.Treeview(table, columns=[c[0] for c in _CUDA_COLUMNS], show="headings",
                        height=8)
    for col, head, width, anchor, stretch in _CUDA_COLUMNS:
        tree.heading(col, text=head)
        tree.column(col, width=width, anchor=anchor, stretch=stretch)
    for record in records:
        tree.insert("", tk.END, values=cuda_row(record))
    tree.pack(fill=tk.BOTH, expand=True)

    def apply_selection():
        index = labels.index(selected_var.get())
        try:
            import tinycudann  # noqa: F401 - only its presence is checked
        except ImportError:
            m.messagebox.showerror(CUDA_TITLE, "tiny-cuda-nn (tinycudann) is not installed "
                                   "in this Python environment; tcnn_cuda needs it.")
            return
        torch.cuda.set_device(index)
        self.mode_var.set("tcnn_cuda")
        if self.is_loaded:
            m.messagebox.showinfo(CUDA_TITLE, "CUDA device selected. Reopen the .zema file to "
                                  "use tcnn_cuda on this device.")
        dialog.destroy()

    _buttons(content, dialog, apply_selection)
