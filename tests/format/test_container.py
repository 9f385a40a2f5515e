"""Reading containers: recognition, opening, chunk and sidecar access, malformed archives."""

import io
import struct
import threading
import zipfile
from pathlib import Path

import pytest

from zemakit.format.chunk_io import ChunkMeta, write_chunk_bytes
from zemakit.format.container import Container, _is_container_filelike, is_zema_container
from zemakit.format.manifest import ChunkEntry, Manifest
from zemakit.format.meta import Meta


def make_meta():
    return Meta(shape=[12, 256, 256, 4], axes=["time", "y", "x", "band"], dtype="float32")


def make_manifest(files):
    return Manifest(chunks=[ChunkEntry(id=[i, 0, 0], file=f) for i, f in enumerate(files)])


def chunk(meta=b"{}", weights=b"w" * 16, mask=b"", residuals=b""):
    """A chunk binary framed by hand, so the tests do not trust the writer they check."""
    return (struct.pack("<I", len(meta)) + meta + struct.pack("<I", len(weights)) + weights
            + struct.pack("<I", len(mask)) + mask + residuals)


def zip_bytes(entries, compression=zipfile.ZIP_STORED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def container_entries(chunks=(), extra=()):
    files = [name for name, _ in chunks]
    return ([("meta.json", make_meta().to_json(indent=2)),
             ("manifest.json", make_manifest(files).to_json(indent=2))]
            + list(chunks) + list(extra))


@pytest.fixture
def cube(tmp_path):
    chunks = [("chunks/t0001.zemac", chunk(mask=b"\x01dyn")),
              ("chunks/t0000.zemac", chunk(mask=b"\x00st"))]
    extra = [("chunks/notes.txt", b"n"), ("previews", b"p"), ("previews/a.png", b"p"),
             ("metrics.json", b'{"psnr": 40}'), ("extra/x.bin", b"x"), ("README", b"r")]
    path = tmp_path / "cube.zema"
    path.write_bytes(zip_bytes(container_entries(chunks, extra)))
    return path


def test_open_parses_records_and_lists_entries(cube):
    with Container(cube) as c:
        assert isinstance(c.meta, Meta) and c.meta is c.meta
        assert c.meta == make_meta()
        assert c.manifest is c.manifest
        assert [e.file for e in c.manifest.chunks] == ["chunks/t0001.zemac", "chunks/t0000.zemac"]
        assert c.list_chunk_files() == ["chunks/t0000.zemac", "chunks/t0001.zemac"]
        assert c.unrecognized_entries() == ["extra/x.bin", "README"]
        assert c.has_sidecar("metrics.json") and c.has_sidecar("meta.json")
        assert not c.has_sidecar("METRICS.json") and not c.has_sidecar("preview.png")
        assert c.read_sidecar("metrics.json") == b'{"psnr": 40}'
        assert c.read_chunk("chunks/t0000.zemac") == chunk(mask=b"\x00st")
        assert c.chunk_size("chunks/t0001.zemac") == len(chunk(mask=b"\x01dyn"))
        assert repr(c) == f"Container('{cube}', shape=[12, 256, 256, 4], chunks=2)"


def test_absent_entries_are_key_errors_and_leave_the_container_usable(cube):
    with Container(cube, label="cube.zema") as c:
        with pytest.raises(KeyError) as err:
            c.read_chunk("chunks/t0002.zemac")
        assert err.value.args[0] == "chunk 'chunks/t0002.zemac' not present in cube.zema"
        for op in (c.chunk_size, c.read_sidecar, c.peek_chunk_flags):
            with pytest.raises(KeyError):
                op("chunks/t0002.zemac")
        assert c.read_chunk("chunks/t0000.zemac")


@pytest.mark.parametrize("op", ["read_chunk", "chunk_size", "peek_chunk_flags", "has_sidecar",
                                "read_sidecar"])
def test_names_must_be_text(cube, op):
    with Container(cube) as c:
        with pytest.raises(TypeError, match="'(file|name)'"):
            getattr(c, op)(b"chunks/t0000.zemac")


@pytest.mark.parametrize("how, label, expected", [
    ("path", None, "{path}"),
    ("path", "", "{path}"),
    ("pathlike", None, "{path}"),
    ("path", "mine", "mine"),
    ("stream", None, "<buffer>"),
    ("stream", "s3://bucket/cube.zema", "s3://bucket/cube.zema"),
])
def test_source_label(cube, how, label, expected):
    src = {"path": str(cube), "pathlike": Path(cube), "stream": io.BytesIO(cube.read_bytes())}[how]
    with Container.open(src, label=label) as c:
        assert c.source_label == expected.format(path=cube)


def test_label_must_be_text(cube):
    with pytest.raises(TypeError, match="'label'"):
        Container(cube, label=1)
    with pytest.raises(TypeError):
        Container(cube, "positional label")


def test_stream_stays_open_and_usable(cube):
    buf = io.BytesIO(cube.read_bytes())
    with Container(buf) as c:
        assert c.read_chunk("chunks/t0001.zemac") == chunk(mask=b"\x01dyn")
    c.close()
    assert not buf.closed


def test_close_is_idempotent_and_errors_pass_through_with(cube):
    with pytest.raises(RuntimeError, match="inside"):
        with Container(cube) as c:
            raise RuntimeError("inside")
    c.close()
    c.close()


LEADING = b"#!/bin/sh\necho not a zip\n"


MALFORMED = [
    # name, archive bytes, recognised as a container, what opening it gives (None: it opens)
    ("missing meta", zip_bytes([("manifest.json", make_manifest([]).to_json())]), False,
     (ValueError, "{label}: missing meta.json")),
    ("missing both", zip_bytes([("other.txt", b"x")]), False,
     (ValueError, "{label}: missing meta.json")),
    ("missing manifest", zip_bytes([("meta.json", make_meta().to_json())]), False,
     (ValueError, "{label}: missing manifest.json")),
    ("leading data", LEADING + zip_bytes(container_entries()), False, None),
    ("not a zip", b"just some text, long enough to look for a directory" * 3, False,
     (zipfile.BadZipFile, None)),
    ("empty", b"", False, (zipfile.BadZipFile, None)),
    ("three bytes", b"PK\x03", False, (zipfile.BadZipFile, None)),
    ("magic only", b"PK\x03\x04" + b"\0" * 40, False, (zipfile.BadZipFile, None)),
    ("truncated directory", zip_bytes(container_entries())[:-30], False,
     (zipfile.BadZipFile, None)),
    ("foreign meta", zip_bytes([("meta.json", b'{"format": "other"}'),
                                ("manifest.json", make_manifest([]).to_json())]), True,
     (ValueError, "not a zema meta")),
]


@pytest.mark.parametrize("name, content, recognised, opens", MALFORMED,
                         ids=[case[0] for case in MALFORMED])
def test_malformed_archives(tmp_path, name, content, recognised, opens):
    path = tmp_path / "c.zema"
    path.write_bytes(content)
    assert is_zema_container(path) is recognised
    assert _is_container_filelike(io.BytesIO(content)) is recognised
    if opens is None:
        with Container(path) as c:
            assert c.meta == make_meta()
        return
    kind, message = opens
    with pytest.raises(kind) as err:
        Container(path, label="lbl")
    if message is not None:
        assert str(err.value).startswith(message.format(label="lbl"))


def test_recognition_of_paths(tmp_path, cube):
    assert is_zema_container(cube) is True
    assert is_zema_container(str(cube)) is True
    assert is_zema_container(tmp_path / "missing.zema") is False
    assert is_zema_container(tmp_path) is False
    with pytest.raises(TypeError):
        is_zema_container(42)


def test_opening_missing_or_folder_passes_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        Container(tmp_path / "missing.zema")
    with pytest.raises(IsADirectoryError):
        Container(tmp_path)


def set_central_sizes(data, name, size):
    """Rewrites one entry's sizes in the central directory (not in its local header)."""
    name = name.encode()
    at = data.index(b"PK\x01\x02")
    while True:
        n = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + n] == name:
            break
        at = data.index(b"PK\x01\x02", at + 4)
    out = bytearray(data)
    struct.pack_into("<II", out, at + 20, size, size)
    return bytes(out)


