"""Probabilistic error cancellation: the decomposition against the channel it inverts (NumPy and Cirq), sampling
against NumPy's own choice, the driver against a plain transcription, unbiasedness on the density-matrix hook, and
the adaptive batches.

The density-matrix hook is the native engine's noisy density-matrix path, which no public call reaches: it
runs through the test extension (`korvane._testing.native_engine.noisy_density`)."""

import dataclasses
import functools
import gc
import itertools
import logging
import math

import numpy as np
import pytest
from korvane.mitigation.quasi_probability_mitigation import (
    AdaptivePEC,
    PECResult,
    ProbabilisticErrorCanceller,
    QuasiProbabilityDecomposition,
    create_pec_mitigator,
)

from builders import controlled_circuits
from korvane._testing import native_engine as ne
from korvane.core import GateType, UnifiedCircuit

LOGGER = "korvane.mitigation.quasi_probability_mitigation"

I2 = np.eye(2)
PAULI = {
    "I": I2,
    "X": np.array([[0, 1], [1, 0]], complex),
    "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.diag([1.0 + 0j, -1.0]),
}
LETTER = {GateType.X: "X", GateType.Y: "Y", GateType.Z: "Z"}
GATE_FOR_WIDTH = {1: GateType.H, 2: GateType.CNOT, 3: GateType.TOFFOLI}


def model(rate):
    return {"type": "depolarizing", "single_qubit_error_rate": rate, "two_qubit_error_rate": rate}


class Slow(ProbabilisticErrorCanceller):
    """The same draws through an overriding hook, which takes the driver's general path."""

    def sample_from_decomposition(self, decomposition):
        return super().sample_from_decomposition(decomposition)


def gates_of(circuit):
    return [(g.gate_type, list(g.targets), dict(g.parameters)) for g in circuit.gates]


# ------------------------------------------------------------------ records and construction


def test_records_and_constructor():
    assert [f.name for f in dataclasses.fields(QuasiProbabilityDecomposition)] == [
        "operations",
        "coefficients",
        "sampling_overhead",
    ]
    assert [f.name for f in dataclasses.fields(PECResult)] == [
        "mitigated_value",
        "raw_value",
        "sampling_overhead",
        "n_samples_used",
        "variance",
        "metadata",
    ]
    p = ProbabilisticErrorCanceller()
    assert p.noise_model == {"type": "depolarizing", "single_qubit_error_rate": 0.001, "two_qubit_error_rate": 0.01}
    assert p._default_noise_model() is not p._default_noise_model()
    assert (p.max_overhead, p.n_samples) == (10.0, 1000) and type(p.rng) is np.random.RandomState
    mine = {"single_qubit_error_rate": 0.2}
    q = ProbabilisticErrorCanceller(mine, 5, 2.7, 7.9)
    assert q.noise_model is mine and q.max_overhead == 5.0 and type(q.max_overhead) is float and q.n_samples == 2
    assert q.rng.randint(1 << 30) == np.random.RandomState(7).randint(1 << 30)
    assert ProbabilisticErrorCanceller({}).noise_model["two_qubit_error_rate"] == 0.01


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"noise_model": [1]}, TypeError, "Argument 'noise_model' has incorrect type"),
        ({"n_samples": "3"}, TypeError, "Argument 'n_samples' has incorrect type"),
        ({"max_overhead": "x"}, TypeError, "Argument 'max_overhead' has incorrect type"),
        ({"seed": "1"}, TypeError, "Argument 'seed' has incorrect type"),
        ({"seed": -1}, ValueError, "Seed must be between 0 and 2**32 - 1"),
        ({"seed": 2**32}, ValueError, "Seed must be between 0 and 2**32 - 1"),
    ],
)
def test_constructor_refuses(kwargs, error, text):
    with pytest.raises(error, match=text.replace("*", r"\*")):
        ProbabilisticErrorCanceller(**kwargs)


# ------------------------------------------------------------------ decomposition


def clamp(rate, k):
    bound = (4**k - 1) / 4**k
    return 0.99 * bound if rate >= bound else rate


def expected_operations(gate_type, k):
    """The ideal gate, then each non-identity Pauli string in lexicographic order (local qubit 0 first), the
    Paulis before the gate."""
    ideal = [(gate_type, list(range(k)), {})]
    out = [ideal]
    for letters in itertools.product("IXYZ", repeat=k):
        if set(letters) == {"I"}:
            continue
        paulis = [
            ({"X": GateType.X, "Y": GateType.Y, "Z": GateType.Z}[a], [q], {}) for q, a in enumerate(letters) if a != "I"
        ]
        out.append(paulis + ideal)
    return out


