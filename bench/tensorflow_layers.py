"""TensorFlow layers against PennyLane QNodes with interface="tf", in one process.

  1. Forward pass of korvane.tensorflow.layers.QuantumLayer (4 qubits, depth 2) on 256 rows on a registered
     QsimBackend, against a 1,000-shot lightning.qubit QNode of the same gates over the broadcast batch; the
     share of the layer's time spent creating event loops (asyncio.run of an empty coroutine, per circuit).
  2. One training step (forward, gradient, Adam update) of QuantumDense(n_qubits=6, n_layers=3) on 256 rows,
     against the same circuit as a default.qubit QNode differentiated by backpropagation over the broadcast
     batch, and as a lightning.qubit QNode differentiated by the adjoint method. Through the TensorFlow
     interface the Lightning path takes seconds per row, so it is timed on 8 rows and scaled to 256.
Every side runs once to warm up, then the sides take turns over rounds; prints minimum and median times and the
ratios korvane / PennyLane (below 1 = korvane faster). PennyLane's settings are named on each line.
Goals: ahead in 1; at least 5x ahead of the faster PennyLane path in 2.

Run from a developer build: PYTHONPATH=src python bench/tensorflow_layers.py
"""

import asyncio
import warnings

import numpy as np
import pennylane as qml
from korvane.backends.qsim_simulator import QsimBackend
from korvane.tensorflow.dense_circuit_layer import QuantumDense
from sidebyside import compare, machine

import tensorflow as tf
from korvane.tensorflow import layers

warnings.simplefilter("ignore")
ROWS, ROUNDS = 256, 3


def forward_pass():
    n, depth = 4, 2
    layers.get_backend_hub().register_backend("qsim", QsimBackend())
    layer = layers.QuantumLayer(n_qubits=n, depth=depth, backend="qsim")
    x = tf.constant(np.random.default_rng(0).uniform(-1, 1, (ROWS, n)), tf.float32)
    layer(x[:1])
    theta = layer.theta.numpy().astype(np.float64)

    async def nothing():
        return None

    loops = compare({"loops": lambda: [asyncio.run(nothing()) for _ in range(ROWS)]}, ROUNDS).median(0)

    dev = qml.device("lightning.qubit", wires=n, shots=1000)

    @qml.qnode(dev, interface="tf")
    def circuit(x):
        for q in range(n):
            qml.RY(x[:, q], q)
        for l in range(depth):
            for q in range(n):
                qml.RY(theta[n * (2 * l) + q], q)
            for q in range(n):
                qml.RZ(theta[n * (2 * l + 1) + q], q)
            if l < depth - 1:
                for q in range(n - 1):
                    qml.CNOT([q, q + 1])
        return [qml.expval(qml.PauliZ(q)) for q in range(n)]

    times = compare({"korvane": lambda: layer(x), "pennylane": lambda: circuit(x)}, ROUNDS)
    print(f"1. forward, {n} qubits, depth {depth}, {ROWS} rows, 1000 shots; PennyLane lightning.qubit, interface='tf'")
    print(times.line("   QuantumLayer on qsim"))
    print(f"   event loops {loops / times.median(0):.0%} of korvane's median")


def training_step():
    n, n_layers = 6, 3
    rng = np.random.default_rng(1)
    x = tf.constant(rng.uniform(-1, 1, (ROWS, n)), tf.float32)
    target = tf.constant(rng.uniform(-1, 1, (ROWS, 3 * n)), tf.float32)

    layer = QuantumDense(n_qubits=n, n_layers=n_layers)
    layer(x[:1])
    opt = tf.keras.optimizers.Adam(0.01)

    def ours_step():
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean((layer(x) - target) ** 2)
        grads = tape.gradient(loss, layer.trainable_variables)
        opt.apply_gradients(zip(grads, layer.trainable_variables))

    compiled = tf.function(ours_step)

    def pennylane_step(device, diff_method, rows=ROWS):
        dev = qml.device(device, wires=n)
        w = tf.Variable(layer.circuit_weights.numpy().astype(np.float64))
        popt = tf.keras.optimizers.Adam(0.01)
        xd, td = tf.cast(x[:rows], tf.float64), tf.cast(target[:rows], tf.float64)

        @qml.qnode(dev, interface="tf", diff_method=diff_method)
        def circuit(x, w):
            for q in range(n):
                qml.RY(x[:, q], q)
            for l in range(n_layers):
                for q in range(n):
                    qml.RY(w[l, q, 0], q)
                for q in range(n):
                    qml.RZ(w[l, q, 1], q)
                for q in range(n - 1):
                    qml.CNOT([q, q + 1])
                qml.CNOT([n - 1, 0])
            return [qml.expval(P(q)) for P in (qml.PauliZ, qml.PauliX, qml.PauliY) for q in range(n)]

        def step():
            with tf.GradientTape() as tape:
                y = tf.transpose(tf.stack(circuit(xd, w)))
                loss = tf.reduce_mean((y - td) ** 2)
            popt.apply_gradients([(tape.gradient(loss, w), w)])

        return step

    times = compare(
        {
            "korvane eager": ours_step,
            "korvane tf.function": compiled,
            "default.qubit backprop": pennylane_step("default.qubit", "backprop"),
            "lightning.qubit adjoint": pennylane_step("lightning.qubit", "adjoint", rows=8),
        },
        ROUNDS,
    )
    times.runs[3] = [t * ROWS / 8 for t in times.runs[3]]
    print(f"2. training step, QuantumDense(n_qubits={n}, n_layers={n_layers}), {ROWS} rows")
    for k, name in enumerate(times.names):
        print(f"   {name:24s} {times.min(k) * 1e3:9.1f} / {times.median(k) * 1e3:9.1f} ms")
    print("   (default.qubit: backpropagation over the broadcast batch; lightning.qubit: adjoint, 8 rows, scaled)")
    for k in (2, 3):
        lo, mid = times.ratios(k)
        print(f"   ratio korvane eager / {times.names[k]}: min {lo:.3g} median {mid:.3g}")


if __name__ == "__main__":
    print(machine())
    forward_pass()
    training_step()
