"""Packed weights and their recipe against the CPU weight decoding."""

import os
import struct
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from zemakit.reader.reader import ZEMAReader
from zemakit.reader.weightpack import PackedWeights, packed_weights

decode_raw = ZEMAReader._decode_weights_from_raw


def apply_recipe(raw, recipe, count):
    """What the engine's packed upload does: each weight = element x multiplier, in float32."""
    out = np.full(count, -12345.0, np.float32)
    words = np.asarray(recipe, np.uint32).reshape(-1, 5)
    for byte, elem, n, kind, mult in words:
        m = np.array([mult], np.uint32).view(np.float32)[0]
        dtype = {0: "<i1", 1: "<i2", 2: "<f2"}[int(kind)]
        e = np.frombuffer(raw, dtype, count=int(n), offset=int(byte)).astype(np.float32)
        with np.errstate(invalid="ignore"):  # signalling NaNs among random halves
            out[elem:elem + n] = e * m
    return out


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


MODES = [
    ({}, 64),
    ({"mode": "float16", "scale": 9.0}, 64),
    ({"mode": "int8", "scale": 127.0}, 33),
    ({"mode": "int16", "scale": 3.3}, 34),
    ({"mode": "int8_per_tensor", "sizes": [3, 5, 9], "scales": [2.0, 0.1, 1e5]}, 17),
    ({"mode": "int16_per_tensor", "sizes": [4, 1], "scales": [3, 7.5]}, 10),
    ({"mode": "int8_per_tensor_f16dec", "sizes": [3, 5], "scales": [2.0, 4.0], "decoder_size": 2}, 12),
    ({"mode": "int16_per_tensor_f16dec", "sizes": [2], "scales": [9.0], "decoder_size": 3}, 10),
]


@pytest.mark.parametrize("info,nbytes", MODES, ids=lambda v: v.get("mode", "none") if isinstance(v, dict) else str(v))
def test_recipe_and_cpu_decode_give_the_same_vector(info, nbytes):
    raw = np.random.default_rng(nbytes).bytes(nbytes)
    cpu = decode_raw(raw, info)
    packed = packed_weights(raw, info)
    assert cpu.dtype == np.float32 and cpu.flags.c_contiguous
    assert packed.count == cpu.size and packed.nbytes == 4 * cpu.size
    np.testing.assert_array_equal(apply_recipe(raw, packed.recipe, packed.count), cpu)
    np.testing.assert_array_equal(packed.decode(), cpu)


def test_known_values_and_the_unscaled_half_floats():
    np.testing.assert_array_equal(
        decode_raw(b"\x80\x7f\x00\xff", {"mode": "int8", "scale": 2}), [-64.0, 63.5, 0.0, -0.5])
    halves = np.array([1.0, -2.0, 65504.0], "<f2").tobytes()
    np.testing.assert_array_equal(decode_raw(halves, {"mode": "float16", "scale": 10.0}), [1.0, -2.0, 65504.0])
    assert packed_weights(halves, {"scale": 10.0}).recipe == [0, 0, 3, 2, f32_bits(1.0)]


def test_recipe_of_the_mixed_mode():
    p = packed_weights(bytes(12), {"mode": "int8_per_tensor_f16dec", "sizes": [3, 5],
                                   "scales": [2.0, 4.0], "decoder_size": 2})
    assert p.recipe == [0, 0, 3, 0, f32_bits(0.5), 3, 3, 5, 0, f32_bits(0.25),
                        8, 8, 2, 2, f32_bits(1.0)]
    assert (p.count, p.nbytes) == (10, 40)


def test_empty_per_tensor_recipe():
    p = packed_weights(b"", {"mode": "int8_per_tensor", "sizes": [], "scales": []})
    assert (p.recipe, p.count, p.nbytes) == ([], 0, 0)


