"""korvane.routing.backend_selector: records, ledger, scoring bands and goldens, selection and fallback,
on fakes and on the qsim and Lightning simulators."""

import dataclasses
import enum
import logging
import math
import types

import cirq
import korvane.routing.backend_selector as bs
import pytest
from korvane.backends.backend_protocol import BackendCapabilities, BackendType
from korvane.routing.backend_selector import (
    BackendScore,
    CircuitComplexity,
    RoutingStrategy,
    SmartBackendRouter,
    TimingLedger,
    create_backend_selector,
)

from korvane.core import GateType, Parameter, UnifiedCircuit

LOGGER = "korvane.routing.backend_selector"


class Fake:
    """A synchronous backend with fixed capabilities; `fail` is raised by execute, `probe_error` by the probe."""

    def __init__(self, max_qubits=20, kind=BackendType.SIMULATOR, state_vector=True, fail=None, result=None):
        self.capabilities = BackendCapabilities(max_qubits, [], kind, supports_state_vector=state_vector)
        self.fail, self.result, self.calls, self.probes, self.probe_error = fail, result, [], 0, None

    def get_capabilities(self):
        self.probes += 1
        if self.probe_error:
            raise self.probe_error
        return self.capabilities

    def execute(self, circuit, shots=1000):
        self.calls.append((circuit, shots))
        if self.fail:
            raise self.fail
        return self.result if self.result is not None else {"from": self}


def stand_in(n_qubits, n_gates, depth=None, gates=None, parameters=()):
    fields = dict(
        n_qubits=n_qubits,
        gates=gates if gates is not None else [types.SimpleNamespace(targets=[0], controls=None)] * n_gates,
        parameters=dict.fromkeys(parameters),
    )
    if depth is not None:
        fields["depth"] = depth
    return types.SimpleNamespace(**fields)


def circuit(n, gates=10):
    c = UnifiedCircuit(n)
    for i in range(gates):
        c.add_gate(GateType.H, targets=[i % n])
    return c


def router_with(*backends, **kw):
    r = SmartBackendRouter(**kw)
    for i, b in enumerate(backends):
        r.register_backend(f"b{i}", b)
    return r


# ---------------------------------------------------------------------------------------------- records


def test_records_and_strategy_vocabulary():
    assert [(m.name, m.value) for m in RoutingStrategy] == [
        ("SPEED", "speed"),
        ("COST", "cost"),
        ("PRECISION", "precision"),
        ("BALANCED", "balanced"),
        ("ADAPTIVE", "adaptive"),
    ]
    assert type(RoutingStrategy) is enum.EnumMeta and not issubclass(RoutingStrategy, str)
    assert RoutingStrategy.BALANCED != "balanced" and str(RoutingStrategy.BALANCED) == "RoutingStrategy.BALANCED"
    assert [f.name for f in dataclasses.fields(BackendScore)] == [
        "backend_name",
        "total_score",
        "speed_score",
        "cost_score",
        "precision_score",
        "capability_score",
        "availability_score",
        "metadata",
    ]
    a, b = BackendScore("sim_a", 0.25, 0.9, 1.0, 0.5, 0.8, 1.0), BackendScore("sim_a", 0.25, 0.9, 1.0, 0.5, 0.8, 1.0)
    assert a == b and a.metadata == {} and a.metadata is not b.metadata
    assert repr(a) == "BackendScore(sim_a, total=0.250, speed=0.90, cost=1.00)"
    assert repr([a]) == "[BackendScore(sim_a, total=0.250, speed=0.90, cost=1.00)]"
    assert [f.name for f in dataclasses.fields(CircuitComplexity)] == [
        "n_qubits",
        "n_gates",
        "depth",
        "n_two_qubit_gates",
        "n_parameters",
        "estimated_runtime",
    ]
    from korvane.ml.timing_ledger import TimingLedger as TrainingTracker

    assert bs.logger.name == LOGGER and bs.TimingLedger is not TrainingTracker


@pytest.mark.parametrize(
    "targets, controls, counts",
    [
        ([0, 1], None, True),
        ([0, 1], [], True),
        ([0], [1], True),
        ([0, 1, 2], None, False),
        ([0, 1], [2], False),
        ([0], None, False),
        ([0], [], False),
    ],
)
def test_two_qubit_gates_count_targets_and_controls(targets, controls, counts):
    gates = [types.SimpleNamespace(targets=targets, controls=controls)]
    assert CircuitComplexity.analyze(stand_in(4, 1, depth=1, gates=gates)).n_two_qubit_gates == int(counts)


