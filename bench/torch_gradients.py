"""PyTorch gradients of circuits, korvane beside PennyLane's TorchLayer, in one process.

(1) One forward and backward pass of QuantumExecution on an 8-qubit, 16-parameter circuit (RY layer, CNOT chain,
    RX layer, CNOT chain; outputs <Z_q> per qubit) through PyTorchCircuitExecutor on the exact state-vector
    stand-in backend (tests/builders), memo on and off, against qml.qnn.TorchLayer with diff_method="parameter-shift"
    on lightning.qubit. Both run 1 + 2 * 16 exact executions.
(2) One training step (forward, MSE loss, backward, Adam step) of QuantumLinear(n_qubits=8, n_layers=3) on 256
    rows, against TorchLayer over the same gates on default.qubit (backpropagation over the broadcast batch) and
    on lightning.qubit (diff_method="adjoint").

Every side runs once to warm up, then the sides take turns over rounds; prints minimum and median times per pass
or step, korvane's ratios over each PennyLane path (below 1 = korvane faster) and the largest gradient difference.
Goals: (1) ahead of PennyLane at equal gradients; (2) at least 5x ahead of the faster PennyLane path.

Run from a developer build: PYTHONPATH=src python bench/torch_gradients.py [--rounds N] [--part 1|2]
"""

import argparse
import os
import pathlib
import sys
import warnings

# lightning.qubit and torch parallelise 8-qubit states with OpenMP, whose barriers cost far more than the work on
# a loaded machine; one thread is their faster setting here (korvane's engine has its own pool).
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from sidebyside import compare, machine, ratios  # noqa: E402

import torch  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from korvane.torch.autograd_runner import PyTorchCircuitExecutor  # noqa: E402
from korvane.torch.gradients import QuantumExecution  # noqa: E402
from korvane.torch.linear_circuit_layer import QuantumLinear  # noqa: E402

from builders.ring_circuit import apply_ring_layer  # noqa: E402
from builders.state_vector_backend import SingleBackendHub, StateVectorBackend  # noqa: E402
from korvane.core import GateType, Parameter, UnifiedCircuit  # noqa: E402

N = 8
NAMES = [f"p{i}" for i in range(2 * N)]


# ------------------------------------------------------------------ (1) QuantumExecution


def korvane_circuit():
    c = UnifiedCircuit(n_qubits=N)
    for q in range(N):
        c.add_gate(GateType.RY, targets=[q], parameters={"angle": Parameter(NAMES[q])})
    for q in range(N - 1):
        c.add_gate(GateType.CNOT, targets=[q, q + 1])
    for q in range(N):
        c.add_gate(GateType.RX, targets=[q], parameters={"angle": Parameter(NAMES[N + q])})
    for q in range(N - 1):
        c.add_gate(GateType.CNOT, targets=[q, q + 1])
    return c


def pennylane_execution_layer(qml):
    dev = qml.device("lightning.qubit", wires=N)

    @qml.qnode(dev, interface="torch", diff_method="parameter-shift")
    def circuit(inputs, weights):
        for q in range(N):
            qml.RY(weights[q], wires=q)
        for q in range(N - 1):
            qml.CNOT(wires=[q, q + 1])
        for q in range(N):
            qml.RX(weights[N + q], wires=q)
        for q in range(N - 1):
            qml.CNOT(wires=[q, q + 1])
        return [qml.expval(qml.PauliZ(q)) for q in range(N)]

    return qml.qnn.TorchLayer(circuit, {"weights": 2 * N})


