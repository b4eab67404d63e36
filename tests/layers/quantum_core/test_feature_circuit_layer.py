"""QuantumFeatureExtractor and its QuantumCircuit record: circuit layout, text form, encoding, features, and the
whole layer on the runtime's simulator client against PennyLane."""

import asyncio
import hashlib
import inspect

import numpy as np
import pytest
from korvane.layers.quantum_core.feature_circuit_layer import QuantumCircuit, QuantumFeatureExtractor
from korvane.runtime.nonblocking_runner import AsyncQuantumExecutor
from korvane.runtime.service_client import SimulatorClient

from korvane.layers.quantum_core import feature_circuit_layer as fcl

pytestmark = pytest.mark.timeout(60)


def cnots(pqc):
    return [(g["control"], g["target"]) for g in pqc.gates if g["type"] == "CNOT"]


class CountingClient(SimulatorClient):
    """The simulator client, counting the circuits it is asked to evaluate."""

    def __init__(self):
        super().__init__()
        self.evaluated = 0

    async def submit_batch(self, circuits):
        self.evaluated += len(circuits)
        return await super().submit_batch(circuits)


# ---------------------------------------------------------------- circuit record and layout


def test_record_is_a_plain_dataclass_distinct_from_the_other_circuits():
    import dataclasses

    from korvane.backends.backend_protocol import QuantumCircuit as BackendCircuit
    from korvane.layers.quantum_core.circuit_regularizers import QuantumCircuit as RegularizerCircuit

    assert [f.name for f in dataclasses.fields(QuantumCircuit)] == [
        "n_qubits",
        "gates",
        "parameters",
        "measurement_bases",
    ]
    assert QuantumCircuit not in (BackendCircuit, RegularizerCircuit)
    c = QuantumCircuit(2, [], {"a": 1}, ["Z"])
    assert c == QuantumCircuit(n_qubits=2, gates=[], parameters={"a": 1}, measurement_bases=["Z"])
    assert QuantumCircuit.__hash__ is None
    assert str(c) == "QuantumCircuit(n_qubits=2, gates=[], parameters={'a': 1}, measurement_bases=['Z'])"


@pytest.mark.parametrize(
    "entanglement, n, gates, pairs",
    [
        ("full", 4, 43, [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)] * 3),
        ("linear", 4, 34, [(0, 1), (1, 2), (2, 3)] * 3),
        ("circular", 4, 37, [(0, 1), (1, 2), (2, 3), (3, 0)] * 3),
        ("Full", 4, 25, []),
        ("circular", 2, 19, [(0, 1), (1, 0)] * 3),
    ],
)
def test_variational_circuit_layout(entanglement, n, gates, pairs):
    layer = QuantumFeatureExtractor(n, entanglement=entanglement, backend="simulator")
    pqc = layer.pqc
    assert len(pqc.gates) == gates and cnots(pqc) == pairs
    assert pqc.gates[0] == {"type": "encoding", "method": "amplitude", "qubits": list(range(n))}
    assert list(pqc.gates[1]) == ["type", "qubit", "param"] and list(pqc.gates[-1].keys())[0] == "type"
    assert pqc.gates[1:3] == [
        {"type": "RY", "qubit": 0, "param": "theta_0_0_y"},
        {"type": "RZ", "qubit": 0, "param": "theta_0_0_z"},
    ]
    assert pqc.parameters is layer.parameters and pqc.measurement_bases is layer.measurement_bases
    assert list(layer.parameters) == [f"theta_{l}_{q}_{a}" for l in range(3) for q in range(n) for a in "yz"]


