"""korvane: quantum computing and quantum machine learning with a C++ core."""

__version__ = "0.1.0"
