"""Quantum dropout and entanglement sparsification: gate qubits, counts, NumPy draw replays, identity and
metadata, messages and log lines."""

import functools
import logging
from types import SimpleNamespace

import numpy as np
import pytest
from korvane.layers.quantum_core.circuit_regularizers import (
    QuantumCircuit,
    QuantumDropout,
    QuantumRegularization,
    apply_circuit_regularizers,
)

from builders.logs import messages

LOGGER = "korvane.layers.quantum_core.circuit_regularizers"


def circuit(n=10, gates=None, bases=("Z", "X", "Y"), metadata=None):
    if gates is None:
        gates = [("H", 0), ("CX", [0, 1]), ("RZ", 1), ("CX", (1, 2)), ("CCX", [2, 3, 4]), ("CZ", [5, 9])]
    return QuantumCircuit(n, list(gates), list(bases), {} if metadata is None else metadata)


lines = functools.partial(messages, logger=LOGGER)


# ---------------------------------------------------------------- record and gate qubits


def test_copy_is_deep():
    gate = SimpleNamespace(qubits=[0, 1])
    c = circuit(gates=[gate], metadata={"nested": {"a": 1}})
    d = c.copy()
    assert d == c and d is not c
    d.metadata["nested"]["a"] = 2
    d.measurement_bases.append("Q")
    d.gates[0].qubits.append(5)
    assert c.metadata == {"nested": {"a": 1}} and c.measurement_bases == ["Z", "X", "Y"] and gate.qubits == [0, 1]


QUBITS = [1, 2]


@pytest.mark.parametrize(
    "gate, expected",
    [
        (SimpleNamespace(qubits=QUBITS, target=7), QUBITS),
        (SimpleNamespace(target=3), [3]),
        (("CX", [0, 1]), [0, 1]),
        (("CX", (0, 1)), [0, 1]),
        (["RZ", 2, 0.5], [2]),
        (("H",), []),
        ({"qubits": [0, 1]}, []),
        (5, []),
        (SimpleNamespace(qubits=None), None),
    ],
)
@pytest.mark.parametrize("owner", [QuantumDropout, QuantumRegularization])
def test_gate_qubits(owner, gate, expected):
    got = owner()._get_gate_qubits(gate)
    assert got == expected
    if isinstance(gate, SimpleNamespace) and hasattr(gate, "qubits"):
        assert got is gate.qubits
    if isinstance(gate, tuple) and len(gate) > 1 and isinstance(gate[1], (list, tuple)):
        assert type(got) is list and got is not gate[1]


def test_gate_qubits_refuses_a_qubits_attribute_of_another_type():
    with pytest.raises(TypeError, match=r"expected list, got tuple"):
        QuantumDropout()._get_gate_qubits(SimpleNamespace(qubits=(0, 1)))


@pytest.mark.parametrize("qubits, expected", [([], False), ([5], False), ([0, 1], True), ([0, 1, 2], True)])
def test_two_qubit_test(qubits, expected):
    assert QuantumDropout()._is_two_qubit_gate(SimpleNamespace(qubits=qubits)) is expected


# ---------------------------------------------------------------- dropout counts and draws


@pytest.mark.parametrize(
    "n, rate, dropped", [(10, 0.1, 1), (5, 0.5, 2), (4, 0.2, 0), (4, 1.0, 0), (0, 0.5, 0), (19, 0.1, 1), (3.9, 0.5, 1)]
)
def test_qubit_dropout_counts(n, rate, dropped):
    active, gone = QuantumDropout(qubit_dropout_rate=rate)._apply_qubit_dropout(n)
    assert len(gone) == dropped and active | gone == set(range(int(n))) and not active & gone


def test_qubit_dropout_refuses_non_numbers():
    with pytest.raises(TypeError, match="Argument 'n_qubits'"):
        QuantumDropout()._apply_qubit_dropout("10")


