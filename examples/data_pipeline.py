"""Preprocess features for angle encoding, split them, batch them, and drive a training loop's callbacks."""

import os
import tempfile

import numpy as np
from korvane.data.generators import QuantumDataGenerator
from korvane.data.preprocessing import DataSplitter, QuantumPreprocessor
from korvane.ml.callbacks import CallbackList, CSVLogger, ModelCheckpoint
from korvane.ml.stop_criteria import EarlyStopping


def main() -> None:
    rng = np.random.default_rng(0)
    x = rng.normal(size=(120, 2)) * [3.0, 0.5] + [1.0, -2.0]
    y = (x[:, 0] + 4 * x[:, 1] > -7).astype(int)

    # Scale every feature into [0, pi] for rotation angles; fit on the training part only.
    parts = DataSplitter(split_ratio={"train": 0.7, "val": 0.15, "test": 0.15}, stratify=True).split(x, y)
    (x_train, y_train), (x_val, y_val), (x_test, y_test) = parts["train"], parts["val"], parts["test"]
    scaler = QuantumPreprocessor(method="minmax", feature_range=(0.0, np.pi)).fit(x_train)
    x_train, x_val = scaler.transform(x_train), scaler.transform(x_val)
    batches = QuantumDataGenerator(x_train, y_train, batch_size=16, random_seed=0)

    # A tiny model on cos(angle) features, trained by hand; the callbacks see logs = {...} per epoch.
    weights = np.zeros(3)

    def predict(features):
        z = np.c_[np.cos(features), np.ones(len(features))] @ weights
        return 1 / (1 + np.exp(-z))

    with tempfile.TemporaryDirectory() as d:
        callbacks = CallbackList(
            [
                CSVLogger(os.path.join(d, "history.csv")),
                ModelCheckpoint(os.path.join(d, "best.pkl"), monitor="val_loss", save_best_only=True, verbose=False),
            ]
        )
        stopper = EarlyStopping(patience=3, verbose=False)
        callbacks.on_train_begin()
        for epoch in range(40):
            callbacks.on_epoch_begin(epoch)
            for xb, yb in batches:  # one pass; the generator reshuffles at the next
                p = predict(xb)
                weights -= 0.5 * np.c_[np.cos(xb), np.ones(len(xb))].T @ (p - yb) / len(xb)
            p_val = np.clip(predict(x_val), 1e-9, 1 - 1e-9)
            val_loss = float(-np.mean(y_val * np.log(p_val) + (1 - y_val) * np.log(1 - p_val)))
            callbacks.on_epoch_end(epoch, {"val_loss": val_loss, "model": weights.copy()})
            if stopper.should_stop(epoch, val_loss, weights.copy()):
                break
        callbacks.on_train_end()
        with open(os.path.join(d, "history.csv")) as f:
            lines = f.read().splitlines()
    accuracy = np.mean((predict(scaler.transform(x_test)) > 0.5) == y_test)
    print(f"{len(lines) - 1} epochs logged, columns {lines[0]}; test accuracy {accuracy:.2f}")


if __name__ == "__main__":
    main()
