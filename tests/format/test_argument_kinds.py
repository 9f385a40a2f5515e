"""Text and dictionary arguments take the built-in kinds only, not derived ones."""

import collections

import pytest

from zemakit.format import BandInfo, Meta

MINIMAL = {"format": "zema", "version": "0.9", "shape": [1], "axes": ["x"], "dtype": "f4"}


class Text(str):
    pass


@pytest.mark.parametrize("call, name, kind", [
    (lambda: Meta.from_dict(collections.OrderedDict(MINIMAL)), "d", "dict"),
    (lambda: BandInfo.from_dict(collections.OrderedDict(name="b")), "d", "dict"),
    (lambda: Meta.from_dict(MINIMAL).sensor_by_id("1"), "sensor_id", "int"),
], ids=["meta dict subclass", "band dict subclass", "text as integer"])
def test_derived_kinds_are_type_errors(call, name, kind):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {kind}, got "):
        call()


def test_container_names_refuse_a_text_subclass(tmp_path):
    from zemakit.format import Container, write_container
    from zemakit.format.manifest import Manifest

    path = write_container(tmp_path / "c.zema", Meta.from_dict(MINIMAL), Manifest(chunk_grid={}, chunks=[]), [])
    with Container(path) as c:
        assert c.has_sidecar("meta.json")
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type \\(expected str, got Text\\)"):
            c.has_sidecar(Text("meta.json"))
