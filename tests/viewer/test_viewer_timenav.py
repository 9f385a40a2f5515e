"""Time navigation: the slider, its clicks, stepping between observations and resizes.

Until a container is loaded through the File menu these tests give the viewer the state
that loading leaves (observations, slider range) and count the renders it asks for.
"""

import datetime

import pytest

DAY = 86400.0


@pytest.fixture
def renders(iv, monkeypatch):
    """The moments render_image_fast was asked to draw (current_dt at each call)."""
    drawn = []
    monkeypatch.setattr(iv.ZEMAInteractiveViewer, "render_image_fast",
                        lambda self: drawn.append(self.current_dt), raising=False)
    return drawn


def loaded(viewer, *observations):
    """Puts the viewer in the state loading leaves, without its first render."""
    viewer.obs_datetimes = list(observations)
    viewer.valid_dates_set = {dt.strftime("%Y-%m-%d") for dt in observations}
    first, last = observations[0].timestamp(), observations[-1].timestamp()
    viewer.time_slider.configure(from_=first, to=last)
    viewer.is_loaded = True
    return viewer


OBS = [datetime.datetime(2021, 3, 1), datetime.datetime(2021, 3, 11),
       datetime.datetime(2021, 3, 21, 12)]


def test_slider_change_shows_the_date_and_renders(viewer, renders):
    loaded(viewer, *OBS)
    viewer.time_slider.set(OBS[1].timestamp())
    assert renders == [OBS[1]]
    assert viewer.current_dt == OBS[1]
    assert viewer.last_rendered_ts == OBS[1].timestamp()
    assert viewer.time_label.cget("text") == "Date: 2021-03-11"
    assert str(viewer.time_label.cget("fg")) == "blue"
    # Another time of an observation day is still blue; any other day is black.
    viewer.time_slider.set(OBS[1].timestamp() + 7 * 3600)
    assert str(viewer.time_label.cget("fg")) == "blue"
    viewer.time_slider.set(OBS[1].timestamp() + 2 * DAY)
    assert viewer.time_label.cget("text") == "Date: 2021-03-13"
    assert str(viewer.time_label.cget("fg")) == "black"
    assert len(renders) == 3


def test_nothing_loaded_ignores_the_slider(viewer, renders):
    viewer.time_slider.set(0.7)
    viewer.step_time(1)
    viewer.on_window_resize(None)
    assert renders == [] and viewer.current_dt is None
    assert viewer.time_label.cget("text") == "Date: YYYY-MM-DD"


def test_debounce_drops_moves_under_ten_seconds(viewer, renders):
    close = [datetime.datetime(2021, 3, 1), datetime.datetime(2021, 3, 1, 0, 0, 9)]
    loaded(viewer, *close)
    start = close[0].timestamp()
    viewer.time_slider.set(start)
    viewer.time_slider.set(start + 9.999)   # the second observation, 9 s on: dropped
    assert renders == [close[0]]
    assert viewer.last_rendered_ts == start
    viewer.time_slider.set(start)           # the same value again: dropped
    viewer.last_rendered_ts = -1.0          # a handler's forced re-render at the same time
    viewer.on_slider_change(str(start))
    assert renders == [close[0], close[0]]
    viewer.on_slider_change(start + 10.0)   # exactly ten seconds on renders
    assert len(renders) == 3


@pytest.fixture
def pressed(viewer):
    """Clicks the slider at x (press and release) and returns its value."""
    def click(x):
        viewer.root.update()
        viewer.time_slider.event_generate("<Button-1>", x=x, y=5)
        value = float(viewer.time_slider.get())
        viewer.time_slider.event_generate("<ButtonRelease-1>", x=x, y=5)
        viewer.root.update()
        return value
    return click


