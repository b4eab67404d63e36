"""Runtime backend clients: the ServiceClient contract and the local simulation of feature-extractor records."""

import abc
import asyncio
import inspect
import math

import numpy as np
import pytest
from korvane.runtime.service_client import IonQClient, ServiceClient, SimulatorClient

from builders.feature_records import QuantumCircuit, bind, cnot, encoding, random_gates, ry, rz, variational

CONTRACT = ["submit_batch", "get_status", "get_results", "cancel_job"]


def run(client, records):
    """Submits `records` as one job and returns the job's results."""

    async def go():
        job = await client.submit_batch(records)
        assert await client.get_status(job) == "completed"
        return await client.get_results(job)

    return asyncio.run(go())


def record(n, gates, params=None, data=None, bases=("Z", "X", "Y")):
    params = dict(params or {})
    if data is not None:
        params["data"] = data
        gates = [encoding(n)] + list(gates)
    return QuantumCircuit(n, list(gates), params, list(bases))


# ------------------------------------------------------------------ contract


def test_service_client_is_an_abc_of_four_coroutines():
    assert isinstance(ServiceClient, abc.ABCMeta)
    assert ServiceClient.__abstractmethods__ == frozenset(CONTRACT)
    for name in CONTRACT:
        assert inspect.iscoroutinefunction(getattr(ServiceClient, name))
        assert asyncio.iscoroutinefunction(getattr(ServiceClient, name))
    with pytest.raises(TypeError, match="abstract"):
        ServiceClient()

    class Partial(ServiceClient):
        async def submit_batch(self, circuits):
            return 1

    with pytest.raises(TypeError, match="abstract"):
        Partial()


@pytest.mark.parametrize("cls", [SimulatorClient, IonQClient])
def test_clients_meet_the_contract_and_take_any_keywords(cls):
    assert issubclass(cls, ServiceClient)
    client = cls()
    secret = cls(api_key="sk-very-secret-123", target="qpu")
    for name in CONTRACT:
        assert inspect.iscoroutinefunction(getattr(client, name))
    assert "sk-very-secret-123" not in repr(secret) + str(secret) + repr(vars(secret))
    with pytest.raises(TypeError):
        cls("positional")


# ------------------------------------------------------------------ results


def qiskit_expectations(rec):
    """Per-basis, per-qubit expectations of `rec` by Qiskit, record qubit 0 being the most significant bit."""
    from qiskit import QuantumCircuit as QiskitCircuit
    from qiskit.quantum_info import SparsePauliOp, Statevector

    n = rec.n_qubits
    dim = 2**n
    amps = np.zeros(dim, dtype=complex)
    data = np.asarray(rec.parameters["data"], dtype=complex)[:dim]
    amps[: len(data)] = data
    amps /= np.linalg.norm(amps)
    qc = QiskitCircuit(n)
    wire = lambda q: n - 1 - q  # noqa: E731
    for g in rec.gates[1:]:
        if g["type"] == "RY":
            qc.ry(rec.parameters[g["param"]], wire(g["qubit"]))
        elif g["type"] == "RZ":
            qc.rz(rec.parameters[g["param"]], wire(g["qubit"]))
        else:
            qc.cx(wire(g["control"]), wire(g["target"]))
    state = Statevector(amps).evolve(qc)
    return {
        b: [state.expectation_value(SparsePauliOp("I" * q + b + "I" * (n - 1 - q))).real for q in range(n)]
        for b in rec.measurement_bases
    }


def random_records(seed, count):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        n = int(rng.integers(1, 6))
        gates, params = random_gates(n, int(rng.integers(0, 25)), rng)
        width = int(rng.integers(1, 2**n + 3))  # shorter than, equal to and longer than 2^n
        data = rng.normal(size=width) + (1j * rng.normal(size=width) if rng.random() < 0.3 else 0)
        bases = list(rng.permutation(["Z", "X", "Y"])[: int(rng.integers(1, 4))])
        out.append(record(n, gates, params, data if rng.random() < 0.5 else list(data), bases))
    return out