def test_lying_directory_sizes_are_refused_before_reading(tmp_path):
    base = zip_bytes(container_entries([("chunks/a.zemac", chunk())]))
    path = tmp_path / "c.zema"
    path.write_bytes(set_central_sizes(base, "chunks/a.zemac", 0x7FFFFFF0))
    with Container(path) as c:
        assert c.chunk_size("chunks/a.zemac") == 0x7FFFFFF0
        with pytest.raises(zipfile.BadZipFile):
            c.read_chunk("chunks/a.zemac")
        with pytest.raises(zipfile.BadZipFile):
            c.peek_chunk_flags("chunks/a.zemac")


@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_entry_recorded_as_empty_is_checked_against_its_crc(tmp_path, compression):
    # Zero sizes in the directory would otherwise read back as an empty chunk, silently.
    entries = container_entries([("chunks/a.zemac", chunk())])
    path = tmp_path / "c.zema"
    path.write_bytes(set_central_sizes(zip_bytes(entries, compression), "chunks/a.zemac", 0))
    with Container(path) as c:
        for op in (c.read_chunk, c.read_sidecar, c.peek_chunk_flags):
            with pytest.raises(zipfile.BadZipFile, match="Bad CRC-32 for file 'chunks/a.zemac'"):
                op("chunks/a.zemac")