def test_construction_attributes_config_and_executor(monkeypatch):
    layer = QuantumFeatureExtractor(n_qubits=8, depth=4)
    assert (layer.output_dim, layer.n_parameters, layer.measurement_bases) == (24, 64, ["Z", "X", "Y"])
    assert (layer.entanglement, layer.backend, layer.backend_instance) == ("full", "ionq", None)
    assert type(layer.executor) is AsyncQuantumExecutor and layer.executor.backend_name == "ionq"
    assert QuantumFeatureExtractor(4).get_config() == {
        "n_qubits": 4,
        "depth": 3,
        "entanglement": "full",
        "measurement_bases": ["Z", "X", "Y"],
        "backend": "ionq",
        "output_dim": 12,
    }
    bases = ["Z"]
    layer = QuantumFeatureExtractor(
        4.7, 0.0, "linear", bases, "simulator", None, batch_size=5, backend_kwargs={"api_key": "secret"}
    )
    assert (layer.n_qubits, layer.depth, layer.output_dim, layer.n_parameters) == (4, 0, 4, 0)
    assert layer.measurement_bases is bases and layer.executor.batch_size == 5
    assert layer.pqc.gates == [{"type": "encoding", "method": "amplitude", "qubits": [0, 1, 2, 3]}]
    assert "secret" not in repr(layer.get_config())
    assert QuantumFeatureExtractor(2, measurement_bases=[]).measurement_bases == ["Z", "X", "Y"]
    assert list(inspect.signature(QuantumFeatureExtractor).parameters) == [
        "n_qubits",
        "depth",
        "entanglement",
        "measurement_bases",
        "backend",
        "backend_instance",
        "kwargs",
    ]


def test_runtime_is_imported_at_every_construction(monkeypatch):
    import korvane.runtime

    made = []

    class Recorder:
        def __init__(self, **kwargs):
            made.append(kwargs)

    monkeypatch.setattr(korvane.runtime, "AsyncQuantumExecutor", Recorder)
    marker = object()
    layer = QuantumFeatureExtractor(2, backend_instance=marker, max_concurrent=3)
    assert type(layer.executor) is Recorder
    assert made == [{"backend": "ionq", "backend_instance": marker, "max_concurrent": 3}]


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"n_qubits": "4"}, TypeError, "Argument 'n_qubits' has incorrect type (expected int, got str)"),
        ({"n_qubits": 2, "entanglement": None}, TypeError, "Argument 'entanglement'"),
        ({"n_qubits": 2, "measurement_bases": ("Z",)}, TypeError, "Argument 'measurement_bases'"),
        ({"n_qubits": 2, "backend": "nowhere"}, ValueError, "Unknown backend: nowhere"),
        ({"n_qubits": 2, "retries": 3}, TypeError, "retries"),
    ],
)
def test_construction_refusals(kwargs, error, text):
    with pytest.raises(error) as info:
        QuantumFeatureExtractor(**kwargs)
    assert text in str(info.value)


def test_hash_is_structural_md5():
    layer = QuantumFeatureExtractor(4, backend="simulator")
    assert layer.pqc.hash() == hashlib.md5(b"4_43_['Z', 'X', 'Y']").hexdigest() == "76303e1d962f8f0fa9a7b0f1919328fa"
    other = QuantumCircuit(4, [{"type": "x"}] * 43, {"theta": 1.0}, ["Z", "X", "Y"])
    assert other.hash() == layer.pqc.hash()
    assert QuantumCircuit(1, [], {}, "ZX").hash() == hashlib.md5(b"1_0_ZX").hexdigest()


def test_initial_angles_replay_numpy_randn():
    np.random.seed(7)
    layer = QuantumFeatureExtractor(3, depth=2, backend="simulator")
    np.random.seed(7)
    expected = [0.1 * np.random.randn() for _ in range(12)]
    assert list(layer.parameters.values()) == expected
    assert all(type(v) is float for v in layer.parameters.values())


def test_set_parameters_from_array_and_dict():
    layer = QuantumFeatureExtractor(2, depth=2, backend="simulator")
    before = layer.parameters
    with pytest.raises(IndexError):
        layer.set_parameters(np.arange(7.0))
    assert layer.parameters is before and layer.pqc.parameters is before
    layer.set_parameters(np.arange(9.0))
    assert list(layer.parameters.items())[:3] == [("theta_0_0_y", 0.0), ("theta_0_0_z", 1.0), ("theta_0_1_y", 2.0)]
    assert layer.parameters["theta_1_1_z"] == 7.0 and type(layer.parameters["theta_1_1_z"]) is np.float64
    assert layer.pqc.parameters is layer.parameters
    given = {"anything": 1}
    layer.set_parameters(given)
    given["later"] = 2
    assert layer.parameters is given and layer.pqc.parameters is given


