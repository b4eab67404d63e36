"""The core circuit model."""

from korvane.core.circuit_model import Gate, GateType, Parameter, UnifiedCircuit

__all__ = ["UnifiedCircuit", "Gate", "GateType", "Parameter"]
