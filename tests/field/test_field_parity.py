"""The C++ decoder, the C++ trainer and the torch field agree on the same flat weights."""

import numpy as np
import pytest
import torch

# (levels, features, log2 table, base resolution, per-level scale) per grid.
DENSE_XY = (3, 2, 12, 4, 2.0)  # resolutions 4, 8, 16: every level dense
HASHED_XY = (4, 2, 8, 16, 1.5)  # 16^2 = 256 fits, the finer levels hash
DENSE_T = (2, 2, 12, 4, 2.0)
HASHED_T = (3, 4, 9, 6, 2.0)  # 6^3 fits 512, 12^3 and 24^3 hash
ODD_XY = (5, 1, 6, 3, 1.37)  # scale 1.37, one feature, 3^2 padded to 16 entries, last level hashed

CASES = {
    "2d-dense": dict(xy=DENSE_XY, disable_temporal=True),
    "2d-hashed-block2x2": dict(xy=HASHED_XY, disable_temporal=True, block=(2, 2)),
    "3d-dense": dict(xy=DENSE_XY, t=DENSE_T),
    "3d-hashed": dict(xy=HASHED_XY, t=HASHED_T, n_bands=4, hidden=64, layers=3),
    "3d-hashed-block2x2": dict(xy=HASHED_XY, t=HASHED_T, block=(2, 2), n_bands=2),
    "3d-odd-scale-wide": dict(xy=ODD_XY, t=HASHED_T, hidden=16, layers=1, n_bands=17),
}


def edge_coords(kit, n):
    """Random points, the corners of the unit cube (where dense grids wrap), and points outside
    it or not finite, which both sides sanitise the same way."""
    corners = np.array(np.meshgrid([0.0, 1.0], [0.0, 1.0], [0.0, 0.5, 1.0])).reshape(3, -1).T
    outside = [[-0.3, 0.5, 0.2], [1.4, -2.0, 0.9], [np.nan, 0.5, 0.5], [0.5, np.inf, 0.1], [0.5, 0.5, 20.0]]
    return np.concatenate([kit.coords(n, seed=3), corners, outside]).astype(np.float32)


@pytest.fixture(params=sorted(CASES), scope="module")
def case(request, kit):
    config = kit.model_config(**CASES[request.param])
    field = kit.TorchField(config, seed=11)
    return config, field, field.flat()


def torch_forward(field, coords):
    with torch.no_grad():
        return field(torch.from_numpy(coords)).numpy()


def test_decoder_trainer_and_torch_agree(native, kit, case):
    config, field, flat = case
    coords = edge_coords(kit, 3000)
    expected = torch_forward(field, coords)

    decoder = native.EngineDecoder(kit.dumps(config))
    assert decoder.output_dim == field.output_dim
    assert decoder.decoder_in_dim == field.decoder.n_input_dims
    assert decoder.load_weights(flat) == flat.size

    trainer = native.EngineTrainer(kit.dumps(config))
    assert (trainer.output_dim, trainer.weight_count) == (field.output_dim, flat.size)
    assert trainer.load_weights(flat) == flat.size
    np.testing.assert_array_equal(trainer.weights(), flat)

    scale = np.abs(expected).max()
    for got in (decoder.forward(coords), trainer.forward(coords)):
        assert got.dtype == np.float32 and got.shape == expected.shape
        np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-5 * scale)


def test_forward_takes_any_array_like(native, kit):
    config = kit.model_config(**CASES["3d-hashed"])
    flat = kit.TorchField(config).flat()
    decoder = native.EngineDecoder(kit.dumps(config))
    decoder.load_weights(flat.astype(np.float64).tolist())
    coords = kit.coords(64, seed=5)
    expected = decoder.forward(coords)
    np.testing.assert_array_equal(decoder.forward(coords.astype(np.float64)), expected)
    strided = np.zeros((64, 6), np.float32)
    strided[:, ::2] = coords
    np.testing.assert_array_equal(decoder.forward(strided[:, ::2]), expected)
    assert decoder.forward(np.zeros((0, 3), np.float32)).shape == (0, config["n_bands"])


@pytest.mark.parametrize("cls", ["EngineDecoder", "EngineTrainer"])
@pytest.mark.parametrize("shape", [(4, 2), (12,), (2, 3, 1)])
def test_forward_refuses_wrong_coordinate_shape(native, kit, cls, shape):
    engine = getattr(native, cls)(kit.dumps(kit.model_config()))
    with pytest.raises(ValueError, match=r"coords must be a float32 array of shape \(n, 3\)"):
        engine.forward(np.zeros(shape, np.float32))


@pytest.mark.parametrize("cls", ["EngineDecoder", "EngineTrainer"])
def test_load_weights_refuses_wrong_length(native, kit, cls):
    config = kit.model_config()
    engine = getattr(native, cls)(kit.dumps(config))
    n = kit.TorchField(config).flat().size
    with pytest.raises(ValueError, match=str(n)):
        engine.load_weights(np.zeros(n - 1, np.float32))


@pytest.mark.parametrize("disable_temporal, grids", [(True, 6656), (False, 6656 + 1152)])
def test_weight_count_follows_the_worked_grid_sizes(native, kit, disable_temporal, grids):
    # Spatial: resolutions 16..128 give 256 + 3 x 1024 entries x 2 features; space-time:
    # 4^3 + 8^3 entries x 2 features.
    config = kit.model_config(xy=(4, 2, 10, 16, 2.0), t=(2, 2, 12, 4, 2.0), n_bands=3, hidden=32,
                              layers=2, disable_temporal=disable_temporal)
    mlp = 32 * 16 + 32 * 32 + 16 * 32
    assert native.EngineTrainer(kit.dumps(config)).weight_count == grids + mlp
    assert kit.TorchField(config).flat().size == grids + mlp
