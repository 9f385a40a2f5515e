"""Paths the operating system would act on otherwise than they read: a NUL, past which every
call would see a shorter path, is refused before anything is opened or created; and the file
system's own failures arrive as the OSError Python raises, with errno and the path."""

import errno
import os

import pytest

import containers as ct

pytest.importorskip("zemakit._native")


@pytest.fixture(scope="module")
def cube(tmp_path_factory):
    """One chunk at <folder>/x.zema, the path every call below names with a tail after a NUL."""
    return ct.write_grid(tmp_path_factory.mktemp("nul") / "x.zema", grid=(1, 1, 1), seed=2).path


def _open(p):
    import zemakit
    return zemakit.open(p, mode="native_cpu")


def _dataset(p):
    from zemakit.dataset import ZEMADataset
    return ZEMADataset(p, "native_cpu")


def _reader(p):
    from zemakit.reader.reader import ZEMAReader
    return ZEMAReader("native_cpu").load(p)


def _host(p):
    from zemakit.server.services.cube_host import CubeHost
    host = CubeHost()
    try:
        return host.load(p, mode="native_cpu")
    finally:
        assert host.loaded_count == 0


def _zarr(p):
    from zemakit.encoder.streamsrc import ZarrStreamingSource
    return ZarrStreamingSource(p, "ndvi", None, None)


OPENS = {"zemakit.open": _open, "ZEMADataset": _dataset, "ZEMAReader.load": _reader,
         "CubeHost.load": _host, "ZarrStreamingSource": _zarr}


@pytest.mark.parametrize("call", OPENS.values(), ids=OPENS.keys())
def test_a_nul_in_a_container_path_opens_nothing(cube, call):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(str(cube) + "\x00evil")


EXPORTS = {
    "to_tifs": lambda ds, p: ds.to_tifs(p, progress=False),
    "to_tif": lambda ds, p: ds.to_tif(p + ".tif", 0),
}


@pytest.mark.parametrize("call", EXPORTS.values(), ids=EXPORTS.keys())
def test_a_nul_in_an_export_path_creates_nothing(cube, tmp_path, call):
    with _dataset(str(cube)) as ds:
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call(ds, str(tmp_path / "out") + "\x00evil")
    assert os.listdir(tmp_path) == []


def test_file_system_failures_are_oserrors_with_errno_and_path(cube, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    with _dataset(str(cube)) as ds, pytest.raises(OSError) as info:
        ds.to_tifs(str(blocker / "frames"), progress=False)
    e = info.value
    assert isinstance(e, NotADirectoryError) and e.errno == errno.ENOTDIR, repr(e)
    assert e.filename == str(blocker / "frames")
    assert str(e) == f"[Errno {errno.ENOTDIR}] {os.strerror(errno.ENOTDIR)}: '{blocker / 'frames'}'"
