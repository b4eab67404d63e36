"""Training autopilot and orchestrator driven over simulated metrics: phase boundaries, depth cooldown,
plateaus, events and summaries, exact log lines; the gradient-noise monitor and the metrics record."""

import dataclasses
import enum
import logging
import os
import subprocess
import sys
import types

import numpy as np
import pytest
from korvane.ml.gradient_noise_monitor import GradientNoiseMonitor, GradientStats
from korvane.ml.training_autopilot import AdaptationEvent, TrainingAutopilot, TrainingOrchestrator, TrainingPhase
from korvane.storage.metrics_layout import QuantumMetrics
from korvane.storage.shot_policy import ShotPolicyPolicy

LOGGER = "korvane.ml.training_autopilot"


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


def lines(caplog, level=None, name=LOGGER):
    return [r.getMessage() for r in caplog.records if r.name == name and (level is None or r.levelno == level)]


def rec(step, loss=None, **fields):
    """A metrics record: any object with the fields serves. Losses fall by default, so no plateau."""
    return types.SimpleNamespace(step=step, train_loss=-float(step) if loss is None else loss, **fields)


class Policy:
    def __init__(self):
        self.calls = []

    def update_policy(self, v):
        self.calls.append(("update", v))

    def get_measurement_config(self, phase):
        return {"phase": phase}

    def reset(self):
        self.calls.append(("reset",))


class Model:
    def __init__(self, fail=False):
        self.depths, self.fail = [], fail

    def set_circuit_depth(self, d):
        if self.fail:
            raise RuntimeError("cannot")
        self.depths.append(d)


def test_types():
    assert issubclass(TrainingPhase, enum.Enum)
    assert [m.value for m in TrainingPhase] == ["exploration", "convergence", "refinement"]
    assert [f.name for f in dataclasses.fields(AdaptationEvent)] == [
        "step",
        "phase",
        "action",
        "reason",
        "old_value",
        "new_value",
        "metadata",
    ]
    assert AdaptationEvent(1, "a", "b", "c", 1, 2).metadata is None


def test_imports_are_lazy():
    script = (
        "import sys, numpy\n"
        "import korvane.ml.training_autopilot as t\n"
        "lazy = ['korvane.storage.shot_policy', 'korvane.ml.gradient_noise_monitor',\n"
        "        'korvane.analysis.circuit_quality_metrics', 'korvane.storage.metrics_layout']\n"
        "assert not [m for m in lazy if m in sys.modules]\n"
        "t.TrainingAutopilot(measurement_policy=object())\n"
        "assert not [m for m in lazy if m in sys.modules]\n"
        "t.TrainingAutopilot()\n"
        "assert lazy[0] in sys.modules and lazy[1] not in sys.modules\n"
        "o = t.TrainingOrchestrator()\n"
        "assert lazy[1] in sys.modules and lazy[2] in sys.modules and lazy[3] not in sys.modules\n"
        "o.update(1, 0, 1.0, numpy.ones(2))\n"
        "assert lazy[3] in sys.modules\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", script], check=True, env=env)


def test_construction(log):
    a = TrainingAutopilot()
    assert type(a.measurement_policy).__name__ == "ShotPolicyPolicy"
    assert lines(log) == ["Initialized TrainingAutopilot: depth=3-8, expressibility_threshold=0.3"]
    assert (
        a.current_depth,
        a.max_depth,
        a.min_depth,
        a.plateau_window,
        a.depth_increase_cooldown,
        a.last_depth_increase_step,
        a.current_phase,
    ) == (3, 8, 2, 20, 50, 0, TrainingPhase.EXPLORATION)
    assert TrainingAutopilot(initial_depth=4.9).current_depth == 4
    with pytest.raises(TypeError, match="plateau_threshold"):
        TrainingAutopilot(plateau_threshold="x")


@pytest.mark.parametrize("step, phase", [(100, "exploration"), (101, "convergence")])
def test_exploration_ends_after_step_100(log, step, phase):
    a = TrainingAutopilot(measurement_policy=Policy())
    changes = a.adapt(rec(step))
    assert a.get_training_phase() == phase
    if phase == "convergence":
        assert changes == {"phase": "convergence"}
        assert a.adaptation_log == [
            AdaptationEvent(
                step, "exploration", "phase_transition", "completed exploration phase", "exploration", "convergence"
            )
        ]
        assert lines(log)[-1] == "Step 101: Adaptations made: {'phase': 'convergence'}"
    else:
        assert changes == {} and a.adaptation_log == []


