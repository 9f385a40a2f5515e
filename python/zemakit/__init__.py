"""zemakit: neural-field compression of geospatial data cubes into .zema containers."""

__version__ = "0.1.0"
