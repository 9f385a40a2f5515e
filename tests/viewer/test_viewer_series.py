"""The pixel time-series window: band choice, vertical range and the chart on screen."""

import os
import types
from datetime import datetime

import matplotlib.dates as mdates
import numpy as np
import pytest

import render_containers as rc
from zemakit.viewer._series import ts_band_selection, ts_value_range

NAN = float("nan")


@pytest.mark.parametrize("values, want", [
    ([NAN, NAN, NAN], (0.0, 1.0)),
    ([0.5, NAN, 0.5], (0.42, 0.58)),
    ([0.2, 0.8, NAN], (0.02, 0.98)),
    ([0.0, 1.0], (0.0, 1.3)),
    ([10.0, 20.0], (7.0, 23.0)),
    ([-0.2, 0.4], (0.0, 0.58)),
])
def test_value_range(values, want):
    lo, hi = ts_value_range([np.array(values, np.float32)])
    assert (lo, hi) == pytest.approx(want, abs=1e-6)


def test_value_range_joins_bands_and_defaults_without_any():
    assert ts_value_range([]) == (0.0, 1.0)
    assert ts_value_range([np.array([0.2]), np.array([0.8])]) == pytest.approx((0.02, 0.98))


@pytest.mark.parametrize("choice, n_bands, bands, labels", [
    ("ALL", 12, list(range(10)), [f"B{i}" for i in range(1, 11)]),
    ("ALL", 1, [0], ["B1"]),
    ("Band 3", 6, [2], ["Band 3"]),
    ("Band 7", 6, [], []),
    ("Band 0", 6, [], []),
    ("other", 6, [], []),
])
def test_band_selection(choice, n_bands, bands, labels):
    assert ts_band_selection(choice, n_bands) == (bands, labels)


DATES = [datetime(2021, 1, 1), datetime(2021, 3, 1), datetime(2021, 5, 1), datetime(2021, 7, 1)]


class SeriesReader:
    """Answers the series calls with a fixed table and records them."""

    def __init__(self, series, mask=None):
        self.series, self.mask, self.calls = series, mask, []
        self.mask_vol = None if mask is None else object()

    def reconstruct_pixel_series(self, row, col):
        self.calls.append(("series", row, col))
        return self.series

    def get_pixel_mask_series(self, row, col):
        self.calls.append(("mask", row, col))
        return self.mask


@pytest.fixture
def charts(iv, monkeypatch):
    """Every series canvas made, the real class recording its instances."""
    made = []

    class Recording(iv.FigureCanvasTkAgg):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(iv, "FigureCanvasTkAgg", Recording)
    return made


def staged(viewer, series, mask=None, band="ALL", current=DATES[2], show_line=True):
    viewer.reader = SeriesReader(np.asarray(series, np.float32), mask)
    viewer.C = np.asarray(series).shape[1]
    viewer.obs_datetimes = list(DATES[:len(series)])
    viewer.current_dt = current
    viewer.ts_band_var.set(band)
    viewer.show_current_time_on_ts.set(show_line)
    return viewer


def chart(canvas):
    fig = canvas.figure
    (ax,) = fig.axes
    lines = [ln for ln in ax.get_lines() if ln.get_label() != "Current Date"]
    current = [ln for ln in ax.get_lines() if ln.get_label() == "Current Date"]
    legend = ax.get_legend()
    return types.SimpleNamespace(fig=fig, ax=ax, lines=lines, current=current, legend=legend,
                                 window=canvas.get_tk_widget().master)


def test_all_bands_of_twelve(viewer, charts):
    series = np.arange(4 * 12, dtype=np.float32).reshape(4, 12) / 100
    staged(viewer, series).popup_trend_window(5, 7)
    c = chart(charts[0])
    assert c.window.title() == "Raw Observation @ (5, 7)"
    assert [ln.get_label() for ln in c.lines] == [f"B{i} Obs" for i in range(1, 11)]
    assert [ln.get_color() for ln in c.lines] == list("rgbcmykrgb")
    for b, ln in enumerate(c.lines):
        np.testing.assert_array_equal(ln.get_ydata(), series[:, b])
        assert list(ln.get_xdata()) == DATES
        assert (ln.get_marker(), ln.get_markersize(), ln.get_linewidth(), ln.get_alpha()) == \
            ("o", 4, 1.2, 0.9)
    assert c.legend._ncols == 3
    assert c.ax.get_ylim() == pytest.approx(ts_value_range([series[:, :10]]))
    assert c.ax.get_title() == "Time Series: Pixel (5, 7)"
    assert c.ax.get_ylabel() == "Reflectance / Value"
    assert tuple(c.fig.get_size_inches()) == (9, 5) and c.fig.dpi == 100
    assert isinstance(c.ax.xaxis.get_major_formatter(), mdates.DateFormatter)
    assert (c.current[0].get_xdata()[0], c.current[0].get_linestyle()) == (DATES[2], "--")
    assert viewer.reader.calls == [("series", 5, 7)]  # no mask on the reader: none asked


