"""The PyTorch circuit executor and the byte-tensor encoding of circuits."""

import asyncio
import collections
import gc
import hashlib
import json
import warnings

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from korvane.backends.backend_protocol import ExecutionResult  # noqa: E402
from korvane.torch.autograd_runner import PyTorchCircuitExecutor, circuit_to_tensor, tensor_to_circuit  # noqa: E402

from builders.state_vector_backend import SingleBackendHub, StateVectorBackend  # noqa: E402
from korvane.core import GateType, Parameter, UnifiedCircuit  # noqa: E402
from korvane.torch import autograd_runner, gradients  # noqa: E402


def two_qubit_circuit(name="theta"):
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.RY, targets=[0], parameters={"angle": Parameter(name)})
    c.add_gate(GateType.CNOT, targets=[0, 1])
    return c


class Recording:
    """A backend with a synchronous entry that records its keywords and answers with a fixed result."""

    name = "recording"

    def __init__(self, result=None, error=None):
        self.result = ExecutionResult(counts={"00": 1}, probabilities={}, total_shots=1) if result is None else result
        self.error = error
        self.calls = []

    def execute_circuit_sync(self, circuit, **kwargs):
        self.calls.append((circuit, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


class AsyncOnly:
    name = "async_only"

    def __init__(self, result):
        self.result = result
        self.calls = []

    async def execute_circuit(self, circuit, **kwargs):
        self.calls.append(kwargs)
        return self.result


def executor_on(backend, **kwargs):
    return PyTorchCircuitExecutor("recording", backend_hub=SingleBackendHub(backend), **kwargs)


# ------------------------------------------------------------------ construction and arguments


@pytest.mark.parametrize(
    "shots, stored, sent", [(None, None, 1000), (0, 0, 1000), (100.7, 100, 100), (True, 1, 1), (250, 250, 250)]
)
def test_shot_count_goes_out_as_shots(shots, stored, sent):
    backend = Recording()
    ex = executor_on(backend, shots=shots)
    assert ex.shots == stored and type(ex.shots) is type(stored)
    ex.execute(two_qubit_circuit(), {"theta": 0.1})
    assert backend.calls[0][1] == {"shots": sent}


def test_async_backend_receives_shots():
    backend = AsyncOnly(ExecutionResult(counts={"01": 4}, probabilities={}, total_shots=4))
    out = executor_on(backend, shots=250).execute(two_qubit_circuit(), {"theta": 0.1})
    assert backend.calls == [{"shots": 250}]
    assert out.tolist() == [1.0, -1.0]


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: PyTorchCircuitExecutor(None), "Argument 'backend' has incorrect type (expected str, got NoneType)"),
        (
            lambda: PyTorchCircuitExecutor(type("S", (str,), {})("mock_ideal")),
            "Argument 'backend' has incorrect type (expected str, got S)",
        ),
        (lambda: PyTorchCircuitExecutor(shots="100"), "Argument 'shots' has incorrect type (expected int, got str)"),
        (
            lambda: PyTorchCircuitExecutor().execute(two_qubit_circuit(), collections.OrderedDict(theta=0.1)),
            "Argument 'parameters' has incorrect type (expected dict, got collections.OrderedDict)",
        ),
        (
            lambda: PyTorchCircuitExecutor().execute_batch((two_qubit_circuit(),), [{}]),
            "Argument 'circuits' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: PyTorchCircuitExecutor().execute_batch([two_qubit_circuit()], ({},)),
            "Argument 'parameters_list' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: PyTorchCircuitExecutor()._compute_expectations([1, 0], None),
            "Argument 'n_qubits' has incorrect type (expected int, got NoneType)",
        ),
    ],
)
def test_argument_refusals(call, text):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == text


def test_registry_lookup():
    ex = PyTorchCircuitExecutor("")
    assert ex.backend_name == "" and ex.backend is ex.backend_hub.get_backend("mock_ideal")
    assert ex._execution_memo == {} and ex.cache_circuits is True
    with pytest.raises(ValueError) as err:
        PyTorchCircuitExecutor("nope")
    assert str(err.value) == "Backend 'nope' not found. Available backends: mock_ideal"


# ------------------------------------------------------------------ reading results


class Measured:
    def __init__(self, measurements):
        self.measurements = measurements


class Both(Measured):
    def state_vector(self):
        return np.array([1, 0, 0, 0])


ROWS = np.array([[0, 1], [0, 1], [1, 1], [0, 0]])


