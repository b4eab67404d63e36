"""Error mitigation: readout calibration and correction, zero-noise extrapolation, probabilistic error
cancellation."""

from korvane.mitigation.noise_limit_extrapolation import (
    ExtrapolationMethod,
    ZeroNoiseExtrapolator,
    ZNEResult,
    create_zne_mitigator,
)
from korvane.mitigation.quasi_probability_mitigation import (
    AdaptivePEC,
    PECResult,
    ProbabilisticErrorCanceller,
    QuasiProbabilityDecomposition,
    create_pec_mitigator,
)
from korvane.mitigation.readout_correction import (
    CalibrationData,
    MeasurementErrorMitigator,
    MitigationResult,
    create_measurement_mitigator,
)

__all__ = [
    "CalibrationData",
    "MitigationResult",
    "MeasurementErrorMitigator",
    "create_measurement_mitigator",
    "ExtrapolationMethod",
    "ZNEResult",
    "ZeroNoiseExtrapolator",
    "create_zne_mitigator",
    "QuasiProbabilityDecomposition",
    "PECResult",
    "ProbabilisticErrorCanceller",
    "AdaptivePEC",
    "create_pec_mitigator",
]
