"""Inputs that once hung, allocated without bound, cut a file name short or gave a wrong answer as a result.
Each row runs in its own interpreter under a time-out and an address-space cap, so a case that regresses
fails its own row: every probe must print the refusal expected of it."""

import re

import pytest

from builders.isolated import run_isolated

# Each probe runs in a try block and prints one marked line, "returned <repr>" or "<ExceptionType>: <text>";
# the library's own status lines are not marked.
MARK = "\u00bb "
PROBE = """
try:
    _result = ({expression})
    print(MARK + "returned", repr(_result))
except BaseException as _e:
    print(MARK + type(_e).__name__ + ": " + str(_e))
"""
AVAILABLE = r", more than the \d+ bytes of memory available"
NUL = "ValueError: embedded null byte"

CIRCUIT = """
from korvane.core import UnifiedCircuit, GateType
c = UnifiedCircuit(2)
c.add_gate(GateType.H, targets=[0])
c.add_gate(GateType.CNOT, targets=[0, 1])
"""

# The file is read back by path: pandas' read_parquet of a path hands pyarrow a Python file object, whose
# buffers Arrow's worker threads may release while the interpreter exits, aborting it.
WRITER = """
import contextlib, io, tempfile, time
import pyarrow.parquet as pq
from korvane.storage.ring_queue import AsyncBuffer
from korvane.storage.parquet_flusher import AsyncMetricsWriter
path = tempfile.mkdtemp() + "/m.parquet"
buf = AsyncBuffer()
w = AsyncMetricsWriter(buf, path, flush_interval=100, flush_seconds=60.0)
for row in ROWS:
    buf.push(row)
out = io.StringIO()  # the writer's status lines
with contextlib.redirect_stdout(out):
    w.start()
    while len(buf):
        time.sleep(0.01)
    w.stop()
"""

