"""Build a small parameterised circuit, bind its parameters and print it as JSON."""

import math

from korvane.core import GateType, UnifiedCircuit


def build(n_qubits: int = 3, layers: int = 2) -> UnifiedCircuit:
    circuit = UnifiedCircuit(n_qubits=n_qubits)
    for layer in range(layers):
        circuit.add_parameterized_layer(GateType.RY, f"theta_y_{layer}")
        circuit.add_parameterized_layer(GateType.RZ, f"theta_z_{layer}")
        circuit.add_entangling_layer(GateType.CNOT, pattern="linear")
    return circuit


def main() -> None:
    circuit = build()
    names = circuit.get_parameter_names()
    values = {name: math.pi * (i + 1) / len(names) for i, name in enumerate(names)}
    bound = circuit.bind_parameters(values)
    print(
        f"{circuit.n_qubits} qubits, {len(circuit.gates)} gates, depth {circuit.depth}, "
        f"{circuit.n_parameters} parameters"
    )
    print(bound.to_json())


if __name__ == "__main__":
    main()
