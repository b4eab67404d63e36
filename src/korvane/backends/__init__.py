"""Backends: the backend contract and its records."""

from korvane.backends.backend_protocol import BackendCapabilities, QuantumBackend

__all__ = ["BackendCapabilities", "QuantumBackend"]