@pytest.mark.parametrize("n, gates, runtime", [(4, 10, 0.009), (9, 100, 0.271), (25, 10, 0.126), (7, 0, 0.001)])
def test_runtime_estimates(n, gates, runtime):
    c = CircuitComplexity.analyze(stand_in(n, gates, depth=3))
    assert c.estimated_runtime == pytest.approx(runtime, abs=1e-15)
    assert c.estimated_runtime == 0.001 + (n**1.5 * (gates * 0.0001))


def test_analyze_depth_parameters_and_subclasses():
    assert CircuitComplexity.analyze(stand_in(4, 10)).depth == 2  # no depth attribute: 10 // 4
    assert CircuitComplexity.analyze(stand_in(4, 10, depth=7)).depth == 7
    with pytest.raises(ZeroDivisionError):
        CircuitComplexity.analyze(stand_in(0, 3))

    class Probe:
        n_qubits, gates, parameters = 2, [], {}

        @property
        def depth(self):
            raise RuntimeError("depth broke")

    with pytest.raises(RuntimeError, match="depth broke"):
        CircuitComplexity.analyze(Probe())

    rotations = UnifiedCircuit(2)
    for g in (GateType.RX, GateType.RY, GateType.RZ):
        rotations.add_gate(g, targets=[0], parameters={"angle": 0.3})
    assert CircuitComplexity.analyze(rotations) == CircuitComplexity(2, 3, 3, 0, 0, 0.001 + 2**1.5 * (3 * 0.0001))
    rotations.add_gate(GateType.RX, targets=[1], parameters={"angle": Parameter("theta")})
    assert CircuitComplexity.analyze(rotations).n_parameters == 1

    class Mine(CircuitComplexity):
        pass

    assert type(Mine.analyze(stand_in(1, 1, depth=1))) is Mine


# ---------------------------------------------------------------------------------------------- ledger


def test_ledger_defaults_bounds_and_averages():
    ledger = TimingLedger()
    assert ledger.history_size == 100
    assert (ledger.get_avg_execution_time("x"), ledger.get_success_rate("x"), ledger.get_avg_cost("x")) == (
        1.0,
        1.0,
        0.0,
    )
    assert not ledger.execution_times and not ledger.success_rates and not ledger.costs  # queries create nothing

    ledger = TimingLedger(3.9)
    assert ledger.history_size == 3
    for t, ok in zip([1, 2, 3, 4], [True, False, True, True]):
        ledger.record_execution("a", t, ok)
    assert ledger.get_avg_execution_time("a") == 3.0 and ledger.get_success_rate("a") == pytest.approx(2 / 3)
    assert list(ledger.costs["a"]) == [0.0, 0.0, 0.0] and ledger.get_avg_cost("a") == 0.0
    ledger.history_size = 10
    for t in range(5):
        ledger.record_execution("b", t, success=1, cost=2)
    assert len(ledger.execution_times["b"]) == 3 and list(ledger.success_rates["b"]) == [1.0] * 3
    assert ledger.get_avg_cost("b") == 2.0


def test_ledger_edge_sizes_and_argument_types():
    empty = TimingLedger(0)
    empty.record_execution("a", 5.0, False, 1.0)
    assert (empty.get_avg_execution_time("a"), empty.get_success_rate("a"), empty.get_avg_cost("a")) == (1.0, 1.0, 0.0)
    negative = TimingLedger(-1)
    with pytest.raises(ValueError):
        negative.record_execution("a", 1.0, True)
    assert negative.get_success_rate("a") == 1.0

    class Name(str):
        pass

    ledger = TimingLedger()
    for args in [(None, 1.0, True), (Name("a"), 1.0, True), ("a", "1.0", True), ("a", 1.0, True, "free")]:
        with pytest.raises(TypeError):
            ledger.record_execution(*args)
    assert not ledger.execution_times
    for size in (None, "3"):
        with pytest.raises(TypeError):
            TimingLedger(size)


# ---------------------------------------------------------------------------------------------- sub-scores


def complexity(n_qubits, runtime=0.01):
    return CircuitComplexity(n_qubits, 10, 5, 0, 0, runtime)


