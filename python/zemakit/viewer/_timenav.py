"""Time navigation: the slider's command, clicks on the slider, stepping between
observations, and re-rendering after a resize.

Observation date-times are naive and meet slider values in the machine's local time zone,
both ways.
"""

import datetime

import numpy as np

from zemakit.viewer._render import step_observation

# Slider moves smaller than this (seconds) are dropped, so a drag renders only when it
# has moved.
DEBOUNCE_SECONDS = 10.0


def on_slider_change(self, val):
    if not self.is_loaded:
        return
    value = float(val)
    if hasattr(self, "last_rendered_ts") and abs(value - self.last_rendered_ts) < DEBOUNCE_SECONDS:
        return
    self.last_rendered_ts = value
    self.current_dt = datetime.datetime.fromtimestamp(value)
    date_text = self.current_dt.strftime("%Y-%m-%d")
    colour = "blue" if date_text in self.valid_dates_set else "black"
    self.time_label.config(text="Date: " + date_text, fg=colour)
    self.render_image_fast()


def jump_to_click_slider(self, event):
    width = self.time_slider.winfo_width()
    if width == 0:
        return
    fraction = min(max(event.x / width, 0.0), 1.0)
    lo = float(self.time_slider.cget("from"))
    hi = float(self.time_slider.cget("to"))
    self.time_slider.set(lo + (hi - lo) * fraction)


def step_time(self, step_dir):
    if not self.is_loaded or not self.obs_datetimes:
        return
    times = np.array([dt.timestamp() for dt in self.obs_datetimes], dtype=np.float64)
    current = float(self.time_slider.get())
    index = step_observation(times, current, step_dir)
    if times[index] != current:
        self.time_slider.set(times[index])
        print(f"Jump to Frame {index + 1}/{len(times)}: {self.obs_datetimes[index]}")


def on_window_resize(self, event):
    if not self.is_loaded:
        return
    if self.current_dt is None:
        return
    self.render_image_fast()
