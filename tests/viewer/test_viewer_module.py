"""Loading the viewer module: its search-path and GDAL_DATA set-up, the optional libraries,
its module functions, and the main program's window."""

import datetime
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

STAGED = Path(__file__).resolve().parents[2] / "build" / "python"


def _pythonpath():
    return os.environ.get("PYTHONPATH") or str(STAGED)


def run_python(code, env=None, **kwargs):
    """Runs `code` in a fresh interpreter with the staged package; returns its stdout."""
    full_env = dict(os.environ, PYTHONPATH=_pythonpath())
    full_env.update(env or {})
    for key, value in list(full_env.items()):
        if value is None:
            del full_env[key]
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=120, **kwargs)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("text, want", [
    ("2024-05-01", datetime.datetime(2024, 5, 1)),
    ("2024-05-01 10:20:30", datetime.datetime(2024, 5, 1, 10, 20, 30)),
    ("2024-05-01T10:20:30", datetime.datetime(2024, 5, 1, 10, 20, 30)),
    ("2024-05-01T10:20:30Z", datetime.datetime(2024, 5, 1, 10, 20, 30)),
    ("2024-05-01T10:20:30+02:00", datetime.datetime(2024, 5, 1, 10, 20, 30)),
    ("2024-05-01T10:20:30-05:00", datetime.datetime(2024, 5, 1, 10, 20, 30)),
    ("2024-05-01T10:20:30.250000-05:00", datetime.datetime(2024, 5, 1, 10, 20, 30, 250000)),
    ("2024-05-01 10:20", datetime.datetime(2024, 5, 1, 10, 20)),
])
def test_naive_iso_keeps_the_written_wall_clock(iv, text, want):
    got = iv._naive_iso(text)
    assert got == want
    assert got.tzinfo is None


@pytest.mark.parametrize("bad, error", [
    ("01/05/2024", ValueError),
    # Python's own parser takes these; the stored-timestamp form does not.
    ("2024-05-01T10:20:30.25", ValueError),
    ("20240501", ValueError),
    (None, TypeError),
    (20240501, TypeError),
])
def test_naive_iso_refuses_other_forms(iv, bad, error):
    with pytest.raises(error):
        iv._naive_iso(bad)


def test_module_names(iv):
    assert iv.DEFAULT_MAX_CACHED_CHUNK_READERS == 9
    assert iv.DEFAULT_MAX_WGPU_DECODER_SLOTS == 9
    assert iv._viewer_default_mode() == "native_wgpu"
    assert iv._display_device("gpu") == "gpu"
    assert iv._display_device(None) == "None"
    assert iv._display_device(3) == "3"
    assert iv.ZEMAInteractiveViewer.__bases__ == (object,)


# The module is loaded under a fake interpreter prefix; GDAL_DATA is read back.
_GDAL_PROBE = """
    import os, sys
    sys.prefix = {prefix!r}
    import zemakit.viewer.interactive
    print(os.environ.get("GDAL_DATA", "<unset>"))
"""


@pytest.mark.parametrize("files, gdal_data, want", [
    (["Library/share/gdal", "share/gdal"], None, "Library/share/gdal"),
    (["share/gdal"], None, "share/gdal"),
    (["share/gdal"], "", "share/gdal"),
    (["Library/share/gdal", "share/gdal"], "/kept/as/set", "/kept/as/set"),
    ([], None, "<unset>"),
    # A folder without the schema file is passed over.
    (["Library/share/gdal:empty", "share/gdal"], None, "share/gdal"),
])
def test_gdal_data_folder(tmp_path, files, gdal_data, want):
    for entry in files:
        folder, _, empty = entry.partition(":")
        (tmp_path / folder).mkdir(parents=True)
        if not empty:
            (tmp_path / folder / "gdalvrt.xsd").write_text("<schema/>")
    out = run_python(_GDAL_PROBE.format(prefix=str(tmp_path)), env={"GDAL_DATA": gdal_data})
    expected = want if want.startswith(("/", "<")) else str(tmp_path / want)
    assert out.strip() == expected


# Makes one import fail the way a missing or broken library does.
_BLOCKED_IMPORT = """
    import builtins, sys
    real_import = builtins.__import__
    def blocked(name, *args, **kwargs):
        if name == {name!r} or name.startswith({name!r} + "."):
            raise {error}
        return real_import(name, *args, **kwargs)
    builtins.__import__ = blocked
    from zemakit.viewer import interactive
    print(interactive.torch is None, interactive.savgol_filter is None)
"""


@pytest.mark.parametrize("name, error, want", [
    ("torch", "ImportError('no torch here')", "True False"),
    ("scipy", "ImportError('no scipy here')", "False True"),
    # SciPy falls back on any error, torch on import errors only.
    ("scipy", "RuntimeError('broken scipy')", "False True"),
])
def test_optional_libraries(name, error, want):
    assert run_python(_BLOCKED_IMPORT.format(name=name, error=error)).strip() == want


def test_torch_failing_otherwise_fails_the_load():
    code = _BLOCKED_IMPORT.format(name="torch", error="RuntimeError('broken torch')")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          env=dict(os.environ, PYTHONPATH=_pythonpath()),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert "broken torch" in done.stderr


def test_loaded_outside_its_package_puts_the_source_root_first():
    code = f"""
        import runpy, sys
        root = {str(STAGED)!r}
        sys.path.append(root)
        names = runpy.run_path(root + "/zemakit/viewer/interactive.py", run_name="viewer_file")
        print(names["_source_root"] == root, sys.path[0] == root, sys.path.count(root))
    """
    assert run_python(code, env={"PYTHONPATH": None}).strip() == "True True 1"


@pytest.mark.timeout(120)
def test_main_program_opens_the_window(xdisplay):
    env = dict(os.environ, PYTHONPATH=_pythonpath(), DISPLAY=xdisplay)
    proc = subprocess.Popen([sys.executable, "-m", "zemakit.viewer.interactive"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # Polls the X server's window tree until the title shows or the program ends.
        title = "Zemacube Neural Earth Viewer"
        while proc.poll() is None:
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env,
                                  capture_output=True, text=True).stdout
            if f'"{title}"' in tree:
                break
        assert proc.poll() is None, proc.stderr.read()
    finally:
        proc.kill()
        proc.wait()