def test_sixty_four_segments_fit_sixty_five_do_not():
    assert len(packed_weights(bytes(64), {"mode": "int8_per_tensor", "sizes": [1] * 64,
                                          "scales": [1.0] * 64}).recipe) == 320
    with pytest.raises(ValueError, match="^Quantized recipe does not match the payload$"):
        packed_weights(bytes(65), {"mode": "int8_per_tensor", "sizes": [1] * 65, "scales": [1.0] * 65})


MIXED = {"mode": "int8_per_tensor_f16dec", "scales": [2.0, 4.0], "decoder_size": 2}


@pytest.mark.parametrize("raw,info,message", [
    (b"ab", {"mode": "bf16"}, "Unsupported GPU quantization mode: bf16"),
    (b"ab", {"mode": 3}, "Unsupported GPU quantization mode: 3"),
    (bytes(11), dict(MIXED, sizes=[3, 4]), "Unaligned 16-bit weight segment"),
    (b"", {"mode": "int8", "scale": 1.0}, "Invalid quantization segment size or scale"),
    (b"abc", {"mode": "int16", "scale": 1.0}, "Unaligned quantized payload"),
    (b"ab", {"mode": "int8", "scale": 0}, "Invalid quantization segment size or scale"),
    (b"ab", {"mode": "int8", "scale": -1.0}, "Invalid quantization segment size or scale"),
    (b"ab", {"mode": "int8", "scale": float("nan")}, "Invalid quantization segment size or scale"),
    (b"ab", {"mode": "int8", "scale": float("inf")}, "Invalid quantization segment size or scale"),
    (b"ab", {"mode": "int8", "scale": 1e-39}, "Nonfinite quantization multiplier"),
    (b"ab", {"mode": "int8_per_tensor", "sizes": [1], "scales": [1.0]}, "Quantized recipe does not match the payload"),
    (b"ab", {"mode": "int8_per_tensor", "sizes": [3], "scales": [1.0]}, "Quantized recipe does not match the payload"),
    (b"ab", {"mode": "int8_per_tensor", "sizes": [2], "scales": []}, "Quantization sizes and scales differ in length"),
    # Offsets past 32 bits are refused, never wrapped onto other bytes.
    (b"ab", {"mode": "int16_per_tensor", "sizes": [2**31, 1], "scales": [1, 1]},
     "Quantized payload offsets do not fit the recipe's 32-bit words"),
    (b"ab", {"mode": "int8_per_tensor", "sizes": [2**32 + 1], "scales": [1]},
     "Quantized payload offsets do not fit the recipe's 32-bit words"),
    (b"ab", {"mode": "int8_per_tensor", "sizes": [2**32 - 1, 1], "scales": [1, 1]},
     "Quantized recipe does not match the payload"),
])
def test_packed_weights_refusals(raw, info, message):
    with pytest.raises(ValueError) as err:
        packed_weights(raw, info)
    assert str(err.value) == message


@pytest.mark.parametrize("info,key", [
    ({"mode": "int8"}, "scale"),
    ({"mode": "int16"}, "scale"),
    ({"mode": "int8_per_tensor", "scales": [1.0]}, "sizes"),
    ({"mode": "int8_per_tensor", "sizes": [2]}, "scales"),
    ({"mode": "int8_per_tensor_f16dec", "sizes": [2], "scales": [1.0]}, "decoder_size"),
])
def test_missing_keys_are_key_errors_on_both_paths(info, key):
    for fn in (packed_weights, decode_raw):
        with pytest.raises(KeyError) as err:
            fn(b"ab", info)
        assert err.value.args == (key,)


@pytest.mark.parametrize("raw,info", [
    (b"ab", {"mode": "int4"}),
    (b"ab", {"mode": None}),
    (b"abc", {"mode": "float16"}),
    (b"ab", {"mode": "int8_per_tensor", "sizes": [1], "scales": [1.0]}),
    (b"ab", {"mode": "int16_per_tensor", "sizes": [2], "scales": [1.0]}),
    (b"ab", {"mode": "int8", "scale": float("nan")}),  # a zero scale divides by zero
])
def test_cpu_decode_refuses_what_it_cannot_decode(raw, info):
    with pytest.raises(ValueError):
        decode_raw(raw, info)


