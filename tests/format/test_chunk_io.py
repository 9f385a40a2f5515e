"""Chunk binary framing and the chunk records."""

import json
import struct

import pytest

from zemakit.format.chunk_io import (
    ChunkMeta,
    ChunkSections,
    QuantizationInfo,
    ResidualInfo,
    TrainTimeRange,
    encode_chunk_filename,
    read_chunk_bytes,
    write_chunk_bytes,
)
from zemakit.format.spec import CHUNK_DIR, CHUNK_SUFFIX

QUANT = {
    "mode": "int8_per_tensor_f16dec",
    "sizes": [4, 8],
    "scales": [2.5, 0.1],
    "decoder_size": 16,
    "extra": {"nested": [1, None, "x"]},
}


@pytest.fixture
def meta():
    return ChunkMeta(
        model_config={"type": "ZEMANetwork", "block_size": [1, 1], "lr": 0.01},
        quantization_info=QuantizationInfo.from_dict(QUANT),
        train_data_range=[[0.0, 1.5], [-2.0, 3.0]],
        train_time_range=TrainTimeRange(
            start="2020-01-01T00:00:00Z", end="2020-12-31T00:00:00Z", n_frames=12
        ),
        has_residuals=True,
        residual_info=ResidualInfo.from_dict({"dtype": "int8", "band_scales": [0.5, 0.25]}),
        extras={"norm_mode": 3, "name": "café"},
    )


def head(blob):
    """The three stored lengths, read as the container's peek reads them."""
    (meta_len,) = struct.unpack_from("<I", blob, 0)
    (w_len,) = struct.unpack_from("<I", blob, 4 + meta_len)
    (mask_len,) = struct.unpack_from("<I", blob, 8 + meta_len + w_len)
    return meta_len, w_len, mask_len


def test_round_trip_keeps_every_section_and_field(meta):
    weights, mask, residuals = b"\x00\x01weights\xff", b"\x00packed-mask", b"resid\x00"
    blob = write_chunk_bytes(meta, weights, mask, residuals)

    meta_len, w_len, mask_len = head(blob)
    assert (w_len, mask_len) == (len(weights), len(mask))
    assert len(blob) == 12 + meta_len + w_len + mask_len + len(residuals)
    assert json.loads(blob[4 : 4 + meta_len].decode("utf-8"))["has_residuals"] is True
    assert blob[12 + meta_len + w_len] == 0  # the mask type byte the peek reads

    s = read_chunk_bytes(blob)
    assert isinstance(s, ChunkSections)
    assert (s.weights_bytes, s.mask_bytes, s.residual_bytes) == (weights, mask, residuals)
    got = s.chunk_meta
    assert got == meta
    assert got.model_config == meta.model_config
    assert got.quantization_info.to_dict() == QUANT
    assert got.train_data_range == [[0.0, 1.5], [-2.0, 3.0]]
    assert got.train_time_range == meta.train_time_range
    assert got.train_time_range.n_frames == 12
    assert got.residual_info.to_dict() == {"dtype": "int8", "band_scales": [0.5, 0.25]}
    assert got.extras == {"norm_mode": 3, "name": "café"}


def test_empty_sections_and_absent_fields_read_back_empty_and_absent():
    blob = write_chunk_bytes(ChunkMeta(), b"w", b"", b"")
    meta_len, w_len, mask_len = head(blob)
    assert mask_len == 0 and len(blob) == 12 + meta_len + w_len
    assert json.loads(blob[4 : 4 + meta_len])["has_residuals"] is False

    s = read_chunk_bytes(bytearray(blob))
    assert s.mask_bytes == b"" and s.residual_bytes == b""
    m = s.chunk_meta
    assert m.quantization_info is None and m.train_time_range is None
    assert m.train_data_range is None and m.residual_info is None
    assert m.model_config == {} and m.extras == {} and m.has_residuals is False


def test_extras_added_after_construction_are_written(meta):
    meta.extras["quality_metrics"] = {"source": "field", "n_valid": 7}
    meta.model_config["norm_mode"] = 3
    back = read_chunk_bytes(write_chunk_bytes(meta, b"", b"", b"")).chunk_meta
    assert back.extras["quality_metrics"] == {"source": "field", "n_valid": 7}
    assert back.model_config["norm_mode"] == 3

    # The same dict on every access, also through the sections that hold the record.
    sections = read_chunk_bytes(write_chunk_bytes(meta, b"w", b"", b""))
    sections.chunk_meta.extras["later"] = True
    assert sections.chunk_meta.extras["later"] is True
    again = read_chunk_bytes(write_chunk_bytes(sections.chunk_meta, b"", b"", b""))
    assert again.chunk_meta.extras["later"] is True

    given = {"replaced": 1}
    meta.extras = given
    given["after"] = 2
    assert meta.extras is given
    assert read_chunk_bytes(write_chunk_bytes(meta, b"", b"", b"")).chunk_meta.extras == given


def test_blob_ending_after_the_weights_has_no_mask():
    blob = write_chunk_bytes(ChunkMeta(), b"abc", b"", b"")[:-4]
    s = read_chunk_bytes(blob)
    assert (s.weights_bytes, s.mask_bytes, s.residual_bytes) == (b"abc", b"", b"")


