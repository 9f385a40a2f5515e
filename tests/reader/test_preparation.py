"""Budgeted chunk preparation: the budget table, the fallbacks and what a prepared chunk holds."""

import numpy as np
import pytest
import zstandard

from zemakit.format.chunk_io import ChunkMeta, ChunkSections, QuantizationInfo, read_chunk_bytes, write_chunk_bytes
from zemakit.reader.preparation import PreparedChunk, prepare_chunk
from zemakit.reader.reader import ZEMAReader
from zemakit.reader.weightpack import PackedWeights

RAW = np.random.default_rng(7).bytes(400)


def make_chunk(q_info, raw=RAW, size_in_frame=True, pad_to=None):
    """A chunk binary; pad_to grows the residual section until the blob has that length."""
    frame = zstandard.ZstdCompressor(write_content_size=size_in_frame).compress(raw)
    meta = ChunkMeta(model_config={"type": "ZEMANetwork"},
                     quantization_info=None if q_info is None else QuantizationInfo.from_dict(q_info))
    blob = write_chunk_bytes(meta, frame, b"\x00\x01", b"")
    if pad_to is not None:
        blob = write_chunk_bytes(meta, frame, b"\x00\x01", bytes(pad_to - len(blob)))
        assert len(blob) == pad_to
    return blob


# A 1,000-byte payload whose weights frame records 400 bytes.
@pytest.mark.parametrize("mode,quantized,estimate", [
    ("int8", False, 4400),
    ("int8", True, 2400),
    ("int16", False, 3600),
    ("float16", False, 3600),
    ("int8_per_tensor", False, 4400),
    ("int16_per_tensor", True, 2400),
    (None, False, 3600),  # no "mode": factor 2
])
def test_budget_table(mode, quantized, estimate):
    info = {"scale": 4.0} if mode in (None, "int8", "int16", "float16") else {"sizes": [400 if mode.startswith("int8") else 200], "scales": [2.0]}
    if mode is not None:
        info["mode"] = mode
    blob = make_chunk(info, pad_to=1000)
    assert prepare_chunk(blob, estimate - 1, quantized=quantized) is blob
    prepared = prepare_chunk(blob, estimate, quantized=quantized)
    assert isinstance(prepared, PreparedChunk)
    assert (prepared.payload_bytes, prepared.estimated_peak_bytes) == (1000, estimate)


def test_budget_below_twice_the_payload_returns_it_unparsed():
    garbage = b"\xff" * 100
    assert prepare_chunk(garbage, 199) is garbage
    assert prepare_chunk(garbage, 199.9) is garbage  # a real budget is truncated
    with pytest.raises(ValueError):
        prepare_chunk(garbage, 200)  # now it is parsed, and it is damaged


@pytest.mark.parametrize("budget,prepared", [(2**64, True), (1e30, True), (-2**70, False)])
def test_budgets_past_64_bits(budget, prepared):
    blob = make_chunk({"mode": "int8", "scale": 1.0})
    assert isinstance(prepare_chunk(blob, budget), PreparedChunk) is prepared


def test_frame_without_content_size_returns_the_payload():
    blob = make_chunk({"mode": "int8", "scale": 1.0}, size_in_frame=False)
    assert prepare_chunk(blob, 1 << 30) is blob


def test_prepared_float_weights():
    info = {"mode": "int8", "scale": 4.0}
    blob = make_chunk(info)
    prepared = prepare_chunk(blob, 1 << 30)
    assert prepared.weights_raw == RAW
    assert prepared.payload_bytes == len(blob)
    assert prepared.sections == read_chunk_bytes(blob)
    assert isinstance(prepared.sections, ChunkSections)
    assert prepared.sections.chunk_meta.quantization_info.to_dict() == info
    assert prepared.weights.dtype == np.float32
    np.testing.assert_array_equal(prepared.weights, ZEMAReader._decode_weights_from_raw(RAW, info))


@pytest.mark.parametrize("q_info", [{}, None])
def test_without_mode_weights_decode_as_half_floats(q_info):
    prepared = prepare_chunk(make_chunk(q_info), 1 << 30)
    np.testing.assert_array_equal(prepared.weights, np.frombuffer(RAW, "<f2").astype(np.float32))


def test_quantized_keeps_the_weights_packed_on_the_same_bytes():
    info = {"mode": "int8_per_tensor_f16dec", "sizes": [100, 100], "scales": [3.0, 5.0], "decoder_size": 100}
    prepared = prepare_chunk(make_chunk(info), 1 << 30, quantized=True)
    assert isinstance(prepared.weights, PackedWeights)
    assert prepared.weights.raw is prepared.weights_raw
    assert prepared.weights.info == info and prepared.weights.count == 300
    np.testing.assert_array_equal(prepared.weights.decode(), ZEMAReader._decode_weights_from_raw(RAW, info))


def test_unpackable_weights_fall_back_only_when_quantized():
    blob = make_chunk({"mode": "int4", "scale": 1.0})
    assert prepare_chunk(blob, 1 << 30, quantized=True) is blob
    with pytest.raises(ValueError, match="int4"):
        prepare_chunk(blob, 1 << 30)
    # A missing key is no reason to fall back: it propagates.
    with pytest.raises(KeyError):
        prepare_chunk(make_chunk({"mode": "int8"}), 1 << 30, quantized=True)


@pytest.mark.parametrize("blob,budget,name,got", [
    (bytearray(b"ab"), 10, "blob", "bytearray"),
    (None, 10, "blob", "NoneType"),
    (b"ab", "10", "budget", "str"),
])
def test_argument_kinds(blob, budget, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected \w+, got {got}\)$"):
        prepare_chunk(blob, budget)


def test_quantized_is_keyword_only():
    with pytest.raises(TypeError):
        prepare_chunk(b"ab", 1, True)


def test_record():
    a = PreparedChunk("s", b"r", "w", 1, 2)
    assert a == PreparedChunk("s", b"r", "w", 1, 2)
    assert a != PreparedChunk("s", b"r", "w", 1, 3)
    assert repr(a) == "PreparedChunk(sections='s', weights_raw=b'r', weights='w', payload_bytes=1, estimated_peak_bytes=2)"