def test_slider_click_jumps_to_both_ends(viewer, renders, pressed):
    loaded(viewer, *OBS)
    width = viewer.time_slider.winfo_width()
    assert pressed(0) == OBS[0].timestamp()
    assert pressed(width) == OBS[-1].timestamp()
    assert pressed(width + 300) == OBS[-1].timestamp()
    assert pressed(-40) == OBS[0].timestamp()
    # Midway the toolkit's own step of the click follows ours by at most one unit.
    middle = pressed(width // 2)
    want = OBS[0].timestamp() + (OBS[-1].timestamp() - OBS[0].timestamp()) * (width // 2) / width
    assert abs(middle - want) <= 1.0


def test_slider_click_with_zero_width_changes_nothing(viewer, renders, monkeypatch):
    loaded(viewer, *OBS)
    viewer.time_slider.set(OBS[1].timestamp())
    monkeypatch.setattr(viewer.time_slider, "winfo_width", lambda: 0)
    viewer.jump_to_click_slider(type("Event", (), {"x": 400})())
    assert float(viewer.time_slider.get()) == OBS[1].timestamp()


def steps_button(viewer, text):
    slider_row = viewer.time_slider.master
    for frame in slider_row.pack_slaves():
        for button in frame.pack_slaves() if frame is not viewer.time_slider else []:
            if button.cget("text") == text:
                return button
    raise LookupError(text)


@pytest.mark.parametrize("start, button, want, printed", [
    (OBS[2].timestamp(), "Next Obs >", 2, None),
    (OBS[0].timestamp(), "< Prev Obs", 0, None),
    (OBS[0].timestamp(), "Next Obs >", 1, "Jump to Frame 2/3: 2021-03-11 00:00:00"),
    # Between the last two, nearer either one, "Next" lands on the last.
    (OBS[2].timestamp() - 3600, "Next Obs >", 2, "Jump to Frame 3/3: 2021-03-21 12:00:00"),
    (OBS[1].timestamp() + 3600, "Next Obs >", 2, "Jump to Frame 3/3: 2021-03-21 12:00:00"),
    # Just after an observation "Prev" goes to the one before it, not back onto it.
    (OBS[1].timestamp() + 3600, "< Prev Obs", 0, "Jump to Frame 1/3: 2021-03-01 00:00:00"),
])
def test_step_buttons(viewer, renders, capsys, start, button, want, printed):
    loaded(viewer, *OBS)
    viewer.time_slider.set(start)
    capsys.readouterr()
    steps_button(viewer, button).invoke()
    assert float(viewer.time_slider.get()) == OBS[want].timestamp()
    assert capsys.readouterr().out == ("" if printed is None else printed + "\n")


def test_step_with_one_observation(viewer, renders, capsys):
    only = datetime.datetime(2020, 6, 1, 10, 30, 0, 500000)
    loaded(viewer, only)
    viewer.time_slider.set(only.timestamp())
    for button in ("Next Obs >", "< Prev Obs"):
        steps_button(viewer, button).invoke()
        assert float(viewer.time_slider.get()) == only.timestamp()
    assert capsys.readouterr().out == ""


def test_resize_renders_only_after_a_slider_change(viewer, renders):
    loaded(viewer, *OBS)
    viewer.main_canvas.event_generate("<Configure>", width=500, height=400)
    assert renders == []
    viewer.time_slider.set(OBS[1].timestamp())
    for size in (500, 500):  # configure events are not coalesced
        viewer.main_canvas.event_generate("<Configure>", width=size, height=400)
    assert renders == [OBS[1]] * 3


@pytest.fixture
def local_zone(monkeypatch):
    """Runs the test in a zone 5 hours behind UTC (4 in summer), then back in UTC."""
    import time
    monkeypatch.setenv("TZ", "America/New_York")
    time.tzset()
    yield
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()


def test_slider_values_are_local_time(viewer, renders, local_zone):
    # 23:00 local is already the next day in UTC: the label follows the local day.
    late = [datetime.datetime(2021, 3, 1, 23, 0), datetime.datetime(2021, 7, 1, 23, 30)]
    loaded(viewer, *late)
    assert float(viewer.time_slider.cget("from")) == datetime.datetime(
        2021, 3, 2, 4, 0, tzinfo=datetime.timezone.utc).timestamp()
    steps_button(viewer, "Next Obs >").invoke()
    assert viewer.current_dt == late[1]
    assert viewer.time_label.cget("text") == "Date: 2021-07-01"
    assert str(viewer.time_label.cget("fg")) == "blue"
