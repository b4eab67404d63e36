"""Fixtures of the local stand-in services (registered for the whole suite in tests/conftest.py)."""

import pytest

from fakes.ionq_service import FakeIonQService

# Variables through which the IonQ vendor kits find a key or an endpoint when none is passed.
IONQ_KIT_VARIABLES = (
    "IONQ_API_KEY", "CIRQ_IONQ_API_KEY", "QISKIT_IONQ_API_TOKEN", "IONQ_API_TOKEN",
    "IONQ_REMOTE_HOST", "CIRQ_IONQ_REMOTE_HOST", "IONQ_API_URL", "QISKIT_IONQ_API_URL",
)


@pytest.fixture(scope="session")
def ionq_server():
    """One fake IonQ service for the whole run; tests use `ionq_service`, which resets it."""
    service = FakeIonQService().start()
    yield service
    service.stop()


@pytest.fixture
def ionq_service(ionq_server, monkeypatch, tmp_path):
    """The fake IonQ service, reset, with the vendor kits' endpoint variables pointing at it.

    Key variables are cleared, so a kit finds the key only where the code under test passes it, and the
    working directory is a fresh folder, since qiskit-ionq also reads a .env file.
    """
    ionq_server.reset()
    for name in IONQ_KIT_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("IONQ_REMOTE_HOST", ionq_server.url)  # cirq-ionq
    monkeypatch.setenv("IONQ_API_URL", ionq_server.api_url)  # qiskit-ionq
    monkeypatch.chdir(tmp_path)
    yield ionq_server