def converge(a, count, variance):
    """Feed `count` records after moving the autopilot into convergence."""
    out = []
    for i in range(count):
        r = rec(101 + i) if variance is None else rec(101 + i, gradient_variance=variance)
        out.append(a.adapt(r))
    return out


@pytest.mark.parametrize(
    "count, variance, refined_at",
    [
        (49, 0.0, None),  # 49 records never suffice
        (50, 0.01, 50),
        (60, 0.05, None),  # exactly 0.05 (NumPy's pairwise mean of 20 values) stays
        (60, None, None),  # no variance at all
        (52, 0.049, 50),
    ],
)
def test_refinement_needs_50_records_and_low_variance(count, variance, refined_at):
    a = TrainingAutopilot(measurement_policy=Policy())
    results = converge(a, count, variance)
    phases = [i + 1 for i, r in enumerate(results) if r.get("phase") == "refinement"]
    assert phases == ([refined_at] if refined_at else [])
    if refined_at:
        event = a.adaptation_log[-1]
        assert (event.phase, event.reason, event.old_value, event.new_value) == (
            "convergence",
            "gradients stabilized",
            "convergence",
            "refinement",
        )
        assert event.metadata == {"mean_variance": np.mean([variance] * 20)}


def test_mean_of_exactly_005_over_fewer_records_keeps_convergence():
    a = TrainingAutopilot(measurement_policy=Policy())
    for i in range(60):
        a.adapt(rec(101 + i, gradient_variance=0.05) if i % 2 else rec(101 + i, gradient_variance=None))
    assert a.get_training_phase() == "convergence"


@pytest.mark.parametrize(
    "steps, increases",
    [
        ([49], []),
        ([50], [50]),
        ([50, 99], [50]),
        ([50, 100], [50, 100]),
        ([60, 20, 109, 110], [60, 110]),
    ],
)
def test_depth_cooldown(steps, increases):
    a = TrainingAutopilot(measurement_policy=Policy())
    model = Model()
    raised = [s for s in steps if "circuit_depth" in a.adapt(rec(s, expressibility_score=0.1), model)]
    assert raised == increases
    assert model.depths == [4 + i for i in range(len(increases))]
    assert a.current_depth == 3 + len(increases)


def test_depth_rule_details(log):
    a = TrainingAutopilot(measurement_policy=Policy(), initial_depth=7)
    assert a.adapt(rec(50, expressibility_score=0.12345)) == {"circuit_depth": 8}
    assert lines(log)[-2:] == [
        "Step 50: Increased circuit depth: 7 → 8 (expressibility=0.123)",
        "Step 50: Adaptations made: {'circuit_depth': 8}",
    ]
    assert a.adaptation_log[-1] == AdaptationEvent(
        50, "exploration", "increase_depth", "low expressibility (0.123)", 7, 8, {"expressibility": 0.12345}
    )
    assert a.adapt(rec(100, expressibility_score=0.0)) == {}  # at max_depth
    b = TrainingAutopilot(measurement_policy=Policy())
    for r in [rec(50, expressibility_score=0.3), rec(51, expressibility_score=None), rec(52)]:
        assert b.adapt(r, object()) == {}
    assert b.adapt(rec(53, expressibility_score=0.2), object()) == {"circuit_depth": 4}


def test_failing_model_leaves_depth_raised_without_event():
    a = TrainingAutopilot(measurement_policy=Policy())
    with pytest.raises(RuntimeError):
        a.adapt(rec(50, expressibility_score=0.1), Model(fail=True))
    assert (a.current_depth, a.last_depth_increase_step, a.adaptation_log, len(a.metrics_history)) == (4, 0, [], 1)


def test_plateau_from_call_20_then_every_call(log):
    a = TrainingAutopilot(measurement_policy=Policy())
    results = [a.adapt(rec(i, loss=1.0)) for i in range(1, 23)]
    assert [i + 1 for i, r in enumerate(results) if r] == [20, 21, 22]
    assert results[19] == {"plateau_detected": True}
    assert lines(log, logging.WARNING)[:2] == [
        "Training plateau detected: improvement=0.000000 over 20 steps",
        "Step 20: Plateau detected. Consider adjusting learning rate or circuit architecture.",
    ]
    assert len(lines(log, logging.WARNING)) == 6
    assert a.adaptation_log[0] == AdaptationEvent(
        20, "exploration", "plateau_detected", "loss stagnation", None, None, {"window": 20, "threshold": 0.01}
    )


