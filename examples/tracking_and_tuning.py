"""Track a run in a local MLflow store and tune a hyperparameter with Optuna."""

import os
import tempfile

import mlflow

from korvane.ml.tracking import MLflowConfig, MLflowTracker
from korvane.ml.tuning import OptunaConfig, OptunaTuner


def loss_after_training(learning_rate: float) -> float:
    """Stand-in for a training run: five gradient steps on (w - 3)^2 from w = 0."""
    w = 0.0
    for _ in range(5):
        w -= learning_rate * 2 * (w - 3)
    return (w - 3) ** 2


def main() -> None:
    home = os.getcwd()
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)  # the default tracking URI, "./mlruns", is a local file store in the working directory
        try:
            tracker = MLflowTracker(MLflowConfig())
            with tracker:  # starts a run, ends it (FINISHED, or FAILED on an exception) on leaving
                run_id = tracker.get_run_id()
                tracker.log_params({"learning_rate": 0.1})
                for step in range(3):
                    tracker.log_metric("loss", loss_after_training(0.1 * (step + 1)), step=step)
            history = mlflow.tracking.MlflowClient().get_metric_history(run_id, "loss")
            print("MLflow run", run_id, "loss:", [round(m.value, 4) for m in history])
        finally:
            os.chdir(home)

        tuner = OptunaTuner(OptunaConfig(n_trials=15, direction="minimize", sampler_kwargs={"seed": 0}))
        tuner.optimize(lambda trial: loss_after_training(trial.suggest_float("learning_rate", 0.01, 0.5)))
        print("Optuna best:", tuner.get_best_params(), f"{tuner.get_best_value():.2e}")


if __name__ == "__main__":
    main()
