"""Profiling of circuits and their optimizations.

The modules are imported on their own (``korvane.profiling.gate_profiler``); this package imports none of them.
"""
