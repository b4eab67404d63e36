"""Inputs that cannot mean anything, refused where they are given with an error naming the argument, the value
and what is accepted; each row is paired with the nearest call that works, which keeps its result. None of
these calls can hang or crash, so they run in this process."""

import math
import warnings

import numpy as np
import pytest
from korvane.compiler.routing_compiler import CircuitCompiler, compile_circuit
from korvane.compiler.topology import create_topology
from korvane.embeddings.amplitude_embedding import AmplitudeEncoding, amplitude_encode
from korvane.layers.quantum_core.circuit_regularizers import QuantumDropout, QuantumRegularization
from korvane.ml.callbacks import ModelCheckpoint, TensorBoardCallback
from korvane.ml.execution_memo import AdaptiveCircuitCache
from korvane.ml.schedulers import ExponentialLR
from korvane.noise.noise_channels import DepolarizingNoise, NoiseParameters

from korvane.core import GateType, UnifiedCircuit
from korvane.ml.tuning import RandomSearch

NAN = float("nan")


def circuit(n):
    return UnifiedCircuit(n_qubits=n)


def entangled(gate_type):
    c = circuit(3)
    c.add_entangling_layer(gate_type)
    return [(g.gate_type, g.targets) for g in c.gates]


def depolarizing(rate):
    return DepolarizingNoise(NoiseParameters(error_rate=rate)).get_kraus_operators(GateType.H)


def line(native_gates):
    return CircuitCompiler(create_topology("linear", n_qubits=2), native_gates=native_gates)


def drawn(distribution):
    return RandomSearch({"x": distribution}, random_seed=0, verbose=False)._sample_params()["x"]


def added_later(distribution):
    search = RandomSearch({}, random_seed=0, verbose=False)
    search.param_distributions["x"] = distribution  # the search space is read at every draw
    return search._sample_params()["x"]


