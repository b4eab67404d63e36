"""Backends: the backend contract and its records."""

from korvane.backends.backend_hub import BackendManager, create_default_backend_hub, setup_ionq_devices
from korvane.backends.backend_protocol import BackendCapabilities, QuantumBackend

__all__ = [
    "BackendCapabilities",
    "QuantumBackend",
    "BackendManager",
    "create_default_backend_hub",
    "setup_ionq_devices",
]
