"""Minimal classical blocks around the quantum layers: encoding and decoding."""
