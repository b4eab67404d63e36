"""Monitoring of circuit executions on backends."""
