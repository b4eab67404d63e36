"""Small core-model circuits written as (name, targets[, angle]) triples, and their unitaries through Cirq."""

import cirq

from korvane.core import GateType, UnifiedCircuit


def build(n, *gates):
    """A circuit on n qubits from (name, targets[, angle]) triples, added through add_gate."""
    c = UnifiedCircuit(n)
    for name, targets, *angle in gates:
        c.add_gate(getattr(GateType, name), targets=list(targets), parameters={"angle": angle[0]} if angle else None)
    return c


def cirq_unitary(c):
    """The unitary of c.to_cirq() over the whole register, qubit 0 first (plain cirq.unitary drops idle qubits)."""
    return c.to_cirq().unitary(qubit_order=cirq.LineQubit.range(c.n_qubits))
