"""Noise models: channels by their Kraus operators, composite models and device presets."""

from korvane.noise.noise_channels import (
    AmplitudeDampingNoise,
    CompositeNoiseModel,
    DepolarizingNoise,
    NoiseModel,
    NoiseParameters,
    PhaseDampingNoise,
    ReadoutErrorNoise,
    ThermalRelaxationNoise,
    create_device_noise_model,
)

__all__ = [
    "NoiseParameters",
    "NoiseModel",
    "DepolarizingNoise",
    "AmplitudeDampingNoise",
    "PhaseDampingNoise",
    "ThermalRelaxationNoise",
    "ReadoutErrorNoise",
    "CompositeNoiseModel",
    "create_device_noise_model",
]