@pytest.mark.parametrize("cls, backend", [(SimulatorClient, "simulator"), (IonQClient, "ionq")])
def test_expectations_match_qiskit_on_random_records(cls, backend):
    records = random_records(7, 40) + [variational(4, 3, np.random.default_rng(1)) for _ in range(1)]
    records[-1] = bind(records[-1], np.random.default_rng(2).normal(size=16))
    results = run(cls(), records)
    assert len(results) == len(records)
    for rec, result in zip(records, results):
        assert list(result) == ["expectations", "counts", "metadata"]
        assert result["counts"] == {} and result["metadata"]["backend"] == backend
        assert list(result["expectations"]) == rec.measurement_bases
        expected = qiskit_expectations(rec)
        for basis, values in result["expectations"].items():
            assert len(values) == rec.n_qubits
            np.testing.assert_allclose(values, expected[basis], atol=1e-10, rtol=0)


@pytest.mark.parametrize("n", [9, 14, 15, 16, 21])
def test_wide_states_match_numpy(n):
    """Past one sub-block of 256 amplitudes the bits above it are summed in groups of six (one partial group; one
    full; one full, then one; one full, then two; two full, then one): every value within 1e-12 of NumPy's sums
    over the same state."""
    rng = np.random.default_rng(n)
    data = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    e = run(SimulatorClient(), [record(n, [], data=data, bases=["X", "Y", "Z"])])[0]["expectations"]
    psi = data / np.linalg.norm(data)
    # Qubit q is bit n - 1 - q of the index: the middle axis of this view.
    zero, one = zip(*((v[:, 0], v[:, 1]) for v in (psi.reshape(2**q, 2, -1) for q in range(n))))
    overlap = np.array([np.sum(a.conj() * b) for a, b in zip(zero, one)])
    np.testing.assert_allclose(e["X"], 2 * overlap.real, atol=1e-12, rtol=0)
    np.testing.assert_allclose(e["Y"], 2 * overlap.imag, atol=1e-12, rtol=0)
    np.testing.assert_allclose(
        e["Z"], [np.sum(abs(a) ** 2) - np.sum(abs(b) ** 2) for a, b in zip(zero, one)], atol=1e-12, rtol=0
    )


def test_ionq_client_says_it_simulates_locally():
    meta = run(IonQClient(), [record(1, [], data=[1.0])])[0]["metadata"]
    assert meta["backend"] == "ionq" and meta.get("simulated") is True
    assert "local" in IonQClient.__doc__.lower()


def test_bell_record_gives_zeros():
    bell = record(2, [], data=np.array([1.0, 0.0, 0.0, 1.0]))
    assert run(SimulatorClient(), [bell])[0]["expectations"] == {"Z": [0.0, 0.0], "X": [0.0, 0.0], "Y": [0.0, 0.0]}


@pytest.mark.parametrize("theta", [0.0, 0.4, math.pi / 2, 2.5, -1.2])
def test_ry_rotation_gives_cos_and_sin(theta):
    rec = record(1, [ry(0, "t")], {"t": theta}, data=[1.0, 0.0])
    e = run(SimulatorClient(), [rec])[0]["expectations"]
    assert e["Z"][0] == pytest.approx(math.cos(theta), abs=1e-12)
    assert e["X"][0] == pytest.approx(math.sin(theta), abs=1e-12)
    assert e["Y"][0] == pytest.approx(0.0, abs=1e-12)


def test_qubit_zero_is_the_most_significant_bit():
    # |10>: qubit 0 is 1, qubit 1 is 0; a CNOT from qubit 0 flips qubit 1.
    e = run(
        SimulatorClient(),
        [record(2, [], data=[0, 0, 1, 0], bases=["Z"]), record(2, [cnot(0, 1)], data=[0, 0, 1, 0], bases=["Z"])],
    )
    assert [r["expectations"]["Z"] for r in e] == [[-1.0, 1.0], [-1.0, -1.0]]


@pytest.mark.parametrize(
    "data, z",
    [
        ([3.0, 4.0], [-0.28]),  # renormalised: (9 - 16) / 25
        ([0.0, 2.0, 5.0], [-1.0]),  # cut to 2 amplitudes, then renormalised
        ([1.0], [1.0]),  # padded with zeros
        ([0.0, 0.0], [0.0]),  # no amplitude: nothing to measure
    ],
)
def test_amplitudes_are_padded_cut_and_renormalised(data, z):
    e = run(SimulatorClient(), [record(1, [], data=data, bases=["Z", "X"])])[0]["expectations"]
    assert e["Z"] == pytest.approx(z, abs=1e-12)


