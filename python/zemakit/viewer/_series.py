"""The pixel time-series window: one pixel's decoded values at every observation."""

import numpy as np

from zemakit.viewer import _host

_COLORS = ("r", "g", "b", "c", "m", "y", "k")
_MAX_ALL_BANDS = 10


def ts_band_selection(choice, n_bands):
    """(band indices, labels) the series window draws for the band choice text."""
    if choice == "ALL":
        n = min(n_bands, _MAX_ALL_BANDS)
        return list(range(n)), ["B" + str(i + 1) for i in range(n)]
    if choice.startswith("Band "):
        k = int(choice.split()[1])
        if 1 <= k <= n_bands:
            return [k - 1], [choice]
    return [], []


def ts_value_range(columns):
    """(lower, upper) of the vertical axis over the drawn band columns."""
    lower, upper = 0.0, 1.0
    if columns:
        vals = np.concatenate([np.ravel(np.asarray(c, dtype=np.float64)) for c in columns])
        vals = vals[~np.isnan(vals)]
        if vals.size:
            lo, hi = float(vals.min()), float(vals.max())
            span = hi - lo
            # A flat line gets a band of 0.1 around it rather than a zero-height axis.
            if span < 0.1:
                mid = (hi + lo) / 2
                lo, hi, span = mid - 0.05, mid + 0.05, 0.1
            pad = 0.3 * span
            lower, upper = max(lo - pad, 0.0), hi + pad
    return lower, upper


def popup_trend_window(self, row, col):
    m = _host.module
    series = np.asarray(self.reader.reconstruct_pixel_series(row, col))
    if bool(self.apply_mask.get()) and self.reader.mask_vol is not None:
        series = series.astype(np.float32)
        mask = np.asarray(self.reader.get_pixel_mask_series(row, col), dtype=bool)
        series[mask, :] = np.nan

    win = m.tk.Toplevel(self.root)
    win.title("Raw Observation @ (" + str(row) + ", " + str(col) + ")")
    fig = m.Figure(figsize=(9, 5), dpi=100)
    ax = fig.add_subplot(111)
    bands, labels = ts_band_selection(self.ts_band_var.get(), self.C)
    drawn = []
    for i, (b, label) in enumerate(zip(bands, labels)):
        column = series[:, b]
        drawn.append(column)
        ax.plot(self.obs_datetimes, column, color=_COLORS[i % len(_COLORS)], linestyle="-",
                marker="o", markersize=4, alpha=0.9, linewidth=1.2, label=label + " Obs")
    ax.xaxis.set_major_formatter(m.mdates.DateFormatter("%Y-%m"))
    ax.xaxis.set_major_locator(m.mdates.AutoDateLocator())
    fig.autofmt_xdate()
    ax.set_ylabel("Reflectance / Value", fontsize=14)
    ax.set_title("Time Series: Pixel (" + str(row) + ", " + str(col) + ")", fontsize=16,
                 fontweight="bold")
    ax.tick_params(axis="both", which="major", labelsize=12)
    ax.set_ylim(*ts_value_range(drawn))
    ax.grid(True, linestyle="--", alpha=0.5)
    if bool(self.show_current_time_on_ts.get()) and self.current_dt is not None:
        ax.axvline(self.current_dt, color="black", linestyle="--", linewidth=1.5, alpha=0.8,
                   label="Current Date")
    # The current-date entry takes a column whether or not its line is drawn.
    ax.legend(loc="best", ncol=min(len(bands) + 1, 3), fontsize="large")
    canvas = m.FigureCanvasTkAgg(fig, master=win)
    canvas.draw()
    canvas.get_tk_widget().pack(fill=m.tk.BOTH, expand=True)
