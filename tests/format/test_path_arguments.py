"""Path arguments with an embedded NUL are refused as open() refuses them, before anything is
touched on disk: the operating system would otherwise act on the path cut at the NUL."""

import os
import pathlib

import pytest

from zemakit.format.container import (Container, extract_container, is_zema_container,
                                      package_folder, write_container)
from zemakit.format.manifest import Manifest
from zemakit.format.meta import Meta


def _meta():
    return Meta(shape=[1, 2, 2, 1], axes=["time", "y", "x", "band"], dtype="float32")


CALLS = {
    "write_container": lambda p: write_container(p, _meta(), Manifest(chunks=[]), []),
    "extract_container": lambda p: extract_container(p),
    "package_folder": lambda p: package_folder(p),
    "Container.open": lambda p: Container.open(p),
    "is_zema_container": lambda p: is_zema_container(p),
}


@pytest.mark.parametrize("form", [str, pathlib.Path])
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_nul_in_a_path_is_refused(tmp_path, call, form):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(form(str(tmp_path / "d" / "x\x00y.zema")))
    assert os.listdir(tmp_path) == []
