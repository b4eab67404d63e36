"""Extension modules that exercise the pyglue toolkit in the test suite."""