@pytest.mark.parametrize("k", [1, 2, 3])
@pytest.mark.parametrize("rate", [0.0, 0.001, 0.01, 0.3, 0.5, "bound", -0.5])
def test_decomposition_table(k, rate, caplog):
    d_size = 4**k
    bound = (d_size - 1) / d_size
    eps = bound if rate == "bound" else rate
    p = ProbabilisticErrorCanceller(model(eps), max_overhead=1e9)
    with caplog.at_level(logging.DEBUG, LOGGER):
        d = p.decompose_noisy_gate(GATE_FOR_WIDTH[k], k)
    used = clamp(eps, k)
    assert caplog.messages == ([f"Error rate >= {bound!r}, PEC not applicable"] if rate == "bound" else [])
    c0 = (d_size - 1 - used) / (d_size - 1 - d_size * used)
    cp = -used / (d_size - 1 - d_size * used)
    assert d.coefficients == [c0] + [cp] * (d_size - 1)
    assert all(type(c) is float for c in d.coefficients)
    assert math.fsum(d.coefficients) == pytest.approx(1.0, abs=1e-15 * d.sampling_overhead)
    assert d.sampling_overhead == sum(abs(c) for c in d.coefficients)
    if used >= 0:
        closed = (d_size - 1 + (d_size - 2) * used) / (d_size - 1 - d_size * used)
        assert d.sampling_overhead == pytest.approx(closed, rel=1e-14)
    assert [o.n_qubits for o in d.operations] == [k] * d_size
    assert [gates_of(o) for o in d.operations] == expected_operations(GATE_FOR_WIDTH[k], k)
    # The warning limit is strict.
    for limit, warned in [(d.sampling_overhead, False), (np.nextafter(d.sampling_overhead, 0), True)]:
        p.max_overhead = float(limit)
        caplog.clear()
        with caplog.at_level(logging.WARNING, LOGGER):
            p.decompose_noisy_gate(GATE_FOR_WIDTH[k], k)
        warnings = [m for m in caplog.messages if m.startswith("Sampling overhead")]
        assert warnings == (
            [
                f"Sampling overhead {d.sampling_overhead:.2f} exceeds max {float(limit)!r}. "
                "Consider using ZNE or reducing error rate."
            ]
            if warned
            else []
        )


@pytest.mark.parametrize(
    "rate, limit, coefficients, overhead, warning",
    [
        (0.5, 4.0, [2.5, -0.5, -0.5, -0.5], 4.0, None),
        (
            0.5,
            3.9,
            [2.5, -0.5, -0.5, -0.5],
            4.0,
            "Sampling overhead 4.00 exceeds max 3.9. Consider using ZNE or reducing error rate.",
        ),
        (0.0, 10, [1.0, -0.0, -0.0, -0.0], 1.0, None),
        (-0.5, 5, [0.7, 0.1, 0.1, 0.1], 1.0, None),
        (1.5, 5, None, 149.5, "Sampling overhead 149.50 exceeds max 5.0. Consider using ZNE or reducing error rate."),
    ],
)
def test_single_qubit_goldens(rate, limit, coefficients, overhead, warning, caplog):
    p = ProbabilisticErrorCanceller({"single_qubit_error_rate": rate}, max_overhead=limit)
    with caplog.at_level(logging.WARNING, LOGGER):
        d = p.decompose_noisy_gate(GateType.RX)
    if coefficients is not None:
        assert d.coefficients == pytest.approx(coefficients, abs=1e-15)
    assert d.sampling_overhead == pytest.approx(overhead, rel=1e-12)
    assert [m for m in caplog.messages if m.startswith("Sampling")] == ([warning] if warning else [])
    if rate >= 0.75:
        assert caplog.messages[0] == "Error rate >= 0.75, PEC not applicable"


@pytest.mark.parametrize("k", [0, 4])
def test_widths_without_a_decomposition(k, caplog):
    p = ProbabilisticErrorCanceller({"single_qubit_error_rate": 0.1})  # no rate is needed
    with caplog.at_level(logging.WARNING, LOGGER):
        d = p.decompose_noisy_gate(GateType.H if k == 0 else GateType.CNOT, k)
    assert d.coefficients == [1.0] and d.sampling_overhead == 1.0 and len(d.operations) == 1
    assert d.operations[0].n_qubits == k and [list(g.targets) for g in d.operations[0].gates] == [list(range(k))]
    assert len(caplog.records) == 1 and "not mitigated" in caplog.messages[0]


