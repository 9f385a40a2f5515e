"""The float decoder of the weights payload: its size messages and how it takes each scale."""

import re

import numpy as np
import pytest

ZEMAReader = pytest.importorskip("zemakit.reader.reader").ZEMAReader
decode = ZEMAReader._decode_weights_from_raw

F16DEC = {"mode": "int8_per_tensor_f16dec", "sizes": [3, 2], "scales": [127.0, 63.5],
          "decoder_size": 2}


@pytest.mark.parametrize("raw, info, message", [
    (bytes(8), F16DEC, "per_tensor_f16dec size mismatch: expected 5+4=9 bytes, got 8"),
    (np.ones(1399, np.int16).tobytes(),
     {"mode": "int16_per_tensor", "sizes": [1000, 400], "scales": [1.0, 2.0]},
     "Per-tensor quant size mismatch: sizes=[1000, 400] sum to 1400 but buffer has 1399 elements"),
])
def test_payloads_of_the_wrong_size_are_refused_with_the_sizes(raw, info, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        decode(raw, info)


@pytest.mark.parametrize("info", [
    {"mode": "int8", "scale": -2.0},
    {"mode": "int8_per_tensor", "sizes": [2], "scales": [-2.0]},
    {"mode": "int8_per_tensor_f16dec", "sizes": [2], "scales": [-2.0], "decoder_size": 0},
])
def test_a_negative_scale_decodes_by_the_formula(info):
    out = decode(np.array([4, -8], np.int8).tobytes(), info)
    assert out.dtype == np.float32 and out.tolist() == [-2.0, 4.0]


@pytest.mark.parametrize("mode", ["native_cpu", "native_wgpu"])
def test_a_zero_scale_is_a_division_by_zero_on_every_load_path(mode):
    info = {"mode": "int8_per_tensor_f16dec", "sizes": [2, 2], "scales": [1.0, 0.0],
            "decoder_size": 1}
    raw = bytes(4) + np.array([1], np.float16).tobytes()
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        decode(raw, info)
    # The GPU recipe builder refuses the scale as a ValueError, so the float decoder decides.
    r = ZEMAReader(mode)
    with pytest.raises(ZeroDivisionError):
        r._load_weights_from_raw(raw, info)
