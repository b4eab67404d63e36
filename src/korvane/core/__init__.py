"""The circuit core."""

from korvane.core.circuit_model import Gate, GateType, UnifiedCircuit
from korvane.core.circuit_simplifier import CircuitOptimizer

__all__ = ["UnifiedCircuit", "Gate", "GateType", "CircuitOptimizer"]