def test_decomposition_reads_the_model_at_each_call():
    mine = {"single_qubit_error_rate": 0.01}
    p = ProbabilisticErrorCanceller(mine)
    with pytest.raises(KeyError, match="two_qubit_error_rate"):
        p.decompose_noisy_gate(GateType.CNOT, 2)
    mine["two_qubit_error_rate"] = 0.5
    assert p.decompose_noisy_gate(GateType.CNOT, 2.9).coefficients[0] == pytest.approx(14.5 / 7)
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        p.decompose_noisy_gate(GateType.CNOT, "2")


def operation_unitary(circuit, k, gate_matrix):
    """Local qubit 0 as the leftmost Kronecker factor; the decomposed type stands for gate_matrix."""
    u = np.eye(2**k, dtype=complex)
    for g in circuit.gates:
        if g.gate_type in LETTER:
            m = functools.reduce(np.kron, [PAULI[LETTER[g.gate_type]] if q == g.targets[0] else I2 for q in range(k)])
        else:
            m = gate_matrix
        u = m @ u
    return u


def haar_unitary(dim, rng):
    z = rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


@pytest.mark.parametrize("k, rate", [(1, 0.01), (1, 0.3), (2, 0.05), (2, 0.4), (3, 0.1)])
def test_decomposition_inverts_the_depolarizing_channel(k, rate):
    """sum_i c_i N(op_i rho op_i^dagger) == U rho U^dagger, N from Cirq's k-qubit depolarizing channel."""
    cirq = pytest.importorskip("cirq")
    rng = np.random.default_rng(k)
    dim = 2**k
    a = rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim))
    rho = a @ a.conj().T
    rho /= np.trace(rho)
    u = haar_unitary(dim, rng)
    kraus = cirq.kraus(cirq.depolarize(rate, n_qubits=k))

    def channel(m):
        return sum(kk @ m @ kk.conj().T for kk in kraus)

    d = ProbabilisticErrorCanceller(model(rate)).decompose_noisy_gate(GATE_FOR_WIDTH[k], k)
    total = sum(
        c * channel(operation_unitary(o, k, u) @ rho @ operation_unitary(o, k, u).conj().T)
        for c, o in zip(d.coefficients, d.operations)
    )
    np.testing.assert_allclose(total, u @ rho @ u.conj().T, atol=1e-13)
    # The noisy gate alone does not.
    assert np.abs(channel(u @ rho @ u.conj().T) - u @ rho @ u.conj().T).max() > 1e-3


# ------------------------------------------------------------------ sampling


def test_sampling_two_coefficients():
    p = ProbabilisticErrorCanceller(seed=11)
    ops = [UnifiedCircuit(n_qubits=1), UnifiedCircuit(n_qubits=1)]
    d = QuasiProbabilityDecomposition(ops, [2.0, -1.0], 3.0)
    draws = [p.sample_from_decomposition(d) for _ in range(9000)]
    expected = np.random.RandomState(11).choice(2, size=9000, p=[2 / 3, 1 / 3])
    assert [ops.index(o) for o, _ in draws] == expected.tolist()
    assert all(o is ops[i] for (o, _), i in zip(draws, expected))
    assert {w for _, w in draws} == {3.0, -3.0} and all(type(w) is float for _, w in draws)
    assert all((w > 0) == (i == 0) for (_, w), i in zip(draws, expected))
    share = float(np.mean(expected == 0))
    assert abs(share - 2 / 3) < 4 * math.sqrt(2 / 9 / 9000)
    # The stored overhead, not the coefficients, weighs.
    assert abs(p.sample_from_decomposition(QuasiProbabilityDecomposition(ops, [0.5, -0.5], 7.0))[1]) == 7.0


@pytest.mark.parametrize("k, rate", [(1, 0.3), (2, 0.2), (3, 0.05)])
def test_draws_follow_numpy_choice(k, rate):
    p = ProbabilisticErrorCanceller(model(rate), seed=5)
    d = p.decompose_noisy_gate(GATE_FOR_WIDTH[k], k)
    mags = np.abs(d.coefficients)
    probs = mags / sum(mags.tolist())
    reference = np.random.RandomState(5)
    for _ in range(300):
        op, weight = p.sample_from_decomposition(d)
        i = reference.choice(len(d.operations), p=probs)
        assert op is d.operations[i]
        assert weight == math.copysign(d.sampling_overhead, d.coefficients[i])
    assert p.rng.random_sample() == reference.random_sample()


