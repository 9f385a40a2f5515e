"""ZEMANetwork on the CPU through the tiny-cuda-nn stand-in, checked against the C++ engine."""

import json

import numpy as np
import pytest
import torch

try:
    from zemakit import _native
except ImportError:  # not built in this tree yet
    _native = None

# Small grids: the spatial grid has hashed fine levels, the phenology grid dense ones.
BASE = dict(
    n_output_dims=3,
    xy_hash_size=8,
    xy_base_resolution=4,
    xy_n_levels=4,
    xy_per_level_scale=2.0,
    xy_features_per_level=2,
    t_hash_size=10,
    t_base_resolution=2,
    t_n_levels=2,
    t_per_level_scale=1.5,
    t_features_per_level=4,
    spatial_scale=0.5,
    decoder_hidden=16,
    n_hidden_layers=2,
)
LATENT = dict(
    temporal_mode="latent",
    code_hash_size=8,
    code_base_resolution=4,
    code_n_levels=2,
    code_per_level_scale=2.0,
    code_features_per_level=4,
    t1d_hash_size=6,
    t1d_base_resolution=8,
    t1d_n_levels=4,
    t1d_per_level_scale=1.5,
    t1d_features_per_level=2,
)
KEYS = [
    "n_output_dims", "n_bands", "block_size", "block_pixels", "decoder_output_dim",
    "xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
    "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels",
    "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden",
    "n_hidden_layers", "spatial_dims", "disable_temporal", "temporal_mode",
]
LATENT_KEYS = [key for key in LATENT if key != "temporal_mode"]


def build(cls, **changes):
    return cls(**{**BASE, **changes})


def batch(n, columns=3, seed=0):
    return torch.rand(n, columns, generator=torch.Generator().manual_seed(seed))


def random_weights(net, seed=1):
    # Far larger than the initial grid values, so every segment shows in the output.
    g = torch.Generator().manual_seed(seed)
    return torch.rand(net.params.numel(), generator=g) * 2 - 1


def segments(net):
    """Loaded sub-modules by name, in flat-buffer order."""
    names = ["enc_spatial"]
    if not net.disable_temporal:
        names += ["enc_code", "enc_time"] if net.temporal_mode == "latent" else ["enc_phenology"]
    return names + ["decoder"]


# ---- construction and the configuration it reports ----


@pytest.mark.parametrize(
    "changes, keys, temporal",
    [
        ({}, KEYS, ["enc_phenology"]),
        ({"temporal_mode": "anything"}, KEYS, ["enc_phenology"]),
        ({"disable_temporal": 1}, KEYS, []),
        ({**LATENT, "disable_temporal": True}, KEYS, []),
        (LATENT, KEYS + LATENT_KEYS, ["enc_code", "enc_time"]),
    ],
    ids=["hash3d", "other-mode", "no-temporal", "latent-no-temporal", "latent"],
)
def test_config_params_and_branches(ZEMANetwork, changes, keys, temporal):
    net = build(ZEMANetwork, **changes)
    assert list(net.config_params) == keys
    assert net.config_params["disable_temporal"] is bool(changes.get("disable_temporal", False))
    assert net.config_params["temporal_mode"] == changes.get("temporal_mode", "hash3d")
    for key in keys[5:19]:
        assert net.config_params[key] == {**BASE, "spatial_dims": 2, **changes}[key], key
    assert "enable_deformation" not in net.config_params
    children = [name for name, _ in net.named_children()]
    assert children == ["enc_spatial", *temporal, "decoder"]
    for name in ("enc_phenology", "enc_code", "enc_time"):
        if name not in temporal:
            assert getattr(net, name) is None
    widths = {"enc_phenology": 8, "enc_code": 8}
    assert net.decoder.n_input_dims == 8 + sum(widths.get(name, 0) for name in temporal)


