"""ZEMACompressor construction: the module's import, the mode and dtype table, the fields in
their order, the dispatch to the CUDA compressor, _resolve_train_mode and _as_numpy."""

import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from zemakit.encoder import compressor
from zemakit.encoder.compressor import ZEMACompressor, _as_numpy, _resolve_train_mode

FIELDS = ["train_mode", "train_backend", "native_device", "device", "meta_info", "model",
          "global_start_date", "global_end_date", "time_lut", "xyz_cache", "train_dtype_str",
          "use_amp", "dtype_np", "bytes_per_pixel", "cpu_values", "cpu_mask", "streaming_source",
          "loader"]
HALF = "Using Float16 Resident Target Mode (Float32 compute)."
FULL = "Using Float32 (High Precision) Mode."


def built(capsys, *args, **kwargs):
    obj = ZEMACompressor(*args, **kwargs)
    return obj, capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("args, kwargs, mode, device, dtype", [
    ((), {}, "native_wgpu", "wgpu", "float16"),
    (("auto", None, None, "native_cpu"), {}, "native_cpu", "cpu", "float32"),
    ((), {"train_mode": "native_cuda"}, "native_cuda", "cuda", "float32"),
    ((), {"train_mode": "NATIVE_CPU"}, "native_cpu", "cpu", "float32"),
    ((), {"train_mode": None}, "native_wgpu", "wgpu", "float16"),
    ((), {"train_mode": ""}, "native_wgpu", "wgpu", "float16"),
    (("float32",), {}, "native_wgpu", "wgpu", "float32"),
    (("float16", None, None, "native_cpu"), {}, "native_cpu", "cpu", "float16"),
    ((), {"train_dtype": "float32", "train_mode": "Native_Cuda"}, "native_cuda", "cuda", "float32"),
])
def test_mode_and_dtype_table(capsys, args, kwargs, mode, device, dtype):
    obj, lines = built(capsys, *args, **kwargs)
    assert type(obj) is ZEMACompressor
    assert all(hasattr(obj, name) for name in FIELDS)
    half = dtype == "float16"
    assert lines == [HALF if half else FULL, f"Training mode: {mode}"]
    assert (obj.train_mode, obj.train_backend, obj.native_device, obj.device) == (
        mode, "native", device, "cpu")
    assert obj.train_dtype_str == dtype
    assert obj.dtype_np is (np.float16 if half else np.float32)
    assert obj.bytes_per_pixel == (2 if half else 4)
    assert obj.use_amp is False
    assert obj.meta_info == {} and type(obj.meta_info) is dict
    for name in ("model", "time_lut", "xyz_cache", "cpu_values", "cpu_mask", "streaming_source",
                 "global_start_date", "global_end_date"):
        assert getattr(obj, name) is None, name


def test_dates_are_stored_unchecked_and_the_loader_gets_the_dtype(capsys, monkeypatch):
    made = []

    class Recorder:
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))

    monkeypatch.setattr(compressor, "ZEMADatasetLoader", Recorder)
    start, end = object(), "not a date"
    obj = ZEMACompressor("float32", start, end, "native_cpu")
    assert obj.global_start_date is start and obj.global_end_date is end
    assert made == [((), {"dtype": np.float32})]
    assert isinstance(obj.loader, Recorder)
    # Each compressor has its own metadata dictionary.
    assert ZEMACompressor().meta_info is not obj.meta_info


