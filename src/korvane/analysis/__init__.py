"""Analysis of circuits and training runs.

The modules are imported on their own (``korvane.analysis.circuit_quality_metrics``); this package imports
none of them.
"""
