"""The error classes, and core errors raised as them from every module, whichever module a
process imports first."""

import subprocess
import sys

import pytest

from zemakit import exceptions

# module: (a call into it that fails in core, the class it must raise, a part of the message)
FIRST_IMPORTS = {
    "zemakit._native": ("m.EngineDecoder('{')", "ValueError", "Expecting property name"),
    "zemakit.encoder.compression": ("m.fast_compress('text')", "TypeError", "Argument 'data'"),
    "zemakit.encoder.engine_trainer": ("m.validate_native_config({'enable_deformation': True})",
                                       "zemakit.exceptions.NativeCapabilityError", "deformation"),
    "zemakit.encoder.hls": ("m.HlsTileSource(3)", "TypeError", "Argument 'root'"),
    "zemakit.encoder.sources": (None, None, None),
    "zemakit.exceptions": (None, None, None),
    "zemakit.format.affine": ("m.Affine.from_gdal([1.0])", "ValueError", "need more than 1 value"),
    "zemakit.format.chunk_io": ("m.read_chunk_bytes(b'')", "ValueError", "Damaged chunk binary"),
    "zemakit.format.container": ("m.Container(__import__('io').BytesIO(b'not a zip'))",
                                 "zipfile.BadZipFile", "not a zip file"),
    "zemakit.format.manifest": ("m.Manifest.from_json(b'[]')", "ValueError", "top level"),
    "zemakit.format.meta": ("m.Meta.from_dict({})", "ValueError", "not a zema meta (format=None)"),
    "zemakit.format.spec": (None, None, None),
    "zemakit.reader.engine_decoder": ("m.validate_native_config({'enable_deformation': True})",
                                      "zemakit.exceptions.NativeCapabilityError", "deformation"),
    "zemakit.reader.reader": ("m.ZEMAReader(mode='bogus')", "ValueError", "Invalid mode"),
    "zemakit.reader.preparation": ("m.prepare_chunk('text', 1)", "TypeError", "Argument 'blob'"),
    "zemakit.reader.weightpack": ("m.packed_weights('text', {})", "TypeError", "Argument 'raw'"),
    "zemakit.utils.compression": ("m.fast_decompress('text')", "TypeError", "Argument 'data'"),
    "zemakit.utils.date_utils": ("m.extract_date_from_filename(3)", "TypeError",
                                 "Argument 'filename'"),
    "zemakit.utils.numerics": ("m.suggest_zmc_config('x', 1, 1, 1)", "TypeError",
                               "Argument 'width'"),
}

PROBE = """
import importlib, sys
m = importlib.import_module(sys.argv[1])
try:
    exec(sys.argv[2]) if sys.argv[2] else None
except Exception as e:
    name = type(e).__qualname__
    print(name if type(e).__module__ == "builtins" else type(e).__module__ + "." + name)
    print(e)
"""


@pytest.mark.parametrize("module", FIRST_IMPORTS)
def test_each_module_raises_core_errors_when_imported_first(module):
    call, kind, text = FIRST_IMPORTS[module]
    done = subprocess.run([sys.executable, "-c", PROBE, module, call or ""], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    if call is None:
        assert done.stdout == ""
        return
    got_kind, _, message = done.stdout.partition("\n")
    assert got_kind == kind, done.stdout
    assert text in message


def test_package_classes():
    assert issubclass(exceptions.CoordinateError, exceptions.ZEMAError)
    assert issubclass(exceptions.DecompressionError, exceptions.ZEMAError)
    assert issubclass(exceptions.QueryMemoryError, exceptions.ZEMAError)
    assert issubclass(exceptions.NativeCapabilityError, ValueError)
    assert not issubclass(exceptions.ZEMAError, ValueError)
    assert str(exceptions.ZEMAError("Dataset is closed.")) == "Dataset is closed."
