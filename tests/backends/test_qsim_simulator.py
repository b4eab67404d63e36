"""qsim simulator backend: construction and the GPU fall-back, capabilities, execution checked against the
native engine, and the asynchronous contract."""

import asyncio
import inspect
import logging
import math
import os
import subprocess
import sys
import tracemalloc
import types
import warnings

import numpy as np
import pytest

cirq = pytest.importorskip("cirq")
qsimcirq = pytest.importorskip("qsimcirq")

from korvane.backends.backend_protocol import BackendCapabilities, BackendType, ExecutionResult  # noqa: E402
from korvane.backends.backend_protocol import GateType as BackendGateType  # noqa: E402

from korvane.backends import qsim_simulator as qs  # noqa: E402
from korvane.core import Gate, GateType, UnifiedCircuit  # noqa: E402

LOGGER = "korvane.backends.qsim_simulator"
CORES = len(os.sched_getaffinity(0))
NATIVE_GATES = [GateType[g] for g in ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"]]


@pytest.fixture(scope="module")
def backend():
    return qs.QsimBackend(num_threads=1)


def circuit(n, *gates):
    """A core circuit from (gate name, targets[, parameters]) tuples."""
    c = UnifiedCircuit(n)
    for name, targets, *parameters in gates:
        c.add_gate(GateType[name], targets, *parameters)
    return c


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


# ---------------------------------------------------------------- construction

GUARD_SCRIPT = """
import sys
sys.modules[sys.argv[1]] = None
from korvane.backends import qsim_simulator as qs
print(qs.HAS_QSIM, qs.qsimcirq)
for make in (qs.QsimBackend, qs.create_qsim_simulator):
    try:
        make()
    except ImportError as e:
        print(e)
try:
    qs.QsimBackend(num_threads="4")
except TypeError as e:
    print(e)
"""


@pytest.mark.parametrize("blocked", ["qsimcirq", "cirq"])
def test_module_loads_without_qsim_and_construction_refuses(blocked):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    run = subprocess.run(
        [sys.executable, "-c", GUARD_SCRIPT, blocked], capture_output=True, text=True, env=env, timeout=60
    )
    hint = "qsim is required for QsimBackend. Install with: pip install qsimcirq"
    assert run.stdout.splitlines() == [
        "False None",
        hint,
        hint,
        "Argument 'num_threads' has incorrect type (expected int, got str)",
    ], run.stderr


@pytest.mark.parametrize(
    "num_threads, stored, cpu_threads, shown",
    [
        (None, None, CORES, "auto"),
        (0, 0, CORES, "auto"),
        (4, 4, 4, "4"),
        (2.9, 2, 2, "2"),
        (-1, -1, CORES, "-1"),  # qsim fails every run with a negative count
    ],
)
def test_thread_count_reaches_the_options(caplog, num_threads, stored, cpu_threads, shown):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        b = qs.QsimBackend(num_threads=num_threads, verbosity=2.5)
    assert b.num_threads == stored and type(b.num_threads) is type(stored)
    assert (b.use_gpu, b.verbosity, b._initialized) == (False, 2, True)
    assert b.qsim_options == qsimcirq.QSimOptions(cpu_threads=cpu_threads, verbosity=2)
    assert b.simulator.qsim_options["t"] == cpu_threads and b.simulator.qsim_options["g"] is False
    assert messages(caplog) == [f"qsim CPU simulator initialized (threads={shown})"]


def test_arguments_are_checked_before_the_availability_test(monkeypatch):
    with pytest.raises(TypeError, match=r"'verbosity' has incorrect type \(expected int, got NoneType\)"):
        qs.QsimBackend(verbosity=None)
    assert qs.create_qsim_simulator(num_threads=2.5, use_gpu=[]).verbosity == 0
    monkeypatch.setattr(qs, "HAS_QSIM", False)
    with pytest.raises(TypeError, match="'num_threads'"):
        qs.QsimBackend(num_threads=1j)
    with pytest.raises(
        ImportError,
        match=r"^qsim is required for QsimBackend\. Install with: pip install "
        r"qsimcirq$",
    ):
        qs.create_qsim_simulator(num_threads=1)


@pytest.mark.skipif(qsimcirq.qsim_simulator.qsim_gpu is not None, reason="qsim was built with GPU support")
def test_gpu_request_falls_back_to_the_cpu_with_qsims_own_refusal(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        b = qs.QsimBackend(num_threads=1, use_gpu=1)
    [warning] = messages(caplog)
    # The request reached qsim through its real option: the refusal is qsim's, not a keyword error.
    assert warning.startswith("GPU initialization failed: GPU execution requested, but not supported")
    assert warning.endswith(", falling back to CPU")
    assert (b.use_gpu, b._initialized) == (False, True)
    assert b.simulator.qsim_options["g"] is False and b.simulator.qsim_options["t"] == 1
    assert b.execute(circuit(1, ("X", [0])), shots=3).metadata["use_gpu"] is False


def recording_qsimcirq(monkeypatch, probe_error=None):
    """A stand-in for qsimcirq with the real options and a simulator that records how it was made; the
    probe run of a GPU simulator raises `probe_error`."""
    made = []

    class Simulator:
        def __init__(self, **kwargs):
            self.kwargs, self.simulated = kwargs, []
            made.append(self)

        def simulate(self, program):
            self.simulated.append(program)
            if probe_error and self.kwargs["qsim_options"].use_gpu:
                raise probe_error

    stand_in = types.SimpleNamespace(QSimOptions=qsimcirq.QSimOptions, QSimSimulator=Simulator)
    monkeypatch.setattr(qs, "qsimcirq", stand_in)
    return made


def test_gpu_simulator_gets_use_gpu_inside_its_options_and_is_probed(monkeypatch, caplog):
    made = recording_qsimcirq(monkeypatch)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        b = qs.QsimBackend(num_threads=3, use_gpu=True, verbosity=1)
    [gpu] = made
    assert gpu.kwargs == {"qsim_options": qsimcirq.QSimOptions(cpu_threads=3, verbosity=1, use_gpu=True)}
    [probe] = gpu.simulated
    assert len(probe.all_qubits()) == 1
    assert b.simulator is gpu and b.use_gpu is True
    assert b.qsim_options == qsimcirq.QSimOptions(cpu_threads=3, verbosity=1)
    assert messages(caplog) == ["qsim GPU simulator initialized"]


def test_gpu_simulator_that_cannot_run_falls_back_at_construction(monkeypatch, caplog):
    made = recording_qsimcirq(monkeypatch, probe_error=RuntimeError("no CUDA device"))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        b = qs.QsimBackend(num_threads=2, use_gpu=True)
    gpu, cpu = made
    assert cpu.kwargs == {"qsim_options": b.qsim_options} and b.simulator is cpu and b.use_gpu is False
    assert messages(caplog) == ["GPU initialization failed: no CUDA device, falling back to CPU"]


# ------------------------------------------------------ capabilities and lifecycle


def test_capabilities_are_a_new_fixed_record(backend):
    caps = backend.get_capabilities()
    assert caps == BackendCapabilities(
        max_qubits=30,
        supported_gates=list(BackendGateType),
        backend_type=BackendType.SIMULATOR,
        supports_batching=True,
        supports_shots=True,
        supports_state_vector=True,
        supports_density_matrix=False,
        native_gates=NATIVE_GATES,
    )
    again = backend.get_capabilities()
    assert again is not caps and again.native_gates is not caps.native_gates


def test_close_works_awaited_or_not(caplog):
    b = qs.QsimBackend(num_threads=1)
    caps = b.get_capabilities()
    with caplog.at_level(logging.INFO, logger=LOGGER), warnings.catch_warnings():
        warnings.simplefilter("error")
        b.close()
        assert b._initialized is False and b.is_available() is False
        asyncio.run(b.close())

        async def in_a_task():
            return await asyncio.create_task(b.close())

        assert asyncio.run(in_a_task()) is None
    assert messages(caplog) == ["qsim backend closed"] * 3
    assert b.reset() is None and b.get_capabilities() == caps and b._initialized is False


def test_closed_backend_refuses_to_run_without_logging(caplog):
    b = qs.QsimBackend(num_threads=1)
    b.close()
    bound = []
    c = circuit(1, ("X", [0]))
    c.bind_parameters = lambda values: bound.append(values) or c
    caplog.clear()
    for call in (
        lambda: b.execute(c),
        lambda: b.get_state_vector(c),
        lambda: b.execute_batch([c]),
        lambda: b.compute_expectation(c, "Z", {"t": 1.0}),
    ):
        with pytest.raises(RuntimeError, match="^QsimBackend not initialized$"):
            call()
    assert bound == [{"t": 1.0}] and messages(caplog) == []
    assert b.execute_batch([]) == [] and isinstance(b._unified_to_cirq(c), cirq.Circuit)


# ------------------------------------------------------------------ execution


@pytest.mark.parametrize(
    "n, gates, bits",
    [
        (2, [("X", [0]), ("CNOT", [1, 0])], "10"),
        (3, [("X", [0]), ("X", [2])], "101"),  # qubit 1 idle, still measured
        (2, [("X", [1])], "01"),
        (3, [], "000"),
    ],
)
def test_every_declared_qubit_is_measured_qubit_0_leftmost(backend, n, gates, bits):
    r = backend.execute(circuit(n, *gates), shots=40)
    assert isinstance(r, ExecutionResult)
    assert (r.counts, r.probabilities, r.total_shots) == ({bits: 40}, {bits: 1.0}, 40)
    assert r.samples.shape == (40, n) and (r.samples == [int(b) for b in bits]).all()
    assert list(r.metadata.items()) == [
        ("backend", "qsim"),
        ("shots", 40),
        ("num_qubits", n),
        ("num_threads", 1),
        ("use_gpu", False),
    ]


def test_bell_counts_are_ascending_and_sampled_from_the_right_distribution(backend, circuits):
    r = backend.execute(circuit(2, ("H", [0]), ("CNOT", [0, 1])), shots=2000)
    assert list(r.counts) == sorted(r.counts) and set(r.counts) <= {"00", "11"}
    assert sum(r.counts.values()) == 2000 and all(type(v) is int for v in r.counts.values())
    assert r.probabilities == {k: v / 2000 for k, v in r.counts.items()}
    circuits.assert_counts_match(r.counts, [0.5, 0, 0, 0.5], 2000)


def test_shot_counts_and_argument_types(backend):
    c = circuit(2, ("X", [1]))
    one = backend.execute(c, shots=1)
    assert one.samples.shape == (1, 2) and one.counts == {"01": 1} and one.probabilities == {"01": 1.0}
    assert backend.execute(c, 2.7).metadata["shots"] == 2 and backend.execute(c, 2.7).samples.shape == (2, 2)
    empty = backend.execute(UnifiedCircuit(0), shots=5)
    assert (empty.counts, empty.probabilities, empty.samples.shape) == ({"": 5}, {"": 1.0}, (5, 0))
    from collections import OrderedDict

    for call, name in [
        (lambda: backend.execute(c, shots=None), "shots"),
        (lambda: backend.execute(c, shots="5"), "shots"),
        (lambda: backend.execute(c, parameters=OrderedDict()), "parameters"),
        (lambda: backend.execute_batch((c,)), "circuits"),
        (lambda: backend.execute_batch([c], parameters=({},)), "parameters"),
        (lambda: backend.compute_expectation(c, "Z", parameters=[]), "parameters"),
    ]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            call()


def with_samples(rows):
    """A backend whose simulator's run returns the next `repetitions` rows of `rows` as the measurements under
    "result"; the simulator's `calls` lists the repetitions of each call."""
    b = qs.QsimBackend(num_threads=1)
    calls = []

    def run(circuit, repetitions):
        start = sum(calls)
        calls.append(repetitions)
        return types.SimpleNamespace(measurements={"result": rows[start : start + repetitions]})

    b.simulator = types.SimpleNamespace(run=run, calls=calls)
    return b


@pytest.mark.parametrize("width", [1, 11, 12, 23, 30, 64])
def test_counting_agrees_with_a_counter_at_every_width(width):
    # Rows drawn from 40 patterns, so outcomes repeat; the widths straddle the 11-bit digits of the sort.
    rng = np.random.default_rng(width)
    patterns = rng.integers(0, 2, size=(40, width))
    patterns[0] = 1  # the all-ones row: the top bit of a 64-bit code is set
    rows = patterns[rng.integers(0, 40, size=3000)]
    from collections import Counter

    expected = sorted(Counter("".join(map(str, r)) for r in rows).items())
    result = with_samples(rows).execute(circuit(1, ("X", [0])), shots=3000)
    assert list(result.counts.items()) == expected
    assert result.probabilities == {k: v / 3000 for k, v in expected}


@pytest.mark.parametrize(
    "n_qubits, width, calls",
    [
        (1, 21, [10**6, 10**5]),  # wider than the binned rows, past one block of the count
        (20, 20, [200_000, 200_000, 50_000]),  # a call holds about four million bits
    ],
)
def test_many_shots_run_in_calls_of_bounded_repetitions(n_qubits, width, calls):
    from collections import Counter

    rng = np.random.default_rng(n_qubits)
    patterns = rng.integers(0, 2, size=(300, width), dtype=np.int8)
    drawn = rng.integers(0, 300, size=sum(calls))
    rows = patterns[drawn]
    b = with_samples(rows)
    result = b.execute(circuit(n_qubits), shots=len(rows))
    assert b.simulator.calls == calls
    assert result.samples.dtype == rows.dtype and np.array_equal(result.samples, rows)
    expected = Counter()
    for pattern, count in zip(patterns, np.bincount(drawn, minlength=300)):
        expected["".join(map(str, pattern))] += int(count)
    assert list(result.counts.items()) == sorted((k, v) for k, v in expected.items() if v)
    assert result.metadata["shots"] == len(rows)


def test_outcomes_of_a_block_above_every_later_one_are_kept():
    # Wide rows are counted a block of 2**20 rows at a time; the second block's only outcome lies below the
    # first one's.
    rows = np.concatenate([np.ones((2**20, 21), dtype=np.int8), np.zeros((5, 21), dtype=np.int8)])
    result = with_samples(rows).execute(circuit(1), shots=len(rows))
    assert result.counts == {"0" * 21: 5, "1" * 21: 2**20}


def test_seeded_runs_within_one_call_are_qsims_own():
    c = circuit(3, ("H", [0]), ("CNOT", [0, 1]), ("RY", [2], {"angle": 0.7}))
    b = qs.QsimBackend(num_threads=1)
    b.simulator = qsimcirq.QSimSimulator(seed=11)
    measured = c.to_cirq() + cirq.Circuit(cirq.measure(*cirq.LineQubit.range(3), key="result"))
    for shots in (1, 5000):
        theirs = qsimcirq.QSimSimulator(seed=11).run(measured, repetitions=shots).measurements["result"]
        b.simulator = qsimcirq.QSimSimulator(seed=11)
        assert np.array_equal(b.execute(c, shots=shots).samples, theirs)


def test_many_shots_hold_bounded_memory_and_stop_on_ctrl_c():
    """Three million shots of one qubit on qsim itself grow the peak memory by far less than qsim's rows of
    them would take in one call; a ten-million-shot run stops within a second of SIGINT, and the backend runs
    again afterwards."""
    from builders.isolated import run_isolated

    outcome = run_isolated(
        """
        import resource
        from builders.interrupts import seconds_to_stop
        from korvane.backends.qsim_simulator import QsimBackend
        from korvane.core import GateType, UnifiedCircuit

        c = UnifiedCircuit(1)
        c.add_gate(GateType.H, [0])
        b = QsimBackend(num_threads=1)
        b.execute(c, shots=10)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        counts = b.execute(c, shots=3 * 10**6).counts
        grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024
        stopped = seconds_to_stop(lambda: b.execute(c, shots=10**7), 1.0)
        print(grown, sum(counts.values()), stopped, sum(b.execute(c, shots=100).counts.values()))
    """,
        timeout=180,
        memory=3 << 30,
    )
    assert outcome.returncode == 0, outcome.describe()
    grown, total, stopped, after = outcome.stdout.split()
    assert (total, after) == ("3000000", "100"), outcome.stdout
    assert int(grown) < 250, outcome.stdout  # in one call qsim's Python rows alone take over 200 MB
    assert stopped != "None" and float(stopped) < 1.0, outcome.stdout


def test_ctrl_c_stops_the_counting_of_samples():
    """Counting many distinct rows (about two seconds of work) runs once whole, then again with SIGINT sent a
    fifth of the way in: KeyboardInterrupt must come within a second, nothing is logged as a failed
    execution, and the backend counts again afterwards."""
    from builders.isolated import run_isolated

    outcome = run_isolated(
        """
        import logging, time, types
        import numpy as np
        from builders.interrupts import seconds_to_stop
        from korvane.backends.qsim_simulator import QsimBackend
        from korvane.core import GateType, UnifiedCircuit

        errors = []
        handler = logging.Handler()
        handler.emit = errors.append
        logging.getLogger("korvane.backends.qsim_simulator").addHandler(handler)
        rows = np.random.default_rng(1).integers(0, 2, size=(1_800_000, 26))
        b = QsimBackend(num_threads=1)
        b.simulator = types.SimpleNamespace(
            run=lambda circuit, repetitions: types.SimpleNamespace(measurements={"result": rows[:repetitions]}))
        c = UnifiedCircuit(1)
        c.add_gate(GateType.X, [0])
        run = lambda: b.execute(c, shots=len(rows)).counts
        start = time.perf_counter()
        first = run()
        whole = time.perf_counter() - start
        print(whole, seconds_to_stop(run, whole / 5), run() == first, len(errors))
    """,
        timeout=120,
        memory=4 << 30,
    )
    assert outcome.returncode == 0, outcome.describe()
    whole, stopped, same, errors = outcome.stdout.split()
    assert stopped != "None" and float(stopped) < 1.0, outcome.stdout
    assert (same, errors) == ("True", "0"), outcome.stdout


def test_parameters_are_bound_only_when_given(backend):
    c = UnifiedCircuit(1)
    c.add_parameterized_layer(GateType.RY, "t")
    calls = []
    real = c.bind_parameters
    c.bind_parameters = lambda values: calls.append(values) or real(values)
    assert backend.execute(c, shots=10, parameters={"t_0": math.pi}).counts == {"1": 10}
    assert calls == [{"t_0": math.pi}]
    for unbound in (None, {}):  # the symbol stays unresolved, and qsim refuses it
        with pytest.raises(ValueError):
            backend.execute(c, shots=10, parameters=unbound)
    assert len(calls) == 1


def test_batch_pairs_by_position_and_stops_at_the_first_error(backend, caplog):
    x0, x1 = circuit(1, ("X", [0])), circuit(1)
    assert [r.counts for r in backend.execute_batch([x0, x1], shots=5)] == [{"1": 5}, {"0": 5}]
    assert [r.counts for r in backend.execute_batch([x0, x1], 5, [None])] == [{"1": 5}]
    symbolic = UnifiedCircuit(1)
    symbolic.add_parameterized_layer(GateType.RX, "t")
    b = qs.QsimBackend(num_threads=1)
    ran = []

    def recording(c, shots, parameters):
        ran.append(c)
        return qs.QsimBackend.execute(b, c, shots, parameters)

    b.execute = recording
    caplog.clear()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(ValueError, match=r"^Gate 0 \(RX\) has the unbound parameter 't_0' as its angle$"):
            b.execute_batch([x0, symbolic, x1], shots=5)
    assert ran == [x0, symbolic]
    assert messages(caplog) == []  # refused before the run, so not a failed execution


def test_gates_without_a_cirq_form_stop_the_run_before_it_starts(backend, caplog):
    runs = []
    b = qs.QsimBackend(num_threads=1)
    real = b.simulator.run
    b.simulator.run = lambda *a, **k: runs.append(a) or real(*a, **k)
    no_angle = circuit(1, ("RX", [0]))
    unknown = UnifiedCircuit(1)
    unknown.gates.append(Gate("sqrt_w", targets=[0]))  # add_gate refuses it
    caplog.clear()
    with pytest.raises(ValueError, match=r"^Gate 0 \(RX\) has no 'angle' parameter$"):
        b.execute(no_angle)
    with pytest.raises(ValueError, match=r"^Gate 0 has the gate type 'sqrt_w', which this backend cannot run$"):
        b.get_state_vector(unknown)
    assert runs == [] and messages(caplog) == []


def test_converted_circuits_that_measure_already(caplog):
    b = qs.QsimBackend(num_threads=1)
    q0, q1 = cirq.LineQubit.range(2)
    b._unified_to_cirq = lambda c: cirq.Circuit(cirq.X(q0), cirq.measure(q0, key="m"))
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(KeyError, match="result"):
        b.execute(circuit(2))
    assert messages(caplog) == ["qsim execution failed: 'result'"]
    # Only the measurement leaves the state's simulation; X on qubit 0 in the same moment stays.
    b._unified_to_cirq = lambda c: cirq.Circuit(cirq.Moment([cirq.X(q0), cirq.measure(q1, key="m")]))
    np.testing.assert_allclose(b.get_state_vector(circuit(2)), [0, 0, 1, 0])


# ---------------------------------------------------- state vectors and <Z>


def test_state_vectors_cover_every_declared_qubit(backend):
    h = backend.get_state_vector(circuit(1, ("H", [0])))
    assert h.dtype == np.complex64 and h.shape == (2,)
    np.testing.assert_allclose(h, [2**-0.5, 2**-0.5], atol=1e-7)
    idle_first = circuit(2, ("X", [1]))
    np.testing.assert_allclose(backend.get_state_vector(idle_first), [0, 1, 0, 0])
    assert backend.compute_expectation(idle_first, "Z") == 1.0


@pytest.mark.parametrize("theta", [0.0, 0.4, math.pi / 2, 2.5, math.pi])
def test_z_expectation_is_cos_theta_after_ry(backend, theta):
    c = UnifiedCircuit(3)
    c.add_parameterized_layer(GateType.RY, "t")
    value = backend.compute_expectation(c, "Z", {"t_0": theta, "t_1": 1.0, "t_2": 2.0})
    assert type(value) is float and value == pytest.approx(math.cos(theta), abs=1e-6)


@pytest.mark.parametrize("observable", ["z", "X", 3, None])
def test_other_observables_are_refused_after_simulating(observable):
    b = qs.QsimBackend(num_threads=1)
    simulated = []
    b.get_state_vector = lambda c: simulated.append(c) or qs.QsimBackend.get_state_vector(b, c)
    with pytest.raises(NotImplementedError, match=rf"^Observable type {type(observable)} not yet supported$"):
        b.compute_expectation(circuit(1, ("X", [0])), observable)
    assert len(simulated) == 1


def test_z_expectation_at_16_qubits_needs_no_dense_operator(backend):
    c = circuit(16, *[("H", [q]) for q in range(16)], ("X", [0]), ("H", [0]))
    tracemalloc.start()
    try:
        value = backend.compute_expectation(c, "Z")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert value == pytest.approx(1.0, abs=1e-5) and peak < 32 * 2**20


# --------------------------------------------------- agreement with the native engine


def test_state_vectors_and_z_agree_with_the_native_engine(backend, circuits):
    # qsim computes in single precision; its export may differ from the exact gates by a global phase.
    for name, n, gates in circuits.table:
        expected = circuits.reference_state(n, gates)
        state = backend.get_state_vector(circuits.core(n, gates))
        assert state.shape == (2**n,), name
        np.testing.assert_allclose(circuits.aligned(state, expected), expected, atol=2e-6, err_msg=name)
        assert backend.compute_expectation(circuits.core(n, gates), "Z") == pytest.approx(
            circuits.z0(expected), abs=2e-6
        ), name


def test_sampled_counts_follow_the_exact_probabilities(backend, circuits):
    for name, n, gates in circuits.table:
        if n > 5:
            continue
        result = backend.execute(circuits.core(n, gates), shots=3000)
        circuits.assert_counts_match(result.counts, np.abs(circuits.reference_state(n, gates)) ** 2, 3000)


# ------------------------------------------------------- the asynchronous contract


def test_asynchronous_contract():
    b = qs.create_qsim_simulator(num_threads=1)
    assert not inspect.isabstract(qs.QsimBackend)
    assert inspect.iscoroutinefunction(b.initialize) and inspect.iscoroutinefunction(b.execute_circuit)
    c = UnifiedCircuit(1)
    c.add_parameterized_layer(GateType.RX, "t")

    async def run():
        await b.initialize()
        return await b.execute_circuit(c, shots=8, parameters={"t_0": math.pi}, tag="ignored")

    assert asyncio.run(run()).counts == {"1": 8}
    with pytest.raises(TypeError, match="'shots'"):
        b.execute_circuit(c, shots=None)
    info = b.get_backend_info()
    assert info == {
        "backend": "qsim",
        "backend_type": "simulator",
        "version": qsimcirq.__version__,
        "num_threads": 1,
        "use_gpu": False,
    }
    assert b.get_backend_info() is not info and b.is_available() is True


def test_backend_manager_initializes_lists_and_closes_the_simulator(caplog):
    from korvane.backends import BackendManager

    manager, b = BackendManager(), qs.QsimBackend(num_threads=1)
    manager.register_backend("qsim", b)

    async def run():
        await manager.initialize_all()
        listed = manager.list_backends()
        await manager.close_all()
        return listed

    with caplog.at_level(logging.INFO), warnings.catch_warnings():
        warnings.simplefilter("error")
        [listed] = asyncio.run(run())
    assert (listed["name"], listed["available"], listed["max_qubits"]) == ("qsim", True, 30)
    assert b.is_available() is False and "qsim backend closed" in messages(caplog)
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
