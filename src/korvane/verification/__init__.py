"""Verification: equivalence of circuits, unitaries and states."""
