"""Quantum machine learning."""
