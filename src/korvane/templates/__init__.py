"""Circuit templates: quantum Fourier transform, phase estimation, Grover search, amplitude amplification."""
