"""The core circuit model."""

from korvane.core.circuit_model import Gate, GateType, Parameter, UnifiedCircuit
from korvane.core.circuit_simplifier import CircuitOptimizer

__all__ = ["UnifiedCircuit", "Gate", "GateType", "Parameter", "CircuitOptimizer"]