@pytest.mark.parametrize("count, rate, kept", [(4, 0.2, 4), (5, 0.2, 4), (10, 0.2, 8), (15, 0.2, 12), (4, 0.5, 2)])
def test_basis_dropout_counts(count, rate, kept):
    bases = [f"B{i}" for i in range(count)]
    out = QuantumDropout(basis_dropout_rate=rate)._apply_basis_dropout(bases)
    assert len(out) == kept and len(set(out)) == kept and set(out) <= set(bases)
    assert (out is bases) == (kept == count) and bases == [f"B{i}" for i in range(count)]


@pytest.mark.parametrize("bases, rate", [([], 0.5), (["Z"], 0.9), (["Z", "X", "Y"], 1.0)])
def test_basis_dropout_returns_the_same_list(bases, rate):
    assert QuantumDropout(basis_dropout_rate=rate)._apply_basis_dropout(bases) is bases


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d._apply_basis_dropout(("Z", "X")),
        lambda d: d._apply_gate_dropout((), set()),
        lambda d: d._apply_gate_dropout([], None),
        lambda d: d._apply_gate_dropout([], frozenset()),
    ],
)
def test_list_and_set_arguments_are_checked(call):
    with pytest.raises(TypeError, match="Argument '(measurement_bases|gates|dropped_qubits)' has incorrect type"):
        call(QuantumDropout())


def test_gate_dropout_rules():
    gates = [("H", 0), ("CX", [0, 1]), ("CX", [2, 3]), ("RZ", 3), ("M", []), ("CCX", [1, 2, 3])]
    assert QuantumDropout(gate_dropout_rate=1.0)._apply_gate_dropout(gates, set()) == [("H", 0), ("RZ", 3), ("M", [])]
    kept = QuantumDropout(gate_dropout_rate=0.0)._apply_gate_dropout(gates, {np.int64(0)})
    assert kept == gates[2:] and all(a is b for a, b in zip(kept, gates[2:]))
    assert QuantumDropout()._apply_gate_dropout([], {1}) == []


def test_training_pass_replays_numpy_draws():
    c = circuit(n=10, bases=["Z", "X", "Y", "Z", "X"])
    rates = dict(qubit_dropout_rate=0.2, basis_dropout_rate=0.4, gate_dropout_rate=0.5)
    for seed in range(5):
        np.random.seed(seed)
        out = QuantumDropout(**rates).apply_dropout(c)
        next_draw = np.random.random()
        np.random.seed(seed)
        dropped = set(np.random.choice(list(range(10)), size=2, replace=False))
        expected = []
        for gate in c.gates:
            qubits = gate[1] if isinstance(gate[1], (list, tuple)) else [gate[1]]
            if any(q in dropped for q in qubits):
                continue
            if len(qubits) >= 2 and np.random.random() < 0.5:
                continue
            expected.append(gate)
        bases = list(np.random.choice(c.measurement_bases, size=3, replace=False))
        assert out.gates == expected and all(any(g is h for h in c.gates) for g in out.gates)
        assert out.measurement_bases == bases and out.metadata["qubits_dropped"] == 2
        assert all(type(b) is str for b in out.measurement_bases)
        assert np.random.random() == next_draw  # no draw more, none fewer


def test_dropout_over_many_draws_keeps_its_rate():
    np.random.seed(0)
    gates = [("CX", [i, i + 1]) for i in range(9)]
    d = QuantumDropout(qubit_dropout_rate=0.0, gate_dropout_rate=0.3)
    kept = sum(len(d._apply_gate_dropout(gates, set())) for _ in range(2000))
    share = 1 - kept / (2000 * 9)
    assert abs(share - 0.3) < 4 * np.sqrt(0.3 * 0.7 / 18000)
    qubit_hits = np.zeros(10)
    dq = QuantumDropout(qubit_dropout_rate=0.3)
    for _ in range(2000):
        for q in dq._apply_qubit_dropout(10)[1]:
            qubit_hits[q] += 1
    assert np.allclose(qubit_hits / 2000, 0.3, atol=0.05)


