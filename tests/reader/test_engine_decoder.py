"""EngineDecoder over the native engine: profile checks, construction, weight upload, the
one-way switch from WGPU to the CPU, and the queries."""

import collections
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from engine_helpers import reference_forward


# ---- native profile ----

PROFILE_FRAME = ("Native V1 cannot interpret {}; this native-only build supports "
                 "norm_mode=3 hash3d models only.")


@pytest.mark.parametrize("config, problems", [
    ({}, None),
    ({"norm_mode": None}, None),
    ({"norm_mode": 3.0, "spatial_dims": 2.7}, None),
    ({"type": "Other", "spatial_dims": 3}, "model type 'Other', spatial_dims=3"),
    ({"norm_mode": 1}, "norm_mode=1"),
    ({"norm_mode": 1.5}, "norm_mode=1.5"),
    ({"enable_deformation": True}, "deformation network"),
    ({"enable_deformation": 0, "temporal_mode": "latent"}, "temporal_mode='latent'"),
    ({"temporal_mode": "latent", "type": "X", "enable_deformation": 1, "norm_mode": 2,
      "spatial_dims": 1},
     "model type 'X', spatial_dims=1, norm_mode=2, deformation network, temporal_mode='latent'"),
])
def test_validate_native_config(ed, config, problems):
    if problems is None:
        assert ed.validate_native_config(config) is None
        return
    with pytest.raises(ed.NativeCapabilityError) as info:
        ed.validate_native_config(config)
    assert str(info.value) == PROFILE_FRAME.format(problems)
    assert isinstance(info.value, ValueError)


def test_validate_native_config_refuses_other_kinds(ed):
    with pytest.raises(TypeError, match=r"Argument 'model_config' has incorrect type "
                                        r"\(expected dict, got OrderedDict\)"):
        ed.validate_native_config(collections.OrderedDict())
    with pytest.raises(TypeError, match="got NoneType"):
        ed.validate_native_config(None)
    # An unconvertible integer raises the conversion's own error.
    with pytest.raises(ValueError, match="invalid literal for int"):
        ed.validate_native_config({"spatial_dims": "two"})


def test_exported_names(ed, native):
    import zemakit.exceptions
    assert ed.HAS_NATIVE is True
    assert ed._native is native
    assert ed.NativeCapabilityError is zemakit.exceptions.NativeCapabilityError
    assert ed.list_wgpu_adapters() == json.loads(native.wgpu_adapters_json())