# id: (refused call, exception, message as a regular expression, nearest call that works, its result)
ROWS = {
    "amplitude NaN": (
        lambda: amplitude_encode([NAN, 1]),
        ValueError,
        r"data must hold finite numbers, got nan at index 0",
        lambda: [(g.gate_type, g.parameters["angle"]) for g in amplitude_encode([0, 1]).gates],
        [(GateType.RY, math.pi)],
    ),
    "amplitude infinity, normalize off": (
        lambda: AmplitudeEncoding(normalize=False).encode([1, 0, math.inf, 0]),
        ValueError,
        r"data must hold finite numbers, got inf at index 2",
        lambda: AmplitudeEncoding(normalize=False).encode([1, 0, 0, 0]).n_qubits,
        2,
    ),
    "amplitude complex NaN": (
        lambda: amplitude_encode(np.array([1, complex(0, NAN)])),
        ValueError,
        r"data must hold finite numbers, got nanj at index 1",
        lambda: len(amplitude_encode(np.array([1, 1j])).gates),
        2,
    ),
    "depolarizing above 1": (
        lambda: depolarizing(1.5),
        ValueError,
        r"error_rate must be in \[0, 1\], got 1\.5",
        lambda: len(depolarizing(1)),
        4,
    ),
    "depolarizing negative": (
        lambda: depolarizing(-0.1),
        ValueError,
        r"error_rate must be in \[0, 1\], got -0\.1",
        lambda: depolarizing(0)[0][0, 0],
        1,
    ),
    "depolarizing NaN": (
        lambda: depolarizing(NAN),
        ValueError,
        r"error_rate must be in \[0, 1\], got nan",
        lambda: depolarizing(0.25)[1][0, 1],
        math.sqrt(0.25 / 3),
    ),
    "native gates as names": (
        lambda: line({"cx", "rz"}),
        TypeError,
        r"native_gates must hold members of korvane.core GateType, got str '(cx|rz)'",
        lambda: line({GateType.CNOT, GateType.RZ}).decomposer.native_gates,
        {GateType.CNOT, GateType.RZ},
    ),
    "native gates as a frozenset": (
        lambda: line(frozenset({GateType.CNOT, GateType.RZ})),
        TypeError,
        r"Argument 'native_gates' has incorrect type \(expected set, got frozenset\)",
        lambda: line({GateType.CNOT}).decomposer.native_gates,
        {GateType.CNOT},
    ),
    "native gates, compile_circuit": (
        lambda: compile_circuit(circuit(2), native_gates={GateType.H, "h"}),
        TypeError,
        r"native_gates must hold members of korvane.core GateType, got str 'h'",
        lambda: compile_circuit(circuit(2), native_gates={GateType.H}).swap_count,
        0,
    ),
    "entangling H": (
        lambda: entangled(GateType.H),
        ValueError,
        r"add_entangling_layer needs a two-qubit gate type \(CNOT, CZ, SWAP, MS\), got GateType\.H",
        lambda: entangled(GateType.CZ),
        [(GateType.CZ, [0, 1]), (GateType.CZ, [1, 2])],
    ),
    "entangling TOFFOLI": (
        lambda: entangled(GateType.TOFFOLI),
        ValueError,
        r"add_entangling_layer needs a two-qubit gate type .*, got GateType\.TOFFOLI",
        lambda: entangled(GateType.MS)[0],
        (GateType.MS, [0, 1]),
    ),
    "dropout as a rate": (
        lambda: QuantumRegularization(dropout=2.0),
        TypeError,
        r"Argument 'dropout' has incorrect type \(expected QuantumDropout, got float\)",
        lambda: type(QuantumRegularization(dropout=0.0).dropout),
        QuantumDropout,
    ),
    "exponential negative rate": (
        lambda: ExponentialLR(-0.1),
        ValueError,
        r"initial_lr must be a non-negative number, got -0\.1",
        lambda: ExponentialLR(0.1, gamma=0.5).step(2),
        0.025,
    ),
    "exponential NaN rate": (
        lambda: ExponentialLR(NAN),
        ValueError,
        r"initial_lr must be a non-negative number, got nan",
        lambda: ExponentialLR(0).step(),
        0.0,
    ),
    "uniform swapped": (
        lambda: RandomSearch({"x": ("uniform", 1, 0)}, verbose=False),
        ValueError,
        r"Distribution \('uniform', 1, 0\) needs low <= high, got 1 > 0",
        lambda: drawn(("uniform", 0, 1)),
        np.random.RandomState(0).uniform(0, 1),
    ),
    "log-uniform swapped": (
        lambda: drawn(("log_uniform", 0.1, 1e-4)),
        ValueError,
        r"Distribution \('log_uniform', 0\.1, 0\.0001\) needs low <= high, got 0\.1 > 0\.0001",
        lambda: drawn(("uniform", 0.5, 0.5)),
        0.5,
    ),
    "uniform swapped after construction": (
        lambda: added_later(("uniform", 1.0, 0.0)),
        ValueError,
        r"Distribution \('uniform', 1\.0, 0\.0\) needs low <= high, got 1\.0 > 0\.0",
        lambda: added_later(("int_uniform", 3, 3)),
        3,
    ),
    "cache memory": (
        lambda: AdaptiveCircuitCache(max_memory_mb=-1),
        ValueError,
        r"max_memory_mb must be a non-negative number, got -1\.0",
        lambda: AdaptiveCircuitCache(max_memory_mb=0).max_memory_mb,
        0.0,
    ),
    "cache memory NaN": (
        lambda: AdaptiveCircuitCache(max_memory_mb=NAN),
        ValueError,
        r"max_memory_mb must be a non-negative number, got nan",
        lambda: AdaptiveCircuitCache(max_memory_mb=0.5).max_memory_mb,
        0.5,
    ),
    "cache compiled size": (
        lambda: AdaptiveCircuitCache(initial_compiled_size=-5),
        ValueError,
        r"initial_compiled_size must be non-negative, got -5",
        lambda: AdaptiveCircuitCache(initial_compiled_size=2.9)._compiled_lru_max,
        2,
    ),
    "cache result size": (
        lambda: AdaptiveCircuitCache(initial_result_size=-1),
        ValueError,
        r"initial_result_size must be non-negative, got -1",
        lambda: AdaptiveCircuitCache(initial_result_size=0)._result_max,
        0,
    ),
    "tensorboard update_freq": (
        lambda: TensorBoardCallback(update_freq=-3),
        ValueError,
        r"update_freq must be 'epoch', 'batch' or a number of batches of at least 1, got -3",
        lambda: TensorBoardCallback(update_freq=100).update_freq,
        100,
    ),
    "tensorboard update_freq 0": (
        lambda: TensorBoardCallback(update_freq=0),
        ValueError,
        r"update_freq must be 'epoch', 'batch' or a number of batches of at least 1, got 0",
        lambda: TensorBoardCallback(update_freq=1).update_freq,
        1,
    ),
    "tensorboard update_freq below one batch": (
        lambda: TensorBoardCallback(update_freq=0.5),
        ValueError,
        r"update_freq must be 'epoch', 'batch' or a number of batches of at least 1, got 0\.5",
        lambda: TensorBoardCallback(update_freq=1.5).update_freq,
        1.5,
    ),
    "tensorboard NUL": (
        lambda: TensorBoardCallback(log_dir="runs/a\x00b"),
        ValueError,
        r"embedded null byte",
        lambda: TensorBoardCallback(log_dir="runs/ab", update_freq="batch").log_dir,
        "runs/ab",
    ),
}


