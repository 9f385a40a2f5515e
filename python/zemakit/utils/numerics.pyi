def suggest_zmc_config(
    width: int,
    height: int,
    num_timestamps: int,
    base_resolution: int = 256,
    n_levels: int = 8,
    valid_pixel_ratio: float = 0.5,
    gpu_mem_gb: int = 24,
) -> dict[str, int | float]:
    """Proposes levels, scale and hash-table sizes and prints how they were found."""

def calculate_time_params(
    start_date_str: str,
    base_res: int | float,
    n_levels: int | float,
    scale: int | float,
    days_per_cell: int | float = 5.0,
    smooth_interval_days: int | float = 1.0,
) -> tuple[str, float]:
    """The global end date ("%Y-%m-%d") and the smoothing epsilon of a time grid."""
