"""The core circuit model."""

from korvane.core.circuit_model import Gate, GateType, Parameter, UnifiedCircuit
from korvane.core.circuit_simplifier import CircuitOptimizer

# Loading the converters attaches to_cirq, to_qiskit, to_ionq_native, from_cirq and from_qiskit to UnifiedCircuit.
from korvane.core.framework_bridges import CirqConverter, IonQNativeConverter, QiskitConverter  # noqa: F401

__all__ = ["UnifiedCircuit", "Gate", "GateType", "Parameter", "CircuitOptimizer"]
