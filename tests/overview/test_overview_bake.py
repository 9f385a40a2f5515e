"""bake_overview and strip_overview: the rewritten container as Python's zipfile and unzip see
it, the printed lines, and a container left as it was whenever nothing is to change."""

import io
import os
import stat
import subprocess
import zipfile

import numpy as np
import pytest

import zemakit
from zemakit.overview import (SIDECAR_NAME, _overview_frame, _overview_with_frame, bake_overview,
                              read_overview, render_overview, strip_overview)


def rich_copy(path, old_sidecar_at=None):
    """Rewrites `path` with what a rewrite must keep: entry comments and times, a deflated
    entry, look-alike names and an archive comment; an old sidecar at `old_sidecar_at`."""
    with zipfile.ZipFile(path) as src:
        items = [(i, src.read(i)) for i in src.infolist()]
    extras = [("notes/readme.txt", zipfile.ZIP_DEFLATED, b"kept " * 200),
              ("x/overview.tif", zipfile.ZIP_STORED, b"not the sidecar"),
              ("Overview.tif", zipfile.ZIP_STORED, b"nor this")]
    if old_sidecar_at is not None:
        extras.insert(old_sidecar_at, (SIDECAR_NAME, zipfile.ZIP_STORED, b"old"))
    with zipfile.ZipFile(path, "w") as dst:
        dst.comment = b"archive comment"
        for k, (info, data) in enumerate(items):
            info.comment = f"entry {k}".encode()
            info.date_time = (2020, 1 + k, 2, 3, 4, 6)
            dst.writestr(info, data)
        for k, (name, method, data) in enumerate(extras):
            info = zipfile.ZipInfo(name, date_time=(2019, 5, 6, 7, 8, 2 * k))
            info.compress_type = method
            info.comment = name.encode()
            info.external_attr = 0o100604 << 16
            dst.writestr(info, data)


def records(path):
    with zipfile.ZipFile(path) as z:
        return [(i.filename, i.date_time, i.comment, i.compress_type, i.compress_size,
                 i.file_size, i.CRC, i.external_attr, z.read(i)) for i in z.infolist()]


def assert_unzip_clean(path):
    out = subprocess.run(["unzip", "-t", str(path)], capture_output=True, text=True)
    assert out.returncode == 0 and "No errors detected" in out.stdout, out.stdout


def only(path):
    return sorted(os.listdir(path.parent))


@pytest.mark.parametrize("old_sidecar_at", [None, 1, 3])
def test_bake_keeps_every_entry_and_puts_one_sidecar_last(grid, old_sidecar_at, capsys):
    rich_copy(grid.path, old_sidecar_at)
    before = [r for r in records(grid.path) if r[0] != SIDECAR_NAME]
    os.chmod(grid.path, 0o640)

    assert bake_overview(grid.path, max_dim=5, verbose=False) is True

    after = records(grid.path)
    assert [r[0] for r in after] == [r[0] for r in before] + [SIDECAR_NAME]
    assert after[:-1] == before
    with zipfile.ZipFile(grid.path) as z:
        assert z.comment == b""
        side = z.getinfo(SIDECAR_NAME)
        assert side.compress_type == zipfile.ZIP_STORED
    assert_unzip_clean(grid.path)
    assert stat.S_IMODE(os.stat(grid.path).st_mode) == 0o640
    assert only(grid.path) == ["c.zema"]
    assert "[overview]" not in capsys.readouterr().out


class _Unseekable(io.RawIOBase):
    """A stream that cannot seek: zipfile then follows each entry with a data descriptor."""

    def __init__(self, f):
        self._f = f

    def writable(self):
        return True

    def write(self, b):
        return self._f.write(b)


def entry_bytes(path):
    """Each entry's bytes as they lie in the archive, from its local header to the next."""
    data = path.read_bytes()
    with zipfile.ZipFile(path) as z:
        infos = sorted(z.infolist(), key=lambda i: i.header_offset)
        ends = [i.header_offset for i in infos[1:]] + [z.start_dir]
        return {i.filename: data[i.header_offset:end] for i, end in zip(infos, ends)}


@pytest.mark.parametrize("rewrite", [
    lambda p: bake_overview(p, max_dim=5, verbose=False),
    lambda p: strip_overview(p, verbose=False),
], ids=["bake", "strip"])
def test_entries_keep_their_bytes_and_data_descriptors(grid, rewrite):
    with zipfile.ZipFile(grid.path) as src:
        items = [(i.filename, src.read(i)) for i in src.infolist()]
    items.insert(2, (SIDECAR_NAME, b"old"))
    with open(grid.path, "wb") as f, zipfile.ZipFile(_Unseekable(f), "w") as dst:
        for name, data in items:
            dst.writestr(name, data)
    before = entry_bytes(grid.path)
    assert all(b[6] & 8 and b"PK\x07\x08" in b[-16:] for b in before.values())
    del before[SIDECAR_NAME]

    rewrite(grid.path)

    after = entry_bytes(grid.path)
    after.pop(SIDECAR_NAME, None)
    assert after == before
    assert_unzip_clean(grid.path)