@pytest.mark.parametrize(
    "result, expected",
    [
        (Measured({"m": ROWS, "other": 1 - ROWS}), [0.5, -0.5]),  # first entry only; <Z> = 1 - 2 mean
        (Measured(ROWS), [0.5, -0.5]),
        (Both(ROWS), [0.5, -0.5]),  # measurements win over the state vector
        (ExecutionResult(counts={"00": 750, "11": 250}, probabilities={}, total_shots=1000), [0.5, 0.5]),
        (ExecutionResult(counts={"01": 1000}, probabilities={"00": 1.0}, total_shots=1000), [1.0, -1.0]),
        (ExecutionResult(counts={}, probabilities={"10": 0.25, "00": 0.75}, total_shots=0), [0.5, 1.0]),
    ],
)
def test_result_reading(result, expected):
    out = executor_on(Recording(result)).execute(two_qubit_circuit(), {"theta": 0.0})
    assert out.dtype == torch.float32 and not out.requires_grad
    assert out.tolist() == pytest.approx(expected)


class Unreadable:
    pass


@pytest.mark.parametrize(
    "backend, error, text",
    [
        (
            Recording(Unreadable()),
            RuntimeError,
            "Backend 'recording' returned a result of type 'Unreadable' with no measurements, state vector, counts or "
            "probabilities",
        ),
        (
            Recording(ExecutionResult(counts={}, probabilities={}, total_shots=0)),
            RuntimeError,
            "of type 'ExecutionResult'",
        ),
        (
            Recording(ExecutionResult(counts={"000": 3}, probabilities={}, total_shots=3)),
            ValueError,
            "counts key '000' has 3 characters, expected 2 (one per qubit)",
        ),
        (Recording(ExecutionResult(counts={"0": 3}, probabilities={}, total_shots=3)), ValueError, "expected 2"),
        (Recording(Measured({})), ValueError, "the result's measurements mapping is empty"),
    ],
)
def test_unreadable_results_raise(backend, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        executor_on(backend).execute(two_qubit_circuit(), {"theta": 0.0})


def test_backend_error_raises_chained_runtime_error():
    cause = ValueError("device offline")
    with pytest.raises(RuntimeError) as err:
        executor_on(Recording(error=cause)).execute(two_qubit_circuit(), {"theta": 0.0})
    assert str(err.value) == "Circuit execution failed on backend 'recording': device offline"
    assert err.value.__cause__ is cause


def test_interrupts_pass_through_unwrapped():
    with pytest.raises(KeyboardInterrupt):
        executor_on(Recording(error=KeyboardInterrupt())).execute(two_qubit_circuit(), {"theta": 0.0})


def test_none_result_raises():
    class NoneBackend(Recording):
        def execute_circuit_sync(self, circuit, **kwargs):
            return None

    with pytest.raises(RuntimeError) as err:
        executor_on(NoneBackend()).execute(two_qubit_circuit(), {"theta": 0.0})
    assert str(err.value) == "Backend 'recording' returned no result"


def test_state_vector_outputs_follow_the_parameters():
    ex = executor_on(StateVectorBackend())
    for theta in (0.0, 0.7, 2.0):
        out = ex.execute(two_qubit_circuit(), {"theta": torch.tensor(theta, requires_grad=True)})
        assert not out.requires_grad
        np.testing.assert_allclose(out.numpy(), [np.cos(theta)] * 2, atol=1e-6)


def test_binding_uses_plain_floats_and_the_unbound_circuit_is_untouched():
    backend = Recording()
    c = two_qubit_circuit()
    before = c.to_json()
    executor_on(backend).execute(c, {"theta": torch.tensor(0.5, requires_grad=True)})
    sent = json.loads(backend.calls[0][0].to_json())
    assert sent["gates"][0]["parameters"] == {"angle": 0.5}
    assert c.to_json() == before


def test_mock_default_reports_its_samples():
    np.random.seed(3)
    ex = PyTorchCircuitExecutor()
    first = ex.execute(two_qubit_circuit(), {"theta": 0.1})
    np.random.seed(3)
    again = ex.execute(two_qubit_circuit(), {"theta": 2.5})
    assert first.tolist() == again.tolist()  # the mock's samples ignore the angles
    assert all(-1.0 <= v <= 1.0 for v in first.tolist())


def test_execute_batch_pairs_like_zip():
    ex = executor_on(StateVectorBackend())
    out = ex.execute_batch([two_qubit_circuit()] * 3, [{"theta": 0.0}, {"theta": np.pi}])
    np.testing.assert_allclose(out.numpy(), [[1, 1], [-1, -1]], atol=1e-6)


# ------------------------------------------------------------------ the running-loop refusal


def test_running_loop_refused_before_the_coroutine_exists():
    backend = AsyncOnly(ExecutionResult(counts={"00": 1}, probabilities={}, total_shots=1))
    ex = executor_on(backend)

    async def inside():
        ex.execute(two_qubit_circuit(), {"theta": 0.0})

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError, match="running event loop"):
            asyncio.run(inside())
        gc.collect()
    assert backend.calls == []
    assert not [w for w in seen if "never awaited" in str(w.message)]


