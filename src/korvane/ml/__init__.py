"""Quantum machine-learning layers, encoders and gradient estimators."""