def test_record_without_encoding_starts_from_zero_state():
    rec = QuantumCircuit(3, [ry(1, "a")], {"a": math.pi}, ["Z"])
    assert run(SimulatorClient(), [rec])[0]["expectations"]["Z"] == pytest.approx([1.0, -1.0, 1.0])


class NoGates:
    n_qubits, parameters, measurement_bases = 1, {}, ["Z"]


# (case, record, error, message pattern)
BAD_RECORDS = [
    ("unknown gate", record(1, [{"type": "H", "qubit": 0}], data=[1, 0]), ValueError, "unsupported type 'H'"),
    ("gate not a dict", record(1, [("RY", 0)]), TypeError, "dict"),
    ("record without gates", NoGates(), TypeError, "gates"),
    ("a plain dict", {"n_qubits": 1}, TypeError, "n_qubits"),
    ("too many qubits", QuantumCircuit(25, [], {}, ["Z"]), ValueError, "25 qubits.*24"),
    ("no qubits", QuantumCircuit(0, [], {}, ["Z"]), ValueError, "qubits"),
    ("qubit count not a number", QuantumCircuit("2", [], {}, ["Z"]), TypeError, "n_qubits"),
    ("qubit out of range", record(2, [ry(2, "a")], {"a": 1.0}), ValueError, "qubit 2"),
    ("negative qubit", record(2, [rz(-1, "a")], {"a": 1.0}), ValueError, "qubit -1"),
    ("missing angle", record(1, [ry(0, "nope")]), ValueError, "nope"),
    ("angle not a number", record(1, [ry(0, "a")], {"a": "x"}), TypeError, "a"),
    ("control equals target", record(2, [cnot(1, 1)]), ValueError, "CNOT"),
    ("unknown basis", record(1, [], bases=["W"]), ValueError, "'W'"),
    ("encoding without data", QuantumCircuit(1, [encoding(1)], {}, ["Z"]), ValueError, "data"),
    (
        "encoding not first",
        QuantumCircuit(1, [ry(0, "a"), encoding(1)], {"a": 0.1, "data": [1]}, ["Z"]),
        ValueError,
        "first",
    ),
    (
        "unknown encoding",
        QuantumCircuit(1, [{"type": "encoding", "method": "angle", "qubits": [0]}], {"data": [1]}, ["Z"]),
        ValueError,
        "angle",
    ),
    ("matrix data", record(1, [], data=np.ones((2, 2))), ValueError, "data"),
]


@pytest.mark.parametrize("case, rec, error, message", BAD_RECORDS, ids=[c[0] for c in BAD_RECORDS])
def test_bad_records_fail_the_submission(case, rec, error, message):
    client = SimulatorClient()
    good = record(1, [], data=[1, 0])
    with pytest.raises(error, match=message):
        asyncio.run(client.submit_batch([good, rec]))


def test_jobs_results_twice_distinct_ids_and_unknown_ids():
    async def go():
        client = SimulatorClient()
        recs = [record(1, [ry(0, "t")], {"t": 0.1 * k}, data=[1, 0]) for k in range(3)]
        a = await client.submit_batch(recs)
        b = await client.submit_batch(recs[:1])
        assert a != b and hash(a) is not None
        first = await client.get_results(a)
        assert await client.get_results(a) == first and len(first) == 3
        assert await client.cancel_job(a) is None
        assert await client.get_status(a) == "completed"
        for call in (client.get_status, client.get_results, client.cancel_job):
            with pytest.raises(ValueError, match="Unknown job"):
                await call("no-such-job")

    asyncio.run(go())


def test_finished_jobs_are_forgotten_only_after_being_reported():
    async def go():
        client = SimulatorClient()
        rec = record(1, [], data=[1, 0], bases=["Z"])
        never_asked = await client.submit_batch([rec])
        reported = []
        for _ in range(1100):
            job = await client.submit_batch([rec])
            assert await client.get_status(job) == "completed"
            await client.get_results(job)
            reported.append(job)
        assert await client.get_status(never_asked) == "completed"
        assert await client.get_results(reported[-1]) == [
            {"expectations": {"Z": [1.0]}, "counts": {}, "metadata": {"backend": "simulator"}}
        ]
        with pytest.raises(ValueError, match="Unknown job"):
            await client.get_status(reported[0])

    asyncio.run(go())