def test_block_size_and_band_count(ZEMANetwork):
    # n_output_dims as a float: config keeps the argument, the network counts integers.
    net = build(ZEMANetwork, n_output_dims=10.0, block_size=[2.7, 3, 99])
    head = {key: net.config_params[key] for key in KEYS[:5]}
    assert head == {"n_output_dims": 10.0, "n_bands": 10.0, "block_size": [2, 3],
                    "block_pixels": 6, "decoder_output_dim": 60}
    assert type(head["n_bands"]) is float and type(net.n_bands) is int
    assert net.block_size == (2, 3) and net.block_pixels == 6
    assert net.decoder.n_output_dims == 60
    assert net(batch(5))[0].shape == (5, 60)


def test_positional_arguments_follow_the_keyword_order(ZEMANetwork):
    values = list(BASE.values()) + [2, False, -1.0, False, (2, 1)] + list(LATENT.values())
    assert len(values) == 30
    by_position = ZEMANetwork(*values)
    by_keyword = build(ZEMANetwork, block_size=(2, 1), **LATENT)
    assert by_position.config_params == by_keyword.config_params


def test_sub_module_configurations(ZEMANetwork):
    net = build(ZEMANetwork, enable_deformation=True)
    assert net.deformation_spatial_scale == 0.1
    grids = {
        "enc_spatial": (2, [4, 2, 8, 4, 2.0]),
        "enc_phenology": (3, [2, 4, 10, 2, 1.5]),
        "enc_deform": (3, [4, 2, 14, 16, 1.5]),
    }
    for name, (n_input_dims, values) in grids.items():
        enc = getattr(net, name)
        assert enc.n_input_dims == n_input_dims
        assert list(enc.encoding_config.items()) == list(zip(
            ["otype", "n_levels", "n_features_per_level", "log2_hashmap_size",
             "base_resolution", "per_level_scale"], ["HashGrid", *values]))
    mlps = {"decoder": (16, 3, [16, 2]), "net_deform": (8, 2, [64, 1])}
    for name, (n_in, n_out, (neurons, hidden)) in mlps.items():
        mlp = getattr(net, name)
        assert (mlp.n_input_dims, mlp.n_output_dims) == (n_in, n_out)
        assert mlp.network_config == {"otype": "FullyFusedMLP", "activation": "ReLU",
                                      "output_activation": "None", "n_neurons": neurons,
                                      "n_hidden_layers": hidden}
    children = [name for name, _ in net.named_children()]
    assert children == ["enc_deform", "net_deform", "enc_spatial", "enc_phenology", "decoder"]


def test_construction_failures(ZEMANetwork):
    with pytest.raises(AssertionError) as err:
        build(ZEMANetwork, **{**LATENT, "code_n_levels": 4})
    assert str(err.value) == (
        "latent mode: enc_code and enc_time must have equal output dims (16 vs 8)")
    with pytest.raises(IndexError):
        build(ZEMANetwork, block_size=(2,))


def test_missing_tinycudann(module_without_tcnn):
    # The module loads; only construction refuses.
    with pytest.raises(ImportError) as err:
        module_without_tcnn.ZEMANetwork(**BASE)
    lines = str(err.value).split("\n")
    assert len(lines) == 3
    assert lines[0] == "ZEMANetwork requires tinycudann. Install it with:"
    assert lines[1].startswith("  pip install ") and "tiny-cuda-nn" in lines[1]
    assert lines[2] == "Or use backend='torch' for pure PyTorch inference."


# ---- forward pass ----


@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
@pytest.mark.parametrize("temporal", [{}, {"disable_temporal": True}, LATENT],
                         ids=["hash3d", "no-temporal", "latent"])
def test_forward_shapes_and_input_untouched(ZEMANetwork, block, temporal):
    net = build(ZEMANetwork, block_size=block, **temporal)
    x = batch(7).to(torch.float64)
    kept = x.clone()
    output, offsets = net(x)
    assert output.dtype == torch.float32
    assert output.shape == (7, 3 * block[0] * block[1])
    assert offsets is None
    assert torch.equal(x, kept)
    # z (column 2 of a 4-column batch) is dropped.
    x4 = torch.cat([x[:, :2], torch.full((7, 1), 123.0, dtype=x.dtype), x[:, 2:]], dim=1)
    assert torch.equal(net(x4)[0], output)