def test_apply_dropout_metadata_and_input_untouched(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    c = circuit(metadata={"origin": "test", "gates_before": -1})
    snapshot = c.copy()
    np.random.seed(1)
    out = QuantumDropout().apply_dropout(c, training=1)
    assert c == snapshot and c.metadata == {"origin": "test", "gates_before": -1}
    assert list(out.metadata) == ["origin", "gates_before", "quantum_dropout_applied", "qubits_dropped", "gates_after"]
    assert out.metadata["quantum_dropout_applied"] is True and out.metadata["gates_before"] == 6
    assert out.metadata["gates_before"] - out.metadata["gates_after"] == 6 - len(out.gates)
    assert out.n_qubits == 10 and out.measurement_bases is c.measurement_bases
    assert lines(caplog, logging.DEBUG) == [
        f"Applied quantum dropout: qubits: 10 → 9, gates: 6 → {len(out.gates)}, bases: 3 → 3"
    ]


@pytest.mark.parametrize("training", [False, 0, None, ""])
def test_inference_returns_the_same_object_without_draws(training):
    c = circuit()
    np.random.seed(5)
    assert QuantumDropout().apply_dropout(c, training=training) is c
    assert QuantumRegularization(entanglement_penalty=0.5).regularize_circuit(c, training=training) is c
    assert apply_circuit_regularizers(c, training=training, entanglement_penalty=0.5) is c
    after = np.random.random()
    np.random.seed(5)
    assert after == np.random.random() and c.metadata == {}


# ---------------------------------------------------------------- constructors and messages


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"qubit_dropout_rate": 2}, "qubit_dropout_rate must be in [0, 1], got 2.0"),
        ({"qubit_dropout_rate": 1.5, "basis_dropout_rate": 7}, "qubit_dropout_rate must be in [0, 1], got 1.5"),
        ({"basis_dropout_rate": -1e-05}, "basis_dropout_rate must be in [0, 1], got -1e-05"),
        ({"gate_dropout_rate": float("nan")}, "gate_dropout_rate must be in [0, 1], got nan"),
    ],
)
def test_rate_checks(kwargs, message):
    with pytest.raises(ValueError) as info:
        QuantumDropout(**kwargs)
    assert str(info.value) == message


def test_rates_are_floats_and_defaults_log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    d = QuantumDropout(0, 1, True)
    assert (d.qubit_dropout_rate, d.basis_dropout_rate, d.gate_dropout_rate) == (0.0, 1.0, 1.0)
    assert type(d.basis_dropout_rate) is float
    with pytest.raises(TypeError, match="qubit_dropout_rate"):
        QuantumDropout("0.1")
    caplog.clear()
    r = QuantumRegularization()
    assert lines(caplog, logging.INFO) == [
        "Initialized QuantumDropout: qubit=0.1, basis=0.2, gate=0.1",
        "Initialized QuantumRegularization: entanglement_penalty=0.0",
    ]
    assert (r.dropout.qubit_dropout_rate, r.dropout.basis_dropout_rate, r.dropout.gate_dropout_rate) == (0.1, 0.2, 0.1)
    assert r.measurement_penalty == 0.0 and QuantumRegularization(dropout=d).dropout is d


