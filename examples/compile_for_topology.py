"""Compile a circuit for a linear device and check the result against the input through its mappings."""

from korvane.compiler.routing_compiler import compile_circuit
from korvane.compiler.topology import create_topology
from korvane.verification.equivalence import circuits_equal_up_to_phase

from korvane.core import GateType, UnifiedCircuit


def logical() -> UnifiedCircuit:
    c = UnifiedCircuit(n_qubits=4)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.CNOT, targets=[0, 3])  # qubits 0 and 3 are not neighbours on a line
    c.add_gate(GateType.RZ, targets=[3], parameters={"angle": 0.3})
    c.add_gate(GateType.CZ, targets=[1, 3])
    c.add_gate(GateType.CNOT, targets=[2, 0])
    return c


def expected_on_device(circuit: UnifiedCircuit, initial: dict, final: dict) -> UnifiedCircuit:
    """The input on the physical qubits of `initial`, then SWAPs that carry each logical qubit from its initial
    physical qubit to its final one: what the compiled circuit must equal."""
    out = UnifiedCircuit(n_qubits=circuit.n_qubits)
    for gate in circuit.gates:
        out.add_gate(gate.gate_type, targets=[initial[q] for q in gate.targets], parameters=gate.parameters)
    where = dict(initial)  # logical qubit -> the physical qubit holding it now
    for q, target in final.items():
        if where[q] != target:
            other = next(r for r, p in where.items() if p == target)
            out.add_gate(GateType.SWAP, targets=[where[q], target])
            where[other], where[q] = where[q], target
    return out


def main() -> None:
    circuit = logical()
    line = create_topology("linear", n_qubits=4)
    result = compile_circuit(circuit, topology=line)  # native gates RX, RY, RZ, CNOT
    compiled = result.compiled_circuit
    print(
        f"{result.gate_count_original} gates -> {result.gate_count_compiled}, {result.swap_count} SWAPs; "
        f"initial mapping {result.initial_mapping}, final mapping {result.final_mapping}"
    )
    assert all(line.is_connected(*g.targets) for g in compiled.gates if len(g.targets) == 2)
    # initial_mapping and final_mapping take each logical qubit to a physical one, before and after routing.
    expected = expected_on_device(circuit, result.initial_mapping, result.final_mapping)
    assert circuits_equal_up_to_phase(compiled, expected) and not circuits_equal_up_to_phase(compiled, circuit)
    print("equal to the input through the mappings; logical qubit q is read out on physical qubit", "final_mapping[q]")


if __name__ == "__main__":
    main()
