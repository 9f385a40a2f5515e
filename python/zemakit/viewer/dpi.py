"""Window helpers for the desktop viewer: sharp rendering on high-DPI screens.

Neither function fails: a platform that offers nothing leaves Tk as it is.
"""

import sys


def enable_high_dpi():
    """Makes the process aware of each monitor's DPI on Windows; nothing elsewhere.

    Called before any Tk window exists, so Windows does not bitmap-scale the window.
    """
    if sys.platform != "win32":
        return
    try:
        import ctypes

        try:
            # Per-monitor awareness (Windows 8.1 and later).
            ctypes.windll.shcore.SetProcessDpiAwareness(2)
        except (AttributeError, OSError):
            ctypes.windll.user32.SetProcessDPIAware()
    except Exception:  # noqa: BLE001 - an older or locked-down Windows keeps its scaling
        pass


def configure_root(root):
    """Prepares a new root window; Tk's own scaling from the screen's DPI is kept as it is."""
    return None
