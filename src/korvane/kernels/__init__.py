"""Kernels: fidelity, trainable and projected quantum kernel matrices from feature maps."""