@pytest.mark.parametrize(
    "ops, coefficients, text",
    [
        (2, [1.0], "'a' and 'p' must have same size"),
        (1, [1.0, -0.5], "'a' and 'p' must have same size"),
        (2, [0.0, 0.0], "probabilities contain NaN"),
        (0, [], "a must be greater than 0"),
        (2, [float("nan"), 1.0], "probabilities contain NaN"),
        (1, [1.0, "x"], "'a' and 'p' must have same size"),
        (2, [1.0, -1.0, 2.0], "'a' and 'p' must have same size"),
    ],
)
def test_sampling_refuses_bad_records(ops, coefficients, text):
    p = ProbabilisticErrorCanceller(seed=3)
    before = p.rng.get_state()[1].copy()
    d = QuasiProbabilityDecomposition([UnifiedCircuit(n_qubits=1) for _ in range(ops)], coefficients, 1.0)
    with pytest.raises(ValueError, match=text):
        p.sample_from_decomposition(d)
    assert (p.rng.get_state()[1] == before).all() and p.rng.get_state()[2] == 624
    # The driver reports the same through its own draws.
    q = ProbabilisticErrorCanceller(seed=3, n_samples=2)
    q.decompose_noisy_gate = lambda gate_type, n: d
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(GateType.H, targets=[0])
    calls = []
    with pytest.raises(ValueError, match=text):
        q.mitigate_circuit(c, calls.append)
    assert calls == []


# ------------------------------------------------------------------ the driver


def transcription(canceller, circuit, executor):
    """The driver step by step in plain Python, drawing through the canceller's own sample_from_decomposition."""
    lowerings = [canceller.decompose_noisy_gate(g.gate_type, len(g.targets)) for g in circuit.gates]
    total = 1.0
    for d in lowerings:
        total *= d.sampling_overhead
    values = []
    for _ in range(canceller.n_samples):
        sample = UnifiedCircuit(n_qubits=circuit.n_qubits)
        weight = 1.0
        for gate, d in zip(circuit.gates, lowerings):
            mags = np.abs(d.coefficients)
            i = canceller.rng.choice(len(d.operations), p=mags / sum(mags.tolist()))
            for og in d.operations[i].gates:
                targets = [gate.targets[j] for j in og.targets]
                if og.gate_type == gate.gate_type:
                    sample.add_gate(og.gate_type, targets=targets, parameters=dict(gate.parameters))
                else:
                    sample.add_gate(og.gate_type, targets=targets)
            weight *= d.sampling_overhead if d.coefficients[i] > 0 else -d.sampling_overhead
        values.append(executor(sample) * weight)
    return np.mean(values), np.var(values), executor(circuit), total


def six_gates(n=3):
    c = UnifiedCircuit(n_qubits=n)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.CNOT, targets=[0, 1])
    c.add_gate(GateType.RX, targets=[2], parameters={"angle": 0.4})
    c.add_gate(GateType.CZ, targets=[1, 2])
    c.add_gate(GateType.X, targets=[1])
    c.add_gate(GateType.CNOT, targets=[2, 0])
    return c


def recording_executor(seen):
    def executor(circuit):
        seen.append(gates_of(circuit))
        return 0.1 * len(circuit.gates) - 0.05 * sum(q for g in circuit.gates for q in g.targets)

    return executor


@pytest.mark.parametrize("cls", [ProbabilisticErrorCanceller, Slow])
def test_seeded_run_equals_the_transcription(cls):
    circuit = six_gates()
    mine, theirs = [], []
    p = cls(model(0.2), n_samples=300, seed=21)
    r = p.mitigate_circuit(circuit, recording_executor(mine))
    q = ProbabilisticErrorCanceller(model(0.2), n_samples=300, seed=21)
    mean, var, raw, total = transcription(q, circuit, recording_executor(theirs))
    assert mine == theirs
    assert (r.mitigated_value, r.variance, r.raw_value) == (mean, var, raw)
    assert r.sampling_overhead == total and r.n_samples_used == 300
    assert r.metadata == {"n_gates": 6, "noise_model": p.noise_model} and r.metadata["noise_model"] is p.noise_model
    s1, s2 = p.rng.get_state(), q.rng.get_state()
    assert (s1[1] == s2[1]).all() and s1[2:] == s2[2:]