@pytest.mark.parametrize(
    "window, losses, plateau",
    [
        (3, [5.0, 1.0, 9.0], True),  # windows up to 5 compare the same records
        (10, [float(i) for i in range(10)], False),
        (10, [1.0 + 0.001 * i for i in range(10)], True),  # a small rise counts too
        (10, [1.0 + 0.002 * i for i in range(10)], False),
    ],
)
def test_plateau_rule(window, losses, plateau):
    a = TrainingAutopilot(measurement_policy=Policy(), plateau_window=window)
    for i, loss in enumerate(losses):
        a.metrics_history.append(rec(i, loss=loss))
    assert a._detect_plateau() is plateau


def test_policy_feed_and_config():
    p = Policy()
    a = TrainingAutopilot(measurement_policy=p)
    a.adapt(rec(1, gradient_variance=0.2))
    a.adapt(rec(2))
    a.adapt(rec(3, gradient_variance=None))
    assert p.calls == [("update", 0.2)]
    assert a.get_measurement_config() == {"phase": "exploration"}


def test_summary_keeps_latest_ten_and_reset(log):
    p = Policy()
    a = TrainingAutopilot(measurement_policy=p, plateau_window=1)
    assert a.get_adaptation_summary() == {"total_adaptations": 0}
    for i in range(1, 12):
        a.adapt(rec(i))
    a.adapt(rec(101))
    s = a.get_adaptation_summary()
    assert s["total_adaptations"] == 13 and s["action_counts"] == {"plateau_detected": 12, "phase_transition": 1}
    assert [e["step"] for e in s["recent_adaptations"]] == [4, 5, 6, 7, 8, 9, 10, 11, 101, 101]
    assert list(s["recent_adaptations"][0]) == ["step", "action", "reason"]
    assert (s["current_depth"], s["current_phase"]) == (3, "convergence")
    a.current_depth = 5
    a.reset()
    assert (
        a.get_training_phase(),
        a.metrics_history,
        a.adaptation_log,
        a.last_depth_increase_step,
        a.current_depth,
    ) == ("exploration", [], [], 0, 5)
    assert p.calls[-1] == ("reset",) and lines(log)[-1] == "Reset TrainingAutopilot"
    assert a.get_adaptation_summary() == {"total_adaptations": 0}


def test_simulated_run_through_every_phase():
    """A run of 400 steps over simulated metrics with the real shot policy."""
    a = TrainingAutopilot()
    rng = np.random.default_rng(5)
    phases, depths = [], []
    for step in range(1, 401):
        variance = 1.0 / step
        loss = 1.0 / step + 0.001 * rng.random()
        score = 0.1 if step < 200 else 0.9
        changes = a.adapt(
            QuantumMetrics(
                epoch=step // 50,
                step=step,
                timestamp=0.0,
                train_loss=loss,
                gradient_variance=variance,
                expressibility_score=score,
            )
        )
        if "phase" in changes:
            phases.append((step, changes["phase"]))
        if "circuit_depth" in changes:
            depths.append((step, changes["circuit_depth"]))
    assert phases == [(101, "convergence"), (102, "refinement")]  # 50 records, counted from step 1
    assert depths == [(50, 4), (100, 5), (150, 6)]
    assert a.get_measurement_config()["shots"] == 4096
    assert a.measurement_policy.iteration == 400


# ------------------------------------------------------------------ orchestrator


def test_orchestrator_construction_and_config(log):
    o = TrainingOrchestrator(plateau_window=30, measurement_policy=ShotPolicyPolicy())
    assert o.controller.plateau_window == 30
    assert lines(log)[-1] == "Initialized TrainingOrchestrator"
    assert o.get_config() == {
        "phase": "exploration",
        "depth": 3,
        "measurement": {"bases": ["X", "Y", "Z"], "shots": 4096, "early_stop_confidence": 0.95},
    }
    with pytest.raises(TypeError):
        TrainingOrchestrator(learning_rate=0.1)


class Circuit:
    n_qubits = 4
    gates = [types.SimpleNamespace(qubits=[0, 1])] * 6

    def depth(self):
        return 5


