"""The WGPU adapter and CUDA device dialogs, over stand-in adapter lists and a stand-in
torch with made-up CUDA devices."""

import importlib.util
import sys
from pathlib import Path

import pytest

import zemakit
from test_viewer_dialogs import button, dialog, widgets
from zemakit.viewer import _devices as dv

STUBS = Path(__file__).resolve().parents[1] / "stubs"


def _load_fake_cuda():
    # By file: tests/stubs stays off the path, so tiny-cuda-nn's stand-in is only there on
    # purpose.
    found = importlib.util.spec_from_file_location("fake_cuda", STUBS / "fake_cuda.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


fake_cuda = _load_fake_cuda()


def adapter(i, backend="Vulkan", name=None, preferred=False, **kw):
    return dict(index=i, backend=backend, name=name or f"GPU {i}", device_type="DiscreteGpu",
                max_storage_buffers_per_shader_stage=8, preferred=preferred, **kw)


def test_adapter_label():
    assert dv.adapter_label(adapter(1, name="GPU A", preferred=True)) == (
        "[1] Vulkan: GPU A (DiscreteGpu) [preferred]")
    assert dv.adapter_label({"index": "2"}) == "[2] :  ()"


THREE = [adapter(0), adapter(1, name="NVIDIA GPU"), adapter(2, preferred=True)]


@pytest.mark.parametrize("adapters, stored, name_filter, want", [
    (THREE, None, None, 2),
    ([adapter(0), adapter(1)], None, None, 0),
    (THREE, 0, "nvidia", 0),
    (THREE, 5, "nvidia", 2),
    (THREE, None, "NVIDIA", 1),
    (THREE, None, "vulkan: nvidia", 1),
    (THREE, None, "discrete", 2),
    (THREE, None, "1", 2),
    (THREE, None, "", 2),
])
def test_preselection(adapters, stored, name_filter, want):
    labels = [dv.adapter_label(a) for a in adapters]
    mapping = {label: a["index"] for label, a in zip(labels, adapters)}
    assert dv.preselect_adapter(adapters, labels, mapping, stored, name_filter) == labels[want]


@pytest.fixture
def wgpu(monkeypatch):
    """Stand-ins for the package's adapter functions; `state.stored` lists what was set."""
    class State:
        adapters, index, name, stored = [], None, None, []

    state = State()
    monkeypatch.setattr(zemakit, "list_wgpu_adapters", lambda: state.adapters, raising=False)
    monkeypatch.setattr(zemakit, "get_wgpu_adapter_index", lambda: state.index, raising=False)
    monkeypatch.setattr(zemakit, "get_wgpu_adapter", lambda: state.name, raising=False)
    monkeypatch.setattr(zemakit, "set_wgpu_adapter_index", state.stored.append, raising=False)
    return state


@pytest.mark.parametrize("n, height", [(1, 4), (3, 4), (12, 8)])
def test_adapter_window(viewer, wgpu, n, height):
    wgpu.adapters = [adapter(i) for i in range(n)]
    viewer.show_wgpu_adapter_dialog()
    win = dialog(viewer, "WGPU Adapter")
    assert win.grab_current() is not None and win.minsize() == (760, 360)
    (combo,) = widgets(win, "TCombobox")
    assert combo.get() == "[0] Vulkan: GPU 0 (DiscreteGpu)"
    assert len(viewer.root.tk.splitlist(combo.cget("values"))) == n
    (tree,) = widgets(win, "Treeview")
    assert int(tree.cget("height")) == height and len(tree.get_children()) == n
    assert tree.item(tree.get_children()[-1], "values") == (
        str(n - 1), "Vulkan", "DiscreteGpu", "8", f"GPU {n - 1}")
    assert len(widgets(win, "TScrollbar")) == 2


@pytest.mark.parametrize("is_loaded, boxes", [(False, []), (True, [(
    "showinfo", {"title": "WGPU Adapter", "message": "Adapter preference saved. Restart the "
                 "viewer to switch an already initialized WGPU device."})])])
def test_adapter_apply(viewer, wgpu, choosers, is_loaded, boxes):
    wgpu.adapters = list(THREE)
    viewer.mode_var.set("native_cpu")
    viewer.is_loaded = is_loaded
    viewer.show_wgpu_adapter_dialog()
    win = dialog(viewer, "WGPU Adapter")
    widgets(win, "TCombobox")[0].current(1)
    button(win, "Apply").invoke()
    assert wgpu.stored == [1] and viewer.mode_var.get() == "native_wgpu"
    assert choosers.calls == boxes and dialog(viewer, "WGPU Adapter") is None


def test_adapter_cancel(viewer, wgpu):
    wgpu.adapters = list(THREE)
    viewer.mode_var.set("native_cpu")
    viewer.show_wgpu_adapter_dialog()
    button(dialog(viewer, "WGPU Adapter"), "Cancel").invoke()
    assert wgpu.stored == [] and viewer.mode_var.get() == "native_cpu"
    assert dialog(viewer, "WGPU Adapter") is None


def test_adapter_list_empty_or_failing(viewer, wgpu, choosers, monkeypatch):
    viewer.show_wgpu_adapter_dialog()

    def broken():
        raise RuntimeError("engine gone")

    monkeypatch.setattr(zemakit, "list_wgpu_adapters", broken)
    viewer.show_wgpu_adapter_dialog()
    assert choosers.calls == [
        ("showwarning", {"title": "WGPU Adapter", "message": "No WGPU adapters were found."}),
        ("showerror", {"title": "WGPU Adapter", "message": "engine gone"})]
    assert dialog(viewer, "WGPU Adapter") is None


def test_package_adapter_functions():
    top = zemakit  # no stand-ins here: the engine's own functions
    assert top.list_wgpu_adapters() == []
    assert top.get_wgpu_adapter_index() is None and top.get_wgpu_adapter() is None
    try:
        top.set_wgpu_adapter_index(0)
        top.set_wgpu_adapter("nvidia")
        assert (top.get_wgpu_adapter_index(), top.get_wgpu_adapter()) == (0, "nvidia")
        with pytest.raises(ValueError, match="got -2"):
            top.set_wgpu_adapter_index(-2)
        assert top.get_wgpu_adapter_index() == 0
    finally:
        top.set_wgpu_adapter_index(None)
        top.set_wgpu_adapter(None)
    assert top.get_wgpu_adapter_index() is None and top.get_wgpu_adapter() is None


GIB = 1073741824
DEVICES = [("GPU A", 8 * GIB, 8, 6), ("GPU B", int(1.5 * GIB), 7, 5)]


@pytest.mark.parametrize("torch, box, message", [
    (None, "showerror", "PyTorch is not installed. tcnn_cuda requires a user-installed "
     "PyTorch CUDA and tiny-cuda-nn environment."),
    (fake_cuda.fake_torch(DEVICES, available=False), "showwarning", None),
    (fake_cuda.fake_torch([]), "showwarning", "No CUDA devices were found."),
])
def test_cuda_without_devices(viewer, iv, choosers, monkeypatch, torch, box, message):
    monkeypatch.setattr(iv, "torch", torch)
    viewer.show_cuda_device_dialog()
    ((name, call),) = choosers.calls
    assert (name, call["title"]) == (box, "CUDA Device")
    if message is None:
        assert "CUDA is not available" in call["message"]
    else:
        assert call["message"] == message
    assert dialog(viewer, "CUDA Device") is None


@pytest.fixture
def cuda(iv, monkeypatch):
    torch = fake_cuda.fake_torch(DEVICES, current=1)
    monkeypatch.setattr(iv, "torch", torch)
    return torch.cuda


def test_cuda_window(viewer, cuda):
    viewer.show_cuda_device_dialog()
    win = dialog(viewer, "CUDA Device")
    assert win.grab_current() is not None and win.minsize() == (620, 300)
    (combo,) = widgets(win, "TCombobox")
    assert list(viewer.root.tk.splitlist(combo.cget("values"))) == [
        "[0] GPU A (8.0 GB)", "[1] GPU B (1.5 GB)"]
    assert combo.get() == "[1] GPU B (1.5 GB)"
    (tree,) = widgets(win, "Treeview")
    assert int(tree.cget("height")) == 8
    assert [tree.item(i, "values") for i in tree.get_children()] == [
        ("0", "GPU A", "8.0 GB", "8.6"), ("1", "GPU B", "1.5 GB", "7.5")]


def test_cuda_apply_without_tiny_cuda_nn(viewer, cuda, choosers, monkeypatch):
    monkeypatch.setitem(sys.modules, "tinycudann", None)  # its import fails
    viewer.mode_var.set("native_cpu")
    viewer.show_cuda_device_dialog()
    win = dialog(viewer, "CUDA Device")
    widgets(win, "TCombobox")[0].current(0)
    button(win, "Apply").invoke()
    ((name, call),) = choosers.calls
    assert (name, call["title"]) == ("showerror", "CUDA Device")
    assert "tiny-cuda-nn" in call["message"]
    assert dialog(viewer, "CUDA Device") is win and widgets(win, "TCombobox")[0].current() == 0
    assert cuda.set_calls == [] and viewer.mode_var.get() == "native_cpu"


@pytest.mark.parametrize("is_loaded, boxes", [(False, []), (True, [(
    "showinfo", {"title": "CUDA Device", "message": "CUDA device selected. Reopen the .zema "
                 "file to use tcnn_cuda on this device."})])])
def test_cuda_apply(viewer, cuda, choosers, monkeypatch, is_loaded, boxes):
    monkeypatch.syspath_prepend(str(STUBS))
    monkeypatch.delitem(sys.modules, "tinycudann", raising=False)
    viewer.is_loaded = is_loaded
    viewer.show_cuda_device_dialog()
    win = dialog(viewer, "CUDA Device")
    widgets(win, "TCombobox")[0].current(0)
    button(win, "Apply").invoke()
    assert cuda.set_calls == [0] and viewer.mode_var.get() == "tcnn_cuda"
    assert choosers.calls == boxes and dialog(viewer, "CUDA Device") is None


def test_cuda_cancel(viewer, cuda):
    viewer.mode_var.set("native_cpu")
    viewer.show_cuda_device_dialog()
    button(dialog(viewer, "CUDA Device"), "Cancel").invoke()
    assert cuda.set_calls == [] and viewer.mode_var.get() == "native_cpu"
