"""A real X server per test worker, real viewers on it, and recorders for the blocking
choosers.

One ``Xvfb`` runs for each pytest worker (started on first use, stopped by its pid at the
end of the session); ``DISPLAY`` points at it. Nothing of Tk is replaced: the only
stand-ins are the file and folder choosers, the message boxes and the integer prompt, which
would wait for a person. They are replaced at the viewer module's names by recorders that
keep each call's title and text and return the test's answer.
"""

import os
import subprocess
import types

import pytest

XVFB_SCREEN = "1280x1024x24"


def _start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", XVFB_SCREEN, "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    # Xvfb writes the display number once it accepts clients; end of file means it died.
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        proc.wait()
        raise RuntimeError(f"Xvfb exited with status {proc.returncode} before it was ready")
    return proc, f":{number}"


@pytest.fixture(scope="session")
def xdisplay():
    """The display name of this worker's X server, also set as DISPLAY."""
    proc, display = _start_xvfb()
    previous = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = display
    try:
        yield display
    finally:
        os.kill(proc.pid, 15)
        proc.wait()
        if previous is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = previous


@pytest.fixture
def iv():
    """The viewer module."""
    from zemakit.viewer import interactive
    return interactive


class Recorder:
    """Stands in for one blocking chooser: records (name, kwargs) and returns the answer."""

    def __init__(self, calls, name, answers):
        self._calls, self._name, self._answers = calls, name, answers

    def __call__(self, *args, **kwargs):
        call = dict(kwargs)
        # message boxes take (title, message) by position.
        for key, value in zip(("title", "message"), args):
            call.setdefault(key, value)
        self._calls.append((self._name, call))
        return self._answers.get(self._name)


@pytest.fixture
def choosers(iv, monkeypatch):
    """Recorders over the viewer module's filedialog, messagebox and simpledialog.

    ``choosers.answers["askopenfilename"] = path`` sets what a chooser returns (None by
    default); ``choosers.calls`` lists every (chooser name, arguments) in order.
    """
    state = types.SimpleNamespace(calls=[], answers={})
    names = {
        "filedialog": ("askopenfilename", "asksaveasfilename", "askdirectory"),
        "messagebox": ("showinfo", "showwarning", "showerror", "askyesno", "askokcancel"),
        "simpledialog": ("askinteger",),
    }
    for module_name, functions in names.items():
        fake = types.SimpleNamespace(
            **{f: Recorder(state.calls, f, state.answers) for f in functions})
        monkeypatch.setattr(iv, module_name, fake)
    return state


@pytest.fixture
def make_viewer(xdisplay, iv, choosers):
    """Builds real viewers on the test display; each is destroyed after the test."""
    made = []

    def make(*args, **kwargs):
        viewer = iv.ZEMAInteractiveViewer(*args, **kwargs)
        made.append(viewer)
        viewer.root.update()
        return viewer

    yield make
    for viewer in made:
        try:
            viewer.root.destroy()
        except Exception:  # noqa: BLE001 - a test may have destroyed it already
            pass


@pytest.fixture
def viewer(make_viewer):
    """One viewer with nothing loaded, shown and laid out."""
    return make_viewer()
