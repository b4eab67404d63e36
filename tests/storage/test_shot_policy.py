"""Shot policy, stop-criteria measurement and combined policy: verified sequences, exact log lines,
confidences against the normal-interval formula, and refusal of a batch size that cannot advance."""

import asyncio
import functools
import logging
import math

import numpy as np
import pytest
from korvane.storage.shot_policy import CombinedShotPolicy, MeasurementResult, ShotPolicyPolicy, StopCriteriaMeasurement

from builders.logs import messages

LOGGER = "korvane.storage.shot_policy"


lines = functools.partial(messages, logger=LOGGER)


def feed(policy, value, times):
    out = []
    for _ in range(times):
        policy.update_policy(value)
        out.append(policy.current_shots)
    return out


# ------------------------------------------------------------------ ShotPolicyPolicy


def test_construction_line_and_defaults(log):
    p = ShotPolicyPolicy()
    assert lines(log) == [
        "Initialized ShotPolicyPolicy: bases=['X', 'Y', 'Z'], shots=1024, min_bases=1, threshold=0.95"
    ]
    assert (p.available_bases, p.active_bases, p.current_shots, p.iteration, p.total_shots_saved) == (
        ["X", "Y", "Z"],
        ["X", "Y", "Z"],
        1024,
        0,
        0,
    )
    assert p.active_bases is not p.available_bases
    assert ShotPolicyPolicy(initial_bases=[]).available_bases == ["X", "Y", "Z"]
    assert ShotPolicyPolicy(initial_shots=7.9, confidence_threshold=1).initial_shots == 7
    ShotPolicyPolicy(confidence_threshold=1)
    assert lines(log)[-1].endswith("threshold=1.0")


def test_raise_and_lower_sequences():
    p = ShotPolicyPolicy()
    assert feed(p, 1.0, 17)[9:] == [1228, 1473, 1767, 2120, 2544, 3052, 3662, 4096]
    p = ShotPolicyPolicy(min_bases=3)
    assert feed(p, 0.01, 23)[9:] == [921, 828, 745, 670, 603, 542, 487, 438, 394, 354, 318, 286, 257, 256]


def test_low_variance_drops_bases_and_logs(log):
    p = ShotPolicyPolicy()
    log.clear()
    feed(p, 0.01, 10)
    assert (p.current_shots, p.active_bases, p.total_shots_saved) == (921, ["X", "Y"], 103)
    assert lines(log, logging.INFO) == [
        "Iteration 10: Adapted measurement policy (variance=0.0100): shots: 1024 → 921, bases: 3 → 2 "
        "[Total saved: 103 shots]"
    ]
    feed(p, 0.01, 1)
    assert (p.current_shots, p.active_bases, p.total_shots_saved) == (828, ["X"], 196)
    feed(p, 0.01, 1)
    assert (p.current_shots, p.active_bases, p.total_shots_saved) == (745, ["X"], 279)


@pytest.mark.parametrize(
    "value, shots, bases, saved",
    [
        (0.07, 921, 3, 103),
        (1.0, 1228, 3, -204),
        (0.5, 1024, 3, 0),  # means exactly on a threshold trigger nothing
        (0.1, 1024, 3, 0),
        (0.05, 921, 3, 103),
    ],
)
def test_rules_at_and_around_thresholds(log, value, shots, bases, saved):
    p = ShotPolicyPolicy()
    log.clear()
    feed(p, value, 10)
    assert (p.current_shots, len(p.active_bases), p.total_shots_saved) == (shots, bases, saved)
    assert len(lines(log, logging.INFO)) == (shots != 1024)


@pytest.mark.parametrize(
    "initial, value, shots, saved",
    [
        (5000, 1.0, 4096, 904),
        (5000, 0.01, 4500, 500),
        (100, 0.01, 256, -156),
        (100, 1.0, 120, -20),
    ],
)
def test_initial_shots_outside_bounds(initial, value, shots, saved):
    p = ShotPolicyPolicy(initial_shots=initial, min_bases=3)
    feed(p, value, 10)
    assert (p.current_shots, p.total_shots_saved) == (shots, saved)


def test_configs_by_phase(log):
    p = ShotPolicyPolicy(min_bases=2)
    feed(p, 0.01, 10)
    assert p.get_measurement_config("exploration") == {
        "bases": ["X", "Y", "Z"],
        "shots": 4096,
        "early_stop_confidence": 0.95,
    }
    assert p.get_measurement_config() == {"bases": ["X", "Y"], "shots": 921, "early_stop_confidence": 0.95}
    assert p.get_measurement_config("refinement")["bases"] == ["X", "Y"]
    assert p.get_measurement_config("Exploration")["shots"] == 921
    assert lines(log, logging.DEBUG)[-1] == "Measurement config for 'Exploration': bases=2, shots=921"
    with pytest.raises(TypeError, match="training_phase"):
        p.get_measurement_config(None)


