"""Fixtures for the torch network: the tiny-cuda-nn stand-in on sys.path while these tests
run, and a copy of the network module loaded where tinycudann cannot be imported."""

import importlib
import importlib.util
import sys
from pathlib import Path

import pytest

_STUBS = str(Path(__file__).resolve().parents[1] / "stubs")
_MODULE = "zemakit.models.ZEMANetwork"


@pytest.fixture(autouse=True)
def tcnn_stub(monkeypatch):
    """tests/stubs first on sys.path for one test; tinycudann modules it imported are dropped
    afterwards so other test folders see the machine as it is."""
    before = {name for name in sys.modules if name.split(".")[0] == "tinycudann"}
    monkeypatch.syspath_prepend(_STUBS)
    yield
    for name in [n for n in sys.modules if n.split(".")[0] == "tinycudann"]:
        if name not in before:
            del sys.modules[name]


@pytest.fixture
def network_module(tcnn_stub):
    module = importlib.import_module(_MODULE)
    if module.tcnn is None:
        # Imported earlier without the stand-in on the path: probe again.
        module = importlib.reload(module)
    return module


@pytest.fixture
def ZEMANetwork(network_module):
    return network_module.ZEMANetwork


@pytest.fixture
def module_without_tcnn(monkeypatch):
    """A fresh copy of the network module, loaded while tinycudann cannot be imported; the
    package's own copy is left alone."""
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != _STUBS])
    for name in [n for n in sys.modules if n.split(".")[0] == "tinycudann"]:
        monkeypatch.delitem(sys.modules, name)
    # None in sys.modules makes the import fail even where a real tinycudann is installed.
    monkeypatch.setitem(sys.modules, "tinycudann", None)
    origin = importlib.util.find_spec(_MODULE).origin
    spec = importlib.util.spec_from_file_location("_zema_network_without_tcnn", origin)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