@pytest.mark.parametrize("cls", [ProbabilisticErrorCanceller, Slow])
def test_five_qubit_mapping(cls):
    c = UnifiedCircuit(n_qubits=5)
    angle = {"angle": 0.3}
    c.add_gate(GateType.RX, targets=[3], parameters=angle)
    c.add_gate(GateType.CNOT, targets=[2, 4])
    samples, collecting = [], []

    def executor(circuit):
        samples.append(circuit)
        collecting.append(gc.isenabled())
        return 1.0

    cls(model(0.4), n_samples=200, seed=2).mitigate_circuit(c, executor)
    assert samples.pop() is c and all(collecting)
    paulis = {GateType.X, GateType.Y, GateType.Z}
    seen_pauli = set()
    for s in samples:
        assert s.n_qubits == 5 and s.parameters == {}
        rx = [g for g in s.gates if g.gate_type == GateType.RX]
        cnot = [g for g in s.gates if g.gate_type == GateType.CNOT]
        assert len(rx) == 1 and rx[0].targets == [3] and rx[0].parameters == angle
        assert rx[0].parameters is not angle and rx[0].parameters is not c.gates[0].parameters
        assert len(cnot) == 1 and cnot[0].targets == [2, 4] and cnot[0].parameters == {}
        split = s.gates.index(rx[0])
        assert all(g.gate_type in paulis and g.targets == [3] for g in s.gates[:split])
        between = s.gates[split + 1 : s.gates.index(cnot[0])]
        assert all(g.gate_type in paulis and g.parameters == {} for g in between)
        assert [g.targets[0] for g in between] == sorted(g.targets[0] for g in between)
        assert set(g.targets[0] for g in between) <= {2, 4}
        seen_pauli |= {(g.gate_type, g.targets[0]) for g in s.gates if g.gate_type in paulis}
        assert s.gates[-1] is cnot[0]
    assert seen_pauli == {(p, q) for p in paulis for q in (2, 3, 4)}
    assert len({id(g) for s in samples for g in s.gates}) == sum(len(s.gates) for s in samples)


def test_empty_circuit_and_no_samples(caplog):
    c = UnifiedCircuit(n_qubits=3)
    seen = []
    with caplog.at_level(logging.INFO, LOGGER):
        r = ProbabilisticErrorCanceller(n_samples=4, seed=0).mitigate_circuit(c, lambda x: seen.append(x) or 0.25)
    assert [len(s.gates) for s in seen] == [0] * 5 and all(s.n_qubits == 3 for s in seen) and seen[-1] is c
    assert (r.mitigated_value, r.variance, r.sampling_overhead, r.metadata["n_gates"]) == (0.25, 0.0, 1.0, 0)
    assert caplog.messages == ["Total sampling overhead: 1.00x", "PEC: raw=0.2500, mitigated=0.2500, variance=0.000000"]
    seen.clear()
    r = ProbabilisticErrorCanceller(n_samples=0).mitigate_circuit(six_gates(), lambda x: seen.append(x) or 1.0)
    assert len(seen) == 1 and math.isnan(r.mitigated_value) and math.isnan(r.variance) and r.n_samples_used == 0


def test_circuit_overhead_warning(caplog):
    c = six_gates()
    p = ProbabilisticErrorCanceller(model(0.1), n_samples=1)
    total = math.prod(p.decompose_noisy_gate(g.gate_type, len(g.targets)).sampling_overhead for g in c.gates)
    for limit, warned in [(total, False), (total * (1 - 1e-12), True)]:
        p.max_overhead = limit
        caplog.clear()
        with caplog.at_level(logging.WARNING, LOGGER):
            r = p.mitigate_circuit(c, lambda x: 0.0)
        assert r.sampling_overhead == total
        assert caplog.messages == (
            [f"Circuit overhead {total:.2f} exceeds max {limit!r}. Results may have high variance."] if warned else []
        )


def test_mitigate_metadata():
    c = six_gates()
    p = ProbabilisticErrorCanceller(n_samples=3, seed=1)
    for metadata in (None, {}):
        assert p.mitigate(c, lambda x: 0.5, metadata).metadata.keys() == {"n_gates", "noise_model"}
    r = p.mitigate(c, lambda x: 0.5, {"n_gates": 99, "tag": "a"})
    assert r.metadata["n_gates"] == 99 and r.metadata["tag"] == "a"
    calls = []
    with pytest.raises(TypeError, match="Argument 'metadata' has incorrect type"):
        p.mitigate(c, calls.append, [1])
    assert calls == []

    class Counting(ProbabilisticErrorCanceller):
        def mitigate_circuit(self, circuit, executor):
            return "overridden"

    assert Counting().mitigate(c, None) == "overridden"


