"""Hybrid workflows: data pipeline, optimisation loop and hybrid model patterns."""