def test_temporal_branch_sees_time(ZEMANetwork):
    net = build(ZEMANetwork)
    net.load_weights_from_flat_buffer(random_weights(net))
    x = batch(6)
    later = x.clone()
    later[:, 2] = 1.0 - later[:, 2]
    assert not torch.allclose(net(x)[0], net(later)[0])
    static = build(ZEMANetwork, disable_temporal=True)
    static.load_weights_from_flat_buffer(random_weights(static))
    assert torch.equal(static(x)[0], static(later)[0])


def test_library_modules_run_outside_autocast(ZEMANetwork):
    net = build(ZEMANetwork)
    net.load_weights_from_flat_buffer(random_weights(net))
    x = batch(16)
    expected = net(x)[0]
    with torch.autocast(device_type="cpu", dtype=torch.bfloat16):
        output = net(x)[0]
    assert output.dtype == torch.float32
    assert torch.equal(output, expected)


def test_gradients_reach_every_segment(ZEMANetwork):
    net = build(ZEMANetwork, enable_deformation=True)
    net.load_weights_from_flat_buffer(random_weights(net))
    output, offsets = net(batch(32))
    (output.square().sum() + offsets.sum()).backward()
    for name, module in net.named_children():
        assert module.params.grad is not None and module.params.grad.abs().sum() > 0, name


def test_deformation_offsets_and_reference_time(ZEMANetwork):
    x = torch.tensor([[0.3, 0.6, 0.25], [0.3, 0.6, 0.26], [0.7, 0.1, 0.25 + 5e-7]])
    free = build(ZEMANetwork, enable_deformation=True)
    free.load_weights_from_flat_buffer(random_weights(free))
    free.net_deform.params.data.uniform_(-1.0, 1.0, generator=torch.Generator().manual_seed(3))
    _, offsets = free(x)
    assert offsets.shape == (3, 2) and offsets.dtype == torch.float32
    assert (offsets != 0).all()  # -1.0, the default, masks nothing

    anchored = build(ZEMANetwork, enable_deformation=True, ref_t_for_deformation=0.25)
    anchored.load_state_dict(free.state_dict())
    output, anchored_offsets = anchored(x)
    assert torch.equal(anchored_offsets[1], offsets[1])
    assert (anchored_offsets[[0, 2]] == 0).all()
    # A row at the reference time keeps its (x, y): the output of the network without the
    # deformation branch, given the same loaded segments.
    plain = build(ZEMANetwork)
    plain.load_weights_from_flat_buffer(anchored.params)
    unshifted = plain(x)[0]
    torch.testing.assert_close(output[[0, 2]], unshifted[[0, 2]], rtol=0, atol=1e-6)
    assert (output[1] - unshifted[1]).abs().max() > 1e-5


@pytest.mark.parametrize("temporal", [{}, LATENT], ids=["hash3d", "latent"])
def test_encoding_inputs(ZEMANetwork, temporal):
    # The offsets move what the spatial and code grids see; the phenology grid keeps the
    # unshifted (s*x, s*y, t) and the time grid gets (t, 0).
    net = build(ZEMANetwork, enable_deformation=True, **temporal)
    seen = {}
    for name, module in net.named_children():
        module.register_forward_pre_hook(lambda m, args, name=name: seen.__setitem__(name, args[0]))
    x = batch(9, columns=4)
    _, offsets = net(x)
    xy, t = x[:, :2], x[:, 3:]
    assert torch.equal(seen["enc_deform"], torch.cat([xy * 0.1, t], dim=1))
    assert torch.equal(seen["enc_spatial"], xy + offsets)
    if temporal:
        assert torch.equal(seen["enc_code"], xy + offsets)
        assert torch.equal(seen["enc_time"], torch.cat([t, torch.zeros_like(t)], dim=1))
    else:
        assert torch.equal(seen["enc_phenology"], torch.cat([xy * 0.5, t], dim=1))
    assert all(inputs.is_contiguous() for inputs in seen.values())


# ---- the flat weight buffer ----


@pytest.mark.parametrize("temporal", [{}, {"disable_temporal": True}, LATENT],
                         ids=["hash3d", "no-temporal", "latent"])