def test_bind_data_copies_parameters_and_shares_gates():
    layer = QuantumFeatureExtractor(2, depth=1, backend="simulator")
    row = np.array([0.6, 0.8, 0.0, 0.0])
    a, b = layer.pqc.bind_data(row), layer.pqc.bind_data(row)
    assert a.parameters["data"] is row and "data" not in layer.pqc.parameters
    assert a.parameters is not b.parameters and a.gates is not layer.pqc.gates
    assert all(x is y for x, y in zip(a.gates, layer.pqc.gates)) and a.measurement_bases is layer.pqc.measurement_bases
    rebound = QuantumCircuit(1, [], {"data": 1, "z": 2}, ["Z"]).bind_data(3)
    assert list(rebound.parameters.items()) == [("data", 3), ("z", 2)]
    with pytest.raises(TypeError):
        QuantumCircuit(1, [], None, ["Z"]).bind_data(row)


# ---------------------------------------------------------------- text form (the cache key)


def test_text_form_keeps_the_standard_form_for_short_rows():
    c = QuantumCircuit(2, [], {"data": np.array([0.6, 0.8, 0.0, 0.0])}, ["Z"])
    assert (
        str(c) == "QuantumCircuit(n_qubits=2, gates=[], parameters={'data': array([0.6, 0.8, 0. , 0. ])}, "
        "measurement_bases=['Z'])"
    )
    f32 = QuantumCircuit(1, [], {"data": np.array([0.5, 0.25], dtype=np.float32)}, ["Z"])
    assert "array([0.5 , 0.25], dtype=float32)" in str(f32)


def test_text_form_tells_apart_long_rows_and_last_digits():
    a = np.linspace(0.0, 1.0, 1024)
    b = a.copy()
    b[500] += 1e-3
    c = a.copy()
    c[3] = np.nextafter(c[3], 1.0)
    assert repr(a) == repr(b)  # NumPy's own text abbreviates past 1,000 entries
    texts = {str(QuantumCircuit(10, [], {"data": v}, ["Z"])) for v in (a, b, c)}
    assert len(texts) == 3
    before = np.get_printoptions()
    str(QuantumCircuit(10, [], {"data": a}, ["Z"]))
    assert np.get_printoptions() == before


def test_rows_that_numpy_prints_alike_are_evaluated_separately():
    client = CountingClient()
    layer = QuantumFeatureExtractor(10, depth=1, entanglement="linear", backend_instance=client)
    rows = np.tile(np.linspace(0.1, 1.0, 1024), (2, 1))
    rows[1, 500] += 1e-3

    async def run():
        try:
            return await layer.call_async(rows)
        finally:
            await layer.executor.shutdown()

    features = asyncio.run(run())
    assert client.evaluated == 2 and features.shape == (2, 30)
    assert not np.array_equal(features[0], features[1])


# ---------------------------------------------------------------- encoding and features


def test_encode_batch_normalizes_then_pads_or_cuts():
    layer = QuantumFeatureExtractor(2, backend="simulator")
    out = layer._encode_batch(np.array([[3.0, 4.0], [0.0, 0.0]]))
    assert out.shape == (2, 4) and out.dtype == np.float64
    np.testing.assert_allclose(out[0], [0.6, 0.8, 0.0, 0.0], rtol=1e-8)
    assert not out[1].any()
    wide = np.arange(1.0, 7.0)[None]
    np.testing.assert_array_equal(layer._encode_batch(wide), (wide / (np.linalg.norm(wide) + 1e-8))[:, :4])


