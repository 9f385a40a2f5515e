"""The data-source layer: DataSource, the base class of the training-data sources."""

class DataSource:
    """Base class of the training-data sources; holds no state and defines no operation."""

    def __init__(self) -> None: ...
