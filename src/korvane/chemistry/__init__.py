"""Fermion and qubit operators, molecular Hamiltonians and their qubit mapping, molecule presets."""