@pytest.mark.parametrize("cls", [ProbabilisticErrorCanceller, Slow])
def test_mutating_executor(cls):
    c = six_gates()
    original = gates_of(c)
    seen = []

    def executor(circuit):
        seen.append(len(circuit.gates))
        c.gates.clear() if len(seen) % 2 else c.gates.extend(six_gates().gates * 3)
        for g in c.gates:
            g.parameters["angle"] = 9.0 if g.gate_type == GateType.RX else g.parameters.get("angle")
        return 1.0

    reference = cls(model(0.0), n_samples=20, seed=4).mitigate_circuit(six_gates(), lambda x: 1.0)
    r = cls(model(0.0), n_samples=20, seed=4).mitigate_circuit(c, executor)
    assert seen[:20] == [6] * 20 and r.metadata["n_gates"] == 6
    assert r.mitigated_value == reference.mitigated_value == 1.0 and original[2][2] == {"angle": 0.4}


def test_operation_qubits_outside_the_gate():
    p = ProbabilisticErrorCanceller(n_samples=1)
    bad = UnifiedCircuit(n_qubits=2)
    bad.add_gate(GateType.X, targets=[1])
    p.decompose_noisy_gate = lambda gate_type, n: QuasiProbabilityDecomposition([bad], [1.0], 1.0)
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate(GateType.H, targets=[2])
    with pytest.raises(IndexError, match="Operation qubit 1 is outside the 1 targets of gate 0"):
        p.mitigate_circuit(c, lambda x: 0.0)


# ------------------------------------------------------------------ unbiasedness


def test_constant_executor_is_unbiased():
    c = six_gates()
    p = ProbabilisticErrorCanceller(n_samples=20000, seed=8)
    r = p.mitigate_circuit(c, lambda x: 0.7)
    se = math.sqrt(r.variance / r.n_samples_used)
    assert abs(r.mitigated_value - 0.7) < 4 * se
    # Coefficients that sum to 1 / (1 - e) (or (1 + 3e) / (1 - e) on two qubits) would land outside.
    inflated = 0.7 * math.prod(1 / (1 - 0.001) if len(g.targets) == 1 else (1 + 0.03) / (1 - 0.01) for g in c.gates)
    assert abs(inflated - 0.7) > 4 * se


class ExactDepolarizing:
    """k-qubit depolarizing noise after every gate, for the density-matrix hook."""

    def __init__(self, single, double):
        self.one = [math.sqrt(1 - single) * I2] + [math.sqrt(single / 3) * PAULI[a] for a in "XYZ"]
        self.two = [math.sqrt(1 - double) * np.eye(4)] + [
            math.sqrt(double / 15) * np.kron(PAULI[a], PAULI[b])
            for a, b in itertools.product("IXYZ", repeat=2)
            if a + b != "II"
        ]

    def get_kraus_operators(self, gate_type):
        return self.two if gate_type in (GateType.CNOT, GateType.CZ, GateType.SWAP) else self.one


def zz(rho):
    return float(np.real(np.diag(rho) @ np.array([1, -1, -1, 1])))


def test_density_matrix_executor_is_unbiased():
    c = UnifiedCircuit(n_qubits=2)
    for gate_type, targets, angle in [
        (GateType.RY, [0], 0.3),
        (GateType.CNOT, [0, 1], None),
        (GateType.RX, [1], 0.2),
        (GateType.CZ, [0, 1], None),
        (GateType.H, [0], None),
        (GateType.H, [0], None),
        (GateType.CNOT, [1, 0], None),
        (GateType.RZ, [1], 0.5),
    ]:
        c.add_gate(gate_type, targets=targets, parameters={"angle": angle} if angle is not None else None)
    noise = ExactDepolarizing(0.03, 0.08)
    ideal = zz(ne.noisy_density(c, ExactDepolarizing(0.0, 0.0)))
    p = ProbabilisticErrorCanceller(
        {"type": "depolarizing", "single_qubit_error_rate": 0.03, "two_qubit_error_rate": 0.08}, 100.0, 3000, 3
    )
    r = p.mitigate_circuit(c, lambda circuit: zz(ne.noisy_density(circuit, noise)))
    sigma = math.sqrt(r.variance / r.n_samples_used)
    assert r.raw_value == pytest.approx(zz(ne.noisy_density(c, noise)), abs=1e-15)
    assert abs(r.mitigated_value - ideal) < 3 * sigma
    assert abs(r.raw_value - ideal) > 8 * sigma