def test_update_builds_record_and_adapts():
    o = TrainingOrchestrator(measurement_policy=Policy())
    model = Model()
    r = o.update(50.7, 1, 0.5, np.array([3.0, 4.0]), circuit=Circuit(), model=model, lr=0.1)
    assert list(r) == ["gradient_stats", "quantum_metrics", "adaptations", "phase"]
    assert r["quantum_metrics"] == {"expressibility_score": 0.5, "circuit_depth": 5, "entangling_gates": 6}
    assert r["gradient_stats"] == GradientStats(5.0, 0.0, 0.0, 50)
    record = o.controller.metrics_history[-1]
    assert (
        record.step,
        record.epoch,
        record.train_loss,
        record.grad_norm,
        record.circuit_depth,
        record.expressibility_score,
        record.lr,
    ) == (50, 1, 0.5, 5.0, 5, 0.5, 0.1)
    assert r["adaptations"] == {} and model.depths == []  # 0.5 is above the threshold
    r = o.update(101, 1, 0.4, np.array([3.0, 4.0]))
    assert r["phase"] == "convergence" and r["quantum_metrics"] == {}
    record = o.controller.metrics_history[-1]
    assert (record.circuit_depth, record.entangling_gates, record.expressibility_score) == (0, 0, None)


def test_update_with_a_repeated_record_keyword():
    o = TrainingOrchestrator(measurement_policy=Policy())
    with pytest.raises(TypeError, match="'grad_norm'"):
        o.update(1, 0, 1.0, np.ones(2), grad_norm=3.0)
    assert o.gradient_tracker.get_summary()["total_updates"] == 1 and o.controller.metrics_history == []
    with pytest.raises(TypeError, match="step"):
        o.update("1", 0, 1.0, np.ones(2))


def test_orchestrator_statistics_and_reset(log):
    o = TrainingOrchestrator(measurement_policy=Policy())
    o.update(101, 0, 1.0, np.ones(2))
    assert o.get_statistics()["controller"]["total_adaptations"] == 1
    o.reset()
    assert o.get_statistics() == {"controller": {"total_adaptations": 0}, "gradients": {"total_updates": 0}}
    assert lines(log)[-1] == "Reset TrainingOrchestrator"


# ------------------------------------------------------------------ monitor and record


def test_monitor_against_numpy():
    m = GradientNoiseMonitor()
    rng = np.random.default_rng(2)
    grads = [rng.normal(size=(2, 3)) for _ in range(14)]
    for step, g in enumerate(grads):
        s = m.update(g, step)
    window = np.stack([g.ravel() for g in grads[-10:]])
    assert s.gradient_norm == pytest.approx(np.linalg.norm(grads[-1]), rel=1e-15)
    assert s.gradient_variance == np.mean(np.var(window, axis=0))
    assert s.gradient_snr == np.mean(np.abs(window.mean(axis=0)) / (window.std(axis=0) + 1e-8))
    assert m.get_summary() == {
        "total_updates": 14,
        "last_step": 13,
        "mean_gradient_norm": pytest.approx(np.mean([np.linalg.norm(g) for g in grads])),
        "current_gradient_variance": s.gradient_variance,
        "current_gradient_snr": s.gradient_snr,
    }


def test_monitor_edge_cases():
    m = GradientNoiseMonitor()
    assert m.get_summary() == {"total_updates": 0}
    assert m.update([3.0, 4.0], 0) == GradientStats(5.0, 0.0, 0.0, 0)
    assert m.update([1.0, 2.0, 3.0], 1).gradient_variance == 0.0  # new shape: new window
    with pytest.raises(ValueError, match="non-finite"):
        m.update([np.nan, 1.0, 1.0], 2)
    assert m.get_summary()["total_updates"] == 2
    m.reset()
    assert m.get_summary() == {"total_updates": 0}


def test_metrics_record_is_keyword_only_with_extra_attributes():
    fields = [f.name for f in dataclasses.fields(QuantumMetrics)]
    assert fields == [
        "epoch",
        "step",
        "timestamp",
        "train_loss",
        "grad_norm",
        "gradient_variance",
        "gradient_snr",
        "circuit_depth",
        "entangling_gates",
        "expressibility_score",
    ]
    r = QuantumMetrics(epoch=1, step=2, timestamp=3.0, train_loss=0.5, accuracy=0.9)
    assert (r.accuracy, r.expressibility_score, r.circuit_depth) == (0.9, None, 0)
    assert r == QuantumMetrics(epoch=1, step=2, timestamp=3.0, train_loss=0.5)
    with pytest.raises(TypeError):
        QuantumMetrics(1, 2, 3.0, 0.5)
