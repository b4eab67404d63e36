"""Quantum core layers: feature extractor, circuit regularizers, readout, nonlinearity and pooling."""
