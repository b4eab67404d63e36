"""The three IonQ kit backends against loopback endpoints that fail the way a network does: a server that
reads the request and never answers, one whose headers trickle a byte at a time, and one whose TLS
certificate is self-signed. Every call ends within its `timeout` (a certificate failure at once) with an
error naming the endpoint, through the real cirq-ionq and qiskit-ionq; a trusted HTTPS service is reached
under the same bound, through refused connects too; Ctrl-C ends a stalled call at once."""

import asyncio
import os
import signal
import sys
import threading
import time

import pytest
from korvane.backends.backend_protocol import GateType as G
from korvane.backends.backend_protocol import QuantumCircuit, QuantumGate
from korvane.backends.cirq_ionq_bridge import CirqIonQBackend
from korvane.backends.qiskit_ionq_bridge import QiskitIonQBackend

from fakes.ionq_service import VALID_KEY
from fakes.plugin import IONQ_KIT_VARIABLES

cirq = pytest.importorskip("cirq")
pytest.importorskip("cirq_ionq")
pytest.importorskip("qiskit_ionq")

from korvane.backends.ionq_device import IonQQuantumBackend  # noqa: E402

pytestmark = [pytest.mark.timeout(60), pytest.mark.filterwarnings("ignore::UserWarning")]

BELL = QuantumCircuit(2, gates=[QuantumGate(G.HADAMARD, [0]), QuantumGate(G.CNOT, [0, 1])])
TIMEOUT = 1.5
SLACK = 1.5  # the worker thread's start, the kits' last pause between attempts


def standalone(timeout, key="k"):
    q = cirq.LineQubit.range(2)
    return IonQQuantumBackend(key, timeout=timeout).execute_circuit(
        cirq.Circuit(cirq.H(q[0]), cirq.measure(*q, key="result")), 10
    )


def cirq_adapter(timeout, key="k"):
    return asyncio.run(CirqIonQBackend(key, timeout=timeout).execute_circuit(BELL, 10))


def qiskit_adapter(timeout, key="k"):
    return asyncio.run(QiskitIonQBackend(key, timeout=timeout).execute_circuit(BELL, 10))


ADAPTERS = [standalone, cirq_adapter, qiskit_adapter]


@pytest.fixture
def endpoint(monkeypatch, tmp_path):
    """Points both kits at `url` (cirq-ionq takes the host, qiskit-ionq the versioned path)."""
    for name in IONQ_KIT_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)  # qiskit-ionq reads a .env file

    def point(url):
        monkeypatch.setenv("IONQ_REMOTE_HOST", url)
        monkeypatch.setenv("IONQ_API_URL", f"{url}/v0.4")
        return url

    return point


def timed(run):
    start = time.monotonic()
    with pytest.raises(Exception) as info:
        run()
    return info.value, time.monotonic() - start


def time_out_text(error):
    """The time-out text, inside the set-up failure when the time ran out while connecting."""
    return str(error).removeprefix("Failed to initialize Qiskit-IonQ backend: ")


@pytest.mark.parametrize("adapter", ADAPTERS)
@pytest.mark.parametrize("fault", ["silent", "trickled headers"])
def test_a_service_that_does_not_answer_ends_at_the_timeout(adapter, fault, endpoint, silent_server, trickle_server):
    server = silent_server if fault == "silent" else trickle_server({"id": "j"}, delay=0.4, headers_too=True)
    url = endpoint(server.url)
    error, elapsed = timed(lambda: adapter(TIMEOUT))
    assert TIMEOUT - 0.1 <= elapsed <= TIMEOUT + SLACK, elapsed
    # The Qiskit adapter connects first: the time runs out there, and the set-up failure carries the text.
    expected = TimeoutError if adapter is not qiskit_adapter else RuntimeError
    assert type(error) is expected
    text = time_out_text(error)
    assert text.startswith(f"IonQ service at {url}") and text.endswith(
        f"did not answer within the time-out of {TIMEOUT} s"
    ), text


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_an_untrusted_certificate_fails_at_once(adapter, endpoint, dataset_tls_server):
    url = endpoint(dataset_tls_server.url)
    error, elapsed = timed(lambda: adapter(30.0))
    assert elapsed < 3.0, elapsed  # not after the kits' retries
    assert type(error) is ConnectionError
    assert str(error).startswith(f"TLS handshake with the IonQ service at {url}") and "certificate" in str(error)


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_a_reachable_service_is_unaffected(adapter, ionq_service):
    result = adapter(TIMEOUT * 4, VALID_KEY)
    assert sum(result.counts.values()) == 10