@pytest.mark.parametrize("failure, expected", [
    ("ImportError('no engine here')",
     ["False None", "RuntimeError The native back ends need", "[]"]),
    # The module fails to load; the extension loader reports it with the cause attached.
    ("RuntimeError('engine is broken')", ["ImportError <- RuntimeError engine is broken"]),
])
def test_engine_is_bound_once_at_import(ed, failure, expected):
    code = textwrap.dedent(f"""
        import sys, importlib.abc
        class Block(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == "zemakit._native":
                    raise {failure}
        sys.meta_path.insert(0, Block())
        try:
            import zemakit.reader.engine_decoder as ed
            print(ed.HAS_NATIVE, ed._native)
            try:
                ed.EngineDecoder({{}}, "cpu")
            except RuntimeError as err:
                print("RuntimeError", err)
            print(ed.list_wgpu_adapters())
        except Exception as err:
            cause = err.__cause__ or err
            print(type(err).__name__, "<-", type(cause).__name__, cause)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True, timeout=120).stdout.splitlines()
    assert len(out) == len(expected)
    assert all(line.startswith(want) for line, want in zip(out, expected))


def test_list_wgpu_adapters_follows_the_engine(ed, native, monkeypatch):
    monkeypatch.setattr(native, "wgpu_adapters_json", lambda: '[{"name": "A", "index": 0}]')
    assert ed.list_wgpu_adapters() == [{"name": "A", "index": 0}]
    monkeypatch.delattr(native, "wgpu_adapters_json")
    assert ed.list_wgpu_adapters() == []
    monkeypatch.setattr(ed, "HAS_NATIVE", False)
    assert ed.list_wgpu_adapters() == []


# ---- construction ----

@pytest.mark.parametrize("device, pool, error, message", [
    ("CPU", False, ValueError, "native device must be 'cpu', 'wgpu', or 'cuda'"),
    ("gpu", False, ValueError, "native device must be 'cpu', 'wgpu', or 'cuda'"),
    (None, False, TypeError, "Argument 'device' has incorrect type"),
    ("cpu", True, ValueError, "decoder_pool is only valid for device='wgpu'"),
    ("cuda", True, ValueError, "decoder_pool is only valid for device='wgpu'"),
])
def test_construction_errors(ed, model_config, device, pool, error, message):
    decoder_pool = ed.NativeWgpuDecoderPool(1) if pool else None
    with pytest.raises(error, match=message.replace("(", r"\(")):
        ed.EngineDecoder(model_config, device, decoder_pool)


def test_construction_order_without_engine(ed, model_config, monkeypatch):
    monkeypatch.setattr(ed, "HAS_NATIVE", False)
    with pytest.raises(ed.NativeCapabilityError):
        ed.EngineDecoder({"temporal_mode": "latent"}, "cpu")
    with pytest.raises(ValueError, match="native device must be"):
        ed.EngineDecoder(model_config, "tpu")
    with pytest.raises(RuntimeError, match="zemakit._native"):
        ed.EngineDecoder(model_config, "cpu")
    with pytest.raises(TypeError, match="expected dict, got OrderedDict"):
        ed.EngineDecoder(collections.OrderedDict(model_config))


def test_config_json_is_pythons_default_dumps(ed, model_config):
    model_config["label"] = "Zürich"
    dec = ed.EngineDecoder(model_config)
    assert dec._config_json == json.dumps(model_config)
    assert "\\u00fc" in dec._config_json


def test_cpu_decoder(ed, native, model_config, weights, coords):
    dec = ed.EngineDecoder(model_config=model_config)
    engine = native.EngineDecoder(json.dumps(model_config))
    assert (dec.device, dec.last_device, dec._requested_device) == ("cpu", "cpu", "cpu")
    assert dec.fallback_reason is None and dec.uses_shared_wgpu_pool is False
    assert (dec.out_dim, dec.decoder_in_dim) == (engine.output_dim, engine.decoder_in_dim)
    assert dec.adapter_name == engine.adapter_name
    assert dec.load_weights(weights, copy_fallback=True) == weights.size
    assert dec._weights is None and dec._weight_loader is None
    np.testing.assert_array_equal(dec.forward(coords),
                                  reference_forward(native, model_config, weights, coords))
    assert dec.area_query_limit == 0
    with pytest.raises(ed.NativeCapabilityError, match="^GPU area reduction is unavailable$"):
        dec.forward_area(coords, np.zeros(4, np.uint32), np.ones(2, np.float32),
                         np.zeros(3, np.float32))


def test_capabilities_default_when_the_engine_lacks_them(ed, model_config):
    class Bare:
        output_dim, decoder_in_dim = 5, 7

    dec = ed.EngineDecoder(model_config)
    dec._set_decoder(Bare(), "cpu")
    assert (dec.out_dim, dec.decoder_in_dim, dec.adapter_name) == (5, 7, "CPU")
    assert (dec.cache_allocation_count, dec.weight_buffer_count, dec.fused_decode_min_batch,
            dec.cooperative_decode_enabled, dec.fused_decode_enabled) == (0, 0, 0, False, False)
    with pytest.raises(TypeError, match="Argument 'device'"):
        dec._set_decoder(Bare(), b"cpu")


def test_wgpu_unusable_at_construction_falls_back(ed, native, model_config):
    try:
        native.NativeWgpuDecoder(json.dumps(model_config))
        pytest.skip("this engine has a usable WGPU device")
    except RuntimeError as err:
        message = str(err)
    dec = ed.EngineDecoder(model_config, "wgpu")
    assert (dec.device, dec.last_device, dec._requested_device) == ("cpu", "cpu", "wgpu")
    assert dec.fallback_reason == message
    assert dec.adapter_name == native.EngineDecoder(json.dumps(model_config)).adapter_name


def test_cuda_construction_failure_propagates(ed, native, model_config):
    with pytest.raises(RuntimeError):
        native.NativeCudaDecoder(json.dumps(model_config))
    with pytest.raises(RuntimeError):
        ed.EngineDecoder(model_config, "cuda")


# ---- weights kept on an own WGPU decoder ----

@pytest.mark.parametrize("requested", ["cpu", "wgpu"])
def test_kept_weights(ed, gpu, model_config, weights, make_packed, requested):
    dec = ed.EngineDecoder(model_config, requested)
    assert dec.device == requested and dec.fallback_reason is None
    dec.load_weights(weights, copy_fallback=False)
    if requested == "cpu":
        assert dec._weights is None
        return
    assert dec._weights is weights
    dec.load_weights(weights)  # copy_fallback defaults to true
    assert dec._weights is not weights
    np.testing.assert_array_equal(dec._weights, weights)
    packed = make_packed(weights)
    assert dec.load_weights(packed, copy_fallback=True) == packed.count
    assert dec._weights is packed
    assert gpu.decoders[0].loaded_as == "packed"
    # A float64 list is converted, not kept by reference.
    dec.load_weights(weights.astype(np.float64).tolist(), copy_fallback=False)
    assert dec._weights.dtype == np.float32 and dec._weights.flags.c_contiguous


# ---- the switch to the CPU ----

def test_failed_upload_switches_to_cpu(ed, native, gpu, model_config, weights, coords):
    gpu.fail_at("load_weights", RuntimeError("device lost during upload"))
    dec = ed.EngineDecoder(model_config, "wgpu")
    assert dec.load_weights(weights) == weights.size
    assert (dec.device, dec.last_device) == ("cpu", "cpu")
    assert dec.fallback_reason == "device lost during upload"
    assert dec._weights is not None  # kept by the load, never used again
    np.testing.assert_array_equal(dec.forward(coords),
                                  reference_forward(native, model_config, weights, coords))
    # An upload failure after the switch propagates.
    with pytest.raises(ValueError):
        dec.load_weights(weights[:10])


@pytest.mark.parametrize("query", ["forward", "forward_window"])
def test_failed_query_is_answered_on_cpu_for_good(ed, native, gpu, model_config, weights,
                                                  coords, query):
    dec = ed.EngineDecoder(model_config, "wgpu")
    dec.load_weights(weights)
    gpu.fail_at(query, RuntimeError("shader dispatch failed"))
    args = (coords,) if query == "forward" else (1, 2, 8.0, 8.0, 4, 12, 0.25)
    ref = native.EngineDecoder(json.dumps(model_config))
    ref.load_weights(weights)
    expected = getattr(ref, query)(*args)
    np.testing.assert_array_equal(getattr(dec, query)(*args), expected)
    assert (dec.device, dec.last_device) == ("cpu", "cpu")
    assert dec.fallback_reason == "shader dispatch failed"
    assert dec._weights is None and dec._weight_loader is None
    gpu.recover()
    calls = dict(gpu.calls)
    np.testing.assert_array_equal(getattr(dec, query)(*args), expected)
    assert dict(gpu.calls) == calls  # the WGPU decoder is not touched again


def test_query_failure_before_any_load_propagates(ed, gpu, model_config, coords):
    dec = ed.EngineDecoder(model_config, "wgpu")
    gpu.fail_at("forward", RuntimeError("no weights on the device"))
    with pytest.raises(RuntimeError, match="^no weights on the device$"):
        dec.forward(coords)
    assert (dec.device, dec.last_device, dec.fallback_reason) == ("wgpu", "wgpu", None)
    err = RuntimeError("given")
    with pytest.raises(RuntimeError) as info:
        dec._retry_on_cpu(err)
    assert info.value is err


@pytest.mark.parametrize("device", ["cpu", "cuda"])
def test_cpu_and_cuda_errors_reach_the_caller(ed, native, monkeypatch, model_config, weights,
                                              coords, device):
    from native_gpu import GpuScript, make_gpu_decoder_class

    script = GpuScript()
    engine_class = "EngineDecoder" if device == "cpu" else "NativeCudaDecoder"
    monkeypatch.setattr(native, engine_class, make_gpu_decoder_class(script))
    dec = ed.EngineDecoder(model_config, device)
    dec.load_weights(weights)
    err = RuntimeError("engine failure")
    with pytest.raises(RuntimeError) as info:
        dec._retry_on_cpu(err)
    assert info.value is err
    script.fail_at("forward", RuntimeError("kernel failed"))
    with pytest.raises(RuntimeError, match="^kernel failed$"):
        dec.forward(coords)
    script.fail_at("load_weights", RuntimeError("out of memory"))
    with pytest.raises(RuntimeError, match="^out of memory$"):
        dec.load_weights(weights)
    assert dec.area_query_limit == 0
    with pytest.raises(ed.NativeCapabilityError, match="GPU area reduction is unavailable"):
        dec.forward_area(coords, [0, 37], [1.0], [0.0])
    assert (dec.device, dec.last_device, dec.fallback_reason) == (device, device, None)
    assert dec._weights is None


def test_interrupt_is_not_a_device_failure(ed, gpu, model_config, weights, coords):
    dec = ed.EngineDecoder(model_config, "wgpu")
    dec.load_weights(weights)
    gpu.fail_at("forward", KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        dec.forward(coords)
    assert dec.device == "wgpu"


# ---- queries ----

@pytest.mark.parametrize("bad", [
    np.zeros(6, np.float32),
    np.zeros((4, 2), np.float32),
    np.zeros((2, 3, 1), np.float32),
    np.zeros((2, 3), np.complex64),
    np.array([["a", "b", "c"]]),
    [[0.1, 0.2], [0.3]],
])
@pytest.mark.parametrize("pooled", [False, True])
def test_malformed_points_are_refused_without_demotion(ed, gpu, model_config, weights, bad,
                                                       pooled):
    pool = ed.NativeWgpuDecoderPool(1) if pooled else None
    dec = ed.EngineDecoder(model_config, "wgpu", pool)
    dec.load_weights(weights)
    with pytest.raises(ValueError):
        dec.forward(bad)
    assert (dec.device, dec.fallback_reason, gpu.calls["forward"]) == ("wgpu", None, 0)
    assert dec.uses_shared_wgpu_pool is pooled


@pytest.mark.parametrize("args, word", [
    ((0, 0, 8.0, 8.0, 0, 8, 0.5), "width=0"),
    ((0, 0, 8.0, 8.0, 4, -4, 0.5), "n=-4"),
    ((-1, 0, 8.0, 8.0, 4, 4, 0.5), "off_c=-1"),
    ((0, 0, 0.0, 8.0, 4, 4, 0.5), "divW=0.0"),
    ((0, 0, 8.0, float("nan"), 4, 4, 0.5), "divH=NaN"),
])
def test_malformed_windows_are_refused_without_demotion(ed, gpu, model_config, weights, args,
                                                        word):
    dec = ed.EngineDecoder(model_config, "wgpu")
    dec.load_weights(weights)
    with pytest.raises(ValueError, match=word):
        dec.forward_window(*args)
    assert (dec.device, dec.fallback_reason, gpu.calls["forward_window"]) == ("wgpu", None, 0)


def test_window_arguments_are_converted(ed, model_config, weights):
    dec = ed.EngineDecoder(model_config)
    dec.load_weights(weights)
    np.testing.assert_array_equal(dec.forward_window(1.9, 2, 8, 8, 4.5, 12, 0),
                                  dec.forward_window(1, 2, 8.0, 8.0, 4, 12, 0.0))
    with pytest.raises(TypeError, match=r"Argument 'width' has incorrect type \(expected int"):
        dec.forward_window(0, 0, 8.0, 8.0, "4", 4, 0.5)
    with pytest.raises(TypeError, match="Argument 't_val'"):
        dec.forward_window(0, 0, 8.0, 8.0, 4, 4, None)


def test_points_in_any_real_layout(ed, gpu, model_config, weights, coords):
    dec = ed.EngineDecoder(model_config, "wgpu")
    dec.load_weights(weights)
    expected = dec.forward(coords)
    assert expected.shape == (len(coords), dec.out_dim) and dec.last_device == "wgpu"
    wide = np.zeros((len(coords), 6), np.float64)
    wide[:, ::2] = coords
    np.testing.assert_array_equal(dec.forward(wide[:, ::2]), expected)  # non-contiguous f64
    np.testing.assert_array_equal(dec.forward(coords.tolist()), expected)
    assert dec.forward(np.zeros((0, 3), np.float32)).shape == (0, dec.out_dim)


def test_area_queries_on_own_wgpu_decoder(ed, gpu, model_config, weights, coords):
    dec = ed.EngineDecoder(model_config, "wgpu")
    dec.load_weights(weights)
    assert dec.area_query_limit == gpu.area_query_limit
    corrections = np.arange(6, dtype=np.float64).reshape(2, 3)
    dec.forward_area(coords.astype(np.float64), [0, 5, 5, 37], [1.0, 2.0], corrections)
    got = gpu.decoders[0].area_args
    assert [a.dtype for a in got] == [np.float32, np.uint32, np.float32, np.float32]
    assert got[3].shape == (6,) and all(a.flags.c_contiguous for a in got)
    # Area queries neither retry nor demote.
    gpu.fail_at("forward_area")
    with pytest.raises(RuntimeError, match="forward_area"):
        dec.forward_area(coords, [0, 37], [1.0], [0.0])
    assert dec.device == "wgpu"


# ---- weight upload ----

def test_upload_packed_and_float32(ed, native, gpu, model_config, weights, make_packed):
    packed = make_packed(weights)
    dec = native.NativeWgpuDecoder(json.dumps(model_config))
    assert ed._upload_native_weights(dec, packed) == (packed.count, True, len(packed.raw))
    assert packed.nbytes == 4 * packed.count and len(packed.raw) == packed.count
    gpu.packed = False
    assert ed._upload_native_weights(dec, packed) == (packed.count, False, 4 * packed.count)
    assert dec.loaded_as == "float32"
    as_f64 = weights.astype(np.float64)
    assert ed._upload_native_weights(dec, as_f64) == (weights.size, False, 4 * weights.size)


@pytest.mark.parametrize("error, falls_back", [
    (ValueError("recipe refused"), True),
    (RuntimeError("out of device memory"), True),
    ("capability", True),
    (KeyError("missing"), False),
])
def test_refused_packed_upload(ed, native, gpu, model_config, weights, make_packed, error,
                               falls_back):
    if error == "capability":
        error = ed.NativeCapabilityError("packed path unavailable")
    gpu.fail_at("load_weightpack", error)
    dec = native.NativeWgpuDecoder(json.dumps(model_config))
    packed = make_packed(weights)
    if falls_back:
        assert ed._upload_native_weights(dec, packed) == (packed.count, False, 4 * packed.count)
        np.testing.assert_array_equal(dec._cpu.forward(np.full((1, 3), 0.5, np.float32)),
                                      reference_forward(native, model_config, packed.decode(),
                                                        np.full((1, 3), 0.5)))
    else:
        with pytest.raises(KeyError):
            ed._upload_native_weights(dec, packed)


def test_recipe_words_are_never_wrapped(ed, native, gpu, model_config, weights, make_packed):
    """A recipe whose words do not fit 32 bits, or that does not describe the payload, goes
    as float32 instead of reaching the engine."""
    packed = make_packed(weights)
    recipe = list(packed.recipe)
    for bad in ([recipe[0] + 2**32] + recipe[1:],
                recipe[:2] + [recipe[2] + 2**32] + recipe[3:],
                recipe[:2] + [recipe[2] - 1] + recipe[3:],
                [-1] + recipe[1:]):
        try:
            fake = type(packed)(packed.raw, packed.info, bad, packed.count)
        except TypeError:
            pytest.skip("the packed record cannot be built from fields")
        dec = native.NativeWgpuDecoder(json.dumps(model_config))
        assert ed._upload_native_weights(dec, fake) == (packed.count, False, 4 * packed.count)
        assert gpu.calls["load_weightpack"] == 0


def test_reference_cycles_are_collected(ed, gpu, model_config, weights):
    """A reload callback that refers back to its reader must not keep both alive."""
    import gc
    import weakref

    pool = ed.NativeWgpuDecoderPool(1)

    class Reader:
        def reload(self):
            return weights

    reader = Reader()
    reader.decoder = ed.EngineDecoder(model_config, "wgpu", pool)
    reader.decoder.load_weights(weights, reload_callback=reader.reload)
    gone = weakref.ref(reader)
    del reader
    gc.collect()
    assert gone() is None
