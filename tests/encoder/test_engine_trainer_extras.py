"""EngineTrainer's streaming step, loss weights, profiling and the weight-layout export."""

import importlib
import sys

import numpy as np
import pytest

ASYNC = "ZEMAKIT_WGPU_STREAM_ASYNC"
DTYPE = "ZEMAKIT_CUDA_STREAM_TARGET_DTYPE"


@pytest.fixture(autouse=True)
def _clean_switches(monkeypatch):
    monkeypatch.delenv(ASYNC, raising=False)
    monkeypatch.delenv(DTYPE, raising=False)


@pytest.fixture
def tcnn():
    """The torch stand-in for tiny-cuda-nn (tests/stubs): an independent count of parameters.
    Its modules are dropped again so that other tests see the machine as it is."""
    pytest.importorskip("torch")
    before = {name for name in sys.modules if name.split(".")[0] == "tinycudann"}
    yield importlib.import_module("tinycudann")
    for name in [n for n in sys.modules if n.split(".")[0] == "tinycudann"]:
        if name not in before:
            del sys.modules[name]


def _encoding(config, prefix):
    return {"otype": "HashGrid", "n_levels": config[f"{prefix}_n_levels"],
            "n_features_per_level": config[f"{prefix}_features_per_level"],
            "log2_hashmap_size": config[f"{prefix}_hash_size"],
            "base_resolution": config[f"{prefix}_base_resolution"],
            "per_level_scale": config[f"{prefix}_per_level_scale"]}


class TestStreamingPath:
    @pytest.mark.parametrize("device, env, hidden, engine_op", [
        ("wgpu", {}, (), "train_step_streaming"),
        ("wgpu", {ASYNC: "0"}, (), "train_step"),
        ("wgpu", {ASYNC: "false"}, (), "train_step_streaming"),
        ("wgpu", {ASYNC: " 0"}, (), "train_step_streaming"),
        ("wgpu", {ASYNC: ""}, (), "train_step_streaming"),
        ("wgpu", {DTYPE: "float16"}, ("train_step_streaming",), "train_step"),
        ("cuda", {}, (), "train_step_streaming_f16"),
        ("cuda", {ASYNC: "0"}, (), "train_step_streaming_f16"),
        ("cuda", {}, ("train_step_streaming_f16",), "train_step_streaming"),
        ("cuda", {DTYPE: " F32 "}, (), "train_step_streaming"),
        ("cuda", {DTYPE: "off"}, (), "train_step_streaming"),
        ("cuda", {DTYPE: "0"}, (), "train_step_streaming"),
        ("cuda", {DTYPE: ""}, (), "train_step_streaming_f16"),
        ("cuda", {DTYPE: "bfloat16"}, (), "train_step_streaming_f16"),
        ("cuda", {}, ("train_step_streaming",), "train_step"),
    ])
    def test_path_choice(self, et, model_config, data, request, monkeypatch, device, env,
                         hidden, engine_op):
        script = request.getfixturevalue(device)
        script.hide(*hidden)
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        t = et.EngineTrainer(model_config, device)
        result = t.train_step_streaming(*data, 1e-3)
        ops = ("train_step", "train_step_streaming", "train_step_streaming_f16")
        assert {op: script.calls[op] for op in ops} == {op: int(op == engine_op) for op in ops}
        # The engine's streaming steps answer None unless asked for the loss.
        assert (result is None) == (engine_op != "train_step")
        assert t.train_step_streaming(*data, 1e-3, read_loss=True) > 0

    @pytest.mark.parametrize("env", [{}, {ASYNC: "0"}, {DTYPE: "float32"}])
    def test_cpu_always_steps_synchronously(self, et, model_config, data, monkeypatch, env):
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        t = et.EngineTrainer(model_config)
        assert isinstance(t.train_step_streaming(*data, 1e-3), float)
        assert t.step == 1

    def test_switch_is_read_at_every_step(self, et, model_config, data, wgpu, monkeypatch):
        t = et.EngineTrainer(model_config, "wgpu")
        assert t.train_step_streaming(*data, 1e-3) is None
        monkeypatch.setenv(ASYNC, "0")
        assert isinstance(t.train_step_streaming(*data, 1e-3), float)

    @pytest.mark.parametrize("samples, outputs, words", [(3, 3, 5), (2, 2, 2)])
    def test_half_targets_on_cuda(self, et, config_factory, cuda, samples, outputs, words):
        t = et.EngineTrainer(config_factory(n_bands=outputs), "cuda")
        targets = np.arange(samples * outputs, dtype=np.float16).reshape(samples, outputs)
        coords = np.random.default_rng(0).random((samples, 3), dtype=np.float32)
        t.train_step_streaming(coords, targets, 1e-3, read_loss=True)
        sent = cuda.args["train_step_streaming_f16"][1]
        assert sent.dtype == np.uint32 and sent.shape == (words,)
        padded = np.append(targets.reshape(-1), np.float16(0))[: 2 * words]
        np.testing.assert_array_equal(sent, padded.view(np.uint32))
        if samples * outputs % 2 == 0:
            assert np.shares_memory(sent, targets)  # reinterpreted, not copied

    def test_failing_wgpu_stream_step_is_repeated_on_the_cpu(self, et, model_config, data, wgpu):
        t = et.EngineTrainer(model_config, "wgpu")
        wgpu.fail_at("train_step_streaming", RuntimeError("queue lost"))
        loss = t.train_step_streaming(*data, 1e-3)
        assert isinstance(loss, float)
        assert (t.device, t.fallback_reason) == ("cpu", "runtime WGPU failure: queue lost")
        assert isinstance(t.train_step_streaming(*data, 1e-3), float)

    @pytest.mark.parametrize("operation", ["train_step_streaming_f16", "train_step_streaming"])
    def test_failing_cuda_stream_step_is_not_retried(self, et, native, model_config, data,
                                                     cuda, monkeypatch, operation):
        from native_gpu import GpuScript, make_gpu_decoder_class

        decoders = GpuScript()
        monkeypatch.setattr(native, "NativeCudaDecoder", make_gpu_decoder_class(decoders))
        if operation == "train_step_streaming":
            monkeypatch.setenv(DTYPE, "float32")
        cuda.hide("forward")
        t = et.EngineTrainer(model_config, "cuda")
        t.forward(data[0])
        cuda.fail_at(operation)
        with pytest.raises(RuntimeError, match=operation):
            t.train_step_streaming(*data, 1e-3)
        assert t.device == "cuda" and cuda.calls["train_step"] == 0
        t.forward(data[0])
        assert len(decoders.decoders) == 1  # the cache was left as it was

    def test_learning_rate_is_checked_first(self, et, model_config, wgpu):
        t = et.EngineTrainer(model_config, "wgpu")
        with pytest.raises(TypeError, match="'learning_rate'"):
            t.train_step_streaming("not", "arrays", None)


