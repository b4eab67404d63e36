"""What every backend refuses before its library runs: too many qubits, results or states that do not fit,
negative shots, gates it cannot run and angles without a value. One exception type and one text per
condition on the mock, qsim and Lightning; crashes, memory caps and Ctrl-C probed in subprocesses."""

import asyncio
import dataclasses
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytest.importorskip("cirq")
pytest.importorskip("qsimcirq")
pytest.importorskip("pennylane")

from korvane.backends.backend_hub import MockQuantumBackend  # noqa: E402
from korvane.backends.lightning_simulator import LightningBackend  # noqa: E402
from korvane.backends.qsim_simulator import QsimBackend  # noqa: E402

from korvane.backends import backend_protocol as bp  # noqa: E402
from korvane.core import Gate, GateType, Parameter, UnifiedCircuit  # noqa: E402

# The subprocesses import the same build as this process (src/ or a sanitized tree).
SRC = os.path.dirname(os.path.dirname(os.path.dirname(bp.__file__)))
AVAILABLE = r"more than the \d+ bytes of memory available$"


@pytest.fixture(scope="module")
def backends():
    return {
        "mock": MockQuantumBackend(max_qubits=200),
        "qsim": QsimBackend(num_threads=1),
        "lightning": LightningBackend(),
    }


def execute(backends, name, circuit, shots):
    b = backends[name]
    if name == "mock":
        return asyncio.run(b.execute_circuit(circuit, shots=shots))
    return b.execute(circuit, shots=shots)


def bell():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.CNOT, targets=[0, 1])
    return c


# (condition, {backend: (circuit, shots)}, exception, message): every backend listed gives that exception
# with a message matching the pattern.
SHOT_CASES = [
    (
        "negative shots",
        {b: (lambda: bell(), -5) for b in ("mock", "qsim", "lightning")},
        ValueError,
        r"^shots must be non-negative, got -5$",
    ),
    # The mock keeps one entry per distinct outcome, so its results outgrow memory only when wide.
    (
        "results that do not fit",
        {
            "mock": (lambda: UnifiedCircuit(100), 10**12),
            "qsim": (lambda: bell(), 10**12),
            "lightning": (lambda: bell(), 10**12),
        },
        MemoryError,
        r"^1000000000000 shots need \d+ bytes for their results, " + AVAILABLE,
    ),
]


@pytest.mark.parametrize("backend_name", ["mock", "qsim", "lightning"])
@pytest.mark.parametrize("condition, runs, error, message", SHOT_CASES, ids=[c[0] for c in SHOT_CASES])
def test_shot_checks_are_worded_alike_on_every_backend(backends, backend_name, condition, runs, error, message):
    make, shots = runs[backend_name]
    with pytest.raises(error, match=message):
        execute(backends, backend_name, make(), shots)


@pytest.mark.parametrize("backend_name", ["mock", "qsim", "lightning"])
def test_zero_shots_give_empty_results_everywhere(backends, backend_name):
    r = execute(backends, backend_name, bell(), 0)
    assert (r.counts, r.probabilities, r.total_shots) == ({}, {}, 0)


def with_gate(n, gate):
    c = UnifiedCircuit(n)
    c.add_gate(GateType.H, targets=[0])
    c.gates.append(gate)  # add_gate would refuse most of these itself
    return c


def unbound_core():
    c = UnifiedCircuit(1)
    c.add_gate(GateType.RX, targets=[0], parameters={"angle": Parameter("theta")})
    return c


def unbound_qiskit():
    from qiskit import QuantumCircuit
    from qiskit.circuit import Parameter as QiskitParameter

    qc = QuantumCircuit(1)
    qc.rx(QiskitParameter("phi"), 0)
    return UnifiedCircuit.from_qiskit(qc)