def bench_execution(qml, rounds):
    theta = torch.tensor(np.random.default_rng(1).uniform(-np.pi, np.pi, 2 * N), dtype=torch.float32)
    cotangent = torch.tensor(np.random.default_rng(2).normal(size=N), dtype=torch.float32)
    circuit = korvane_circuit()
    grads = {}

    def korvane_pass(executor):
        def run():
            p = theta.clone().requires_grad_(True)
            y = QuantumExecution.apply(circuit, p, executor, NAMES)
            (y * cotangent).sum().backward()
            grads["korvane"] = p.grad

        return run

    hub = SingleBackendHub(StateVectorBackend())
    with_memo = PyTorchCircuitExecutor("statevector_simulator", backend_hub=hub)
    without_memo = PyTorchCircuitExecutor("statevector_simulator", backend_hub=hub, cache_circuits=False)

    layer = pennylane_execution_layer(qml)
    with torch.no_grad():
        layer.weights.copy_(theta.double() if layer.weights.dtype == torch.float64 else theta)
    inputs = torch.zeros(N)

    def pennylane_pass():
        layer.zero_grad()
        y = layer(inputs)
        (y * cotangent.to(y.dtype)).sum().backward()
        grads["pennylane"] = layer.weights.grad.clone()

    times = compare(
        {"memo on": korvane_pass(with_memo), "pennylane": pennylane_pass, "memo off": korvane_pass(without_memo)},
        rounds,
    )
    korvane_pass(with_memo)()  # grads["korvane"] from korvane, whichever side ran last
    diff = float((grads["korvane"].double() - grads["pennylane"].double()).abs().max())
    print(
        "(1) QuantumExecution forward + backward, 8 qubits, 16 parameters (33 executions); PennyLane TorchLayer, "
        "lightning.qubit, diff_method='parameter-shift'"
    )
    for k, name in enumerate(times.names):
        print(f"    {name:10s} {times.min(k) * 1e3:9.2f} / {times.median(k) * 1e3:9.2f} ms")
    for name in ("memo on", "memo off"):
        lo, mid = ratios(times[name], times["pennylane"])
        print(f"    ratio korvane {name} / PennyLane: min {lo:.3g} median {mid:.3g}")
    print(f"    largest gradient difference {diff:.2e}")


# ------------------------------------------------------------------ (2) QuantumLinear training step

LAYERS, ROWS = 3, 256


def pennylane_ring_layer(qml, device, diff_method):
    dev = qml.device(device, wires=N)

    @qml.qnode(dev, interface="torch", diff_method=diff_method)
    def circuit(inputs, weights):
        return apply_ring_layer(qml, N, LAYERS, inputs, weights)

    return qml.qnn.TorchLayer(circuit, {"weights": (LAYERS, N, 2)})


def bench_training(qml, rounds):
    torch.manual_seed(0)
    x = torch.rand(ROWS, N) * 2 - 1
    target = torch.rand(ROWS, 3 * N) * 2 - 1
    korvane = QuantumLinear(n_qubits=N, n_layers=LAYERS)
    start_weights = korvane.circuit_weights.detach().clone()
    grads = {}

    def step_of(model, weights, key):
        opt = torch.optim.Adam(model.parameters(), lr=0.01)

        def step():
            with torch.no_grad():
                weights.copy_(start_weights.to(weights.dtype))
            opt.zero_grad()
            y = model(x.to(weights.dtype))
            loss = ((y - target.to(y.dtype)) ** 2).mean()
            loss.backward()
            grads[key] = weights.grad.detach().double().clone()
            opt.step()

        return step

    backprop = pennylane_ring_layer(qml, "default.qubit", "backprop")
    adjoint = pennylane_ring_layer(qml, "lightning.qubit", "adjoint")
    times = compare(
        {
            "korvane": step_of(korvane, korvane.circuit_weights, "korvane"),
            "default.qubit backprop": step_of(backprop, backprop.weights, "backprop"),
            "lightning.qubit adjoint": step_of(adjoint, adjoint.weights, "adjoint"),
        },
        rounds,
    )
    diff = max(float((grads["korvane"] - grads[k]).abs().max()) for k in ("backprop", "adjoint"))
    print(
        f"(2) QuantumLinear(n_qubits={N}, n_layers={LAYERS}) training step on {ROWS} rows; PennyLane TorchLayer, "
        "default.qubit backpropagation over the broadcast batch, lightning.qubit diff_method='adjoint'"
    )
    print(times.line("   "))
    print(f"    largest gradient difference {diff:.2e}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--part", type=int, choices=(1, 2), help="run only this comparison")
    args = parser.parse_args()
    import pennylane as qml

    warnings.simplefilter("ignore")
    print(machine())
    if args.part in (None, 1):
        bench_execution(qml, args.rounds)
    if args.part in (None, 2):
        bench_training(qml, args.rounds)


if __name__ == "__main__":
    main()