@pytest.mark.parametrize(
    "min_bases, refinement", [(0, []), (1, ["X"]), (2, ["X", "Y"]), (9, ["X", "Y", "Z"]), (-1, ["X", "Y"])]
)
def test_refinement_slices_like_python(min_bases, refinement):
    assert ShotPolicyPolicy(min_bases=min_bases).get_measurement_config("refinement")["bases"] == refinement


def test_min_bases_zero_can_empty_the_active_bases():
    p = ShotPolicyPolicy(min_bases=0)
    feed(p, 0.0, 12)
    assert p.active_bases == [] and p.get_measurement_config()["bases"] == []


def test_statistics_nan_and_reset(log):
    p = ShotPolicyPolicy()
    assert p.get_statistics() == {"iterations": 0}
    values = [0.3, 0.2, 0.9, 0.4, 0.1, 0.7, 0.6, 0.8, 0.05]
    for v in values:
        p.update_policy(v)
    assert p.get_statistics() == {
        "iterations": 9,
        "current_shots": 1024,
        "active_bases": 3,
        "mean_variance": np.mean(values),
        "total_shots_saved": 0,
        "avg_shots_per_iteration": 1024.0,
    }
    p.update_policy(math.nan)
    feed(p, 0.0, 5)
    assert p.current_shots == 1024 and math.isnan(p.get_statistics()["mean_variance"])
    p.reset()
    assert lines(log)[-1] == "Reset ShotPolicyPolicy"
    assert (p.get_statistics(), p.active_bases, p.current_shots) == ({"iterations": 0}, ["X", "Y", "Z"], 1024)
    assert feed(p, 0.0, 9) == [1024] * 9