def test_compressed_entries_are_read_up_to_their_recorded_size(tmp_path):
    payload = chunk(mask=b"\x00" * 5000)
    entries = container_entries([("chunks/a.zemac", payload)])
    path = tmp_path / "deflated.zema"
    path.write_bytes(zip_bytes(entries, zipfile.ZIP_DEFLATED))
    with Container(path) as c:
        assert c.read_chunk("chunks/a.zemac") == payload
        assert c.peek_chunk_flags("chunks/a.zemac")["mask_is_static"] is True
    # An entry that inflates past what the directory records is damage, not data.
    lying = tmp_path / "lying.zema"
    lying.write_bytes(set_central_sizes(zip_bytes(entries, zipfile.ZIP_DEFLATED),
                                        "chunks/a.zemac", 100))
    with Container(lying) as c:
        with pytest.raises(zipfile.BadZipFile):
            c.read_chunk("chunks/a.zemac")


def written_chunk(has_residuals=False, mask=b"", residuals=b""):
    return write_chunk_bytes(ChunkMeta(has_residuals=has_residuals), b"weights" * 9, mask,
                             residuals)


@pytest.mark.parametrize("binary, flags", [
    (written_chunk(), (False, False, False)),
    (written_chunk(mask=b"\x00packed"), (False, True, True)),
    (written_chunk(mask=b"\x01packed"), (False, True, False)),
    (written_chunk(mask=b"\x09"), (False, True, False)),
    (written_chunk(has_residuals=True, mask=b"\x00m", residuals=b"R" * 40), (True, True, True)),
    (written_chunk(residuals=b"R" * 40), (False, False, False)),
    (chunk(meta=b'{"has_residuals": 1}'), (True, False, False)),
    (struct.pack("<I", 2) + b"{}" + struct.pack("<I", 3) + b"www", (False, False, False)),
    (struct.pack("<I", 2) + b"{}" + struct.pack("<I", 3) + b"www\x05\x00", (False, False, False)),
])
def test_peek_chunk_flags(tmp_path, binary, flags):
    path = tmp_path / "c.zema"
    path.write_bytes(zip_bytes(container_entries([("chunks/a.zemac", binary)])))
    with Container(path) as c:
        got = c.peek_chunk_flags("chunks/a.zemac")
    assert list(got) == ["has_residuals", "has_mask", "mask_is_static"]
    assert tuple(got.values()) == flags


