"""Tomography: density matrices from measured probabilities and channels from input-output pairs."""