class TestLossWeights:
    @pytest.fixture
    def four(self, et, config_factory, wgpu):
        return et.EngineTrainer(config_factory(n_bands=4), "wgpu")

    def test_flattened_and_counted(self, four, wgpu):
        assert four.set_loss_weights(np.full((2, 2), 0.5)) == 4
        sent = wgpu.args["set_loss_weights"][0]
        assert sent.dtype == np.float32 and sent.shape == (4,)
        with pytest.raises(ValueError) as e:
            four.set_loss_weights([1.0, 1.0, 1.0])
        assert str(e.value) == "loss weights have 3 values, expected 4"
        with pytest.raises(ValueError, match="have 5 values, expected 4"):
            four.set_loss_weights(np.ones(5))
        assert wgpu.calls["set_loss_weights"] == 1

    @pytest.mark.parametrize("weights, ok", [
        ([1.0, 1.0, 1.0, 1.0], True),
        ([1.0, 1.0, 1.0, 0.5], False),
        ([1.0, 1.0, 1.0, float("nan")], False),
    ])
    def test_engine_without_loss_weights(self, four, wgpu, weights, ok):
        wgpu.hide("set_loss_weights")
        if ok:
            assert four.set_loss_weights(weights) == 4
        else:
            with pytest.raises(RuntimeError) as e:
                four.set_loss_weights(weights)
            assert str(e.value) == (
                "weighted Native loss requires a rebuilt zemakit._native extension")