@pytest.mark.parametrize(
    "adapter, refused",
    [pytest.param(a, set(), id=f"{a.__name__}-no refusal") for a in ADAPTERS]
    # qiskit-ionq submits without retrying a failed connect
    + [
        pytest.param(a, {attempt}, id=f"{a.__name__}-refused connect {attempt}")
        for a in (standalone, cirq_adapter)
        for attempt in (1, 2)  # the first, and the one after a TLS connection has served
    ],
)
def test_a_trusted_tls_service_is_reached(adapter, refused, endpoint, ionq_tls_server, refusing_port, monkeypatch):
    ionq_tls_server.reset()
    port = refusing_port(ionq_tls_server, refused)
    endpoint(port.url)
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(ionq_tls_server.certificate[0]))
    result = adapter(TIMEOUT * 4, VALID_KEY)
    assert sum(result.counts.values()) == 10
    assert port.attempts > max(refused, default=0)


class OwnErrorAfterTheTime:
    """A kit service whose run holds the interpreter past the time-out, so the watchdog thread cannot run,
    then fails with an error of its own."""

    def __init__(self, timeout):
        self.timeout = timeout

    def run(self, **kwargs):
        end = time.monotonic() + self.timeout + 0.2
        while time.monotonic() < end:
            pass
        raise ValueError("the kit's own failure")


def test_a_kit_error_after_the_timeout_is_the_timeout():
    backend = IonQQuantumBackend("k", timeout=0.3)
    backend.service = OwnErrorAfterTheTime(backend.timeout)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)  # the busy run keeps the interpreter from the watchdog
    try:
        with pytest.raises(TimeoutError, match=r"did not answer within the time-out of 0\.3 s$") as info:
            backend.execute_circuit(cirq.Circuit(), 10)
    finally:
        sys.setswitchinterval(interval)
    assert type(info.value.__cause__) is ValueError


@pytest.mark.parametrize("backend", [IonQQuantumBackend, CirqIonQBackend, QiskitIonQBackend])
def test_timeout_is_a_positive_number_of_seconds(backend, ionq_service):
    def make(timeout):
        return backend("k", timeout=timeout)

    assert make(2).timeout == 2.0 and backend("k").timeout == 60.0
    for bad in (0, -1, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="^timeout must be a positive, finite number of seconds, got "):
            make(bad)
    with pytest.raises(TypeError, match="Argument 'timeout' has incorrect type"):
        make("10")


def device_run(backend):
    q = cirq.LineQubit.range(2)
    return backend.execute_circuit(cirq.Circuit(cirq.H(q[0]), cirq.measure(*q, key="result")), 10)


BACKENDS = {
    "standalone": (IonQQuantumBackend, device_run),
    "cirq adapter": (CirqIonQBackend, lambda b: asyncio.run(b.execute_circuit(BELL, 10))),
    "qiskit adapter": (QiskitIonQBackend, lambda b: asyncio.run(b.execute_circuit(BELL, 10))),
}


@pytest.mark.parametrize("make, run", BACKENDS.values(), ids=BACKENDS.keys())
def test_ctrl_c_in_a_stalled_call_ends_it_at_once_and_the_backend_works_after(make, run, ionq_service):
    """The service holds every answer back; once it has a request in hand, SIGINT ends the call within a
    second, whatever its time-out (the adapters run their kit calls on a worker thread, which asyncio.run's
    shutdown joins); the same backend then runs against the service answering again."""
    backend = make(VALID_KEY, timeout=120.0)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with it ignored
    sent = []

    def interrupt_once_held():
        if ionq_service.wait_in_flight(1, timeout=30):
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

    ionq_service.hold()
    sender = threading.Thread(target=interrupt_once_held)
    try:
        sender.start()
        with pytest.raises(KeyboardInterrupt):
            run(backend)
        stopped = time.monotonic()
    finally:
        ionq_service.release()
        sender.join()
        signal.signal(signal.SIGINT, previous)
    assert stopped - sent[0] < 1.0
    assert ionq_service.wait_idle()
    assert sum(run(backend).counts.values()) == 10