@pytest.mark.parametrize("kwargs, message", [
    ({"train_mode": " native_cpu"}, "train_mode must be one of"),
    ({"train_mode": "cuda"}, "train_mode must be one of"),
    ({"train_mode": 3}, "train_mode must be one of"),
    ({"train_dtype": "Float16"}, "Native training requires train_dtype='float16' or 'float32'."),
    ({"train_dtype": None}, "Native training requires train_dtype='float16' or 'float32'."),
    ({"train_dtype": "float64", "train_mode": "native_cpu"}, "Native training requires"),
])
def test_refused_arguments_print_nothing(capsys, kwargs, message):
    with pytest.raises(ValueError, match=message):
        ZEMACompressor(**kwargs)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("given, expected", [
    ("native_cpu", "native_cpu"), ("NATIVE_WGPU", "native_wgpu"), (None, "native_wgpu"),
    ("", "native_wgpu"), ("tcnn", "tcnn_cuda"), ("TCNN", "tcnn_cuda"), ("tcnn_CUDA", "tcnn_cuda"),
    ("native_cpu ", None), ("tcnn_cpu", None), (0, "native_wgpu"), (1, None),
])
def test_resolve_train_mode(given, expected):
    if expected is None:
        with pytest.raises(ValueError, match="^train_mode must be one of: native_cpu, "
                                             "native_wgpu, native_cuda, tcnn_cuda$"):
            _resolve_train_mode(given)
    else:
        assert _resolve_train_mode(given) == expected
    assert _resolve_train_mode() == "native_wgpu"


@pytest.fixture
def cuda_module(monkeypatch):
    """A stand-in zemakit.encoder.cudafit whose compressor records its arguments."""
    module = types.ModuleType("zemakit.encoder.cudafit")

    class CudaCompressor:
        def __init__(self, *args, **kwargs):
            self.args, self.kwargs = args, kwargs
            print("Training mode: tcnn_cuda")

    module.ZEMACompressor = CudaCompressor
    monkeypatch.setitem(sys.modules, "zemakit.encoder.cudafit", module)
    return CudaCompressor


@pytest.mark.parametrize("args, kwargs, forwarded_args, forwarded_kwargs", [
    ((), {"train_mode": "tcnn_cuda"}, (), {}),
    (("float32", "2020-01-01", None, "TCNN"), {}, ("float32", "2020-01-01", None), {}),
    (("auto",), {"global_end_date": "2021", "train_mode": "tcnn"}, ("auto",),
     {"global_end_date": "2021"}),
])
def test_tcnn_modes_build_the_cuda_compressor_alone(capsys, cuda_module, args, kwargs,
                                                    forwarded_args, forwarded_kwargs):
    obj, lines = built(capsys, *args, **kwargs)
    assert type(obj) is cuda_module and not isinstance(obj, ZEMACompressor)
    assert obj.args == forwarded_args
    assert obj.kwargs == {**forwarded_kwargs, "train_mode": "tcnn_cuda"}
    assert lines == ["Training mode: tcnn_cuda"]  # no field initialisation of this class
    assert not hasattr(obj, "train_backend")


@pytest.mark.parametrize("module", [None, types.ModuleType("zemakit.encoder.cudafit")],
                         ids=["module missing", "class missing"])
def test_tcnn_without_the_cuda_compressor_is_an_import_error_with_its_cause(capsys, monkeypatch,
                                                                           module):
    monkeypatch.setitem(sys.modules, "zemakit.encoder.cudafit", module)
    with pytest.raises(ImportError) as info:
        ZEMACompressor(train_mode="tcnn")
    assert str(info.value) == (
        "train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch "
        "CUDA and tiny-cuda-nn's torch bindings importable as 'tinycudann'.")
    assert isinstance(info.value.__cause__, ImportError)
    assert "cudafit" in str(info.value.__cause__)
    assert capsys.readouterr().out == ""


def test_errors_of_the_cuda_compressor_pass_unchanged(monkeypatch):
    class Refusing:
        def find_spec(self, name, path=None, target=None):
            if name == "zemakit.encoder.cudafit":
                raise RuntimeError("broken CUDA environment")
            return None

    monkeypatch.delitem(sys.modules, "zemakit.encoder.cudafit", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Refusing()] + sys.meta_path)
    with pytest.raises(RuntimeError, match="^broken CUDA environment$"):
        ZEMACompressor(train_mode="tcnn_cuda")

    module = types.ModuleType("zemakit.encoder.cudafit")

    class NoDevice:
        def __init__(self, *args, **kwargs):
            raise RuntimeError("train_mode='tcnn_cuda' requires torch.cuda.is_available().")

    module.ZEMACompressor = NoDevice
    monkeypatch.setitem(sys.modules, "zemakit.encoder.cudafit", module)
    with pytest.raises(RuntimeError, match="torch.cuda.is_available"):
        ZEMACompressor(train_mode="tcnn_cuda")