@pytest.mark.parametrize("n, score", [(21, 0.0), (20, 1.0), (6, 1.0), (5, 0.8), (0, 0.8)])
def test_capability_bands(n, score):
    assert router_with(Fake(max_qubits=20))._calculate_capability_score("b0", complexity(n)) == score


@pytest.mark.parametrize(
    "history, estimate, score",
    [
        ([], 0.5, 0.7),
        ([0.05], 0.01, 1.0),
        ([0.1], 0.01, 0.9),
        ([0.99], 0.01, 0.9),
        ([1.0], 0.01, 0.7),
        ([5.0], 0.01, 0.5),
        ([10.0], 0.01, 0.3),
        ([0.05], 12.0, 0.3),
        ([0.05, 0.15], 0.01, 0.9),
    ],
)
def test_speed_bands(history, estimate, score):
    r = router_with(Fake())
    for t in history:
        r.timing_ledger.record_execution("b0", t, True)
    assert r._calculate_speed_score("b0", complexity(2, estimate)) == score


@pytest.mark.parametrize(
    "cost, shots, score",
    [
        (2.5, 1000, 0.3),
        (2.5, 100, 0.5),
        (2.5, 10, 0.7),
        (10.0, 1, 0.7),
        (0.0, 10**6, 1.0),
        (-1.0, 1000, 0.9),
        (5.0, 1, 0.9),
        (2.5, 10.9, 0.7),
    ],
)
def test_cost_bands(cost, shots, score):
    r = SmartBackendRouter()
    r.register_backend("b", Fake(), cost)
    assert r._calculate_cost_score("b", shots) == score
    assert SmartBackendRouter()._calculate_cost_score("unknown") == 1.0


@pytest.mark.parametrize(
    "kind, state_vector, score",
    [
        (BackendType.SIMULATOR, True, 0.95),
        (BackendType.SIMULATOR, False, 0.85),
        (BackendType.NOISY_SIMULATOR, False, 0.85),
        (BackendType.NOISY_SIMULATOR, True, 0.95),
        (BackendType.QPU, True, 0.6),
        (BackendType.MOCK, True, 0.7),
    ],
)
def test_precision_bands(kind, state_vector, score):
    assert router_with(Fake(kind=kind, state_vector=state_vector))._calculate_precision_score("b0") == score


# ---------------------------------------------------------------------------------------------- totals


@pytest.mark.parametrize(
    "strategy, total",
    [
        (RoutingStrategy.BALANCED, 0.7 * 0.4 + 1.0 * 0.3 + 0.95 * 0.3),
        (RoutingStrategy.SPEED, 0.79),
        (RoutingStrategy.COST, 1.0),
        (RoutingStrategy.PRECISION, 0.95 * 0.7 + 0.3),
        (RoutingStrategy.ADAPTIVE, 0.7 * 0.33 + 1.0 * 0.33 + 0.95 * 0.34),
    ],
)
def test_worked_example_totals(strategy, total):
    r = router_with(Fake(max_qubits=20), strategy=strategy)
    score = r.score_backend("b0", circuit(5, 10))
    assert score.total_score == pytest.approx(total, abs=1e-12)
    assert (
        round(score.total_score, 3)
        == {"balanced": 0.865, "speed": 0.79, "cost": 1.0, "precision": 0.965, "adaptive": 0.884}[strategy.value]
    )
    assert (
        score.speed_score,
        score.cost_score,
        score.precision_score,
        score.capability_score,
        score.availability_score,
    ) == (0.7, 1.0, 0.95, 0.8, 1.0)
    assert list(score.metadata) == ["complexity", "strategy"] and score.metadata["strategy"] == strategy.value
    assert score.metadata["complexity"] == CircuitComplexity.analyze(circuit(5, 10))


def test_adaptive_above_twenty_qubits_and_insufficient_capability():
    r = router_with(Fake(max_qubits=32), strategy=RoutingStrategy.ADAPTIVE)
    assert r.score_backend("b0", circuit(25, 10)).total_score == pytest.approx(0.82, abs=1e-12)
    small = r.score_backend("b0", circuit(33, 1))
    assert small == BackendScore("b0", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, {"reason": "insufficient_capability"})
    with pytest.raises(KeyError):
        r.score_backend("never registered", circuit(2))
    with pytest.raises(TypeError):
        r.score_backend(None, circuit(2))


