"""Error mitigation: readout calibration and correction."""

from korvane.mitigation.readout_correction import (
    CalibrationData,
    MeasurementErrorMitigator,
    MitigationResult,
    create_measurement_mitigator,
)

__all__ = ["CalibrationData", "MitigationResult", "MeasurementErrorMitigator", "create_measurement_mitigator"]