def _sound():
    return bytearray(write_chunk_bytes(ChunkMeta(), b"abcd", b"\x01m", b"r"))


def _set_len(blob, at, value):
    struct.pack_into("<I", blob, at, value)
    return bytes(blob)


def _meta_len(blob):
    return struct.unpack_from("<I", blob, 0)[0]


@pytest.mark.parametrize(
    "damage, words",
    [
        (lambda b: bytes(b[:3]), ["meta_len", "only 3 bytes"]),
        (lambda b: _set_len(b, 0, 0xFFFFFFFF), ["meta_len", "4294967295 bytes"]),
        (lambda b: bytes(b[: 4 + _meta_len(b) + 2]), ["w_len", "needs 4 bytes"]),
        (lambda b: _set_len(b, 4 + _meta_len(b), 1 << 31), ["w_len", "2147483648 bytes, but only 11"]),
        (lambda b: bytes(b[: 12 + _meta_len(b) + 2]), ["mask_len", "needs 4 bytes"]),
        (lambda b: _set_len(b, 12 + _meta_len(b), 9), ["mask_len", "9 bytes, but only 3"]),
    ],
    ids=["short-head", "huge-meta", "cut-w_len", "huge-w_len", "cut-mask_len", "huge-mask_len"],
)
def test_damaged_head_is_a_value_error_naming_field_and_sizes(damage, words):
    with pytest.raises(ValueError) as err:
        read_chunk_bytes(damage(_sound()))
    for word in words:
        assert word in str(err.value)


@pytest.mark.parametrize(
    "meta_json",
    [b"[1, 2]", b"{not json", '{"model_config": 3}'.encode(), b'{"train_time_range": 1}'],
)
def test_unreadable_chunk_meta_json_is_a_value_error(meta_json):
    blob = struct.pack("<I", len(meta_json)) + meta_json + struct.pack("<II", 0, 0)
    with pytest.raises(ValueError):
        read_chunk_bytes(blob)


def test_quantization_info_keeps_the_dictionary_and_reads_attributes():
    q = QuantizationInfo.from_dict(QUANT)
    assert q.to_dict() == QUANT and q.to_dict() is not q.to_dict()
    assert (q.mode, q.sizes, q.decoder_size, q.scales, q.scale) == (
        "int8_per_tensor_f16dec", [4, 8], 16, [2.5, 0.1], None)
    bare = QuantizationInfo.from_dict({"scale": 64.0})
    assert (bare.mode, bare.sizes, bare.decoder_size, bare.scale) == ("float16", None, None, 64.0)
    assert QuantizationInfo(mode="int8", scale=2.0) == QuantizationInfo.from_dict(
        {"scale": 2.0, "mode": "int8"})
    assert ResidualInfo.from_dict({"a": [1, 2]}).to_dict() == {"a": [1, 2]}


@pytest.mark.parametrize(
    "record, error",
    [
        ([("mode", "int8")], TypeError),
        ({"mode": 8}, ValueError),
        ({"sizes": [1, -2]}, ValueError),
        ({"sizes": "12"}, ValueError),
        ({"decoder_size": 1.5}, ValueError),
        ({"scales": [1, "x"]}, ValueError),
    ],
)
def test_quantization_info_refuses_records_it_cannot_read(record, error):
    with pytest.raises(error):
        QuantizationInfo.from_dict(record)


def test_record_arguments_are_checked(meta):
    with pytest.raises(TypeError, match="chunk_meta"):
        write_chunk_bytes({"model_config": {}}, b"", b"", b"")
    with pytest.raises(TypeError, match="quantization_info"):
        ChunkMeta(quantization_info=QUANT)
    with pytest.raises(TypeError, match="extras"):
        ChunkMeta(extras=[("a", 1)])
    with pytest.raises(TypeError):
        write_chunk_bytes(meta, "text is not bytes", b"", b"")
    with pytest.raises(TypeError):
        ChunkMeta({"positional": "refused"})


@pytest.mark.parametrize(
    "index, axes, name",
    [
        ([0, 0, 0], ["time", "y", "x"], "chunks/t0000_y0000_x0000.zemac"),
        ((2, 13, 10500), ("time", "y", "x"), "chunks/t0002_y0013_x10500.zemac"),
        ([1.9, 3], ["y", "x"], "chunks/y0001_x0003.zemac"),
    ],
)
def test_encode_chunk_filename(index, axes, name):
    got = encode_chunk_filename(index, axes)
    assert got == name
    assert got.startswith(CHUNK_DIR + "/") and got.endswith(CHUNK_SUFFIX)


def test_encode_chunk_filename_names_differ_and_bad_input_is_refused():
    names = {encode_chunk_filename([t, y, x], ["time", "y", "x"])
             for t in range(3) for y in range(12) for x in range(12)}
    assert len(names) == 3 * 12 * 12
    with pytest.raises(ValueError):
        encode_chunk_filename([0, 0], ["time", "y", "x"])
    with pytest.raises(ValueError):
        encode_chunk_filename([-1], ["x"])