STEP_KEYS = ["loss", "resident_sample_ms", "backward_ms", "forward_ms", "hash_forward_ms",
             "mlp_forward_ms", "loss_ms", "mlp_input_gradient_ms", "hash_gradient_ms",
             "mlp_gradient_ms", "adam_ms"]


class TestProfiling:
    def test_cpu_refuses_before_the_engine(self, et, model_config):
        t = et.EngineTrainer(model_config)
        with pytest.raises(RuntimeError) as e:  # before any argument is looked at
            t.profile_train_step(None, None, "not a number")
        assert str(e.value) == "GPU profiling requires device='wgpu' or device='cuda'"

    def test_step_record(self, et, model_config, data, wgpu, monkeypatch):
        t = et.EngineTrainer(model_config, "wgpu")
        record = t.profile_train_step(*data, 1e-3)
        assert list(record) == STEP_KEYS + ["gpu_total_ms", "host_total_ms"]
        assert all(type(v) is float for v in record.values())
        values = tuple(float(v) for v in range(12))
        monkeypatch.setattr(t._trainer, "profile_train_step", lambda c, y, lr: values)
        assert t.profile_train_step(*data, 1e-3)["gpu_total_ms"] == 1 + 2 + 9 + 10
        for answer in [values[:11], values + ("not a number",)]:
            monkeypatch.setattr(t._trainer, "profile_train_step", lambda c, y, lr, a=answer: a)
            with pytest.raises(ValueError, match="values to unpack"):  # unpacked before float()
                t.profile_train_step(*data, 1e-3)

    @pytest.mark.parametrize("operation, engine_sum", [
        ("profile_train_step", True),             # added on the engine's values
        ("profile_train_step_from_pool", False),  # added on their floats
    ])
    def test_gpu_total_of_float32_timings(self, et, model_config, data, wgpu, monkeypatch,
                                          operation, engine_sum):
        t = et.EngineTrainer(model_config, "wgpu")
        values = tuple(np.float32(v) for v in
                       [0.5, 0.1, 0.7, 3, 4, 5, 6, 7, 8, 0.3, 0.9, 40.0])
        monkeypatch.setattr(t._trainer, operation, lambda *args: values)
        as_float32 = float(values[1] + values[2] + values[9] + values[10])
        as_double = float(values[1]) + float(values[2]) + float(values[9]) + float(values[10])
        assert as_float32 != as_double
        args = (*data, 1e-3) if operation == "profile_train_step" else (16, 1e-3)
        record = getattr(t, operation)(*args)
        assert record["gpu_total_ms"] == (as_float32 if engine_sum else as_double)
        assert type(record["gpu_total_ms"]) is float

    def test_pool_record(self, et, model_config, data, wgpu, monkeypatch):
        t = et.EngineTrainer(model_config, "wgpu")
        t.upload_training_pool(*data)
        record = t.profile_train_step_from_pool(64.5, 1e-3)
        assert wgpu.args["profile_train_step_from_pool"] == (64, 1e-3, False)
        assert list(record) == STEP_KEYS + ["host_total_ms", "gpu_total_ms"]
        assert t.device == "wgpu"
        values = [0.5] + [float(v) for v in range(1, 12)]
        for answer, keys in [(values, 13), (values + [99.0], 13), (values[:11], 12)]:
            monkeypatch.setattr(t._trainer, "profile_train_step_from_pool",
                                lambda b, lr, i, answer=answer: answer)
            record = t.profile_train_step_from_pool(8, 1e-3, importance=True)
            assert len(record) == keys and record["gpu_total_ms"] == 22.0
        short = values[:10]
        monkeypatch.setattr(t._trainer, "profile_train_step_from_pool", lambda b, lr, i: short)
        with pytest.raises(KeyError):
            t.profile_train_step_from_pool(8, 1e-3)


def _grid(prefix, levels, features, log2_size, base, scale):
    return {f"{prefix}_n_levels": levels, f"{prefix}_features_per_level": features,
            f"{prefix}_hash_size": log2_size, f"{prefix}_base_resolution": base,
            f"{prefix}_per_level_scale": scale}