@pytest.mark.parametrize("binary", [
    b"",
    b"\x02\x00",
    struct.pack("<I", 0xFFFFFFFF) + b"{}",
    struct.pack("<I", 2) + b"{}",
    struct.pack("<I", 2) + b"{}" + struct.pack("<I", 1 << 31) + b"www",
    struct.pack("<I", 2) + b"{}" + struct.pack("<I", 3) + b"www" + struct.pack("<I", 99) + b"\0",
    chunk(meta=b"{not json"),
    chunk(meta=b'"\xff\xfe"'),
    chunk(meta=b"[1, 2]"),
], ids=["empty", "short meta length", "meta past end", "no weights length",
        "weights past end", "mask past end", "bad json", "bad utf8", "not an object"])
def test_peek_refuses_damaged_heads(tmp_path, binary):
    path = tmp_path / "c.zema"
    path.write_bytes(zip_bytes(container_entries([("chunks/a.zemac", binary)])))
    with Container(path) as c:
        with pytest.raises(ValueError):
            c.peek_chunk_flags("chunks/a.zemac")
        assert c.read_chunk("chunks/a.zemac") == binary


class CountingStream(io.BytesIO):
    """A stream that counts the bytes its reads hand out."""

    handed = 0

    def read(self, *args):
        out = super().read(*args)
        self.handed += len(out)
        return out


def test_peek_seeks_over_the_weights(tmp_path):
    weights = b"w" * 2_000_000
    path = tmp_path / "c.zema"
    path.write_bytes(zip_bytes(container_entries([("chunks/a.zemac",
                                                   chunk(weights=weights, mask=b"\x00m"))])))
    buf = CountingStream(path.read_bytes())
    with Container(buf) as c:
        buf.handed = 0
        assert c.peek_chunk_flags("chunks/a.zemac")["mask_is_static"] is True
        assert buf.handed < 4096


class FlakyStream(io.BytesIO):
    """A stream whose reads fail with `error` once armed."""

    def __init__(self, data, error):
        super().__init__(data)
        self.error = error
        self.armed = False

    def read(self, *args):
        if self.armed:
            raise self.error
        return super().read(*args)


@pytest.mark.parametrize("content, error, outcome", [
    (zip_bytes(container_entries()), None, True),
    (zip_bytes([("meta.json", b"{}")]), None, False),
    (b"not a zip at all" * 4, None, False),
    (zip_bytes(container_entries()), OSError("disk gone"), False),
    (zip_bytes(container_entries()), RuntimeError("bug"), RuntimeError),
], ids=["container", "no manifest", "not a zip", "os error", "other error"])
def test_stream_recognition_restores_position(content, error, outcome):
    buf = FlakyStream(content, error)
    buf.seek(7)
    buf.armed = error is not None
    if outcome is RuntimeError:
        with pytest.raises(RuntimeError, match="bug"):
            is_zema_container(buf)
    else:
        assert is_zema_container(buf) is outcome
        assert _is_container_filelike(buf) is outcome
    assert buf.tell() == 7
    assert not buf.closed


def test_stream_errors_pass_through_the_container(cube):
    buf = FlakyStream(cube.read_bytes(), ValueError("stream says no"))
    c = Container(buf)
    buf.armed = True
    with pytest.raises(ValueError, match="stream says no"):
        c.read_chunk("chunks/t0000.zemac")
    buf.armed = False
    assert c.read_chunk("chunks/t0000.zemac") == chunk(mask=b"\x00st")


@pytest.mark.parametrize("as_stream", [False, True])
def test_two_threads_read_one_container(tmp_path, as_stream):
    chunks = [(f"chunks/c{i}.zemac", chunk(weights=bytes([i]) * (40000 + i), mask=bytes([i % 2])))
              for i in range(6)]
    path = tmp_path / "c.zema"
    path.write_bytes(zip_bytes(container_entries(chunks)))
    c = Container(io.BytesIO(path.read_bytes()) if as_stream else path)
    failures = []

    def work(start):
        try:
            for k in range(60):
                name, data = chunks[(start + k) % len(chunks)]
                assert c.read_chunk(name) == data
                assert c.chunk_size(name) == len(data)
                assert c.peek_chunk_flags(name)["mask_is_static"] == (data[-1] == 0)
        except Exception as exc:  # reported below; a thread cannot fail the test itself
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(s,)) for s in (0, 3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    c.close()
    assert failures == []