def test_derived_classes_are_never_redirected(capsys, cuda_module):
    class Derived(ZEMACompressor):
        pass

    obj, lines = built(capsys, "auto", None, None, "tcnn_cuda")
    assert type(obj) is cuda_module
    derived = Derived("auto", None, None, "tcnn_cuda")
    assert type(derived) is Derived
    assert (derived.train_mode, derived.train_backend, derived.native_device, derived.device) == (
        "tcnn_cuda", "tcnn", None, "cuda")
    assert derived.dtype_np is np.float32
    assert capsys.readouterr().out.splitlines() == [FULL, "Training mode: tcnn_cuda"]

    class Forgetful(ZEMACompressor):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"__init__\(\) must be called"):
        Forgetful()


def test_as_numpy():
    a = np.arange(6).reshape(2, 3)
    assert _as_numpy(a) is a

    calls = []

    class Tensor:
        def detach(self):
            calls.append("detach")
            return self

        def cpu(self):
            calls.append("cpu")
            return self

        def numpy(self):
            calls.append("numpy")
            return a

    assert _as_numpy(Tensor()) is a
    assert calls == ["detach", "cpu", "numpy"]
    for value in ([1, 2], 3.0):
        with pytest.raises(AttributeError):
            _as_numpy(value)


def test_as_numpy_on_a_torch_tensor():
    torch = pytest.importorskip("torch")
    t = torch.arange(6, dtype=torch.float16, requires_grad=False).reshape(3, 2)
    out = _as_numpy(t.float().requires_grad_())
    assert isinstance(out, np.ndarray)
    assert out.shape == (3, 2) and out.dtype == np.float32
    np.testing.assert_array_equal(out, np.arange(6, dtype=np.float32).reshape(3, 2))


@pytest.mark.parametrize("user, expected", [(None, "TRUE"), ("FALSE", "FALSE"), ("1", "1")])
def test_import_sets_kmp_duplicate_lib_ok_before_numpy_unless_set(user, expected):
    code = textwrap.dedent("""
        import os, sys
        seen = []
        class Watch:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" and not seen:
                    seen.append(os.environ.get("KMP_DUPLICATE_LIB_OK"))
                return None
        sys.meta_path.insert(0, Watch())
        import zemakit.encoder.compressor as c
        print(seen[0], os.environ["KMP_DUPLICATE_LIB_OK"], "zemakit.encoder.cudafit" in sys.modules)
        print(c.ZEMADatasetLoader.__module__, c.np.__name__)
    """)
    env = {k: v for k, v in os.environ.items() if k != "KMP_DUPLICATE_LIB_OK"}
    if user is not None:
        env["KMP_DUPLICATE_LIB_OK"] = user
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=env, check=True).stdout.split()
    assert out == [expected, expected, "False", "zemakit.encoder.loaders", "numpy"]


def test_class_surface():
    assert ZEMACompressor.__doc__.startswith(
        "Main compressor for geospatial time-series data.\n\n"
        "Handles data loading, model training, and model saving.\n"
        "Supports multiple data modes: standard, HiGLASS, HiGLASS LAI/FPAR.")
    assert ZEMACompressor.__mro__[-1] is object


@pytest.mark.parametrize("name, value, dtype, width", [
    ("train_dtype_str", "float16", np.float16, 2),
    ("dtype_np", np.float32, np.float32, 4),
    ("dtype_np", "float16", np.float16, 2),
])
def test_the_value_type_fields_are_one_setting(capsys, name, value, dtype, width):
    obj = ZEMACompressor(train_mode="native_cpu")
    setattr(obj, name, value)
    assert obj.dtype_np is dtype and obj.bytes_per_pixel == width
    assert obj.train_dtype_str == np.dtype(dtype).name
    with pytest.raises(ValueError, match=r"^Native training requires train_dtype='float16'"):
        setattr(obj, name, "float64")
    assert obj.dtype_np is dtype
    obj.custom = 1  # callers may still add fields of their own
    assert vars(obj)["custom"] == 1