# (condition, circuit, exception, message, max_qubits the backend's capabilities report, None as built)
GATE_CASES = [
    (
        "34 qubits",
        lambda: UnifiedCircuit(34),
        ValueError,
        r"^Circuit has 34 qubits, more than the (25|30) this backend supports$",
        None,
    ),
    # 2**64 amplitudes: a byte count that wrapped round would pass the check.
    (
        "64 qubits the capabilities allow",
        lambda: UnifiedCircuit(64),
        MemoryError,
        r"^A state of 64 qubits needs more than 2\*\*64 bytes, " + AVAILABLE,
        64,
    ),
    (
        "unknown type",
        lambda: with_gate(1, Gate("hadamard", targets=[0])),
        ValueError,
        r"^Gate 1 has the gate type 'hadamard', which this backend cannot run$",
        None,
    ),
    (
        "backend vocabulary",
        lambda: with_gate(1, Gate(bp.GateType.HADAMARD, targets=[0])),
        ValueError,
        r"^Gate 1 has the gate type <GateType.HADAMARD: 'h'>, which this backend cannot run$",
        None,
    ),
    (
        "qubit outside",
        lambda: with_gate(2, Gate(GateType.H, targets=[5])),
        ValueError,
        r"^Gate 1 \(H\) acts on qubit 5, outside the 2-qubit register$",
        None,
    ),
    (
        "too few qubits",
        lambda: with_gate(2, Gate(GateType.CZ, targets=[0])),
        ValueError,
        r"^Gate 1 \(CZ\) needs 2 qubits, got 1$",
        None,
    ),
    (
        "no angle",
        lambda: with_gate(1, Gate(GateType.RY, targets=[0])),
        ValueError,
        r"^Gate 1 \(RY\) has no 'angle' parameter$",
        None,
    ),
    (
        "text angle",
        lambda: with_gate(1, Gate(GateType.RX, targets=[0], parameters={"angle": "0.5"})),
        ValueError,
        r"^Gate 1 \(RX\) has an angle that is not a real number: '0.5'$",
        None,
    ),
    (
        "unbound Parameter",
        unbound_core,
        ValueError,
        r"^Gate 0 \(RX\) has the unbound parameter 'theta' as its angle$",
        None,
    ),
    (
        "unbound Qiskit parameter",
        unbound_qiskit,
        ValueError,
        r"^Gate 0 \(RX\) has the unbound parameter phi as its angle$",
        None,
    ),
]


@pytest.mark.parametrize("backend_name", ["qsim", "lightning"])
@pytest.mark.parametrize(
    "make, error, message, max_qubits", [c[1:] for c in GATE_CASES], ids=[c[0] for c in GATE_CASES]
)
def test_circuit_checks_are_worded_alike_on_both_simulators(
    backends, monkeypatch, backend_name, make, error, message, max_qubits
):
    b = backends[backend_name]
    if max_qubits is not None:
        capabilities = dataclasses.replace(b.get_capabilities(), max_qubits=max_qubits)
        monkeypatch.setattr(b, "get_capabilities", lambda: capabilities)
    for run in (lambda c: b.execute(c, shots=10), b.get_state_vector, lambda c: b.compute_expectation(c, "Z")):
        with pytest.raises(error, match=message):
            run(make())


def test_a_parameter_given_as_an_angle_is_named_and_bound(backends):
    c = unbound_core()
    assert c.get_parameter_names() == ["theta"]
    for name in ("qsim", "lightning"):
        assert backends[name].execute(c, shots=20, parameters={"theta": 3.141592653589793}).counts == {"1": 20}


def run_script(code, timeout=120, **kwargs):
    env = dict(os.environ, PYTHONPATH=SRC)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        **kwargs,
    )


def test_sizes_that_once_crashed_are_refused_in_a_subprocess():
    # qsim at 34 qubits was a segmentation fault; Lightning at 30 a std::bad_alloc from PennyLane frames.
    p = run_script("""
        from korvane.backends.qsim_simulator import QsimBackend
        from korvane.backends.lightning_simulator import LightningBackend
        from korvane.core import UnifiedCircuit
        q, l = QsimBackend(num_threads=1), LightningBackend()
        for run in (lambda: q.get_state_vector(UnifiedCircuit(34)), lambda: q.execute(UnifiedCircuit(34), shots=10),
                    lambda: l.execute(UnifiedCircuit(30), shots=10), lambda: l.get_state_vector(UnifiedCircuit(34))):
            try:
                run()
            except ValueError as e:
                print(type(e).__name__, e)
    """)
    assert p.returncode == 0, p.stderr[-2000:]
    assert p.stdout.splitlines() == [
        "ValueError Circuit has 34 qubits, more than the 30 this backend supports",
        "ValueError Circuit has 34 qubits, more than the 30 this backend supports",
        "ValueError Circuit has 30 qubits, more than the 25 this backend supports",
        "ValueError Circuit has 34 qubits, more than the 25 this backend supports",
    ]
    assert p.stderr == ""  # failed runs are not printed: the korvane logger has a NullHandler