def test_cpu_decode_names_an_unknown_mode():
    with pytest.raises(ValueError, match="int4"):
        decode_raw(b"ab", {"mode": "int4"})


class Raw(bytes):
    pass


class Info(dict):
    pass


@pytest.mark.parametrize("raw,info,name,got", [
    (bytearray(b"ab"), {}, "raw", "bytearray"),
    (None, {}, "raw", "NoneType"),
    (Raw(b"ab"), {}, "raw", "Raw"),
    (b"ab", None, "info", "NoneType"),
    (b"ab", Info(), "info", "Info"),
    (b"ab", [("mode", "int8")], "info", "list"),
])
def test_argument_kinds(raw, info, name, got):
    expected = "bytes" if name == "raw" else "dict"
    # The reader's static method names its arguments weights_raw and q_info.
    for fn, arg in ((packed_weights, name), (decode_raw, {"raw": "weights_raw", "info": "q_info"}[name])):
        with pytest.raises(TypeError, match=rf"^Argument '{arg}' has incorrect type \(expected {expected}, got {got}\)$"):
            fn(raw, info)


@pytest.mark.parametrize("sizes,scales", [
    ([np.int64(3), np.int32(5)], [np.float32(2.0), 4]),
    ((3, 5), np.array([2.0, 4.0])),
    (np.array([3, 5], np.uint16), [Fraction(2), Decimal("4")]),
])
def test_sizes_and_scales_may_be_any_numbers(sizes, scales):
    # Read with int() and float(), so numpy scalars inside a list count as well.
    info = {"mode": "int8_per_tensor", "sizes": sizes, "scales": scales}
    raw = bytes(range(8))
    expected = np.array([0, 0.5, 1, 0.75, 1, 1.25, 1.5, 1.75], np.float32)
    assert packed_weights(raw, info).recipe[::5] == [0, 3]
    np.testing.assert_array_equal(decode_raw(raw, info), expected)


def test_raw_is_shared_info_is_copied_and_decode_is_fresh():
    raw = np.arange(8, dtype="<f2").tobytes()
    info = {"mode": "float16", "extra": object()}
    p = packed_weights(raw, info)
    assert p.raw is raw
    info["mode"] = "int8"
    assert p.info["mode"] == "float16" and p.info is not info
    a, b = p.decode(), p.decode()
    assert a is not b
    np.testing.assert_array_equal(a, np.arange(8, dtype=np.float32))


def test_record_equality_and_text():
    p = PackedWeights(b"ab", {"mode": "int8"}, [0, 0, 2, 0, 1065353216], 2)
    assert p == PackedWeights(b"ab", {"mode": "int8"}, [0, 0, 2, 0, 1065353216], 2)
    assert p != PackedWeights(b"ab", {"mode": "int8"}, [0, 0, 2, 0, 1065353216], 3)
    assert p != (b"ab", {"mode": "int8"}, [0, 0, 2, 0, 1065353216], 2)
    assert repr(p) == "PackedWeights(raw=b'ab', info={'mode': 'int8'}, recipe=[0, 0, 2, 0, 1065353216], count=2)"
    assert p.nbytes == 8


def test_the_reader_is_loaded_only_by_decode():
    code = ("import sys, zemakit.reader.weightpack as w; "
            "p = w.packed_weights(b'\\x00\\x3c', {}); "
            "assert 'zemakit.reader.reader' not in sys.modules; "
            "assert p.decode().tolist() == [1.0]; "
            "assert 'zemakit.reader.reader' in sys.modules")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    subprocess.run([sys.executable, "-c", code], check=True, env=env)