def test_params_order_and_round_trip(ZEMANetwork, temporal, capsys):
    net = build(ZEMANetwork, **temporal)
    sizes = [getattr(net, name).params.numel() for name in segments(net)]
    weights = random_weights(net)
    assert weights.numel() == sum(sizes)
    net.load_weights_from_flat_buffer(weights.to(torch.float64))
    assert capsys.readouterr().out == f"Weights loaded successfully. Total params: {sum(sizes)}\n"
    assert net.params.dtype == torch.float32
    assert torch.equal(net.params, weights)
    start = 0
    for name, size in zip(segments(net), sizes):
        assert torch.equal(getattr(net, name).params.detach(), weights[start:start + size]), name
        start += size


def test_buffer_length(ZEMANetwork, capsys):
    net = build(ZEMANetwork)
    total = net.params.numel()
    longer = torch.cat([random_weights(net), torch.full((5,), 7.0)])
    net.load_weights_from_flat_buffer(longer)
    assert capsys.readouterr().out.endswith(f"Total params: {total}\n")
    assert torch.equal(net.params, longer[:total])

    # One short: the grids take new values, the decoder keeps its old ones, nothing printed.
    before = net.params.detach().clone()
    short = random_weights(net, seed=2)[:-1]
    with pytest.raises(RuntimeError) as err:
        net.load_weights_from_flat_buffer(short)
    assert str(err.value) == f"Buffer too small: need {total}, got {total - 1}"
    assert capsys.readouterr().out == ""
    n_decoder = net.decoder.params.numel()
    assert torch.equal(net.params[:-n_decoder], short[:total - n_decoder])
    assert torch.equal(net.params[-n_decoder:], before[-n_decoder:])


def test_deformation_segments_are_not_loaded(ZEMANetwork, capsys):
    net = build(ZEMANetwork, enable_deformation=True)
    deform = net.enc_deform.params.numel() + net.net_deform.params.numel()
    loaded = sum(getattr(net, name).params.numel() for name in segments(net))
    assert net.params.numel() == loaded + deform
    kept = net.params.detach().clone()
    fresh = random_weights(net)
    net.load_weights_from_flat_buffer(fresh)
    assert capsys.readouterr().out.endswith(f"Total params: {loaded}\n")
    assert torch.equal(net.params[:loaded], fresh[:loaded])
    assert torch.equal(net.params[loaded:], kept[loaded:])


# ---- the same flat weights decode the same in the C++ engine ----


@pytest.mark.skipif(_native is None, reason="zemakit._native is not built in this tree")
@pytest.mark.parametrize(
    "changes",
    [
        {},
        {"block_size": (2, 2)},
        {"disable_temporal": True, "block_size": (2, 2)},
        {"spatial_scale": 0.3, "n_output_dims": 20, "decoder_hidden": 32,
         "n_hidden_layers": 1, "t_hash_size": 4, "t_per_level_scale": 1.37},
        {"xy_features_per_level": 1, "xy_n_levels": 6, "xy_per_level_scale": 1.26,
         "t_features_per_level": 8, "block_size": (1, 2), "n_hidden_layers": 3},
    ],
    ids=["1x1", "2x2", "2x2-no-temporal", "hashed-time-grid", "odd-widths"],
)
def test_matches_engine_decoder(ZEMANetwork, changes):
    net = build(ZEMANetwork, **changes)
    weights = random_weights(net)
    net.load_weights_from_flat_buffer(weights)
    decoder = _native.EngineDecoder(json.dumps(net.config_params))
    assert decoder.weight_count == weights.numel()
    assert decoder.output_dim == net.decoder.n_output_dims
    decoder.load_weights(weights.numpy())
    # Pixel centres of a small window, at frame times that include both ends.
    x = batch(400, seed=5)
    x[:4, 2] = torch.tensor([0.0, 1.0, 0.0, 1.0])
    x[:4, :2] = torch.tensor([[0.0, 0.0], [1.0, 1.0], [1.0, 0.0], [0.0, 1.0]])
    with torch.no_grad():
        output = net(x)[0].numpy()
    expected = decoder.forward(x.numpy())
    assert expected.shape == output.shape
    scale = np.abs(expected).max()
    np.testing.assert_allclose(output, expected, rtol=0, atol=2e-6 * scale)
