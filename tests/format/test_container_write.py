"""Writing, extracting and packing containers, checked against zipfile and unzip."""

import io
import os
import shutil
import struct
import subprocess
import zipfile
from pathlib import Path

import pytest

from zemakit.format.container import (Container, extract_container, is_zema_container,
                                      package_folder, write_container)
from zemakit.format.manifest import ChunkEntry, Manifest
from zemakit.format.meta import Meta


def make_meta():
    return Meta(shape=[3, 4, 5, 2], axes=["time", "y", "x", "band"], dtype="float32",
                crs="EPSG:32633", extras={"note": "µ"})


def make_manifest(files):
    return Manifest(chunks=[ChunkEntry(id=[i, 0, 0], file=f) for i, f in enumerate(files)])


def chunk(tag):
    body = tag.encode() * 10
    return struct.pack("<I", 2) + b"{}" + struct.pack("<I", len(body)) + body + struct.pack("<I", 0)


FILES = ["chunks/t0000_y0000_x0000.zemac", "chunks/t0001_y0000_x0000.zemac",
         "chunks/t0002_y0000_x0000.zemac"]


def write(path, files=FILES, delivered=None, **kw):
    pairs = [(f, chunk(f)) for f in files] if delivered is None else delivered
    return write_container(path, make_meta(), make_manifest(files), pairs, **kw)


