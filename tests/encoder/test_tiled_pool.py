"""The tiled encoder's own process pool driven from a plain script run by the interpreter:
a script without a main guard gets one clear error, and the workers of a killed encode end
with it."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tiled_fixtures import script_env, smooth_cube, write_frames

psutil = pytest.importorskip("psutil")
pytest.importorskip("zemakit.encoder.autopilot")

PLAN_HEAD = "--- Auto-estimated params"

SCRIPT = """\
import sys
sys.path.insert(0, {fixtures!r})
from tiled_fixtures import SMALL_FIELD
from zemakit.encoder.autopilot import compress, estimate_config


def run():
    cfg = estimate_config({folder!r}, {out!r})
    for key, value in dict(SMALL_FIELD, batch_size=4096, **{extra!r}).items():
        setattr(cfg, key, value)
    print(compress(cfg))


{call}
"""


def _script(tmp_path, guarded, **extra):
    folder = tmp_path / "in"
    write_frames(folder, smooth_cube(frames=2, h=8, w=8, bands=1))
    out = tmp_path / "out.zema"
    call = 'if __name__ == "__main__":\n    run()\n' if guarded else "run()\n"
    path = tmp_path / "encode.py"
    path.write_text(SCRIPT.format(fixtures=str(Path(__file__).parent), folder=str(folder),
                                  out=str(out), extra=extra, call=call))
    return path, out


def _env():
    return script_env(ZEMAKIT_TILED_WORKERS="1")


@pytest.mark.parametrize("guarded", [False, True])
def test_a_script_without_a_main_guard_gets_one_clear_error(tmp_path, guarded):
    script, out = _script(tmp_path, guarded)
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=_env(),
                         capture_output=True, text=True, timeout=600)
    assert run.stdout.count(PLAN_HEAD) == 1, run.stdout
    if guarded:
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines()[-1] == str(out) and out.is_file()
        return
    assert run.returncode == 1
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("RuntimeError: The tiled encoder's worker processes start by "
                           f"importing {script}"), run.stderr
    assert 'Put the script\'s top-level calls under `if __name__ == "__main__":`' in last
    # The parent's traceback alone: the worker left quietly.
    assert "BrokenProcessPool" not in run.stderr and run.stderr.count("Traceback") == 1
    assert not out.exists()


def _gone(proc):
    try:
        return not proc.is_running() or proc.status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def _wait_for(condition, what, deadline_s=300):
    """Polls `condition` until it gives something true, failing after the deadline."""
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.05)
    pytest.fail(f"no {what} within {deadline_s} s")


def _training_worker(parent):
    # The worker holds the tiled encoder's native module once it runs the pool's start-up
    # or a tile; the script itself never loads it.
    for child in parent.children(recursive=True):
        try:
            if any("zemakit/encoder/tiled" in m.path for m in child.memory_maps()):
                return child
        except (psutil.NoSuchProcess, psutil.AccessDenied):
            continue
    return None


def test_workers_end_when_the_encoding_process_is_killed(tmp_path):
    script, _ = _script(tmp_path, guarded=True, epochs=10**7)  # trains far past the test
    sub = subprocess.Popen([sys.executable, str(script)], cwd=tmp_path, env=_env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    parent = psutil.Process(sub.pid)
    left = []
    try:
        worker = _wait_for(lambda: _training_worker(parent), "pool worker")
        left = parent.children(recursive=True)  # the worker and the resource tracker
        assert worker in left
        os.kill(sub.pid, signal.SIGKILL)
        sub.wait()
        _wait_for(lambda: all(_gone(p) for p in left), "end of the orphaned processes", 120)
    finally:
        for p in left:
            if not _gone(p):
                p.kill()
        if sub.poll() is None:
            sub.kill()
            sub.wait()