def test_apply_circuit_regularizers_validates_even_when_not_training(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(ValueError) as info:
        apply_circuit_regularizers(circuit(), training=False, qubit_dropout=1.5)
    assert str(info.value) == "qubit_dropout_rate must be in [0, 1], got 1.5"
    caplog.clear()
    apply_circuit_regularizers(circuit(), training=False, entanglement_penalty=0.25)
    assert lines(caplog, logging.INFO) == [
        "Initialized QuantumDropout: qubit=0.1, basis=0.2, gate=0.1",
        "Initialized QuantumRegularization: entanglement_penalty=0.25",
    ]


def test_seeded_runs_repeat():
    c = circuit(n=12, bases=list("ZXYZXYZ"))
    outs = []
    for _ in range(2):
        np.random.seed(42)
        outs.append(apply_circuit_regularizers(c, qubit_dropout=0.25, entanglement_penalty=0.5))
    assert outs[0] == outs[1]


# ---------------------------------------------------------------- sparsification


@pytest.mark.parametrize(
    "penalty, n, kept",
    [(0.2, 1, 0), (0.2, 2, 1), (0.2, 4, 3), (0.2, 10, 8), (0.25, 10, 7), (0.5, 3, 1), (0.5, 10, 5), (1.0, 10, 0)],
)
def test_sparsification_counts(penalty, n, kept):
    gates = [("CX", [i, i + 1, i + 2] if i % 3 == 0 else [i, i + 1]) for i in range(n)]
    out = QuantumRegularization(entanglement_penalty=penalty)._sparsify_entanglement(circuit(gates=gates))
    assert len(out.gates) == kept and out.metadata["entangling_gates_after"] == kept


def test_sparsification_replays_numpy_and_puts_single_qubit_gates_first(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    gates = [("H", 0), ("CX", [0, 1]), ("RZ", 1), ("CX", [1, 2]), ("CX", [2, 3]), ("X", 3)]
    c = circuit(gates=gates, metadata={"k": 1})
    np.random.seed(9)
    out = QuantumRegularization(entanglement_penalty=0.5)._sparsify_entanglement(c)
    np.random.seed(9)
    keep = sorted(np.random.choice(3, size=1, replace=False))
    entangling = [gates[1], gates[3], gates[4]]
    assert out.gates == [gates[0], gates[2], gates[5]] + [entangling[i] for i in keep]
    assert all(any(g is h for h in gates) for g in out.gates)
    assert c.gates == gates and c.metadata == {"k": 1}
    assert out.metadata == {
        "k": 1,
        "entanglement_sparsified": True,
        "entangling_gates_before": 3,
        "entangling_gates_after": 1,
    }
    assert lines(caplog, logging.DEBUG) == ["Sparsified entanglement: 3 → 1 gates (50% reduction)"]


@pytest.mark.parametrize("penalty, percent", [(0.2, "20"), (0.125, "12"), (0.375, "38")])
def test_sparsification_log_rounds_the_configured_penalty(caplog, penalty, percent):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    QuantumRegularization(entanglement_penalty=penalty)._sparsify_entanglement(circuit(gates=[("CX", [0, 1])] * 8))
    assert lines(caplog, logging.DEBUG)[-1].endswith(f"gates ({percent}% reduction)")


@pytest.mark.parametrize("penalty", [0.0, -0.5, 0.9])
def test_sparsification_without_removal_returns_the_input(penalty):
    c = circuit(gates=[("H", 0), ("CX", [0, 1])] if penalty != 0.9 else [("H", 0), ("RZ", 1)])
    assert QuantumRegularization(entanglement_penalty=penalty)._sparsify_entanglement(c) is c
    assert c.metadata == {}


@pytest.mark.parametrize(
    "penalty, error", [(1.5, ValueError), (float("nan"), ValueError), (float("-inf"), OverflowError)]
)
def test_sparsification_refusals_leave_the_circuit(penalty, error):
    c = circuit()
    snapshot = c.copy()
    with pytest.raises(error):
        QuantumRegularization(entanglement_penalty=penalty)._sparsify_entanglement(c)
    assert c == snapshot


def test_regularize_runs_dropout_then_sparsification():
    c = circuit()
    np.random.seed(2)
    only_dropout = QuantumRegularization(entanglement_penalty=0.0).regularize_circuit(c)
    assert "quantum_dropout_applied" in only_dropout.metadata
    assert "entanglement_sparsified" not in only_dropout.metadata
    np.random.seed(2)
    both = apply_circuit_regularizers(c, entanglement_penalty=1.0)
    assert both.metadata["quantum_dropout_applied"] and both.metadata["entanglement_sparsified"]
    assert all(len(g[1]) < 2 if isinstance(g[1], list) else True for g in both.gates)