@pytest.mark.parametrize(
    "call",
    [
        lambda: ShotPolicyPolicy(initial_bases=("X",)),
        lambda: ShotPolicyPolicy(min_shots="1"),
        lambda: ShotPolicyPolicy().update_policy("0.1"),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError):
        call()


# ------------------------------------------------------------------ StopCriteriaMeasurement


def normal_confidence(largest, total):
    p = largest / total
    return 1.0 - 2 * 1.96 * math.sqrt(p * (1 - p) / total)


@pytest.mark.parametrize(
    "counts, total, expected",
    [
        ({"00": 50, "11": 50}, 100, 0.804),
        ({"00": 95, "11": 5}, 100, 0.9145655807066028),
        ({"00": 195, "11": 5}, 200, 0.9567243717549936),
        ({"00": 768, "11": 768}, 1536, 0.9499895844181768),
        ({"00": 768.5, "11": 768.5}, 1537, 0.950005855905701),
    ],
)
def test_confidence_matches_normal_interval(counts, total, expected):
    s = StopCriteriaMeasurement()
    assert s._compute_confidence(counts, total) == pytest.approx(expected, abs=1e-15)
    assert s._compute_confidence(counts, total) == pytest.approx(
        normal_confidence(max(counts.values()), total), abs=1e-15
    )


@pytest.mark.parametrize(
    "counts, total, expected",
    [
        ({"0": 1, "1": 1}, 2, 0.0),
        ({}, 10, 0.0),
        ({"0": 3}, 0, 0.0),
        ({"0": 300}, 100, 1.0),
        ({"0": 5}, 5, 1.0),
    ],
)
def test_confidence_clamps(counts, total, expected):
    assert StopCriteriaMeasurement()._compute_confidence(counts, total) == expected


def test_confidence_needs_a_plain_dict():
    class D(dict):
        pass

    with pytest.raises(TypeError, match="counts"):
        StopCriteriaMeasurement()._compute_confidence(D(a=1), 1)


class Sampler:
    """A measurement backend over a seeded sampler, offering one of the three methods."""

    def __init__(self, kind, p_one=0.0, seed=3, fail_on=None):
        self.kind, self.p_one, self.calls, self.fail_on = kind, p_one, [], fail_on
        self.rng = np.random.default_rng(seed)
        setattr(self, kind, getattr(self, "_" + kind))

    def _counts(self, shots, **kwargs):
        self.calls.append((shots, kwargs))
        if self.fail_on == len(self.calls):
            raise RuntimeError("backend down")
        ones = int(self.rng.binomial(shots, self.p_one))
        return {k: v for k, v in (("0", shots - ones), ("1", ones)) if v}

    async def _measure_async(self, circuit, shots, **kwargs):
        return self._counts(shots, **kwargs)

    async def _run_async(self, circuit, shots, **kwargs):
        return type("R", (), {"counts": self._counts(shots, **kwargs)})()

    def _run(self, circuit, shots, **kwargs):
        return self._counts(shots, **kwargs)


@pytest.mark.parametrize("kind", ["measure_async", "run_async", "run"])
def test_single_outcome_stops_at_min_shots(kind, log):
    s = StopCriteriaMeasurement()
    b = Sampler(kind)
    r = asyncio.run(s.measure_with_early_stop("qc", 1024, b, token="secret"))
    assert (r.counts, r.shots, r.early_stopped, r.confidence, r.bases_used) == ({"0": 100}, 100, True, 1.0, None)
    assert b.calls == [(50, {"token": "secret"})] * 2
    assert "Early stop at 100/1024 shots (confidence=1.000)" in lines(log)
    assert not any("secret" in line for line in lines(log))


def test_budget_is_spent_in_batches_with_a_short_last_one():
    b = Sampler("run", p_one=0.5)
    r = asyncio.run(StopCriteriaMeasurement().measure_with_early_stop("qc", 120, b))
    assert [c[0] for c in b.calls] == [50, 50, 20] and r.shots == 120 and not r.early_stopped
    assert sum(r.counts.values()) == 120


def test_even_split_spends_the_whole_budget():
    class Even:
        def run(self, circuit, shots):
            return {"0": shots / 2, "1": shots / 2}

    r = asyncio.run(StopCriteriaMeasurement().measure_with_early_stop("qc", 1500, Even()))
    assert (r.shots, r.early_stopped) == (1500, False)
    r = asyncio.run(StopCriteriaMeasurement(check_interval=1537).measure_with_early_stop("qc", 2000, Even()))
    assert (r.shots, r.early_stopped) == (1537, True)


def test_run_result_with_counts_attribute_and_probe_order():
    class Both:
        def run(self, circuit, shots):
            raise AssertionError("run_async comes first")

        async def run_async(self, circuit, shots):
            return type("R", (), {"counts": {"1": shots}})()

    r = asyncio.run(StopCriteriaMeasurement().measure_with_early_stop("qc", 100, Both()))
    assert r.counts == {"1": 100}


def test_statistics_and_reset(log):
    s = StopCriteriaMeasurement(min_shots=200, check_interval=100)
    assert s.get_statistics() == {"total_measurements": 0}
    asyncio.run(s.measure_with_early_stop("qc", 1000, Sampler("run")))
    asyncio.run(s.measure_with_early_stop("qc", 1000, Sampler("run", p_one=0.5)))
    assert s.get_statistics() == {
        "total_measurements": 2,
        "early_stops": 1,
        "early_stop_rate": 0.5,
        "avg_shots_executed": 600.0,
        "avg_shots_budgeted": 1000.0,
        "total_shots_saved": 800,
        "savings_rate": 0.4,
    }
    s.reset_statistics()
    assert s.get_statistics() == {"total_measurements": 0}
    assert lines(log, logging.INFO)[-1] == "Reset StopCriteriaMeasurement statistics"


def test_zero_budget_and_min_above_max():
    s = StopCriteriaMeasurement(min_shots=500)
    b = Sampler("run")
    r = asyncio.run(s.measure_with_early_stop("qc", 0, b))
    assert (r.counts, r.shots, r.early_stopped, r.confidence, b.calls) == ({}, 0, False, 0.0, [])
    r = asyncio.run(s.measure_with_early_stop("qc", 200, b))
    assert (r.shots, r.early_stopped, r.confidence) == (200, False, 1.0)
    assert s.get_statistics()["total_measurements"] == 2 and s.total_shots_budgeted == 200
    assert s.get_statistics()["savings_rate"] == 0.0
    assert StopCriteriaMeasurement().get_statistics() == {"total_measurements": 0}


@pytest.mark.parametrize("interval", [0, -5, 0.5])
def test_check_interval_below_one_is_refused(interval):
    with pytest.raises(ValueError, match="check_interval must be at least 1, got"):
        StopCriteriaMeasurement(check_interval=interval)


def test_check_interval_changed_later_is_refused_before_the_backend_call():
    s = StopCriteriaMeasurement()
    s.check_interval = 0
    b = Sampler("run")
    with pytest.raises(ValueError, match="check_interval must be at least 1, got 0"):
        asyncio.run(s.measure_with_early_stop("qc", 100, b))
    assert b.calls == [] and s.get_statistics() == {"total_measurements": 0}


def test_failures_leave_counters_untouched():
    s = StopCriteriaMeasurement()
    with pytest.raises(RuntimeError, match="backend down"):
        asyncio.run(s.measure_with_early_stop("qc", 1000, Sampler("measure_async", p_one=0.5, fail_on=2)))
    with pytest.raises(AttributeError):
        asyncio.run(s.measure_with_early_stop("qc", 1000, object()))
    with pytest.raises(TypeError, match="multiple values for keyword argument 'shots'"):
        asyncio.run(s.measure_with_early_stop("qc", 1000, Sampler("run"), shots=5))
    assert s.get_statistics() == {"total_measurements": 0}


@pytest.mark.parametrize("answer, error", [(None, AttributeError), ({"0": "x"}, TypeError)])
def test_malformed_counts_fail_the_measurement(answer, error):
    class Bad:
        def run(self, circuit, shots):
            return answer

    s = StopCriteriaMeasurement()
    with pytest.raises(error):
        asyncio.run(s.measure_with_early_stop("qc", 100, Bad()))
    assert s.get_statistics() == {"total_measurements": 0}


def test_counts_items_must_be_pairs():
    class Triples:
        def items(self):
            return [("0", 1, 2)]

    class Bad:
        def run(self, circuit, shots):
            return Triples()

    with pytest.raises(ValueError, match="too many values to unpack"):
        asyncio.run(StopCriteriaMeasurement().measure_with_early_stop("qc", 100, Bad()))


def test_budget_type_is_checked_at_the_call():
    with pytest.raises(TypeError, match="max_shots"):
        StopCriteriaMeasurement().measure_with_early_stop("qc", "many", Sampler("run"))


def test_construction_line(log):
    StopCriteriaMeasurement()
    assert lines(log) == ["Initialized StopCriteriaMeasurement: threshold=0.95, min_shots=100, check_interval=50"]
    assert MeasurementResult({}, 0) == MeasurementResult(
        counts={}, shots=0, early_stopped=False, confidence=0.0, execution_time_ms=0.0, bases_used=None
    )


# ------------------------------------------------------------------ CombinedShotPolicy


class Stats:
    def __init__(self, stats, **attrs):
        self.stats = stats
        self.__dict__.update(attrs)

    def get_statistics(self):
        return self.stats


def test_fresh_combined_policy(log):
    c = CombinedShotPolicy()
    assert c.get_combined_statistics() == {"policy": {"iterations": 0}, "stop_criteria": {"total_measurements": 0}}
    assert lines(log)[-1] == "Initialized CombinedShotPolicy"
    p, s = ShotPolicyPolicy(), StopCriteriaMeasurement()
    c = CombinedShotPolicy(p, s)
    assert c.policy is p and c.early_stop is s


@pytest.mark.parametrize(
    "policy_stats, initial, stop_stats, savings",
    [
        (
            {"iterations": 3, "current_shots": 768, "active_bases": 2},
            1024,
            {"savings_rate": 0.3},
            {"policy_reduction": 0.5, "early_stop_reduction": 0.3, "combined_reduction": 1 - 0.5 * 0.7},
        ),
        (
            {"iterations": 3, "current_shots": 768, "active_bases": 2},
            1024,
            {"total_measurements": 0},
            {"policy_reduction": 0.5, "early_stop_reduction": 0, "combined_reduction": 0.5},
        ),
        (
            {"iterations": 3, "current_shots": 1228, "active_bases": 3},
            1024,
            {"total_measurements": 0},
            {"policy_reduction": -0.19921875, "early_stop_reduction": 0, "combined_reduction": -0.19921875},
        ),
        (
            {"iterations": 3, "current_shots": 0, "active_bases": 3},
            0,
            {"total_measurements": 0},
            {"policy_reduction": 0, "early_stop_reduction": 0, "combined_reduction": 0},
        ),
    ],
)
def test_savings_estimate(policy_stats, initial, stop_stats, savings):
    policy = Stats(policy_stats, initial_shots=initial, available_bases=["X", "Y", "Z"])
    result = CombinedShotPolicy(policy, Stats(stop_stats)).get_combined_statistics()
    assert result["estimated_total_savings"] == pytest.approx(savings, abs=1e-15)
    assert type(result["estimated_total_savings"]["early_stop_reduction"]) is type(savings["early_stop_reduction"])


def test_no_estimate_without_policy_iterations():
    s = StopCriteriaMeasurement()
    asyncio.run(s.measure_with_early_stop("qc", 100, Sampler("run")))
    result = CombinedShotPolicy(None, s).get_combined_statistics()
    assert "estimated_total_savings" not in result and result["stop_criteria"]["total_measurements"] == 1
    with pytest.raises(KeyError):
        CombinedShotPolicy(Stats({"iterations": 1}, initial_shots=1, available_bases=[])).get_combined_statistics()