def test_the_viewer_reads_the_baked_frame(grid):
    assert bake_overview(grid.path, max_dim=5, t_idx=2.7, verbose=False)
    with zemakit.open(str(grid.path)) as ds:
        expected, transform = render_overview(ds, 5, 2)
        arr, got = read_overview(ds._container)
        assert _overview_frame(ds._container) == 2
        both, got_too, frame = _overview_with_frame(ds._container)
    np.testing.assert_array_equal(arr, np.nan_to_num(expected, nan=0.0))
    np.testing.assert_array_equal(both, arr)
    assert got == transform == got_too and frame == 2


def test_bake_twice_keeps_the_last_one(grid):
    bake_overview(grid.path, max_dim=5, t_idx=1, verbose=False)
    bake_overview(grid.path, max_dim=3, verbose=False)
    with zipfile.ZipFile(grid.path) as z:
        assert [n for n in z.namelist() if n == SIDECAR_NAME] == [SIDECAR_NAME]
        assert z.namelist()[-1] == SIDECAR_NAME
    with zemakit.open(str(grid.path)) as ds:
        assert read_overview(ds._container)[0].shape == (3, 3, 2)
        assert _overview_frame(ds._container) == 0


def test_printed_lines(write, tmp_path, monkeypatch, capsys):
    g = write()  # no mask, so the readers print nothing of their own
    monkeypatch.chdir(tmp_path)  # a bare file name: the temporary file is made here
    assert bake_overview("c.zema", max_dim=5)
    with zipfile.ZipFile(g.path) as z:
        kb = f"{len(z.read(SIDECAR_NAME)) / 1024:.0f}"
    assert strip_overview("c.zema") is True
    assert strip_overview(g.path) is False
    assert capsys.readouterr().out.splitlines() == [
        f"[overview] baked 4x5x2 -> overview.tif ({kb} KB) into c.zema",
        "[overview] removed overview.tif from c.zema",
        "[overview] no overview.tif in c.zema",
    ]
    bake_overview(g.path, max_dim=5, verbose=0)
    assert strip_overview(g.path, verbose=[]) is True
    assert capsys.readouterr().out == ""
    assert only(g.path) == ["c.zema"]


def test_strip_removes_only_the_sidecar(grid):
    rich_copy(grid.path, old_sidecar_at=2)
    before = [r for r in records(grid.path) if r[0] != SIDECAR_NAME]
    assert strip_overview(grid.path, verbose=False) is True
    assert records(grid.path) == before
    with zipfile.ZipFile(grid.path) as z:
        assert z.comment == b""
    assert_unzip_clean(grid.path)


def test_strip_without_a_sidecar_leaves_the_file_alone(grid):
    rich_copy(grid.path)
    data, mtime = grid.path.read_bytes(), os.stat(grid.path).st_mtime_ns
    assert strip_overview(grid.path, verbose=False) is False
    assert grid.path.read_bytes() == data
    assert os.stat(grid.path).st_mtime_ns == mtime
    assert only(grid.path) == ["c.zema"]


def test_a_failed_bake_closes_the_dataset_and_changes_nothing(grid, monkeypatch):
    opened = []
    real_open = zemakit.open

    def spy(*args, **kwargs):
        opened.append((args, kwargs, real_open(*args, **kwargs)))
        return opened[-1][2]

    monkeypatch.setattr(zemakit, "open", spy)
    data = grid.path.read_bytes()
    with pytest.raises(ValueError, match="^max_dim must be positive$"):
        bake_overview(grid.path, max_dim=0)
    [(args, kwargs, ds)] = opened
    assert args == (str(grid.path),) and kwargs == {}
    assert ds._closed
    assert grid.path.read_bytes() == data
    assert only(grid.path) == ["c.zema"]


@pytest.mark.parametrize("call, error", [
    (lambda p: bake_overview(p, max_dim="big"), TypeError),
    (lambda p: bake_overview(p, t_idx="first"), TypeError),
    (lambda p: bake_overview(p.with_name("missing.zema")), FileNotFoundError),
    (lambda p: strip_overview(p.with_name("missing.zema")), FileNotFoundError),
])
def test_refusals_write_nothing(grid, call, error):
    data = grid.path.read_bytes()
    with pytest.raises(error):
        call(grid.path)
    assert grid.path.read_bytes() == data
    assert only(grid.path) == ["c.zema"]
