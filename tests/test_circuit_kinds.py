"""Entry points that take one kind of circuit refuse the others where they are given: a TypeError that is also
an AttributeError (a circuit of another kind lacks what the entry reads), naming the kind given, the kind taken
and the converter between them, before anything is run or sent."""

import asyncio

import pytest

cirq = pytest.importorskip("cirq")
qiskit = pytest.importorskip("qiskit")

from korvane.backends.backend_protocol import CircuitBuilder  # noqa: E402
from korvane.core.circuit_model import CircuitKindError  # noqa: E402

from fakes.ionq_service import VALID_KEY  # noqa: E402
from korvane.core import GateType, UnifiedCircuit  # noqa: E402


def core_circuit():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, [0])
    c.add_gate(GateType.CNOT, [0, 1])
    return c


def cirq_circuit():
    q = cirq.LineQubit.range(2)
    return cirq.Circuit(cirq.H(q[0]), cirq.CNOT(*q), cirq.measure(*q, key="m"))


def qiskit_circuit():
    c = qiskit.QuantumCircuit(2, 2)
    c.h(0)
    c.cx(0, 1)
    c.measure([0, 1], [0, 1])
    return c


KINDS = {
    "core": (core_circuit, "a core circuit (korvane.core.UnifiedCircuit)"),
    "backend": (
        lambda: CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build(),
        "a backend-interface circuit (korvane.backends.backend_protocol.QuantumCircuit)",
    ),
    "cirq": (cirq_circuit, "a Cirq circuit (cirq.Circuit)"),
    "qiskit": (qiskit_circuit, "a Qiskit circuit (qiskit.QuantumCircuit)"),
}

CONVERTERS = {
    ("cirq", "core"): "convert it with UnifiedCircuit.from_cirq(circuit)",
    ("qiskit", "core"): "convert it with UnifiedCircuit.from_qiskit(circuit)",
    ("core", "cirq"): "convert it with circuit.to_cirq()",
    ("qiskit", "cirq"): "convert it with UnifiedCircuit.from_qiskit(circuit).to_cirq()",
}


def qsim(c):
    from korvane.backends.qsim_simulator import QsimBackend

    return QsimBackend().execute(c, shots=10)


def lightning(c):
    from korvane.backends.lightning_simulator import LightningBackend

    return LightningBackend().execute(c, shots=10)


def cirq_ionq(c):
    from korvane.backends.cirq_ionq_bridge import CirqIonQBackend

    return CirqIonQBackend(VALID_KEY).execute_circuit(c, shots=10)


def cirq_ionq_submit(c):
    from korvane.backends.cirq_ionq_bridge import CirqIonQBackend

    return CirqIonQBackend(VALID_KEY).submit_job_async(c, shots=10)


def qiskit_ionq(c):
    from korvane.backends.qiskit_ionq_bridge import QiskitIonQBackend

    return QiskitIonQBackend(VALID_KEY).execute_circuit(c, shots=10)


def ionq_device(c):
    from korvane.backends.ionq_device import IonQQuantumBackend

    return IonQQuantumBackend(VALID_KEY).execute_circuit(c, repetitions=10)


def circuit_cache(c):
    from korvane.ml.execution_memo import QuantumCircuitCache

    return QuantumCircuitCache().get_compiled_circuit(c, "simulator")


def equal_up_to_phase(c):
    from korvane.verification.equivalence import circuits_equal_up_to_phase

    return circuits_equal_up_to_phase(c, core_circuit())


def drawing(c):
    from korvane.visualization.circuit_drawing import visualize_circuit

    return visualize_circuit(c)


def measured_in_basis(c):
    from korvane.backends.ionq_device import IonQQuantumBackend

    return IonQQuantumBackend(VALID_KEY).measure_in_basis(c, "z")


def state_vector(backend):
    def call(c):
        module = "qsim_simulator" if backend == "QsimBackend" else "lightning_simulator"
        cls = getattr(__import__(f"korvane.backends.{module}", fromlist=[backend]), backend)
        return cls().get_state_vector(c)

    return call