@pytest.mark.parametrize("name", ROWS)
def test_refused_where_given(name):
    refused, error, message, works, result = ROWS[name]
    with pytest.raises(error, match=f"^(?:{message})$"):
        refused()
    assert works() == pytest.approx(result) if isinstance(result, float) else works() == result


def test_kept_meanings():
    """Inputs whose meaning callers rely on keep it."""
    from korvane.data.adapters import DimensionReducer
    from korvane.data.augmentation import QuantumAugmentation
    from korvane.data.preprocessing import QuantumPreprocessor
    from korvane.optimization.ionq_gate_rewriter import IonQNativeCompiler
    from korvane.storage.ring_queue import AsyncBuffer

    data = np.array([[0.0, 5.0], [2.0, 1.0], [4.0, 3.0]])
    assert QuantumPreprocessor(feature_range=(1, 0)).fit_transform(data)[:, 0].tolist() == [1.0, 0.5, 0.0]
    wide = np.arange(12.0).reshape(3, 4)
    assert DimensionReducer("pca", 10).fit_transform(wide) is wide  # no reduction needed: the data unchanged
    states = np.array([[1.0, 0.0], [0.0, 1.0]])
    always = QuantumAugmentation(probability=2.0, random_seed=3)
    assert not np.allclose(always.apply(states), states)
    assert np.array_equal(QuantumAugmentation(probability=-1.0, random_seed=3).apply(states), states)
    buffer = AsyncBuffer(maxsize=-1)  # queue.Queue's rule: no bound
    assert all(buffer.push(i) for i in range(20000)) and not buffer.is_full()
    assert IonQNativeCompiler(optimization_level=99).optimization_level == 99
    c = circuit(2)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.H, targets=[0])
    seven, two = (compile_circuit(c, optimization_level=level).compiled_circuit for level in (7, 2))
    assert [(g.gate_type, g.targets) for g in seven.gates] == [(g.gate_type, g.targets) for g in two.gates]


@pytest.mark.parametrize("save_best_only", [True, False])
def test_checkpoint_without_monitored_value_warns_once(tmp_path, save_best_only, caplog):
    checkpoint = ModelCheckpoint(str(tmp_path / "m.pkl"), monitor="val_loss", save_best_only=save_best_only)
    with pytest.warns(RuntimeWarning) as record:
        for epoch in range(3):
            checkpoint.on_epoch_end(epoch, {"loss": 0.5, "model": [1]})
    assert [str(w.message) for w in record] == [
        "ModelCheckpoint saves nothing in an epoch whose logs lack val_loss; available metrics: ['loss', 'model']"
    ]
    assert record[0].filename == __file__  # attributed to the training loop's line
    assert sum("val_loss not found in logs" in r.getMessage() for r in caplog.records) == 3  # the log line stays
    assert list(tmp_path.iterdir()) == []

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        checkpoint.on_epoch_end(3, {"val_loss": 0.4, "model": [1]})
    assert [p.name for p in tmp_path.iterdir()] == ["m.pkl"]
