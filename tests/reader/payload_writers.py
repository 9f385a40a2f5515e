"""Mask and residual payloads written straight from their byte layouts with numpy bit
packing, python-zstandard and lzma: writers independent of the package's own."""

import lzma
import struct

import numpy as np
import zstandard


def zstd(data, level=3):
    # One frame that records its content size, as the layouts require.
    return zstandard.ZstdCompressor(level=level, write_content_size=True).compress(bytes(data))


def packed(frame):
    """One packed frame: row-major, most significant bit first, 1 = no data."""
    return np.packbits(np.asarray(frame, dtype=np.uint8).ravel()).tobytes()


def mask_header(mask_type, T, H, W):
    return struct.pack("<Biii", mask_type, T, H, W)


def mask_v05(frames, mask_type=1, T=None):
    """frames: (n, H, W) booleans; one record per frame."""
    frames = np.asarray(frames, dtype=bool)
    n, H, W = frames.shape
    out = [mask_header(mask_type, n if T is None else T, H, W)]
    for f in frames:
        c = zstd(packed(f))
        out.append(struct.pack("<I", len(c)) + c)
    return b"".join(out)


def mask_v04(frames, mask_type=1, T=None):
    frames = np.asarray(frames, dtype=bool)
    n, H, W = frames.shape
    body = mask_header(mask_type, n if T is None else T, H, W) + b"".join(packed(f) for f in frames)
    return zstd(body)


def frame_record(positions, values, scale=1.0, dtype="int16", codec="lzma"):
    positions = np.asarray(positions, dtype=np.int64)
    if positions.size == 0:
        return struct.pack("<fIII", 1.0, 0, 0, 0)
    deltas = np.diff(positions, prepend=0).astype("<i4")
    index = zstd(deltas.tobytes())
    raw = np.asarray(values, dtype="<i1" if dtype == "int8" else "<i2").tobytes()
    vals = lzma.compress(raw, format=lzma.FORMAT_XZ, preset=6) if codec == "lzma" else zstd(raw)
    return (struct.pack("<fI", scale, len(index)) + index
            + struct.pack("<II", positions.size, len(vals)) + vals)


def chunked_v1_tail(shape, records):
    T = shape[0]
    offsets = np.zeros(T + 1, dtype="<u8")
    offsets[1:] = np.cumsum([len(r) for r in records])
    return (b"\x01" + struct.pack("<4i", *shape) + struct.pack("<I", T + 1) + offsets.tobytes()
            + b"".join(records))


def residual_payload(main=b"", tail=b""):
    return struct.pack("<I", len(main)) + main + tail


def outliers_of(dense, rng, fraction=0.1, scale=0.5):
    """Sparse outliers of a cube (T, H, W, C): per frame the positions and int16 values, and
    the dense residuals they stand for."""
    T = dense.shape[0]
    flat = dense.reshape(T, -1)
    records, expected = [], np.zeros_like(flat)
    for t in range(T):
        n = flat.shape[1]
        pos = np.sort(rng.choice(n, size=int(n * fraction), replace=False))
        vals = rng.integers(-300, 300, size=pos.size).astype(np.int16)
        records.append((pos, vals))
        expected[t, pos] = vals.astype(np.float32) * np.float32(scale)
    return records, expected.reshape(dense.shape)
