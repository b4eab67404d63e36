"""Layers for hybrid models: the quantum core layers and the minimal classical blocks."""