def expectation(backend):
    def call(c):  # refused before the observable is read
        module = "qsim_simulator" if backend == "QsimBackend" else "lightning_simulator"
        cls = getattr(__import__(f"korvane.backends.{module}", fromlist=[backend]), backend)
        return cls().compute_expectation(c, None)

    return call


def equivalence(c):
    from korvane.verification.equivalence import check_circuit_equivalence

    return check_circuit_equivalence(core_circuit(), c)


def checker(c):
    from korvane.verification.equivalence import EquivalenceChecker

    return EquivalenceChecker().check_circuit(c, core_circuit())


def identity(c):
    from korvane.verification.formal import verify_circuit_identity

    return verify_circuit_identity(c, core_circuit())


def symbolic(c):
    from korvane.verification.formal import symbolic_circuit_analysis

    return symbolic_circuit_analysis(c)


def compiler(c):
    from korvane.compiler.routing_compiler import CircuitCompiler
    from korvane.compiler.topology import create_topology

    return CircuitCompiler(create_topology("linear", n_qubits=2)).compile(c)


def compiled(c):
    from korvane.compiler.routing_compiler import compile_circuit

    return compile_circuit(c, topology_type="linear")


# (entry as named in the message, call, the kind it takes)
ENTRIES = [
    ("QsimBackend.execute", qsim, "core"),
    ("QsimBackend.get_state_vector", state_vector("QsimBackend"), "core"),
    ("QsimBackend.compute_expectation", expectation("QsimBackend"), "core"),
    ("LightningBackend.get_state_vector", state_vector("LightningBackend"), "core"),
    ("LightningBackend.compute_expectation", expectation("LightningBackend"), "core"),
    ("IonQQuantumBackend.measure_in_basis", measured_in_basis, "cirq"),
    ("check_circuit_equivalence", equivalence, "core"),
    ("EquivalenceChecker.check_circuit", checker, "core"),
    ("verify_circuit_identity", identity, "core"),
    ("symbolic_circuit_analysis", symbolic, "core"),
    ("CircuitCompiler.compile", compiler, "core"),
    ("LightningBackend.execute", lightning, "core"),
    ("CirqIonQBackend.execute_circuit", cirq_ionq, "backend"),
    ("CirqIonQBackend.submit_job_async", cirq_ionq_submit, "backend"),
    ("QiskitIonQBackend.execute_circuit", qiskit_ionq, "backend"),
    ("IonQQuantumBackend.execute_circuit", ionq_device, "cirq"),
    ("QuantumCircuitCache", circuit_cache, "backend"),
    ("circuits_equal_up_to_phase", equal_up_to_phase, "core"),
    ("visualize_circuit", drawing, "core"),
    ("compile_circuit", compiled, "core"),
]
CASES = [(entry, call, taken, given) for entry, call, taken in ENTRIES for given in KINDS if given != taken]


@pytest.mark.parametrize("entry, call, taken, given", CASES, ids=[f"{c[0]}: {c[3]}" for c in CASES])
def test_a_circuit_of_another_kind_is_refused_by_name(ionq_service, entry, call, taken, given):
    with pytest.raises(CircuitKindError) as e:
        result = call(KINDS[given][0]())
        if hasattr(result, "__await__"):  # a coroutine: the check runs when it is awaited

            async def wait():
                return await result

            asyncio.run(wait())
    assert isinstance(e.value, TypeError) and isinstance(e.value, AttributeError)
    converter = CONVERTERS.get((given, taken), "no converter makes one from the other")
    assert str(e.value) == f"{entry} takes {KINDS[taken][1]}, not {KINDS[given][1]}; {converter}"
    assert ionq_service.requests == []  # the IonQ adapters refuse it before anything is sent


# the IonQ adapters would reach for the service; an expectation needs an observable
LOCAL = [e for e in ENTRIES if "IonQ" not in e[0] and "expectation" not in e[0]]


@pytest.mark.parametrize("entry, call, taken", LOCAL, ids=[e[0] for e in LOCAL])
def test_the_kind_an_entry_takes_passes_its_check(entry, call, taken):
    call(KINDS[taken][0]())
