"""EngineTrainer: construction, device choice and CPU fallback, weights, inference and the
synchronous training step."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest


class TestConstruction:
    @pytest.mark.parametrize("args", [(), ("cpu",)])
    def test_cpu_binds_the_cpu_engine(self, et, native, model_config, args):
        t = et.EngineTrainer(model_config, *args)
        assert t._trainer is None  # the built-in engine: no Python object behind it
        assert (t.device, t.requested_device, t.fallback_reason) == ("cpu", "cpu", None)
        assert t.adapter_name == "CPU"
        engine = native.EngineTrainer(json.dumps(model_config))
        assert t.output_dim == 3 and t.weight_count == engine.weight_count

    def test_the_cpu_class_is_looked_up_on_the_engine_module(self, et, native, model_config,
                                                             monkeypatch):
        from native_gpu_trainer import TrainerScript, make_gpu_trainer_class

        script = TrainerScript()
        monkeypatch.setattr(native, "EngineTrainer", make_gpu_trainer_class(script, "cpu"))
        t = et.EngineTrainer(model_config)
        assert t._trainer is script.trainers[-1] and t.adapter_name == "CPU"

    @pytest.mark.parametrize("device", ["wgpu", "cuda"])
    def test_gpu_without_a_device_falls_back_with_the_engine_text(self, et, native,
                                                                  model_config, device):
        cls = native.NativeWgpuTrainer if device == "wgpu" else native.NativeCudaTrainer
        with pytest.raises(Exception) as expected:
            cls(json.dumps(model_config))
        t = et.EngineTrainer(model_config, device)
        assert (t.device, t.requested_device) == ("cpu", device)
        assert t.fallback_reason == str(expected.value)
        assert t.adapter_name == "CPU"
        assert t.train_step(*_batch(t), 1e-3) > 0

    @pytest.mark.parametrize("device", ["wgpu", "cuda"])
    def test_gpu_with_a_device(self, et, model_config, request, device):
        script = request.getfixturevalue(device)
        t = et.EngineTrainer(model_config, device)
        assert (t.device, t.requested_device, t.fallback_reason) == (device, device, None)
        assert t.adapter_name == f"Simulated {device.upper()} adapter"
        assert t._trainer is script.trainers[-1]
        assert script.trainers[-1].config_json == json.dumps(model_config)

    def test_failing_gpu_build_and_missing_gpu_class(self, et, native, model_config, wgpu,
                                                     monkeypatch):
        wgpu.fail_at("init", OSError("adapter lost"))
        t = et.EngineTrainer(model_config, "wgpu")
        assert (t.device, t.fallback_reason) == ("cpu", "adapter lost")
        monkeypatch.delattr(native, "NativeWgpuTrainer")
        t = et.EngineTrainer(model_config, "wgpu")
        assert t.device == "cpu" and "device='wgpu'" in t.fallback_reason

    def test_without_the_engine_module(self, et, model_config, monkeypatch):
        monkeypatch.setattr(et, "_native", None)
        with pytest.raises(RuntimeError, match="EngineTrainer device='cpu'"):
            et.EngineTrainer(model_config, "wgpu")
        assert et.HAS_NATIVE is True  # set once, at import

    def test_module_loads_without_the_engine(self, et, model_config):
        script = (
            "import sys; sys.modules['zemakit._native'] = None\n"
            "from zemakit.encoder import engine_trainer as et\n"
            "assert et.HAS_NATIVE is False and et._native is None\n"
            f"try:\n    et.EngineTrainer({model_config!r}, 'wgpu')\n"
            "except RuntimeError as e:\n    print(e)\n"
        )
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                             timeout=120)
        assert out.returncode == 0, out.stderr
        assert out.stdout.startswith("EngineTrainer device='cpu' needs an installed zemakit")

    @pytest.mark.parametrize("device", ["CPU", " cpu", "gpu", ""])
    def test_device_names_are_exact(self, et, model_config, device):
        with pytest.raises(ValueError) as e:
            et.EngineTrainer(model_config, device)
        assert str(e.value) == "native training device must be 'cpu', 'wgpu', or 'cuda'"

    def test_configuration_is_validated_first(self, et, model_config):
        from zemakit.reader.engine_decoder import NativeCapabilityError

        model_config["enable_deformation"] = True
        with pytest.raises(NativeCapabilityError, match="deformation network"):
            et.EngineTrainer(model_config, "CPU")
        with pytest.raises(NativeCapabilityError):
            et.EngineTrainer._validate_config(model_config)

    @pytest.mark.parametrize("config, device, name", [
        (None, "cpu", "model_config"),
        ("dict", "cpu", "model_config"),
        ({}, 1, "device"),
        ({}, "str", "device"),
    ])
    def test_argument_types(self, et, model_config, config, device, name):
        if config == "dict":
            config = type("Sub", (dict,), {})(model_config)
        if device == "str":
            device = type("Text", (str,), {})("cpu")  # a str subclass is not str itself
        with pytest.raises(TypeError, match=f"'{name}'"):
            et.EngineTrainer(config, device)
        t = et.EngineTrainer(model_config)
        with pytest.raises(TypeError, match="'device'"):
            t._set_trainer(type("Text", (str,), {})("cpu"))

    def test_keeps_its_own_copy_of_the_configuration(self, et, model_config, wgpu):
        original = json.dumps(model_config)
        spatial = et.EngineTrainer._grid_weight_count(model_config, "xy", 2)
        t = et.EngineTrainer(model_config, "wgpu")
        model_config["xy_base_resolution"] = 64  # would change the spatial grid's size
        model_config["extra"] = 1
        t._config["xy_base_resolution"] = 64  # a copy as well
        t._set_trainer("wgpu")
        assert wgpu.trainers[-1].config_json == original
        assert json.dumps(t._config) == original
        assert t.export_weight_components()[0][0].size == spatial

    def test_set_trainer_refuses_an_unknown_device(self, et, model_config):
        t = et.EngineTrainer(model_config)
        with pytest.raises(KeyError):
            t._set_trainer("xpu")


class TestCapabilities:
    PROPS = [
        ("weight_buffer_count", 2, 1),
        ("storage_limit_bytes", 1 << 30, 0),
        ("training_scratch_bytes_per_query", 256, 0),
        ("cooperative_matrix_enabled", True, False),
        ("fused_mlp_enabled", True, False),
        ("fused_mlp_min_batch", 4096, 0),
        ("resident_training_pool_count", 0, 0),
        ("resident_training_pool_total", 0, 0),
    ]

    @pytest.mark.parametrize("name, present, absent", PROPS)
    def test_asked_anew_with_defaults(self, et, model_config, wgpu, name, present, absent):
        t = et.EngineTrainer(model_config, "wgpu")
        assert getattr(t, name) == present
        wgpu.hide(name)
        value = getattr(t, name)
        assert value == absent and type(value) is type(absent)

    def test_step_follows_the_engine_and_is_required(self, et, native, model_config, data,
                                                     monkeypatch):
        t = et.EngineTrainer(model_config)
        t.train_step(*data, 1e-3)
        assert t.step == 1
        monkeypatch.setattr(native, "EngineTrainer", _bare_engine())
        with pytest.raises(AttributeError):
            et.EngineTrainer(model_config).step

    def test_unconvertible_capability_is_a_type_error(self, et, native, model_config,
                                                      monkeypatch):
        monkeypatch.setattr(native, "EngineTrainer", _bare_engine(storage_limit_bytes=None))
        t = et.EngineTrainer(model_config)
        with pytest.raises(TypeError):
            t.storage_limit_bytes
        assert t.weight_buffer_count == 1  # absent: the default


def _batch(t, n=64, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.random((n, 3), dtype=np.float32),
            rng.random((n, t.output_dim), dtype=np.float32))


def _bare_engine(**attributes):
    """An engine trainer class with the required sizes and nothing else."""
    def __init__(self, config_json):
        pass
    return type("BareTrainer", (), {"__init__": __init__, "output_dim": 3, "weight_count": 8,
                                    **attributes})


class TestWeights:
    def test_initialize_defaults_to_seed_42(self, et, model_config, wgpu):
        a, b = et.EngineTrainer(model_config), et.EngineTrainer(model_config)
        assert a.initialize_weights() == a.weight_count
        b.initialize_weights(42.9)
        np.testing.assert_array_equal(a.weights(), b.weights())
        g = et.EngineTrainer(model_config, "wgpu")
        with pytest.raises(TypeError, match="'seed'"):
            g.initialize_weights("42")
        assert wgpu.calls["initialize_weights"] == 0

    def test_load_weights_converts_and_weights_copies(self, et, model_config, wgpu):
        t = et.EngineTrainer(model_config, "wgpu")
        values = [0.001 * i for i in range(t.weight_count)]
        assert t.load_weights(values) == t.weight_count
        sent = wgpu.args["load_weights"][0]
        assert sent.dtype == np.float32 and sent.flags.c_contiguous
        w1, w2 = t.weights(), t.weights()
        assert w1 is not w2
        w1[:] = 0
        np.testing.assert_allclose(t.weights(), np.float32(values))

    def test_failed_load_keeps_the_cached_decoder(self, et, model_config, wgpu, gpu_decoders):
        wgpu.hide("forward")
        t = et.EngineTrainer(model_config, "wgpu")
        t.initialize_weights()
        t.forward(_batch(t)[0])
        wgpu.fail_at("load_weights")
        with pytest.raises(RuntimeError):
            t.load_weights(t.weights())
        t.forward(_batch(t)[0])
        assert len(gpu_decoders.decoders) == 1


class TestForward:
    def test_engine_forward_is_used_when_offered(self, et, native, model_config, data,
                                                 monkeypatch):
        t = et.EngineTrainer(model_config)
        t.initialize_weights(1)
        reference = native.EngineTrainer(json.dumps(model_config))
        reference.load_weights(t.weights())
        monkeypatch.delattr(native, "EngineDecoder")  # no decoder may be needed
        out = t.forward(data[0].astype(np.float64))
        assert out.shape == (len(data[0]), 3)
        np.testing.assert_array_equal(out, reference.forward(data[0]))

    def test_decoder_is_built_once_per_change_of_weights(self, et, native, model_config, data,
                                                         wgpu, gpu_decoders):
        wgpu.hide("forward")
        t = et.EngineTrainer(model_config, "wgpu")
        t.initialize_weights(5)
        coords, targets = data
        reference = native.EngineTrainer(json.dumps(model_config))
        reference.load_weights(t.weights())
        np.testing.assert_array_equal(t.forward(coords), reference.forward(coords))
        t.forward(coords)
        assert len(gpu_decoders.decoders) == 1  # a decoder of the trainer's device, reused
        t.train_step(coords, targets, 1e-2)
        t.forward(coords)
        assert len(gpu_decoders.decoders) == 2
        assert gpu_decoders.calls["load_weights"] == 2

    def test_decoder_errors(self, et, model_config, data, wgpu, gpu_decoders):
        wgpu.hide("forward")
        t = et.EngineTrainer(model_config, "wgpu")
        gpu_decoders.fail_at("load_weights")
        with pytest.raises(RuntimeError):
            t.forward(data[0])
        assert t.device == "wgpu"  # no fallback on this path
        gpu_decoders.recover()
        gpu_decoders.fail_at("forward")
        with pytest.raises(RuntimeError):
            t.forward(data[0])  # a new decoder: the one whose load failed was not kept
        gpu_decoders.recover()
        t.forward(data[0])
        assert len(gpu_decoders.decoders) == 2  # the one whose query failed stayed cached

    def test_failing_gpu_forward_is_answered_by_the_cpu(self, et, native, model_config, data,
                                                        wgpu):
        t = et.EngineTrainer(model_config, "wgpu")
        t.initialize_weights(3)
        before = t.weights()
        wgpu.fail_at("forward")
        out = t.forward(data[0])
        assert t.device == "cpu" and t._trainer is None  # the built-in CPU engine
        np.testing.assert_array_equal(t.weights(), before)
        reference = native.EngineTrainer(json.dumps(model_config))
        reference.load_weights(before)
        np.testing.assert_array_equal(out, reference.forward(data[0]))


class TestTrainStep:
    @pytest.mark.parametrize("device", ["wgpu", "cuda"])
    def test_failing_gpu_step_is_repeated_on_the_cpu(self, et, native, model_config, data,
                                                     request, device):
        script = request.getfixturevalue(device)
        t = et.EngineTrainer(model_config, device)
        t.initialize_weights(7)
        t.train_step(*data, 1e-2)  # moves the weights away from the seed
        at_failure = t.weights()
        script.fail_at("train_step", RuntimeError("device lost"))
        loss = t.train_step(*data, 1e-2)

        reference = native.EngineTrainer(json.dumps(model_config))
        reference.load_weights(at_failure)
        assert loss == reference.train_step(*data, 1e-2)
        np.testing.assert_array_equal(t.weights(), reference.weights())
        assert (t.device, t.requested_device) == ("cpu", device)
        assert t.fallback_reason == "runtime WGPU failure: device lost"
        assert t.output_dim == 3 and t.weight_count == reference.weight_count
        assert t.resident_training_pool_count == 0
        with pytest.raises(RuntimeError, match="resident training pools require"):
            t.upload_training_pool(*data)

    def test_unreadable_weights_keep_the_gpu_and_the_error(self, et, model_config, data, wgpu):
        t = et.EngineTrainer(model_config, "wgpu")
        error = RuntimeError("step failed")
        wgpu.fail_at("train_step", error)
        wgpu.fail_at("weights")
        with pytest.raises(RuntimeError) as e:
            t.train_step(*data, 1e-2)
        assert e.value is error
        assert (t.device, t.fallback_reason) == ("wgpu", None)

    def test_interrupts_are_not_caught(self, et, model_config, data, wgpu):
        t = et.EngineTrainer(model_config, "wgpu")
        wgpu.fail_at("train_step", KeyboardInterrupt())
        with pytest.raises(KeyboardInterrupt):
            t.train_step(*data, 1e-2)
        assert t.device == "wgpu"

    def test_failing_cpu_step_raises_unchanged(self, et, native, model_config, data,
                                               monkeypatch):
        from native_gpu import GpuScript, make_gpu_decoder_class
        from native_gpu_trainer import TrainerScript, make_gpu_trainer_class

        script, decoders = TrainerScript(), GpuScript()
        monkeypatch.setattr(native, "EngineTrainer", make_gpu_trainer_class(script, "cpu"))
        monkeypatch.setattr(native, "EngineDecoder", make_gpu_decoder_class(decoders))
        script.hide("forward")
        t = et.EngineTrainer(model_config)
        t.forward(data[0])
        error = ValueError("bad batch")
        script.fail_at("train_step", error)
        with pytest.raises(ValueError) as e:
            t.train_step(*data, 1e-2)
        assert e.value is error and script.calls["train_step"] == 1
        t.forward(data[0])
        assert len(decoders.decoders) == 1  # the cache was left as it was

    @pytest.mark.parametrize("coords, targets, lr", [
        ((64, 2), (64, 3), 1e-2),
        ((192,), (64, 3), 1e-2),
        ((64, 3), (63, 3), 1e-2),
        ((64, 3), (64, 4), 1e-2),
        ((64, 3), (64, 3), float("nan")),
    ])
    def test_bad_batches_never_reach_the_engine(self, et, model_config, wgpu, coords, targets,
                                                lr):
        t = et.EngineTrainer(model_config, "wgpu")
        batch = np.zeros(coords, np.float32), np.zeros(targets, np.float32)
        for step in (t.train_step, t.train_step_streaming):
            with pytest.raises(ValueError):
                step(*batch, lr)
        assert wgpu.calls["train_step"] + wgpu.calls["train_step_streaming"] == 0
        assert t.device == "wgpu"  # an argument error is no reason to leave the GPU

    def test_learning_rate_must_be_a_number(self, et, model_config, data, wgpu):
        t = et.EngineTrainer(model_config, "wgpu")
        with pytest.raises(TypeError, match="'learning_rate'"):
            t.train_step(*data, "0.1")
        assert wgpu.calls["train_step"] == 0

    def test_cpu_training_reduces_the_loss(self, et, model_config, data):
        t = et.EngineTrainer(model_config)
        t.initialize_weights()
        first = t.mse_loss(*data)
        for _ in range(150):
            t.train_step(*data, 1e-2)
        assert t.mse_loss(*data) < 0.2 * first


class TestFallbackDecision:
    def test_answers_false_where_no_switch_is_possible(self, et, model_config, data, wgpu):
        error = RuntimeError("x")
        assert et.EngineTrainer(model_config)._fallback_to_cpu(error) is False
        wgpu.fail_at("init")
        switched_at_start = et.EngineTrainer(model_config, "wgpu")
        assert switched_at_start._fallback_to_cpu(error) is False
        wgpu.recover()
        t = et.EngineTrainer(model_config, "wgpu")
        assert t._fallback_to_cpu(error) is True
        t.train_step(*data, 1e-2)
        assert t._fallback_to_cpu(error) is False
        assert t.step == 1  # still the same CPU trainer
        with pytest.raises(TypeError, match="'error'"):
            t._fallback_to_cpu("not an exception")


class TestLossAndGradients:
    def test_pair_and_wrong_counts(self, et, model_config, data, wgpu, monkeypatch):
        t = et.EngineTrainer(model_config)
        t.initialize_weights()
        loss, grads = t.loss_and_gradients(*data)
        assert isinstance(loss, float) and grads.shape == (t.weight_count,)
        assert loss == pytest.approx(t.mse_loss(*data))
        g = et.EngineTrainer(model_config, "wgpu")
        for answer in [(1.0, 2.0, 3.0), (1.0,)]:
            monkeypatch.setattr(g._trainer, "loss_and_gradients", lambda c, y, a=answer: a)
            with pytest.raises(ValueError, match="values to unpack"):
                g.loss_and_gradients(*data)
        assert g.device == "wgpu"  # no fallback for the loss