# name: (setup, [(expression, expected line as a regular expression)])
ROWS = {
    "mock shots": (
        "import asyncio\nfrom korvane.backends import backend_protocol as bp\n"
        "from korvane.backends.backend_hub import MockQuantumBackend\n"
        "c = bp.CircuitBuilder(2).h(0).cnot(0, 1).build()",
        [
            (
                "asyncio.run(MockQuantumBackend().execute_circuit(c, shots=10**12))",
                r"ValueError: shots must be at most \d+, got 1000000000000",
            ),
            ("sum(asyncio.run(MockQuantumBackend().execute_circuit(c, shots=100)).counts.values())", "returned 100"),
        ],
    ),
    "PEC samples": (
        CIRCUIT + "from korvane.mitigation.quasi_probability_mitigation import ProbabilisticErrorCanceller",
        [
            (
                "ProbabilisticErrorCanceller(n_samples=10**12).mitigate_circuit(c, lambda circuit: 0.5)",
                r"MemoryError: 1000000000000 samples need 8000000000000 bytes for their values" + AVAILABLE,
            )
        ],
    ),
    "ZNE noise factor": (
        CIRCUIT + "from korvane.mitigation.noise_limit_extrapolation import ZeroNoiseExtrapolator",
        [
            (
                "ZeroNoiseExtrapolator().amplify_noise(c, 1e9)",
                r"MemoryError: Folding 2 gates by the noise factor 1000000000.0 needs \d+ bytes" + AVAILABLE,
            ),
            (
                "ZeroNoiseExtrapolator(noise_factors=[1.0, 1e9]).mitigate(c, lambda circuit: 0.5)",
                r"MemoryError: Folding 2 gates by the noise factor 1000000000.0 needs \d+ bytes" + AVAILABLE,
            ),
            ("len(ZeroNoiseExtrapolator().amplify_noise(c, 3.0).gates)", "returned 6"),
        ],
    ),
    "Grover iterations": (
        "from korvane.templates.grover import grover_search",
        [
            (
                "grover_search(2, ['11'], n_iterations=10**9)",
                r"MemoryError: 1000000000 iterations of \d+ gates need \d+ bytes" + AVAILABLE,
            ),
            ("grover_search(2, ['11'], n_iterations=2).n_qubits", "returned 2"),
        ],
    ),
    "amplitude encoding width": (
        "import numpy as np\nfrom korvane.data.adapters import QuantumDataAdapter\n"
        "from korvane.data.preprocessing import QuantumPreprocessor\ndata = np.ones((2, 3))",
        [
            (
                "QuantumPreprocessor.validate_for_quantum(data, n_qubits=2**40)",
                r"MemoryError: 2\*\*1099511627776 needs 137438953473 bytes" + AVAILABLE,
            ),
            (
                "QuantumDataAdapter(n_qubits=2**40).prepare(data)",
                r"MemoryError: 2\*\*1099511627776 needs 137438953473 bytes" + AVAILABLE,
            ),
            ("QuantumDataAdapter(n_qubits=100).max_features == 2**100", "returned True"),
        ],
    ),
    "NaN time-out": (
        "from korvane.storage.ring_queue import AsyncBuffer",
        [
            ("AsyncBuffer().pop(timeout=float('nan'))", "ValueError: 'timeout' must be a non-negative number, got nan"),
            ("AsyncBuffer().pop(timeout=0.01)", "returned None"),
        ],
    ),
    "state length": (
        "import numpy as np\nfrom korvane.analysis.circuit_quality_metrics import CircuitQualityMetrics",
        [
            (
                "CircuitQualityMetrics().compute_entanglement_entropy(np.ones(3) / 3**0.5, [0])",
                "ValueError: state_vector has 3 amplitudes, not a power of two",
            ),
            (
                "round(CircuitQualityMetrics().compute_entanglement_entropy(np.array([1, 0, 0, 1]) / 2**0.5, [0]), 9)",
                "returned 1.0",
            ),
        ],
    ),
    "parameter array shape": (
        "import asyncio\nimport numpy as np\n"
        "from korvane.ml.parameter_shift_engine import QuantumParameterShiftEngine, FiniteDifferenceGradient",
        [
            (
                "asyncio.run(QuantumParameterShiftEngine(None).compute_gradients(None, None, np.zeros((2, 2))))",
                r"ValueError: parameters must be a one-dimensional array, got shape \(2, 2\)",
            ),
            (
                "asyncio.run(FiniteDifferenceGradient(None).compute_gradients(None, None, np.zeros((2, 2))))",
                r"ValueError: parameters must be a one-dimensional array, got shape \(2, 2\)",
            ),
        ],
    ),
    "augmentation rows": (
        "import numpy as np\nfrom korvane.data.generators import QuantumDataGenerator\n"
        "g = QuantumDataGenerator(np.zeros((4, 2)), np.zeros(4), batch_size=2, augmentation=lambda x: x[:1])\n"
        "same = QuantumDataGenerator(np.zeros((4, 2)), np.zeros(4), batch_size=2, augmentation=lambda x: x + 1)",
        [
            ("next(iter(g))", "ValueError: augmentation returned 1 rows for a batch of 2"),
            ("[a.shape for a in next(iter(same))]", r"returned \[\(2, 2\), \(2,\)\]"),
        ],
    ),
    "IonQ qubit index": (
        "from korvane.ml.ionq_native_lowering import IonQNativeLowering\nlow = IonQNativeLowering()",
        [
            (
                "low.compile_circuit({'qubits': 2, 'circuit': [{'gate': 'x', 'target': 2**70}]})",
                r"ValueError: qubit 1180591620717411303424 of gate \{'gate': 'x', 'target': 1180591620717411303424\} "
                r"is outside the circuit's 2 qubits",
            ),
            (
                "low.compile_circuit({'qubits': 2, 'circuit': [{'gate': 'cnot', 'targets': [0, 2]}]})",
                r"ValueError: qubit 2 of gate .* is outside the circuit's 2 qubits",
            ),
            ("len(low.compile_circuit({'circuit': [{'gate': 'x', 'target': 5}]})['circuit'])", "returned 1"),
        ],
    ),
    "metric row that is not a mapping": (
        "ROWS = [{'a': 1}, [1, 2], None, {'a': 2}]" + WRITER,
        [
            ("pq.read_table(path).column('a').to_pylist()", r"returned \[1, 2\]"),
            ("(w.rows_written, w.errors, w.stats()['pending_rows'])", r"returned \(2, 1, 0\)"),
            (
                "[line for line in out.getvalue().splitlines() if 'mapping' in line]",
                r"returned \['\u26a0\ufe0f  AsyncMetricsWriter error: TypeError: "
                r"a metric row must be a mapping, got list'\]",
            ),
        ],
    ),
    "final flush writes what it can": (
        "ROWS = [{'a': 1}, {'a': 'x'}, {'a': 2}]" + WRITER,
        [
            ("pq.read_table(path).column('a').to_pylist()", r"returned \[1, 2\]"),
            ("(w.rows_written, w.rows)", r"returned \(2, \[\{'a': 'x'\}\]\)"),
        ],
    ),
    "tensorflow": (
        "import tensorflow as tf\nfrom korvane.tensorflow.layers import QuantumLayer\n"
        "from korvane.tensorflow.tf_spsa import spsa_gradient, finite_difference_gradient\n"
        "f = lambda inputs, params: tf.reduce_sum(params) * inputs\n"
        "p, x = tf.constant([0.1, 0.2]), tf.constant([[1.0]])\n"
        "from korvane.tensorflow.variational_layer import QuantumLayer as RingLayer\n"
        "ring = RingLayer(n_qubits=2, n_layers=1)\nring.build((None, 2))",
        [
            (
                "QuantumLayer(n_qubits=2**40)",
                r"MemoryError: A measurement list of 1099511627776 qubits needs 8796093022208 bytes" + AVAILABLE,
            ),
            ("QuantumLayer(n_qubits=3).n_qubits", "returned 3"),
            ("spsa_gradient(f, p, x, epsilon=0)", "ValueError: epsilon must be a finite non-zero number, got 0.0"),
            (
                "finite_difference_gradient(f, p, x, epsilon=float('nan'))",
                "ValueError: epsilon must be a finite non-zero number, got nan",
            ),
            ("finite_difference_gradient(f, p, x).shape.as_list()", r"returned \[2\]"),
            (
                "(setattr(ring, 'n_qubits', '2'), ring.call(tf.zeros((1, 2))))",
                r"TypeError: Argument 'n_qubits' has incorrect type \(expected int, got str\)",
            ),
            ("(setattr(ring, 'n_qubits', 2), ring.call(tf.zeros((1, 2))).shape.as_list())[1]", r"returned \[1, 6\]"),
        ],
    ),
    "NUL in a file name": (
        "import os, tempfile\nimport numpy as np\nd = tempfile.mkdtemp()\n"
        "from korvane.storage.ring_queue import AsyncBuffer\n"
        "from korvane.storage.parquet_flusher import AsyncMetricsWriter\n"
        "from korvane.storage.snapshot_keeper import CheckpointManager\n"
        "from korvane.data.loaders import Dataset\n"
        "from korvane.data.generators import StreamingDataGenerator\n"
        "from korvane.ml.callbacks import ModelCheckpoint\n"
        "from korvane.ml.timing_ledger import TimingLedger\n"
        "from korvane.monitoring.execution_telemetry import PerformanceMonitor\n"
        "data = Dataset('d', np.zeros((2, 2)), np.zeros(2))",
        [
            ("AsyncMetricsWriter(AsyncBuffer(), d + '/a\\x00b.parquet')", NUL),
            ("data.save(d + '/x\\x00y.npz')", NUL),
            ("data.save(d + '/x\\x00y.h5', 'hdf5')", NUL),
            ("Dataset.load(d + '/x\\x00y.h5')", NUL),
            ("StreamingDataGenerator(d + '/x\\x00y.npz')", NUL),
            ("ModelCheckpoint(d + '/m\\x00x.pkl')", NUL),
            ("PerformanceMonitor().export_to_json(d + '/m\\x00x.json')", NUL),
            ("TimingLedger(log_dir=d + '/l\\x00g')", NUL),
            ("CheckpointManager(d + '/c\\x00k')", NUL),
            ("sorted(os.listdir(d))", r"returned \[\]"),
        ],
    ),  # nothing was written under a shortened name
    "scalar setting of the wrong type": (
        "import types\nfrom korvane.ml.training_autopilot import TrainingAutopilot\n"
        "a = TrainingAutopilot(plateau_window=3)\n"
        "a.metrics_history.extend(types.SimpleNamespace(step=i, train_loss=1.0) for i in range(3))",
        [
            (
                "(setattr(a, 'plateau_threshold', '0.1'), a._detect_plateau())",
                r"TypeError: Argument 'plateau_threshold' has incorrect type \(expected float, got str\)",
            ),
            (
                "(setattr(a, 'plateau_threshold', None), a._detect_plateau())",
                r"TypeError: Argument 'plateau_threshold' has incorrect type \(expected float, got NoneType\)",
            ),
            ("(setattr(a, 'plateau_threshold', 1), a._detect_plateau())", r"returned \(None, True\)"),
        ],
    ),
    "NaN early-stopping margin": (
        "from korvane.ml.stop_criteria import EarlyStopping",
        [
            (
                "EarlyStopping(min_delta=float('nan'), verbose=False)",
                "ValueError: min_delta must be a number, got: nan",
            ),
            ("EarlyStopping(min_delta=-0.5, verbose=False)", "ValueError: min_delta must be non-negative, got: -0.5"),
            ("EarlyStopping(min_delta=0.25, verbose=False).min_delta", "returned 0.25"),
        ],
    ),
    "converter input that is no circuit": (
        "import cirq, qiskit\nfrom korvane.core import UnifiedCircuit\n"
        "from korvane.core.framework_bridges import CirqConverter, QiskitConverter",
        [
            (
                "QiskitConverter.from_qiskit(None)",
                r"TypeError: Argument 'qiskit_circuit' has incorrect type "
                r"\(expected qiskit.QuantumCircuit, got NoneType\)",
            ),
            (
                "UnifiedCircuit.from_qiskit(cirq.Circuit())",
                r"TypeError: Argument 'qiskit_circuit' has incorrect type "
                r"\(expected qiskit.QuantumCircuit, got Circuit\)",
            ),
            (
                "CirqConverter.from_cirq([])",
                r"TypeError: Argument 'cirq_circuit' has incorrect type \(expected cirq.Circuit, got list\)",
            ),
            (
                "UnifiedCircuit.from_cirq(qiskit.QuantumCircuit(1))",
                r"TypeError: Argument 'cirq_circuit' has incorrect "
                r"type \(expected cirq.Circuit, got QuantumCircuit\)",
            ),
            ("QiskitConverter.from_qiskit(qiskit.QuantumCircuit(2)).n_qubits", "returned 2"),
            ("len(CirqConverter.from_cirq(cirq.FrozenCircuit(cirq.H(cirq.LineQubit(0)))).gates)", "returned 1"),
        ],
    ),
    "executor on a second event loop": (
        "import asyncio, threading\nimport numpy as np\n"
        "from builders.feature_records import bind, variational\n"
        "from korvane.runtime import AsyncQuantumExecutor\n"
        "rng = np.random.default_rng(1)\nbase = variational(2, 1, rng)\n"
        "ex = AsyncQuantumExecutor()\nstarted, release, first_results = threading.Event(), threading.Event(), []\n"
        "async def owner():  # keeps its loop, and so the executor's worker, running until released\n"
        "    first_results.extend(await ex.submit_batch([bind(base, rng.normal(size=4))]))\n"
        "    started.set()\n"
        "    while not release.is_set():\n"
        "        await asyncio.sleep(0.01)\n"
        "first = threading.Thread(target=asyncio.run, args=(owner(),))\nfirst.start()\nstarted.wait(20)\n"
        "def batch():\n"
        "    return asyncio.run(asyncio.wait_for(ex.submit_batch([bind(base, rng.normal(size=4))]), 20))\n"
        "def stopped_then_new():  # a loop left open but not running (as the layers' sync call leaves it)\n"
        "    loop = asyncio.new_event_loop()\n"
        "    return len(loop.run_until_complete(ex.submit_batch([bind(base, rng.normal(size=4))]))), len(batch())",
        [
            ("batch()", "RuntimeError: AsyncQuantumExecutor is bound to another event loop"),
            ("asyncio.run(ex.shutdown())", "RuntimeError: AsyncQuantumExecutor is bound to another event loop"),
            ("(release.set(), first.join(20), first.is_alive(), len(first_results))[2:]", r"returned \(False, 1\)"),
            ("len(batch())", "returned 1"),  # the first loop closed: the executor moves to the new one
            ("stopped_then_new()", r"returned \(1, 1\)"),
        ],
    ),
}


# TensorFlow maps far more address space than it touches.
MEMORY = {"tensorflow": 4 * 1024**3}


def script(probes):
    return "\n".join([f"MARK = {MARK!r}"] + [PROBE.format(expression=e) for e, _ in probes])


@pytest.mark.parametrize("name", ROWS)
def test_refused_before_the_work_starts(name):
    setup, probes = ROWS[name]
    outcome = run_isolated(script(probes), timeout=60, memory=MEMORY.get(name, 768 * 1024**2), setup=setup)
    assert outcome.returncode == 0, outcome.describe()
    lines = [line[len(MARK) :] for line in outcome.stdout.splitlines() if line.startswith(MARK)]
    assert len(lines) == len(probes), outcome.describe()
    for (expression, expected), line in zip(probes, lines):
        assert re.fullmatch(expected, line), f"{expression}: {line!r}"
