"""setup_ionq_devices: the standard IonQ names in a backend manager, through the local IonQ service."""

import logging
import sys

import pytest
from korvane.backends.backend_hub import BackendManager, create_default_backend_hub, setup_ionq_devices
from korvane.backends.backend_protocol import GateType as G
from korvane.backends.backend_protocol import QuantumCircuit, QuantumGate
from korvane.backends.cirq_ionq_bridge import CirqIonQBackend
from korvane.backends.qiskit_ionq_bridge import QiskitIonQBackend

from fakes.ionq_service import VALID_KEY, completed

LOGGER = "korvane.backends.backend_hub"
STANDARD = {
    "ionq_sim_cirq": (CirqIonQBackend, "simulator", "IonQ simulator via Cirq"),
    "ionq_aria_cirq": (CirqIonQBackend, "qpu.aria-1", "IonQ Aria QPU via Cirq"),
    "ionq_sim_qiskit": (QiskitIonQBackend, "simulator", "IonQ simulator via Qiskit"),
}


def registered(manager):
    return list(manager._backends)


@pytest.mark.parametrize(
    "flags, names",
    [
        ({}, ["ionq_sim_cirq", "ionq_aria_cirq"]),
        ({"use_qiskit": True}, ["ionq_sim_cirq", "ionq_aria_cirq", "ionq_sim_qiskit"]),
        ({"use_cirq": False, "use_qiskit": True}, ["ionq_sim_qiskit"]),
    ],
)
@pytest.mark.asyncio
async def test_standard_names(flags, names, ionq_service):
    manager = BackendManager()
    assert await setup_ionq_devices(manager, VALID_KEY, **flags) is manager
    assert registered(manager) == names and manager.get_default_backend_name() == names[0]
    for name in names:
        cls, target, description = STANDARD[name]
        backend = manager.get_backend(name)
        assert type(backend) is cls and (backend.target, backend.api_key, backend.noise_model) == (
            target,
            VALID_KEY,
            None,
        )
        assert manager._backend_metadata[name] == {"description": description}
        assert not backend.is_available()  # nothing is initialized here
    assert ionq_service.requests == []


@pytest.mark.asyncio
async def test_default_manager_keeps_its_default_and_nothing_runs_without_flags(caplog):
    manager = create_default_backend_hub()
    caplog.clear()
    await setup_ionq_devices(manager, "", use_cirq=False)
    assert registered(manager) == ["mock_ideal"] and caplog.records == []
    await setup_ionq_devices(manager, "")  # an empty key is passed on unchanged
    assert manager.get_default_backend_name() == "mock_ideal"
    assert manager.get_backend("ionq_sim_cirq").api_key == ""


@pytest.mark.asyncio
async def test_setting_up_twice_overwrites_in_place(caplog):
    manager = BackendManager()
    await setup_ionq_devices(manager, VALID_KEY)
    first = manager.get_backend("ionq_sim_cirq")
    await setup_ionq_devices(manager, VALID_KEY)
    assert registered(manager) == ["ionq_sim_cirq", "ionq_aria_cirq"]
    assert manager.get_backend("ionq_sim_cirq") is not first
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    assert warnings == [
        "Backend ionq_sim_cirq already registered, overwriting",
        "Backend ionq_aria_cirq already registered, overwriting",
    ]
    assert VALID_KEY not in caplog.text


@pytest.mark.asyncio
async def test_a_missing_adapter_is_skipped_with_a_warning(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "korvane.backends.cirq_ionq_bridge", None)
    manager = await setup_ionq_devices(BackendManager(), VALID_KEY, use_qiskit=True)
    assert registered(manager) == ["ionq_sim_qiskit"]
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == [
        "cirq-ionq not installed, skipping Cirq backends"
    ]


def test_arguments_are_checked_when_the_call_is_made_and_it_never_suspends():
    with pytest.raises(TypeError, match="Argument 'api_key' has incorrect type"):
        setup_ionq_devices(BackendManager(), None)
    manager = BackendManager()
    coroutine = setup_ionq_devices(manager, VALID_KEY, use_qiskit=1)
    with pytest.raises(StopIteration) as done:
        coroutine.send(None)
    assert done.value.value is manager and len(registered(manager)) == 3


@pytest.mark.filterwarnings("ignore:Transpiler default optimization_level")
@pytest.mark.asyncio
async def test_registered_backends_run_through_the_manager(ionq_service):
    pytest.importorskip("cirq_ionq")
    pytest.importorskip("qiskit_ionq")
    manager = await setup_ionq_devices(BackendManager(), VALID_KEY, use_qiskit=True)
    await manager.initialize_all()
    assert all(manager.get_backend(name).is_available() for name in registered(manager))
    circuit = QuantumCircuit(2, gates=[QuantumGate(G.PAULI_X, [0])])
    for name in ["ionq_sim_cirq", "ionq_sim_qiskit"]:
        ionq_service.plan(completed({"10": 1.0}))
        result = await manager.get_backend(name).execute_circuit(circuit, 100)
        assert result.counts == {"10": 100}
    assert [body["backend"] for body in ionq_service.submissions] == ["simulator", "simulator"]
    await manager.close_all()


WITHOUT_KITS = r"""
import asyncio, sys
for name in ("cirq", "cirq_ionq", "qiskit", "qiskit_ionq"):
    sys.modules[name] = None
from korvane.backends.backend_hub import BackendManager, setup_ionq_devices
from korvane.backends.backend_protocol import QuantumCircuit

async def main():
    manager = await setup_ionq_devices(BackendManager(), "key", use_qiskit=True)
    for name in ("ionq_sim_cirq", "ionq_sim_qiskit"):
        backend = manager.get_backend(name)
        assert backend.get_capabilities().max_qubits == 29
        assert backend.get_backend_info()["version"] == "unknown"
        assert backend.estimate_cost(QuantumCircuit(1), 10) == 0.0
        try:
            await backend.initialize()
        except ImportError as error:
            print(error)
    await manager.initialize_all()

asyncio.run(main())
"""


def test_adapters_load_and_answer_without_the_vendor_kits():
    import os
    import subprocess

    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run([sys.executable, "-c", WITHOUT_KITS], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "cirq-ionq not installed. Install with: pip install cirq-ionq",
        "qiskit-ionq not installed. Install with: pip install qiskit-ionq",
    ]