@pytest.mark.parametrize("band, n_bands, want_labels, want_column, ncol", [
    ("ALL", 1, ["B1 Obs"], 0, 2),
    ("Band 3", 6, ["Band 3 Obs"], 2, 2),
    ("Band 7", 6, [], None, 1),  # no band drawn: the current-date column alone
])
def test_one_band_or_none(viewer, charts, band, n_bands, want_labels, want_column, ncol):
    series = np.linspace(0.1, 0.9, 4 * n_bands, dtype=np.float32).reshape(4, n_bands)
    staged(viewer, series, band=band).popup_trend_window(1, 2)
    c = chart(charts[0])
    assert [ln.get_label() for ln in c.lines] == want_labels
    if want_column is not None:
        assert c.lines[0].get_color() == "r"
        np.testing.assert_array_equal(c.lines[0].get_ydata(), series[:, want_column])
    else:
        assert c.ax.get_ylim() == (0.0, 1.0)
    assert c.legend._ncols == ncol
    assert [t.get_text() for t in c.legend.get_texts()] == want_labels + ["Current Date"]


@pytest.mark.parametrize("apply, has_mask, gaps", [
    (True, True, [1, 3]),
    (False, True, []),
    (True, False, []),
])
def test_mask_makes_gaps(viewer, charts, apply, has_mask, gaps):
    series = np.full((4, 2), 0.4, np.float32)
    mask = np.array([False, True, False, True]) if has_mask else None
    staged(viewer, series, mask=mask)
    viewer.apply_mask.set(apply)
    viewer.popup_trend_window(0, 0)
    c = chart(charts[0])
    for ln in c.lines:
        assert list(np.flatnonzero(np.isnan(ln.get_ydata()))) == gaps
    asked = [call[0] for call in viewer.reader.calls]
    assert asked == (["series", "mask"] if apply and has_mask else ["series"])


@pytest.mark.parametrize("show_line, current", [(False, DATES[1]), (True, None)])
def test_no_current_date_line(viewer, charts, show_line, current):
    staged(viewer, np.full((4, 2), 0.3), current=current, show_line=show_line)
    viewer.popup_trend_window(0, 0)
    c = chart(charts[0])
    assert c.current == []
    assert [t.get_text() for t in c.legend.get_texts()] == ["B1 Obs", "B2 Obs"]
    assert c.legend._ncols == 3


def test_two_windows_on_a_loaded_container(viewer, charts, tmp_path, capsys):
    path = tmp_path / "c.zema"
    rc.constant_grid(path, lambda k: [0.25 + 0.5 * k[2], 0.5], grid=(1, 1, 2), chunk=(3, 20, 30))
    viewer.mode_var.set("native_cpu")
    viewer.load_model(str(path))
    viewer.popup_trend_window(3, 4)
    viewer.popup_trend_window(10, 45)
    viewer.root.update()
    titles = [chart(cv).window.title() for cv in charts]
    assert titles == ["Raw Observation @ (3, 4)", "Raw Observation @ (10, 45)"]
    for cv, (row, col) in zip(charts, [(3, 4), (10, 45)]):
        want = viewer.reader.reconstruct_pixel_series(row, col)
        got = [ln.get_ydata() for ln in chart(cv).lines]
        np.testing.assert_allclose(np.stack(got, axis=1), want)
    np.testing.assert_allclose(chart(charts[1]).lines[0].get_ydata(), 0.75, atol=1e-6)


def test_chart_is_drawn_on_screen(viewer, charts):
    from PIL import ImageGrab

    staged(viewer, np.array([[0.2], [0.8], [0.5], [0.6]]), show_line=False)
    viewer.popup_trend_window(0, 0)
    widget = charts[0].get_tk_widget()
    widget.master.update()
    assert widget.winfo_viewable()
    x0, y0 = widget.winfo_rootx(), widget.winfo_rooty()
    shot = np.asarray(ImageGrab.grab(
        bbox=(x0, y0, x0 + widget.winfo_width(), y0 + widget.winfo_height()),
        xdisplay=os.environ["DISPLAY"]).convert("RGB")).astype(int)
    assert shot.shape[:2] == (500, 900)
    red = (shot[..., 0] > 200) & (shot[..., 1] < 80) & (shot[..., 2] < 80)
    assert red.sum() > 100  # the red band line and its markers
