"""Entanglement: partial trace and transpose, entanglement measures and witnesses of two-party states."""
