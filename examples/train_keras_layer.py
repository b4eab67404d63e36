"""Train the Keras circuit layer (korvane.tensorflow.variational_layer.QuantumLayer) inside a Keras model."""

import numpy as np
from korvane.tensorflow.variational_layer import QuantumLayer

import tensorflow as tf

# Two classes in [-1, 1]^2 labelled 1 and 0.
X = np.array([[0.8, 0.6], [0.7, 0.9], [0.9, 0.4], [-0.8, -0.5], [-0.6, -0.9], [-0.9, -0.3]], dtype="float32")
Y = np.array([1, 1, 1, 0, 0, 0], dtype="float32")


def main(epochs: int = 30) -> None:
    tf.keras.utils.set_random_seed(0)
    # 2 qubits, 1 layer: 6 outputs, <Z_q>, <X_q> and <Y_q> of each qubit, exact and differentiable.
    model = tf.keras.Sequential(
        [
            tf.keras.Input(shape=(2,)),
            QuantumLayer(n_qubits=2, n_layers=1),
            tf.keras.layers.Dense(1, activation="sigmoid"),
        ]
    )
    model.compile(optimizer=tf.keras.optimizers.Adam(0.1), loss="binary_crossentropy", metrics=["accuracy"])
    history = model.fit(X, Y, epochs=epochs, batch_size=6, verbose=0)
    losses = history.history["loss"]
    print(f"loss {losses[0]:.3f} -> {losses[-1]:.3f}, accuracy {history.history['accuracy'][-1]:.2f}")
    assert losses[-1] < losses[0]


if __name__ == "__main__":
    main()