# ------------------------------------------------------------------ the memo


class CountingOptimizer:
    def __init__(self):
        self.calls = 0

    def optimize(self, circuit):
        self.calls += 1
        return circuit


def counting_executor(**kwargs):
    ex = executor_on(Recording(), **kwargs)
    ex.optimizer = CountingOptimizer()
    return ex


def run_memo_case(case):
    ex = counting_executor(cache_circuits=case != "off")
    c = two_qubit_circuit()
    ex.execute(c, {"theta": 0.1})
    if case == "cleared":
        ex.clear_cache()
    if case == "off later":
        ex.cache_circuits = False
    ex.execute(c, {"theta": 0.2 if case == "miss" else 0.1})
    return ex


@pytest.mark.parametrize(
    "case, simplified, entries", [("hit", 1, 1), ("miss", 2, 2), ("off", 2, 0), ("cleared", 2, 1), ("off later", 2, 1)]
)
def test_memo(case, simplified, entries):
    ex = run_memo_case(case)
    assert ex.optimizer.calls == simplified and len(ex._execution_memo) == entries


def test_memo_key_is_the_sha256_of_the_bound_json():
    ex = counting_executor()
    c = two_qubit_circuit()
    ex.execute(c, {"theta": 0.1})
    bound = c.bind_parameters({"theta": 0.1})
    key = hashlib.sha256(bound.to_json().encode("utf-8")).hexdigest()
    assert ex._hash_circuit(bound) == key and list(ex._execution_memo) == [key]


def test_memo_evicts_the_oldest_past_its_cap():
    assert PyTorchCircuitExecutor.MEMO_LIMIT == 1024
    ex = counting_executor()
    c = two_qubit_circuit()
    for i in range(1025):
        ex.execute(c, {"theta": float(i)})
    memo = ex._execution_memo
    assert len(memo) == 1024 and ex.optimizer.calls == 1025
    assert ex._hash_circuit(c.bind_parameters({"theta": 0.0})) not in memo
    ex.execute(c, {"theta": 1024.0})  # the newest is still held
    assert ex.optimizer.calls == 1025
    ex.execute(c, {"theta": 0.0})  # the evicted one is simplified again
    assert ex.optimizer.calls == 1026 and len(memo) == 1024


# ------------------------------------------------------------------ <Z> of a state vector


def qiskit_z(state, n):
    """<Z_q> by Qiskit, whose state index has qubit 0 on the least significant bit."""
    qi = pytest.importorskip("qiskit.quantum_info")
    sv = qi.Statevector(np.asarray(state, dtype=complex))
    return [float(np.real(sv.expectation_value(qi.Pauli("Z"), [q]))) for q in range(n)]


@pytest.mark.parametrize(
    "state, n",
    [
        ([0, 1, 0, 0], 2),
        (np.array([1, 0, 0, 1]) / np.sqrt(2), 2),
        (np.random.default_rng(5).normal(size=8) + 1j * np.random.default_rng(6).normal(size=8), 3),
        (torch.tensor(np.random.default_rng(7).normal(size=16), requires_grad=True), 4),
    ],
)
def test_expectations_match_qiskit(state, n):
    out = PyTorchCircuitExecutor()._compute_expectations(state, n)
    ref = state.detach().numpy() if isinstance(state, torch.Tensor) else state
    assert out.dtype == torch.float32
    np.testing.assert_allclose(out.numpy(), qiskit_z(ref, n), rtol=1e-6, atol=1e-6)


def test_expectations_read_only_the_leading_amplitudes():
    out = PyTorchCircuitExecutor()._compute_expectations([0, 1, 0, 0, 5, 5], 2)
    assert out.tolist() == [-1.0, 1.0]


