"""Decoder queries beyond plain points: regular windows and packed (quantised) weights."""

import struct

import numpy as np
import pytest


def window_centres(off_c, off_r, div_w, div_h, width, n, t):
    """The pixel-centre rule: query i sits at column off_c + i % width, row off_r + i // width."""
    i = np.arange(n)
    col = (off_c + i % width).astype(np.float32)
    row = (off_r + i // width).astype(np.float32)
    x = np.clip((col + np.float32(0.5)) / np.float32(div_w), 0, 1)
    y = np.clip((row + np.float32(0.5)) / np.float32(div_h), 0, 1)
    return np.stack([x, y, np.full(n, t, np.float32)], axis=1).astype(np.float32)


@pytest.fixture(scope="module")
def loaded(native, kit):
    config = kit.model_config(xy=(4, 2, 8, 16, 1.5), t=(3, 2, 9, 6, 2.0), n_bands=3)
    flat = kit.TorchField(config, seed=5).flat()
    decoder = native.EngineDecoder(kit.dumps(config))
    decoder.load_weights(flat)
    return config, flat, decoder


@pytest.mark.parametrize(
    "off_c, off_r, div_w, div_h, width, n, t",
    [
        (0, 0, 7, 5, 7, 35, 0.25),  # a whole frame
        (3, 2, 40, 30, 9, 9 * 4, 0.0),  # an inner window
        (5, 1, 8, 4, 4, 4 * 3, 1.0),  # runs past the right and bottom edges: clipped to 1
        (2, 0, 10, 10, 3, 7, 0.6),  # a count that ends mid-row
        (0, 0, 1, 1, 1, 1, 0.5),  # a single pixel
    ],
)
def test_forward_window_equals_forward_at_pixel_centres(loaded, off_c, off_r, div_w, div_h, width, n, t):
    _, _, decoder = loaded
    got = decoder.forward_window(off_c, off_r, float(div_w), float(div_h), width, n, t)
    expected = decoder.forward(window_centres(off_c, off_r, div_w, div_h, width, n, t))
    assert got.shape == expected.shape == (n, decoder.output_dim)
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("width, n", [(0, 4), (-1, 4), (3, -2)])
def test_forward_window_refuses_bad_sizes(loaded, width, n):
    with pytest.raises(ValueError):
        loaded[2].forward_window(0, 0, 4.0, 4.0, width, n, 0.0)


def _segments_of(flat, kinds):
    """Split flat into len(kinds) tensors and quantise each with its kind."""
    # Even inner bounds keep every 16-bit segment on an even byte after int8 ones.
    bounds = np.linspace(0, flat.size, len(kinds) + 1).astype(int) // 2 * 2
    bounds[-1] = flat.size
    raw, words, dequant = bytearray(), [], []
    for k, kind in enumerate(kinds):
        part = flat[bounds[k] : bounds[k + 1]].astype(np.float64)
        if kind == 2:  # half floats
            scale = 4.0
            stored = (part * scale).astype(np.float16)
            values = stored.astype(np.float32)
        else:
            limit = 127 if kind == 0 else 32767
            scale = limit / max(np.abs(part).max(), 1e-12)
            dtype = np.int8 if kind == 0 else np.int16
            stored = np.clip(np.round(part * scale), -limit, limit).astype(dtype)
            values = stored.astype(np.float32)
        multiplier = np.float32(1.0 / scale)
        bits = struct.unpack("<I", struct.pack("<f", multiplier))[0]
        words += [len(raw), int(bounds[k]), int(part.size), kind, bits]
        raw += stored.astype(stored.dtype.newbyteorder("<")).tobytes()
        dequant.append((values * multiplier).astype(np.float32))
    return bytes(raw), words, np.concatenate(dequant)


@pytest.mark.parametrize(
    "kinds",
    [(0,), (1,), (2,), (1, 1, 2), (0, 0, 2), (0, 1) * 32],
    ids=["int8", "int16", "float16", "int16-per-tensor-f16dec", "int8-per-tensor-f16dec", "64-segments"],
)
def test_load_weightpack_equals_load_weights_of_dequantised(native, kit, loaded, kinds):
    config, flat, _ = loaded
    raw, recipe, dequant = _segments_of(flat, kinds)
    packed = native.EngineDecoder(kit.dumps(config))
    plain = native.EngineDecoder(kit.dumps(config))
    assert packed.load_weightpack(raw, recipe) == flat.size
    assert plain.load_weights(dequant) == flat.size
    coords = kit.coords(500, seed=9)
    np.testing.assert_array_equal(packed.forward(coords), plain.forward(coords))
    # A numpy recipe is taken as well as a list.
    assert packed.load_weightpack(raw, np.asarray(recipe, np.uint32)) == flat.size


def _recipe_faults(flat):
    n = flat.size
    one = struct.unpack("<I", struct.pack("<f", 1.0))[0]
    raw = np.zeros(n, np.int8).tobytes()
    return {
        "short payload": (raw[:-1], [0, 0, n, 0, one]),
        "payload longer than the segments": (raw + b"\0", [0, 0, n, 0, one]),
        "too few weights": (raw[:-1], [0, 0, n - 1, 0, one]),
        "gap between segments": (raw, [0, 0, 10, 0, one, 11, 10, n - 10, 0, one]),
        "element offsets out of order": (raw, [0, 0, 10, 0, one, 10, 11, n - 10, 0, one]),
        "unknown kind": (raw, [0, 0, n, 3, one]),
        "odd 16-bit offset": (np.zeros(2 * n - 1, np.int8).tobytes(), [0, 0, 1, 0, one, 1, 1, n - 1, 1, one]),
        "recipe not in words of five": (raw, [0, 0, n, 0]),
        "empty segment": (raw, [0, 0, 0, 0, one, 0, 0, n, 0, one]),
        "65 segments": (raw, sum(([k, k, 1, 0, one] for k in range(64)), []) + [64, 64, n - 64, 0, one]),
        "non-finite multiplier": (raw, [0, 0, n, 0, 0x7F800000]),
        # Cast to 32 bits, this count would wrap to exactly n.
        "word beyond 32 bits": (raw, [0, 0, n + 2**32, 0, one]),
    }


@pytest.mark.parametrize("fault", sorted(_recipe_faults(np.zeros(8))))
def test_load_weightpack_refuses_a_bad_recipe_and_keeps_the_weights(native, kit, loaded, fault):
    config, flat, _ = loaded
    raw, recipe = _recipe_faults(flat)[fault]
    decoder = native.EngineDecoder(kit.dumps(config))
    decoder.load_weights(flat)
    coords = kit.coords(50, seed=1)
    before = decoder.forward(coords)
    with pytest.raises((ValueError, RuntimeError)):
        decoder.load_weightpack(raw, recipe)
    np.testing.assert_array_equal(decoder.forward(coords), before)


def test_forward_is_repeatable_bit_for_bit(native, kit, loaded):
    config, flat, decoder = loaded
    # Large enough for the engine to split the batch across threads differently on each call.
    coords = kit.coords(200_000, seed=21)
    first = decoder.forward(coords)
    np.testing.assert_array_equal(decoder.forward(coords), first)
    # A batch starting on a chunk boundary (256 rows) decodes its rows exactly as before.
    np.testing.assert_array_equal(decoder.forward(coords[512 * 37 :]), first[512 * 37 :])
    trainer = native.EngineTrainer(kit.dumps(config))
    trainer.load_weights(flat)
    np.testing.assert_array_equal(trainer.forward(coords), first)
