"""Experiment tracking in MLflow."""

from korvane.ml.tracking.mlflow_logging import MLflowConfig, MLflowTracker

__all__ = ["MLflowConfig", "MLflowTracker"]
