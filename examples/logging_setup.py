"""Show the library's log records: korvane never configures logging, so warnings and progress lines stay
silent until the application attaches a handler to the "korvane" logger (or configures logging at all)."""

import logging

from korvane.compiler.gate_lowering import GateDecomposer

from korvane.core import GateType, UnifiedCircuit


def main() -> None:
    logging.basicConfig(format="%(levelname)s %(name)s: %(message)s")
    logging.getLogger("korvane").setLevel(logging.INFO)  # DEBUG for more; one module: "korvane.compiler..."

    circuit = UnifiedCircuit(n_qubits=1)
    circuit.add_gate(GateType.GPI, targets=[0], parameters={"phi": 0.25})
    # No rule lowers GPI into {RX, RY, RZ, CNOT}: the decomposer keeps it and logs a warning.
    GateDecomposer().decompose(circuit)
    print("done")


if __name__ == "__main__":
    main()