def test_zero_noise_on_a_controlled_rotation_is_the_ideal_value():
    from qiskit import QuantumCircuit

    qc = QuantumCircuit(2)
    qc.h(0)
    qc.cry(1.1, 0, 1)
    c = controlled_circuits.imported(qc)

    def z1(circuit):
        p = np.abs(ne.noisy_density(circuit, ExactDepolarizing(0.0, 0.0)).diagonal())
        return float(p[0] - p[1] + p[2] - p[3])

    r = ProbabilisticErrorCanceller(model(0.0), n_samples=50, seed=4).mitigate_circuit(c, z1)
    assert r.mitigated_value == pytest.approx((1 + math.cos(1.1)) / 2, abs=1e-12)  # 0.7268


@pytest.mark.parametrize("make", controlled_circuits.case_params())
def test_zero_noise_on_controlled_circuits_is_the_ideal_value(make):
    from .conftest import qiskit_weighted_z, weighted_z

    qc = make()
    c = controlled_circuits.imported(qc)
    for cls in (ProbabilisticErrorCanceller, Slow):
        r = cls(model(0.0), n_samples=6, seed=2).mitigate_circuit(c, weighted_z)
        # every draw is the ideal operation with weight 1, so the mean is exact
        assert r.mitigated_value == pytest.approx(qiskit_weighted_z(qc), abs=1e-9)


class ControlledDepolarizing(ExactDepolarizing):
    """Two-qubit depolarizing noise after the gates of two-qubit types and after RY, used here with one control."""

    def get_kraus_operators(self, gate_type):
        return self.two if gate_type in (GateType.CNOT, GateType.RY) else self.one


def test_controlled_gates_are_cancelled_over_their_controls_too():
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.X, targets=[0])
    c.add_gate(GateType.RY, targets=[1], parameters={"angle": 0.4}, controls=[0])
    c.add_gate(GateType.CNOT, targets=[1, 0])
    c.add_gate(GateType.RY, targets=[0], parameters={"angle": -0.3}, controls=[1])
    c.add_gate(GateType.RX, targets=[1], parameters={"angle": 0.3})
    noise = ControlledDepolarizing(0.03, 0.08)
    ideal = zz(ne.noisy_density(c, ControlledDepolarizing(0.0, 0.0)))
    seen = []

    def executor(circuit):
        seen.append([(g.gate_type, list(g.targets), g.controls) for g in circuit.gates if g.gate_type == GateType.RY])
        return zz(ne.noisy_density(circuit, noise))

    p = ProbabilisticErrorCanceller(
        {"type": "depolarizing", "single_qubit_error_rate": 0.03, "two_qubit_error_rate": 0.08}, 100.0, 3000, 5
    )
    r = p.mitigate_circuit(c, executor)
    assert all(ry == [(GateType.RY, [1], [0]), (GateType.RY, [0], [1])] for ry in seen)
    sigma = math.sqrt(r.variance / r.n_samples_used)
    assert abs(r.mitigated_value - ideal) < 3 * sigma
    assert abs(r.raw_value - ideal) > 8 * sigma


# ------------------------------------------------------------------ adaptive


def one_gate():
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(GateType.H, targets=[0])
    return c


def test_adaptive_defaults_use_the_whole_budget(caplog):
    a = AdaptivePEC(seed=1)
    assert (a.n_samples, a.max_samples, a.target_precision, a.max_overhead) == (100, 10000, 0.01, 10.0)
    noisy = np.random.RandomState(0)
    calls = []

    def executor(circuit):
        calls.append(circuit)
        return 5.0 * noisy.standard_normal()

    with caplog.at_level(logging.DEBUG, LOGGER):
        r = a.mitigate_circuit(one_gate(), executor)
    added = [m for m in caplog.messages if m.startswith("Added")]
    assert added == [
        f"Added {n} samples, total: {t}"
        for n, t in [(100, 200), (200, 400), (400, 800), (800, 1600), (1600, 3200), (3200, 6400), (3600, 10000)]
    ]
    assert len(calls) == 10008 and r.n_samples_used == 10000 and a.n_samples == 100
    assert not any(m.startswith("Target precision") for m in caplog.messages)