class TestGridWeightCount:
    @pytest.mark.parametrize("config, prefix, dims, expected", [
        (_grid("xy", 4, 2, 10, 16, 2.0), "xy", 2, 6656),
        (_grid("t", 2, 2, 12, 4, 2.0), "t", 3, 1152),
        (_grid("xy", 1, 1, 10, 3, 2.0), "xy", 2, 16),
        # 1.5 as float32: resolutions 16, 24, 36, 54; the last exceeds the 2048 table.
        (_grid("xy", 4, "1", 11.9, 16, "1.5"), "xy", 2, 256 + 576 + 1296 + 2048),
    ])
    def test_worked_numbers(self, et, config, prefix, dims, expected):
        assert et.EngineTrainer._grid_weight_count(config, prefix, dims) == expected

    def test_errors(self, et, model_config):
        count = et.EngineTrainer._grid_weight_count
        partial = _grid("xy", 4, 2, 10, 16, 2.0)
        del partial["xy_base_resolution"]
        with pytest.raises(KeyError, match="xy_base_resolution"):
            count(partial, "xy", 2)
        with pytest.raises(TypeError, match="'config'"):
            count(type("Sub", (dict,), {})(model_config), "xy", 2)
        with pytest.raises(TypeError, match="'prefix'"):
            count(model_config, type("Text", (str,), {})("xy"), 2)
        # Sizes the engine refuses are refused here too, naming the key.
        with pytest.raises(ValueError, match="xy_n_levels"):
            count(_grid("xy", 40, 2, 10, 16, 2.0), "xy", 2)
        with pytest.raises(ValueError, match="t_features_per_level"):
            count(_grid("t", 2, 3, 10, 16, 2.0), "t", 3)

    @pytest.mark.parametrize("overrides", [{}, {"disable_temporal": True},
                                           {"xy_per_level_scale": 1.3819, "t_hash_size": 5},
                                           {"n_hidden_layers": 3, "decoder_hidden": 32,
                                            "xy_n_levels": 9, "n_bands": 17}])
    def test_engine_layout_agrees(self, et, config_factory, tcnn, overrides):
        config = config_factory(**overrides)
        t = et.EngineTrainer(config)
        grids = [("xy", 2)] + ([] if config.get("disable_temporal") else [("t", 3)])
        encodings = [tcnn.Encoding(n_input_dims=d, encoding_config=_encoding(config, p))
                     for p, d in grids]
        # Called on the instance as on the class.
        assert [t._grid_weight_count(config, p, d) for p, d in grids] == [
            e.params.numel() for e in encodings]
        decoder = tcnn.Network(
            n_input_dims=sum(e.n_output_dims for e in encodings),
            n_output_dims=config["n_bands"],
            network_config={"otype": "FullyFusedMLP", "n_neurons": config["decoder_hidden"],
                            "n_hidden_layers": config["n_hidden_layers"]})
        assert t.weight_count == sum(e.params.numel() for e in encodings) + decoder.params.numel()


class TestExport:
    def test_components_cover_the_vector(self, et, model_config):
        t = et.EngineTrainer(model_config)
        t.initialize_weights(3)
        parts, names = t.export_weight_components()
        assert names == ["spatial", "phenology", "decoder"]
        assert [p.size for p in parts[:2]] == [
            t._grid_weight_count(model_config, "xy", 2), t._grid_weight_count(model_config, "t", 3)]
        whole = t.weights()
        np.testing.assert_array_equal(np.concatenate(parts), whole)
        assert all(np.shares_memory(parts[0], p) is False for p in parts[1:])
        assert parts[1].base is parts[0].base  # views of one copy
        parts[2][:] = 0
        np.testing.assert_array_equal(t.weights(), whole)

    def test_without_temporal_encoding(self, et, config_factory):
        t = et.EngineTrainer(config_factory(disable_temporal=True))
        parts, names = t.export_weight_components()
        assert names == ["spatial", "decoder"]
        spatial = t._grid_weight_count(t._config, "xy", 2)
        np.testing.assert_array_equal(parts[1], t.weights()[spatial:])

    def test_grids_larger_than_the_vector_are_refused(self, et, model_config, wgpu,
                                                      monkeypatch):
        t = et.EngineTrainer(model_config, "wgpu")
        spatial = t._grid_weight_count(model_config, "xy", 2)
        monkeypatch.setattr(t._trainer, "weights", lambda: np.zeros(spatial, np.float32))
        with pytest.raises(ValueError, match="do not belong to this configuration"):
            t.export_weight_components()