@pytest.mark.parametrize(
    "weights, normalized",
    [
        ((), (0.4, 0.3, 0.3)),
        ((2, 1, 1), (0.5, 0.25, 0.25)),
        ((0, 0, 0), (0.0, 0.0, 0.0)),
        ((-1, 0, 0), (-1.0, 0.0, 0.0)),
    ],
)
def test_weights_are_normalized_when_positive(weights, normalized, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        r = SmartBackendRouter(RoutingStrategy.BALANCED, *weights)
    assert (r.performance_weight, r.cost_weight, r.precision_weight) == pytest.approx(normalized)
    assert caplog.messages == ["SmartBackendRouter initialized with strategy=RoutingStrategy.BALANCED"]
    assert r.strategy is RoutingStrategy.BALANCED and r.timing_ledger.history_size == 100


# ---------------------------------------------------------------------------------------------- selection


def test_selection_ties_overrides_and_restoration(caplog):
    first, second, third, fourth = Fake(), Fake(), Fake(kind=BackendType.QPU), Fake(kind=BackendType.MOCK)
    r = router_with(first, second, third, fourth)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        backend, score = r.select_backend(circuit(3))
    assert backend is first and score.backend_name == "b0"
    shown = [m for m in caplog.messages if m.startswith("All scores: ")]
    assert (
        len(shown) == 1 and shown[0].count("BackendScore(") == 3 and shown[0].startswith("All scores: [BackendScore(b0")
    )
    assert f"Selected backend: b0 (score={score.total_score:.3f})" in caplog.messages

    backend, score = r.select_backend(circuit(3), strategy=RoutingStrategy.SPEED)
    assert score.metadata["strategy"] == "speed" and r.strategy is RoutingStrategy.BALANCED

    r.capabilities["b0"] = types.SimpleNamespace(max_qubits=20, backend_type=BackendType.SIMULATOR)
    with pytest.raises(AttributeError):
        r.select_backend(circuit(3), 1000, RoutingStrategy.COST)
    assert r.strategy is RoutingStrategy.BALANCED


def test_selection_refusals():
    with pytest.raises(ValueError, match="^No backends registered$"):
        SmartBackendRouter().select_backend(circuit(2))
    with pytest.raises(ValueError, match="^No suitable backend found for circuit$"):
        router_with(Fake(max_qubits=2), Fake(max_qubits=3)).select_backend(circuit(4))
    zero = router_with(Fake(), performance_weight=0, cost_weight=0, precision_weight=0)
    with pytest.raises(ValueError, match="No suitable backend found"):
        zero.select_backend(circuit(2))
    assert zero.select_backend(circuit(2), strategy=RoutingStrategy.SPEED)[0] is zero.backends["b0"]
    failing = router_with(Fake())
    failing.timing_ledger.record_execution("b0", 0.05, False)
    with pytest.raises(ValueError, match="No suitable backend found"):
        failing.select_backend(circuit(2))
    assert failing.select_backend(circuit(2), strategy=RoutingStrategy.SPEED)[1].total_score == pytest.approx(0.7)


def test_scoring_goes_through_the_instance():
    class Faster(SmartBackendRouter):
        def _calculate_speed_score(self, backend_name, complexity):
            return 1.0 if backend_name == "b1" else 0.1

    r = router_with(Fake(), Fake(), strategy=RoutingStrategy.SPEED)
    r.__class__ = Faster
    assert r.select_backend(circuit(2))[1].backend_name == "b1"
    assert r.score_backend("b1", circuit(2)).speed_score == 1.0


# ---------------------------------------------------------------------------------------------- execution


class FixedTotals(SmartBackendRouter):
    totals = {}

    def score_backend(self, backend_name, circuit, shots=1000):
        return BackendScore(backend_name, self.totals[backend_name], 0, 0, 0, 0, 0)


def fixed(totals, backends):
    r = FixedTotals()
    r.totals = dict(zip([f"b{i}" for i in range(len(totals))], totals))
    for i, b in enumerate(backends):
        r.register_backend(f"b{i}", b, 2.5)
    return r


def test_fallback_goes_down_the_ranking(caplog):
    backends = [Fake(fail=RuntimeError("first down")), Fake(fail=ValueError("second down")), Fake(result=object())]
    r = fixed([0.9, 0.7, 0.5], backends)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = r.execute_with_fallback("circuit", shots=200)
    assert result is backends[2].result
    attempts = [m for m in caplog.messages if m.startswith("Attempting")]
    assert attempts == [f"Attempting execution with b{i} (attempt {i + 1}/3)" for i in range(3)]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["Execution failed with b0: first down", "Execution failed with b1: second down"]
    assert [b.calls for b in backends] == [[("circuit", 200)]] * 3
    ledger = r.timing_ledger
    assert [list(ledger.success_rates[n]) for n in ("b0", "b1", "b2")] == [[0.0], [0.0], [1.0]]
    assert [list(ledger.costs[n]) for n in ("b0", "b1", "b2")] == [[0.0], [0.0], [0.5]]


def test_fallback_records_wall_clock_durations(monkeypatch):
    reads = []
    monkeypatch.setattr("time.time", lambda: reads.append(None) or 1000.0 + 0.25 * len(reads))
    r = fixed([0.9, 0.8], [Fake(fail=RuntimeError("x")), Fake()])
    r.execute_with_fallback("c")
    assert list(r.timing_ledger.execution_times["b0"]) == [0.25] and list(r.timing_ledger.execution_times["b1"]) == [
        0.25
    ]


@pytest.mark.parametrize("max_retries, tried", [(0, 0), (-1, 4), (2, 2), (3, 3), (10, 5), (2.9, 2)])
def test_max_retries_slices_the_candidates(max_retries, tried, caplog):
    backends = [Fake(fail=RuntimeError(f"down {i}")) for i in range(5)]
    r = fixed([0.9, 0.8, 0.7, 0.6, 0.5], backends)
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(RuntimeError) as err:
        r.execute_with_fallback("c", 1000, max_retries)
    assert [len(b.calls) for b in backends] == [1] * tried + [0] * (5 - tried)
    last = "None" if tried == 0 else f"down {tried - 1}"
    assert str(err.value) == f"All backends failed. Last error: {last}"
    if tried:
        assert f"(attempt 1/{int(max_retries)})" in caplog.messages[-2 * tried]


def test_fallback_drops_zero_totals_and_lets_interrupts_through():
    r = fixed([0.0, 0.5], [Fake(), Fake(fail=KeyboardInterrupt())])
    with pytest.raises(KeyboardInterrupt):
        r.execute_with_fallback("c")
    assert r.backends["b0"].calls == [] and not r.timing_ledger.execution_times
    with pytest.raises(ValueError, match="^No suitable backends available$"):
        fixed([0.0], [Fake()]).execute_with_fallback("c")
    with pytest.raises(ValueError, match="^No suitable backends available$"):
        SmartBackendRouter().execute_with_fallback("c")
    tie = fixed([0.5, 0.5], [Fake(), Fake()])
    tie.execute_with_fallback("c")
    assert len(tie.backends["b0"].calls) == 1 and tie.backends["b1"].calls == []


# ---------------------------------------------------------------------------------------------- registry


def test_a_failing_probe_registers_nothing_and_keeps_an_earlier_entry(caplog):
    good, flaky = Fake(), Fake()
    r = router_with(good)
    flaky.probe_error = OSError("probe failed")
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(OSError, match="probe failed"):
        r.register_backend("flaky", flaky, 1.0)
    assert not caplog.messages
    assert list(r.backends) == list(r.capabilities) == list(r.cost_per_shot) == ["b0"]
    assert r.execute_with_fallback(circuit(2)) == {"from": good}
    r.unregister_backend("flaky")  # not registered: nothing happens

    old_caps = good.capabilities
    replacement = Fake()
    replacement.probe_error = OSError("again")
    with pytest.raises(OSError):
        r.register_backend("b0", replacement, 9.0)
    assert r.backends["b0"] is good and r.capabilities["b0"] is old_caps and r.cost_per_shot["b0"] == 0.0


def test_registration_replacement_unregistration_and_statistics(caplog):
    a, b, c = Fake(), Fake(max_qubits=1), Fake(max_qubits=5)
    r = SmartBackendRouter()
    assert r.get_backend_statistics() == {}
    with caplog.at_level(logging.INFO, logger=LOGGER):
        r.register_backend("a", a, 2.5)
        r.register_backend("b", b)
        r.register_backend("a", c, 1)
    assert caplog.messages == [
        "Registered backend: a (cost=2.5/1k shots)",
        "Registered backend: b (cost=0.0/1k shots)",
        "Registered backend: a (cost=1.0/1k shots)",
    ]
    assert list(r.backends) == ["a", "b"] and r.backends["a"] is c and r.capabilities["a"] is c.capabilities
    assert r.cost_per_shot == {"a": 1.0, "b": 0.0} and (a.probes, c.probes) == (1, 1)
    r.execute_with_fallback(circuit(2), shots=100)
    stats = r.get_backend_statistics()
    assert list(stats) == ["a", "b"] and list(stats["a"]) == [
        "avg_execution_time",
        "success_rate",
        "avg_cost",
        "capabilities",
    ]
    assert stats["a"]["capabilities"] is c.capabilities and stats["a"]["avg_cost"] == pytest.approx(0.1)
    assert stats["b"] == {
        "avg_execution_time": 1.0,
        "success_rate": 1.0,
        "avg_cost": 0.0,
        "capabilities": b.capabilities,
    }
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        r.unregister_backend("a")
        r.unregister_backend("a")
    assert caplog.messages == ["Unregistered backend: a"] and list(r.capabilities) == ["b"]
    r.register_backend("a", a)
    assert r.get_backend_statistics()["a"]["avg_cost"] == pytest.approx(0.1)  # the earlier history


class Name(str):
    pass


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.register_backend(None, Fake()),
        lambda r: r.register_backend(Name("a"), Fake()),
        lambda r: r.register_backend("a", Fake(), "free"),
        lambda r: r.unregister_backend(3),
        lambda r: r.execute_with_fallback("c", "many"),
        lambda r: r.select_backend("c", None),
        lambda r: SmartBackendRouter(RoutingStrategy.SPEED, "heavy"),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError):
        call(SmartBackendRouter())


