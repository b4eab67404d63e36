"""Fixtures of the local stand-in services (registered for the whole suite in tests/conftest.py)."""

import pytest

from fakes.dataset_service import FakeDatasetService, self_signed_certificate
from fakes.ionq_service import FakeIonQService
from fakes.refusing_port import RefusingPort
from fakes.silent_server import SilentServer
from fakes.trickle_server import TrickleServer

# Variables through which the IonQ vendor kits find a key or an endpoint when none is passed.
IONQ_KIT_VARIABLES = (
    "IONQ_API_KEY",
    "CIRQ_IONQ_API_KEY",
    "QISKIT_IONQ_API_TOKEN",
    "IONQ_API_TOKEN",
    "IONQ_REMOTE_HOST",
    "CIRQ_IONQ_REMOTE_HOST",
    "IONQ_API_URL",
    "QISKIT_IONQ_API_URL",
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


@pytest.fixture(scope="session")
def ionq_tls_server(tmp_path_factory):
    """A second fake IonQ service, over HTTPS with a self-signed certificate for 127.0.0.1 made here
    (`.certificate` holds the certificate and key files). Tests reset it and point the kits at it
    themselves. Skips when no certificate can be made."""
    certificate = self_signed_certificate(tmp_path_factory.mktemp("ionq-tls"))
    if certificate is None:
        pytest.skip("neither the cryptography package nor the openssl command is available")
    service = FakeIonQService(certificate=certificate).start()
    yield service
    service.stop()


@pytest.fixture(scope="session")
def dataset_servers():
    """Two local dataset services for the whole run (the second is a redirect target); tests use
    `dataset_service`, which resets both."""
    main, peer = FakeDatasetService().start(), FakeDatasetService().start()
    yield main, peer
    main.stop()
    peer.stop()


@pytest.fixture
def dataset_service(dataset_servers):
    """The local dataset service, reset, with `.peer`: a second one on another port, also reset."""
    main, peer = dataset_servers
    main.reset()
    peer.reset()
    main.peer = peer
    yield main


@pytest.fixture(scope="session")
def dataset_tls_server(tmp_path_factory):
    """The local dataset service over HTTPS, with a self-signed certificate for 127.0.0.1 made here
    (`.certificate` holds the certificate and key files). Skips when no certificate can be made."""
    certificate = self_signed_certificate(tmp_path_factory.mktemp("dataset-tls"))
    if certificate is None:
        pytest.skip("neither the cryptography package nor the openssl command is available")
    service = FakeDatasetService(certificate).start()
    yield service
    service.stop()


@pytest.fixture
def dataset_service_tls(dataset_tls_server):
    dataset_tls_server.reset()
    yield dataset_tls_server


@pytest.fixture
def silent_server():
    """A loopback server that accepts connections and never answers (`.url`, `.accepted`)."""
    server = SilentServer().start()
    yield server
    server.stop()


@pytest.fixture
def trickle_server():
    """Starts loopback servers whose answers trickle: `trickle_server(body, delay=..., headers_too=...)`
    returns a started TrickleServer (`.url`, `.requests`); all are stopped after the test."""
    servers = []

    def start(body, **options):
        servers.append(TrickleServer(body, **options).start())
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def refusing_port():
    """Starts loopback ports in front of a local stand-in that refuse chosen connection attempts:
    `refusing_port(service, refused={1})` returns a started RefusingPort (`.url`, with the service's
    scheme, and `.attempts`); all are stopped after the test."""
    ports = []

    def start(service, refused):
        ports.append(RefusingPort(service._server, refused, service.url.split("://")[0]).start())
        return ports[-1]

    yield start
    for port in ports:
        port.stop()