@pytest.mark.parametrize(
    "state, n, text",
    [
        ([1, 0, 0], 2, "state vector has 3 amplitudes, expected 4 for 2 qubits"),
        ([1, 0], 63, "n_qubits must be at most 62, got 63"),
    ],
)
def test_expectations_refusals(state, n, text):
    with pytest.raises(ValueError) as err:
        PyTorchCircuitExecutor()._compute_expectations(state, n)
    assert str(err.value) == text


@pytest.mark.parametrize("n", [0, -3])
def test_expectations_of_no_qubits_are_empty(n):
    out = PyTorchCircuitExecutor()._compute_expectations([1, 0], n)
    assert out.shape == (0,) and out.dtype == torch.float32


# ------------------------------------------------------------------ availability flag


def test_flag_read_at_call_time(monkeypatch):
    monkeypatch.setattr(autograd_runner, "HAS_TORCH", False)
    monkeypatch.setattr(gradients, "HAS_TORCH", False)
    cases = [
        (lambda: PyTorchCircuitExecutor(), "PyTorchCircuitExecutor"),
        (lambda: circuit_to_tensor(two_qubit_circuit()), "circuit_to_tensor"),
        (lambda: tensor_to_circuit(torch.zeros(0, dtype=torch.uint8)), "tensor_to_circuit"),
        (lambda: gradients.ParameterShiftGradient(None), "ParameterShiftGradient"),
        (lambda: gradients.AdjointGradient(None), "AdjointGradient"),
    ]
    for call, name in cases:
        with pytest.raises(ImportError) as err:
            call()
        assert str(err.value) == "PyTorch is required for " + name


# ------------------------------------------------------------------ tensor encoding


def test_ascii_encoding_is_the_json_text():
    c = two_qubit_circuit()
    t = circuit_to_tensor(c)
    text = c.to_json()
    assert t.dtype == torch.uint8 and t.shape == (len(text),)
    assert bytes(t.tolist()).decode("ascii") == text
    assert tensor_to_circuit(t).to_json() == text


def test_non_ascii_names_take_several_bytes():
    c = two_qubit_circuit("θ_ψ")
    t = circuit_to_tensor(c)
    text = c.to_json()
    assert len(t) == len(text.encode("utf-8")) == len(text) + 2 * text.count("θ_ψ")
    assert tensor_to_circuit(t).to_json() == text


def test_two_dimensional_tensor_is_read_row_major():
    c = next(c for c in map(two_qubit_circuit, ["a", "ab"]) if len(c.to_json()) % 2 == 0)
    t = circuit_to_tensor(c)
    assert tensor_to_circuit(t.reshape(2, -1)).to_json() == c.to_json()
    assert tensor_to_circuit(t.reshape(-1, 2)).to_json() == c.to_json()


@pytest.mark.parametrize(
    "tensor, text",
    [
        (torch.zeros(0, dtype=torch.uint8), "Invalid circuit JSON"),
        (circuit_to_tensor(two_qubit_circuit()).to(torch.int64), "Invalid circuit JSON"),  # NUL-interleaved bytes
    ],
)
def test_undecodable_tensors(tensor, text):
    with pytest.raises(ValueError, match=text):
        tensor_to_circuit(tensor)


def hostile(**changes):
    doc = {
        "n_qubits": 2,
        "parameters": {},
        "gates": [{"gate_type": "ry", "targets": [0], "parameters": {"angle": 0.5}}],
    }
    gate = doc["gates"][0]
    for key, value in changes.items():
        (doc if key == "n_qubits" else gate)[key] = value
    return torch.tensor(list(json.dumps(doc).encode()), dtype=torch.uint8)


def test_out_of_range_qubit_named_in_the_error():
    with pytest.raises(ValueError, match=r"^Invalid circuit JSON: gate 0 targets holds qubit 99 of a 2-qubit circuit$"):
        tensor_to_circuit(hostile(targets=[99]))


@pytest.mark.parametrize(
    "tensor",
    [
        hostile(gate_type="__import__('os').system('true')"),
        hostile(gate_type="eval"),
        hostile(targets=[99]),
        hostile(n_qubits=-1),
        hostile(parameters={"angle": {"nested": [1, 2]}}),
        hostile(targets=[{"index": 0}]),
    ],
)
def test_hostile_json_refused(tensor):
    with pytest.raises(ValueError):
        tensor_to_circuit(tensor)