def test_factory():
    assert create_backend_selector().backends == {} and create_backend_selector({}).backends == {}
    a, b = Fake(), Fake()
    r = create_backend_selector({"y": a, "x": b}, RoutingStrategy.COST)
    assert list(r.backends.items()) == [("y", a), ("x", b)] and r.cost_per_shot == {"y": 0.0, "x": 0.0}
    assert r.strategy is RoutingStrategy.COST and r.performance_weight == 0.4

    class Registry(dict):
        pass

    with pytest.raises(TypeError):
        create_backend_selector(Registry(a=a))


# ---------------------------------------------------------------------------------------------- real backends


def ghz(n):
    c = UnifiedCircuit(n)
    c.add_gate(GateType.H, targets=[0])
    for q in range(n - 1):
        c.add_gate(GateType.CNOT, targets=[q, q + 1])
    return c


@pytest.fixture
def simulators():
    from korvane.backends.lightning_simulator import LightningBackend
    from korvane.backends.qsim_simulator import QsimBackend

    return QsimBackend(), LightningBackend()


def test_ghz_on_the_simulators_with_fallback(simulators, monkeypatch):
    qsim, lightning = simulators
    qpu = Fake(max_qubits=20, kind=BackendType.QPU)
    broken = Fake()
    broken.probe_error = ConnectionError("no capabilities")
    r = SmartBackendRouter()
    r.register_backend("qsim", qsim)
    r.register_backend("lightning", lightning)
    r.register_backend("qpu", qpu, cost_per_shot=30.0)
    with pytest.raises(ConnectionError):
        r.register_backend("broken", broken)

    c, shots = ghz(3), 4000
    state = cirq.final_state_vector(c.to_cirq(), qubit_order=cirq.LineQubit.range(3))
    exact = {format(i, "03b"): abs(a) ** 2 for i, a in enumerate(state) if abs(a) > 1e-12}
    assert exact == pytest.approx({"000": 0.5, "111": 0.5})

    def within_bounds(counts):
        assert set(counts) <= set(exact) and sum(counts.values()) == shots
        for key, p in exact.items():  # five standard deviations of the binomial count
            assert abs(counts.get(key, 0) - p * shots) < 5 * math.sqrt(shots * p * (1 - p))

    within_bounds(r.execute_with_fallback(c, shots=shots).counts)
    assert list(r.timing_ledger.success_rates) == ["qsim"]

    def down(circuit, shots=1000):
        raise RuntimeError("qsim is down")

    monkeypatch.setattr(qsim, "execute", down)
    within_bounds(r.execute_with_fallback(c, shots=shots).counts)
    stats = r.get_backend_statistics()
    assert stats["qsim"]["success_rate"] == 0.5 and stats["lightning"]["success_rate"] == 1.0
    assert qpu.calls == [] and "broken" not in r.backends
    # qsim's failure lowered its availability: the next run goes to lightning first.
    assert r.select_backend(c)[0] is lightning