def unzip_test(path):
    if shutil.which("unzip") is None:
        pytest.skip("unzip is not installed")
    run = subprocess.run(["unzip", "-t", str(path)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_zipfile_and_unzip_read_what_is_written(tmp_path):
    sidecars = {"preview.png": b"\x89PNG...", "metrics.json": b"{}", "previews/a.png": b"a"}
    delivered = [(f, chunk(f)) for f in (FILES[2], FILES[0], FILES[1])]
    out = write(tmp_path / "cube.zema", delivered=iter(delivered), sidecars=sidecars)
    assert out == tmp_path / "cube.zema" and isinstance(out, Path)
    with zipfile.ZipFile(out) as z:
        assert z.testzip() is None
        assert z.namelist() == ["meta.json", "manifest.json", *FILES, *sidecars]
        assert {i.compress_type for i in z.infolist()} == {zipfile.ZIP_STORED}
        assert {i.date_time for i in z.infolist()} == {(1980, 1, 1, 0, 0, 0)}
        assert z.read("meta.json") == make_meta().to_json(indent=2)
        assert z.read("manifest.json") == make_manifest(FILES).to_json(indent=2)
        for f in FILES:
            assert z.read(f) == chunk(f)
        for name, data in sidecars.items():
            assert z.read(name) == data
    unzip_test(out)
    assert is_zema_container(out)


def test_zip64_records_when_entries_exceed_65535(tmp_path):
    n = 65_600
    sidecars = {f"s/{i:05d}": b"" for i in range(n)}
    out = write(tmp_path / "many.zema", files=[], sidecars=sidecars)
    data = out.read_bytes()
    assert b"PK\x06\x06" in data[-200:] and b"PK\x06\x07" in data[-200:]
    with zipfile.ZipFile(out) as z:
        names = z.namelist()
    assert len(names) == n + 2 and names[-1] == f"s/{n - 1:05d}"
    with Container(out) as c:
        assert len(c.unrecognized_entries()) == n


def test_paths_are_resolved(tmp_path, monkeypatch):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    monkeypatch.chdir(tmp_path)
    out = write(os.path.join("link", "sub", "..", "cube.zema"), files=[])
    assert out == real / "cube.zema"
    assert (real / "cube.zema").is_file()


def test_empty_manifest_and_empty_sidecars(tmp_path):
    out = write(tmp_path / "new" / "deep" / "cube.zema", files=[], sidecars={})
    with zipfile.ZipFile(out) as z:
        assert z.namelist() == ["meta.json", "manifest.json"]


def test_mismatch_names_missing_then_extra_and_writes_nothing(tmp_path):
    delivered = [(FILES[0], b"a"), ("chunks/x.zemac", b"x"), (FILES[2], b"c")]
    with pytest.raises(ValueError) as err:
        write(tmp_path / "cube.zema", delivered=delivered)
    assert str(err.value) == (
        "chunks delivered to write_container do not match manifest. "
        f"missing=['{FILES[1]}'] extra=['chunks/x.zemac']")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("kw, error", [
    ({"sidecars": [("a", b"1")]}, "'sidecars'"),
    ({"sidecars": {1: b"x"}}, "'name'"),
    ({"sidecars": {"a": "text"}}, "'data'"),
    ({"delivered": [(FILES[0], "text")]}, "'data'"),
    ({"delivered": [(1, b"x")]}, "'name'"),
])
def test_argument_kinds(tmp_path, kw, error):
    files = FILES[:1] if "delivered" in kw else []
    with pytest.raises(TypeError, match=error):
        write(tmp_path / "sub" / "cube.zema", files=files, **kw)
    assert list(tmp_path.iterdir()) == []


HOSTILE_WRITES = [
    ("absolute chunk", ["/tmp/evil.zemac"], None),
    ("dotdot chunk", ["chunks/../../evil.zemac"], None),
    ("chunk outside chunks/", ["elsewhere/a.zemac"], None),
    ("chunk named like the folder", ["chunks"], None),
    ("declared twice", [FILES[0], FILES[0]], None),
    ("absolute sidecar", [FILES[0]], {"/etc/cron.d/x": b"x"}),
    ("dotdot sidecar", [FILES[0]], {"../x": b"x"}),
    ("backslash sidecar", [FILES[0]], {"..\\x": b"x"}),
    ("sidecar on a chunk", [FILES[0]], {FILES[0]: b"x"}),
]


@pytest.mark.parametrize("name, files, sidecars", HOSTILE_WRITES,
                         ids=[case[0] for case in HOSTILE_WRITES])
def test_write_refuses_hostile_names_before_writing(tmp_path, name, files, sidecars):
    with pytest.raises(ValueError):
        write(tmp_path / "cube.zema", files=files, sidecars=sidecars)
    assert list(tmp_path.iterdir()) == []


def test_chunk_delivered_twice_is_refused(tmp_path):
    with pytest.raises(ValueError, match="delivered twice"):
        write(tmp_path / "cube.zema", files=FILES[:1],
              delivered=[(FILES[0], b"1"), (FILES[0], b"2")])
    assert list(tmp_path.iterdir()) == []


def test_overwrite_replaces_and_refuses_on_request(tmp_path):
    target = tmp_path / "cube.zema"
    assert write(target, files=[], overwrite=False) == target
    target.write_bytes(b"old")
    old_inode = target.stat().st_ino
    with open(target, "rb") as reader:  # a reader of the old file keeps it whole
        write(target)
        assert reader.read() == b"old"
    assert target.stat().st_ino != old_inode and is_zema_container(target)
    before = target.read_bytes()
    with pytest.raises(FileExistsError) as err:
        write(target, files=[], overwrite=False)
    assert str(err.value) == str(target)
    assert target.read_bytes() == before
    assert not (tmp_path / "cube.zema.part").exists()


@pytest.mark.parametrize("target", ["cube.zema", "cube"])
def test_failed_write_leaves_part_and_the_next_write_clears_it(tmp_path, target):
    target = tmp_path / target
    target.write_bytes(b"old")
    with pytest.raises(ValueError) as err:
        write(target, sidecars={"notes.txt": b"n", "manifest.json": b"{}"})
    assert str(err.value) == "sidecar name conflicts with required entry: manifest.json"
    assert target.read_bytes() == b"old"
    (part,) = tmp_path.glob(target.name + ".??????.part")
    with zipfile.ZipFile(part) as z:  # what was written before the conflict
        assert z.namelist() == ["meta.json", "manifest.json", *FILES, "notes.txt"]
    write(target)
    assert not part.exists()
    assert is_zema_container(target)


def test_leftover_part_is_replaced(tmp_path):
    part = tmp_path / "cube.zema.part"
    part.write_bytes(b"garbage from a crash")
    write(tmp_path / "cube.zema")
    assert not part.exists()
    assert is_zema_container(tmp_path / "cube.zema")


def test_extract_then_package_round_trip(tmp_path):
    src = write(tmp_path / "cube.zema", sidecars={"preview.png": b"png", "previews/a.png": b"a"})
    dest = extract_container(src)
    assert dest == tmp_path / "cube"
    assert sorted(p.relative_to(dest).as_posix() for p in dest.rglob("*") if p.is_file()) == \
        sorted(["meta.json", "manifest.json", *FILES, "preview.png", "previews/a.png"])
    (dest / "preview.png").write_bytes(b"stale")
    assert extract_container(src, dest) == dest  # a second extraction overwrites
    assert (dest / "preview.png").read_bytes() == b"png"

    (dest / "chunks" / "stray.zemac").write_bytes(b"not in the manifest")
    (dest / "sub").mkdir(exist_ok=True)
    out = package_folder(dest, tmp_path / "again.zema")
    with zipfile.ZipFile(out) as a, zipfile.ZipFile(src) as b:
        assert a.namelist() == ["meta.json", "manifest.json", *FILES, "preview.png"]
        for f in FILES:
            assert a.read(f) == b.read(f)
        assert a.read("meta.json") == b.read("meta.json")
    unzip_test(out)


@pytest.mark.parametrize("folder, output", [("cube", "cube.zema"), ("cube.old", "cube.zema")])
def test_package_default_output(tmp_path, folder, output):
    dest = extract_container(write(tmp_path / "src.zema"), tmp_path / folder)
    assert package_folder(dest) == tmp_path / output
    with pytest.raises(FileExistsError, match=str(tmp_path / output)):
        package_folder(dest, overwrite=False)


def test_package_takes_sidecars_in_folder_listing_order(tmp_path):
    dest = extract_container(write(tmp_path / "src.zema"), tmp_path / "cube")
    for name in ("zeta.txt", "alpha.bin", "mid.json"):
        (dest / name).write_bytes(name.encode())
    (dest / "nested").mkdir()
    (dest / "nested" / "inner.txt").write_bytes(b"i")
    listed = [n for n in os.listdir(dest) if n in ("zeta.txt", "alpha.bin", "mid.json")]
    with zipfile.ZipFile(package_folder(dest)) as z:
        assert z.namelist() == ["meta.json", "manifest.json", *FILES, *listed]
        assert [z.read(n) for n in listed] == [n.encode() for n in listed]


@pytest.mark.parametrize("remove, message", [
    (["manifest.json"], ": missing manifest.json"),
    (["meta.json", "manifest.json"], ": missing meta.json"),
    ([FILES[1]], f"manifest references {FILES[1]} but it is not on disk under "),
])
def test_package_refuses_incomplete_folders(tmp_path, remove, message):
    dest = extract_container(write(tmp_path / "src.zema"), tmp_path / "cube")
    for name in remove:
        (dest / name).unlink()
    with pytest.raises(FileNotFoundError) as err:
        package_folder(dest)
    assert message in str(err.value) and str(dest) in str(err.value)
    assert not (tmp_path / "cube.zema").exists()


@pytest.mark.parametrize("name", ["../secret.zemac", "chunks/../../secret.zemac",
                                  "/etc/hostname", "secret.zemac"])
def test_package_reads_nothing_outside_the_chunk_folder(tmp_path, name):
    dest = extract_container(write(tmp_path / "src.zema"), tmp_path / "cube")
    (tmp_path / "secret.zemac").write_bytes(b"secret")
    (dest / "secret.zemac").write_bytes(b"secret")
    (dest / "manifest.json").write_bytes(make_manifest([name]).to_json())
    with pytest.raises(ValueError):
        package_folder(dest)
    assert not (tmp_path / "cube.zema").exists()


def hostile_zip(path, names):
    with zipfile.ZipFile(path, "w") as z:
        for i, name in enumerate(names):
            info = zipfile.ZipInfo("x")
            info.filename = name  # ZipInfo's constructor would tidy the name
            z.writestr(info, f"{i}")
    return path


def test_extract_keeps_hostile_entry_names_inside(tmp_path):
    names = ["../escape.txt", "/abs.txt", "a/../../../up.txt", "C:drive.txt", "./dot/./x.txt",
             "../"]
    src = hostile_zip(tmp_path / "evil.zip", names)
    dest = extract_container(src, tmp_path / "box" / "dest")
    inside = sorted(p.relative_to(dest).as_posix() for p in dest.rglob("*") if p.is_file())
    assert inside == ["a/up.txt", "abs.txt", "dot/x.txt", "drive.txt", "escape.txt"]
    assert sorted(p.name for p in tmp_path.rglob("*") if p.is_file()) == \
        sorted(["evil.zip", "up.txt", "abs.txt", "x.txt", "drive.txt", "escape.txt"])


def test_extract_never_writes_through_existing_links(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.txt").write_bytes(b"keep")
    dest = tmp_path / "dest"
    dest.mkdir()
    (dest / "meta.json").symlink_to(outside / "victim.txt")
    src = write(tmp_path / "cube.zema")
    extract_container(src, dest)
    # The link was replaced by the extracted file; its target is untouched.
    assert not (dest / "meta.json").is_symlink()
    assert (dest / "meta.json").read_bytes() == make_meta().to_json(indent=2)
    assert (outside / "victim.txt").read_bytes() == b"keep"

    shutil.rmtree(dest / "chunks")
    (dest / "chunks").symlink_to(outside, target_is_directory=True)
    with pytest.raises(OSError, match="symbolic link"):
        extract_container(src, dest)
    assert sorted(p.name for p in outside.iterdir()) == ["victim.txt"]


def test_extract_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        extract_container(tmp_path / "missing.zema", tmp_path / "d1")
    (tmp_path / "text.zema").write_bytes(b"no zip here" * 10)
    with pytest.raises(zipfile.BadZipFile):
        extract_container(tmp_path / "text.zema", tmp_path / "d2")
    src = write(tmp_path / "cube.zema")
    (tmp_path / "taken").write_bytes(b"a file")
    with pytest.raises(FileExistsError):
        extract_container(src, tmp_path / "taken")
    noext = tmp_path / "noext"
    shutil.copy(src, noext)
    with pytest.raises(FileExistsError):
        extract_container(noext)


def test_stream_written_container_reads_back(tmp_path):
    out = write(tmp_path / "cube.zema")
    buf = io.BytesIO(out.read_bytes())
    with Container(buf) as c:
        assert [e.file for e in c.manifest.chunks] == FILES
        assert c.read_chunk(FILES[1]) == chunk(FILES[1])
        assert c.peek_chunk_flags(FILES[0]) == {"has_residuals": False, "has_mask": False,
                                                "mask_is_static": False}