def test_memory_refusals_under_an_address_space_cap():
    p = run_script("""
        import json, resource
        from korvane.backends.qsim_simulator import QsimBackend
        from korvane.backends.lightning_simulator import LightningBackend
        from korvane.core import UnifiedCircuit, GateType
        q, l = QsimBackend(num_threads=1), LightningBackend()
        bell = UnifiedCircuit(2)
        bell.add_gate(GateType.H, targets=[0])
        bell.add_gate(GateType.CNOT, targets=[0, 1])
        q.execute(bell, shots=10), l.execute(bell, shots=10)  # everything loaded before the cap
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        cap = used + 768 * 1024**2
        resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
        out = []
        for run in (lambda: q.get_state_vector(UnifiedCircuit(28)), lambda: l.get_state_vector(UnifiedCircuit(25)),
                    lambda: l.execute(bell, shots=10**8), lambda: q.execute(bell, shots=10**8)):
            try:
                run()
                out.append("ran")
            except MemoryError as e:
                out.append(str(e))
        out.append(sorted(q.execute(bell, shots=100).counts))
        print(json.dumps(out))
    """)
    assert p.returncode == 0, p.stderr[-2000:]
    out = json.loads(p.stdout)
    for text, start in zip(
        out,
        [
            "A state of 28 qubits needs 4294967296 bytes",
            "A state of 25 qubits needs 1073741824 bytes",
            "100000000 shots need 3200000000 bytes for their results",
            "100000000 shots need 1600000000 bytes for their results",
        ],
    ):
        assert text.startswith(start + ", more than the ") and text.endswith(" bytes of memory available"), text
    assert out[4] == ["00", "11"]  # a small run still works under the cap


INTERRUPTIBLE = {
    "mock sampling": """
        import asyncio
        from korvane.backends import backend_protocol as bp
        from korvane.backends.backend_hub import MockQuantumBackend
        c = bp.CircuitBuilder(2).h(0).cnot(0, 1).build()
        run = lambda: asyncio.run(MockQuantumBackend().execute_circuit(c, shots=2**31 - 1))
    """,
    "state evolution": """
        from korvane.core import UnifiedCircuit, GateType
        from korvane.verification import equivalence
        c = UnifiedCircuit(11)
        for i in range(40000):
            c.add_gate(GateType.H, targets=[i % 11])
            c.add_gate(GateType.CNOT, targets=[i % 11, (i + 1) % 11])
        run = lambda: equivalence._circuit_to_matrix(c)
    """,
}


@pytest.mark.parametrize("setup", INTERRUPTIBLE.values(), ids=INTERRUPTIBLE.keys())
def test_ctrl_c_stops_long_native_loops(setup):
    # A shell that starts jobs in the background leaves SIGINT ignored; Python then installs no handler.
    code = textwrap.dedent(setup) + textwrap.dedent("""
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        print("running", flush=True)
        try:
            run()
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
    """)
    env = dict(os.environ, PYTHONPATH=SRC)
    p = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
    )
    try:
        assert p.stdout.readline() == "running\n"
        time.sleep(1.0)
        p.send_signal(signal.SIGINT)
        start = time.monotonic()
        out, err = p.communicate(timeout=20)
        assert time.monotonic() - start < 5
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert out == "interrupted\n", err[-2000:]
    assert p.returncode == 0


def test_a_failed_run_is_logged_without_printing_anything():
    # Without a handler of the application's, logging's last-resort handler would print the error.
    p = run_script("""
        import logging
        import cirq
        from korvane.backends.qsim_simulator import QsimBackend
        from korvane.core import UnifiedCircuit
        assert [type(h) for h in logging.getLogger("korvane").handlers] == [logging.NullHandler]
        assert logging.getLogger().handlers == []  # nothing else configured
        b = QsimBackend(num_threads=1)
        q = cirq.LineQubit(0)
        b._unified_to_cirq = lambda c: cirq.Circuit(cirq.X(q), cirq.measure(q, key="other"))
        try:
            b.execute(UnifiedCircuit(1), shots=5)
        except KeyError as e:
            print("KeyError", e)
    """)
    assert (p.returncode, p.stdout, p.stderr) == (0, "KeyError 'result'\n", "")