def test_adaptive_stops_at_the_target(caplog):
    a = AdaptivePEC(noise_model=model(0.0), seed=1)
    calls = []
    with caplog.at_level(logging.INFO, LOGGER):
        r = a.mitigate_circuit(one_gate(), lambda x: calls.append(x) or 0.5)
    assert len(calls) == 101 and r.n_samples_used == 100 and r.variance == 0.0
    assert "Target precision reached with 100 samples" in caplog.messages
    caplog.clear()
    b = AdaptivePEC(initial_samples=50, max_samples=30, target_precision=0.0)
    assert b.mitigate_circuit(one_gate(), lambda x: 1.0).n_samples_used == 50
    assert not any(m.startswith(("Target", "Added")) for m in caplog.messages)


def fake_batches(monkeypatch, batches):
    queue = list(batches)

    def fake(self, circuit, executor):
        mean, variance = queue.pop(0)
        return PECResult(mean, 0.1, 2.0, self.n_samples, variance, {"n_gates": 1})

    monkeypatch.setattr(ProbabilisticErrorCanceller, "mitigate_circuit", fake)
    return queue


def test_adaptive_pooling(monkeypatch):
    fake_batches(monkeypatch, [(0.5, 0.04), (0.7, 0.02)])
    r = AdaptivePEC(initial_samples=100, max_samples=200, target_precision=1e-9).mitigate_circuit(None, None)
    assert (r.mitigated_value, r.variance, r.n_samples_used) == (pytest.approx(0.6), pytest.approx(0.03), 200)
    assert (r.raw_value, r.sampling_overhead) == (0.1, 2.0)
    queue = fake_batches(monkeypatch, [(0.5, float("nan"))] * 4)
    a = AdaptivePEC(initial_samples=10, max_samples=80)
    assert a.mitigate_circuit(None, None).n_samples_used == 80 and queue == [] and a.n_samples == 10


@pytest.mark.parametrize("initial", [0, -3])
def test_adaptive_refuses_no_first_batch(initial):
    a = AdaptivePEC(initial_samples=initial)
    calls = []
    with pytest.raises(ValueError, match=f"n_samples must be at least 1 for adaptive sampling, got {initial}"):
        a.mitigate_circuit(one_gate(), calls.append)
    assert calls == [] and a.n_samples == initial


def test_adaptive_restores_n_samples_after_an_error():
    a = AdaptivePEC(initial_samples=20, max_samples=1000, target_precision=0.0, seed=2)
    calls, failing = [], [True]

    def executor(circuit):
        calls.append(circuit)
        if len(calls) == 30 and failing and failing.pop():
            raise RuntimeError("device lost")
        return float(len(calls) % 3)

    with pytest.raises(RuntimeError, match="device lost"):
        a.mitigate_circuit(one_gate(), executor)
    assert a.n_samples == 20
    calls.clear()
    a.max_samples = 40
    assert a.mitigate_circuit(one_gate(), executor).n_samples_used == 40 and len(calls) == 42 and a.n_samples == 20


@pytest.mark.parametrize(
    "kwargs, cls, samples, budget",
    [
        ({}, ProbabilisticErrorCanceller, 1000, None),
        ({"n_samples": 5000, "adaptive": True}, AdaptivePEC, 100, 5000),
        ({"n_samples": 50, "adaptive": True}, AdaptivePEC, 50, 50),
        ({"adaptive": None}, ProbabilisticErrorCanceller, 1000, None),
        ({"n_samples": 250.9, "adaptive": "yes", "max_overhead": 3}, AdaptivePEC, 100, 250),
    ],
)
def test_factory(kwargs, cls, samples, budget):
    m = create_pec_mitigator(**kwargs)
    assert type(m) is cls and m.n_samples == samples and m.max_overhead == kwargs.get("max_overhead", 10.0)
    if budget is not None:
        assert m.max_samples == budget and m.target_precision == 0.01


def test_factory_refuses_and_seeds():
    with pytest.raises(TypeError, match="Argument 'noise_model' has incorrect type"):
        create_pec_mitigator(noise_model=[("single_qubit_error_rate", 0.1)])
    a, b = create_pec_mitigator(adaptive=True, seed=9), create_pec_mitigator(seed=9)
    assert a.rng.random_sample() == b.rng.random_sample() == np.random.RandomState(9).random_sample()
    mine = {"single_qubit_error_rate": 0.1}
    assert create_pec_mitigator(noise_model=mine, adaptive=True).noise_model is mine