def test_extract_features_is_basis_major_float32():
    layer = QuantumFeatureExtractor(2, measurement_bases=["Z", "X"], backend="simulator")
    results = [{"expectations": {"Z": [0.1, 0.2], "X": np.array([0.3, 0.4]), "Y": [9, 9]}}]
    out = layer._extract_features(results)
    assert out.dtype == np.float32 and out.tolist() == np.float32([[0.1, 0.2, 0.3, 0.4]]).tolist()
    empty = layer._extract_features([])
    assert empty.shape == (0,) and empty.dtype == np.float32
    with pytest.raises(KeyError):
        layer._extract_features([{"expectations": {"Z": [0.1, 0.2]}}])
    with pytest.raises(TypeError):
        layer._extract_features(({"expectations": {}},))


def test_simulated_results_replay_numpy():
    layer = QuantumFeatureExtractor(3, backend="sim-name", backend_instance=SimulatorClient())
    rows = np.random.rand(2, 8)
    np.random.seed(3)
    results = layer._execute_circuits_sync(rows)
    np.random.seed(3)
    for row, result in zip(rows, results):
        assert list(result) == ["expectations", "counts", "metadata"]
        assert result["counts"] == {} and result["metadata"] == {"backend": "sim-name"}
        for basis in ["Z", "X", "Y"]:
            expected = np.tanh(row[:3] + 0.1 * np.random.randn(3))
            np.testing.assert_array_equal(result["expectations"][basis], expected)
            assert np.all(np.abs(expected) < 1)


# ---------------------------------------------------------------- end to end against PennyLane

PATTERNS = {
    "full": lambda n: [(i, j) for i in range(n) for j in range(i + 1, n)],
    "linear": lambda n: [(i, i + 1) for i in range(n - 1)],
    "circular": lambda n: [(i, (i + 1) % n) for i in range(n)],
}


@pytest.mark.parametrize("entanglement", sorted(PATTERNS))
def test_features_match_pennylane(entanglement):
    qml = pytest.importorskip("pennylane")
    n, depth = 3, 2
    np.random.seed(11)
    layer = QuantumFeatureExtractor(n, depth=depth, entanglement=entanglement, backend="simulator")
    inputs = np.random.randn(4, 6)
    dev = qml.device("default.qubit", wires=n)

    @qml.qnode(dev)
    def reference(row):
        qml.AmplitudeEmbedding(row, wires=range(n), normalize=True, pad_with=0.0)
        for l in range(depth):
            for q in range(n):
                qml.RY(layer.parameters[f"theta_{l}_{q}_y"], wires=q)
                qml.RZ(layer.parameters[f"theta_{l}_{q}_z"], wires=q)
            for c, t in PATTERNS[entanglement](n):
                qml.CNOT(wires=[c, t])
        return [qml.expval(op(q)) for op in (qml.PauliZ, qml.PauliX, qml.PauliY) for q in range(n)]

    async def run():
        try:
            return await layer.call_async(inputs, training=True)
        finally:
            await layer.executor.shutdown()

    features = asyncio.run(run())
    expected = np.array([np.array(reference(row)) for row in inputs])
    assert features.dtype == np.float32 and features.shape == (4, 9)
    np.testing.assert_allclose(features, expected, atol=1e-6)


def test_empty_batch_gives_an_empty_matrix():
    layer = QuantumFeatureExtractor(2, backend="simulator")

    async def run():
        try:
            return await layer.call_async(np.zeros((0, 4)))
        finally:
            await layer.executor.shutdown()

    out = asyncio.run(run())
    assert out.shape == (0,) and out.dtype == np.float32


def test_call_async_checks_arguments_at_the_call():
    layer = QuantumFeatureExtractor(2, backend="simulator")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'inputs'"):
        layer.call_async()
    assert inspect.iscoroutinefunction(QuantumFeatureExtractor.call_async)
    assert inspect.iscoroutinefunction(QuantumFeatureExtractor._execute_circuits_async)
    assert fcl.QuantumFeatureExtractor is QuantumFeatureExtractor
