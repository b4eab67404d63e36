"""Multi-level circuit cache: structure keys, the three levels, maintenance, statistics and adaptive sizing."""

import collections
import hashlib
import logging
import time

import numpy as np
import pytest
from korvane.backends.backend_protocol import ExecutionResult, GateType, QuantumCircuit, QuantumGate
from korvane.ml.execution_memo import AdaptiveCircuitCache, QuantumCircuitCache

from korvane.ml import execution_memo as em

LOGGER = "korvane.ml.execution_memo"


def circuit(n_qubits, *gates):
    """gates: (GateType name, qubits[, angle])."""
    made = []
    for name, qubits, *angle in gates:
        params = {"angle": angle[0]} if angle else None
        made.append(QuantumGate(GateType[name], list(qubits), params))
    return QuantumCircuit(n_qubits, made)


def sha16(text):
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def result(tag=0):
    return ExecutionResult({"0": tag}, {"0": 1.0}, tag)


def messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


BELL = circuit(2, ("HADAMARD", [0]), ("CNOT", [0, 1]))
A, B, C, D = (circuit(1, ("RX", [0])), circuit(1, ("RY", [0])), circuit(1, ("RZ", [0])), circuit(1, ("S", [0])))


@pytest.fixture
def clock(monkeypatch):
    """time.time patched to return now[0]."""
    now = [1_000_000.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    return now


@pytest.fixture
def debug(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        yield caplog


# ------------------------------------------------------------------ module and construction


def test_module_names_and_logger():
    assert em.QuantumCircuit is QuantumCircuit and em.ExecutionResult is ExecutionResult
    assert em.np is np and em.OrderedDict is collections.OrderedDict
    assert em.hashlib is hashlib and em.time is time and em.logging is logging
    assert em.logger is logging.getLogger(LOGGER)
    assert QuantumCircuitCache.__bases__ == (object,) and AdaptiveCircuitCache.__bases__ == (QuantumCircuitCache,)


def test_constructor_sets_exactly_the_fields_in_order():
    cache = QuantumCircuitCache()
    assert list(vars(cache)) == [
        "_compiled_cache",
        "_compiled_lru_max",
        "_result_memo",
        "_result_max",
        "result_ttl",
        "_optimized_cache",
        "hits",
        "misses",
        "evictions",
    ]
    assert type(cache._compiled_cache) is collections.OrderedDict
    assert type(cache._result_memo) is dict and type(cache._optimized_cache) is dict
    assert (cache._compiled_lru_max, cache._result_max, cache.result_ttl) == (1000, 5000, 300.0)
    assert (cache.hits, cache.misses, cache.evictions) == (0, 0, 0)
    small = QuantumCircuitCache(max_compiled_circuits=2.9, max_results=np.int64(7), result_ttl=5)
    assert (small._compiled_lru_max, small._result_max) == (2, 7)
    assert type(small._compiled_lru_max) is int and small.result_ttl == 5.0


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"max_compiled_circuits": "10"}, "max_compiled_circuits"),
        ({"max_results": None}, "max_results"),
        ({"result_ttl": "300"}, "result_ttl"),
    ],
)
def test_constructor_refuses_non_numbers(kwargs, name):
    with pytest.raises(TypeError, match=name):
        QuantumCircuitCache(**kwargs)


# ----------------------------------------------------------------------------- keys


def test_key_goldens_from_the_documented_texts():
    cache = QuantumCircuitCache()
    assert cache._circuit_hash(BELL) == sha16("2_2_h_0_cnot_0,1_") == "5bf56edd11b1fac2"
    assert cache._circuit_hash(BELL, "sim") == sha16("2_2_h_0_cnot_0,1_sim")
    assert cache._circuit_hash(QuantumCircuit(3)) == sha16("3_0__") == "f7dfb220486b0d02"
    k = cache._circuit_hash(BELL)
    assert cache._result_hash(BELL, np.array([0.1, -0.5]), 1000) == sha16(f"{k}_0.1000_-0.5000_1000")
    assert cache._result_hash(BELL, [], 1000) == sha16(f"{k}__1000")
    assert cache._result_hash(circuit=BELL, parameters=(), shots=7) == sha16(f"{k}__7")
    three = circuit(5, ("TOFFOLI", [4, 0, 2]), ("MEASURE", [3]))
    assert cache._circuit_hash(three, "b") == sha16("5_2_toffoli_4,0,2_measure_3_b")


@pytest.mark.parametrize(
    "first, second, shared",
    [
        (circuit(2, ("RX", [0], 0.1), ("CNOT", [0, 1])), circuit(2, ("RX", [0], 2.5), ("CNOT", [0, 1])), True),
        (circuit(2, ("RX", [0]), ("CNOT", [0, 1])), circuit(2, ("CNOT", [0, 1]), ("RX", [0])), False),
        (circuit(2, ("CNOT", [0, 1])), circuit(2, ("CNOT", [1, 0])), False),
        (circuit(2, ("CNOT", [0, 1])), circuit(2, ("CZ", [0, 1])), False),
        (circuit(2, ("CNOT", [0, 1])), circuit(3, ("CNOT", [0, 1])), False),
    ],
    ids=["angles", "gate order", "qubit order", "gate type", "qubit count"],
)
def test_structure_keys_share_only_across_angles(first, second, shared):
    cache = QuantumCircuitCache()
    cache.cache_compiled_circuit(first, "sim", "compiled")
    cache.cache_optimized_circuit(first, first)
    assert (cache.get_compiled_circuit(second, "sim") == "compiled") is shared
    assert (cache.get_optimized_circuit(second) is first) is shared


@pytest.mark.parametrize(
    "p1, s1, p2, s2, shared",
    [
        ([0.12341], 1000, [0.12344], 1000, True),
        (np.array([0.0]), 1000, np.array([-0.0]), 1000, False),
        ([0.5], 1000, [0.5], 1000.0, True),
        ([0.5], 1000, [0.5], 1000.9, True),
        ([0.00015], 10, [0.0001], 10, True),
        ([1.0, 2.0], 10, [1.0], 10, False),
    ],
    ids=["four decimals", "signed zero", "int and float shots", "shots truncated", "0.00015", "length"],
)
def test_result_keys_share_by_four_decimal_text(p1, s1, p2, s2, shared):
    cache = QuantumCircuitCache()
    res = result()
    cache.cache_execution_result(BELL, p1, s1, res)
    assert (cache.get_execution_result(BELL, p2, s2) is res) is shared


def test_parameter_text_matches_python_formatting():
    """The native fast paths (float64 arrays, float lists) give exactly format(x, ".4f")."""
    rng = np.random.default_rng(5)
    values = np.concatenate(
        [
            rng.normal(size=40),
            rng.normal(size=20) * 1e-4,
            rng.normal(size=10) * 1e12,
            [1e300, -1e-300],
            np.arange(-20, 20) / 20000 + 0.00005,
            [0.0, -0.0, 0.5e-4, 1.5e-4, 2.5e-4, -2.5e-4, 12345.00005],
            [np.inf, -np.inf, np.nan, -np.nan],
        ]
    )
    cache = QuantumCircuitCache()
    k = cache._circuit_hash(BELL)
    expected = sha16(f"{k}_{'_'.join(format(v, '.4f') for v in values)}_3")
    assert cache._result_hash(BELL, values, 3) == expected
    assert cache._result_hash(BELL, values.tolist(), 3) == expected
    assert cache._result_hash(BELL, values[::-1].copy()[::-1], 3) == expected  # strided view
    mixed = [1, np.float32(0.1), np.int64(-3), 2**70, True, np.float16(0.25)]
    assert cache._result_hash(BELL, mixed, 3) == sha16(f"{k}_{'_'.join(format(v, '.4f') for v in mixed)}_3")


def test_results_are_found_from_any_backend_and_backend_names_split_the_compiled_level():
    cache = QuantumCircuitCache()
    res = result()
    cache.cache_execution_result(BELL, [0.1], 100, res)
    assert cache.get_execution_result(BELL, [0.1], 100) is res
    cache.cache_compiled_circuit(BELL, "", "plain")
    assert cache.get_compiled_circuit(BELL, "") == "plain"
    assert cache.get_compiled_circuit(BELL, "other") is None
    assert cache.get_optimized_circuit(BELL) is None  # separate store, same key


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.get_compiled_circuit(QuantumCircuit(1, [QuantumGate("h", [0])]), "sim"), AttributeError),
        (lambda c: c.cache_execution_result(BELL, None, 10, result()), TypeError),
        (lambda c: c.cache_execution_result(BELL, [np.array([1.0, 2.0])], 10, result()), TypeError),
        (lambda c: c.cache_execution_result(BELL, ["x"], 10, result()), ValueError),
        (lambda c: c.get_execution_result(BELL, [0.1], "10"), TypeError),
        (lambda c: c.cache_compiled_circuit(BELL, None, "x"), TypeError),
        (lambda c: c._circuit_hash(QuantumCircuit(1, gates=iter([]))), TypeError),
    ],
    ids=[
        "plain string gate type",
        "parameters None",
        "nested array",
        "string element",
        "shots text",
        "backend None",
        "gates without length",
    ],
)
def test_key_errors_reach_the_caller_and_change_nothing(call, error):
    cache = QuantumCircuitCache()
    with pytest.raises(error):
        call(cache)
    assert (cache.hits, cache.misses, cache.evictions) == (0, 0, 0)
    assert not cache._compiled_cache and not cache._result_memo and not cache._optimized_cache


def test_argument_names_are_reported():
    cache = QuantumCircuitCache()
    with pytest.raises(TypeError, match="backend_name"):
        cache.get_compiled_circuit(BELL, 3)
    with pytest.raises(TypeError, match="shots"):
        cache.get_execution_result(BELL, [], None)


# ------------------------------------------------------------------- compiled level


def test_compiled_level_recency_sequences(debug):
    cache = QuantumCircuitCache(max_compiled_circuits=2)
    cache.cache_compiled_circuit(A, "b", "a")
    cache.cache_compiled_circuit(B, "b", "b")
    assert cache.get_compiled_circuit(A, "b") == "a"  # A becomes most recent
    cache.cache_compiled_circuit(C, "b", "c")
    ka, kb, kc = (cache._circuit_hash(x, "b") for x in (A, B, C))
    assert list(cache._compiled_cache) == [ka, kc] and cache.evictions == 1
    assert messages(debug) == [
        f"Cached compiled circuit: {ka}",
        f"Cached compiled circuit: {kb}",
        f"Evicted compiled circuit: {kb}",
        f"Cached compiled circuit: {kc}",
    ]

    plain = QuantumCircuitCache(max_compiled_circuits=2)
    for x in (A, B, C):
        plain.cache_compiled_circuit(x, "b", x)
    assert list(plain._compiled_cache) == [kb, kc]


def test_compiled_put_keeps_recency_and_full_level_evicts_front_first():
    cache = QuantumCircuitCache(max_compiled_circuits=3)
    for x in (A, B):
        cache.cache_compiled_circuit(x, "", "old")
    cache.cache_compiled_circuit(A, "", "new")  # new value, place kept
    cache.cache_compiled_circuit(C, "", "c")
    cache.cache_compiled_circuit(D, "", "d")  # full: A is at the front
    ka, kb, kc, kd = (cache._circuit_hash(x) for x in (A, B, C, D))
    assert list(cache._compiled_cache) == [kb, kc, kd]

    # A full level receiving a stored key: the front goes first.
    cache.cache_compiled_circuit(C, "", "c2")
    assert list(cache._compiled_cache.items()) == [(kc, "c2"), (kd, "d")] and cache.evictions == 2
    cache.cache_compiled_circuit(B, "", "b")
    cache.cache_compiled_circuit(C, "", "c3")  # C is the front: removed and stored again at the back
    assert list(cache._compiled_cache.items()) == [(kd, "d"), (kb, "b"), (kc, "c3")] and cache.evictions == 3


def test_compiled_none_is_a_hit():
    cache = QuantumCircuitCache()
    cache.cache_compiled_circuit(A, "x", None)
    assert cache.get_compiled_circuit(A, "x") is None
    assert (cache.hits, cache.misses) == (1, 0)


# -------------------------------------------------------------------- results level


def test_result_expires_exactly_at_the_time_to_live(clock, debug):
    cache = QuantumCircuitCache(result_ttl=10.0)
    res = result()
    cache.cache_execution_result(BELL, [0.1], 10, res)
    key = cache._result_hash(BELL, [0.1], 10)
    assert cache._result_memo[key] == (res, clock[0]) and cache._result_memo[key][0] is res
    clock[0] += 9.5
    assert cache.get_execution_result(BELL, [0.1], 10) is res  # a hit does not renew the entry
    clock[0] += 0.5
    assert cache.get_execution_result(BELL, [0.1], 10) is None
    assert key not in cache._result_memo
    assert (cache.hits, cache.misses, cache.evictions) == (1, 1, 0)
    assert messages(debug) == [f"Cached result: {key}", f"Cache hit for result: {key}", f"Result expired: {key}"]


def test_full_results_level_evicts_the_earliest_stored(clock, debug):
    cache = QuantumCircuitCache(max_results=3)
    keys = []
    for i, x in enumerate((A, B, C)):
        clock[0] += 1
        cache.cache_execution_result(x, [i], 1, result(i))
        keys.append(cache._result_hash(x, [i], 1))
    assert cache.get_execution_result(A, [0], 1) is not None  # read a moment ago: still the oldest
    clock[0] += 1
    cache.cache_execution_result(D, [3], 1, result(3))
    assert list(cache._result_memo) == keys[1:] + [cache._result_hash(D, [3], 1)]
    assert cache.evictions == 1 and f"Evicted result: {keys[0]}" in messages(debug)


def test_results_ties_go_to_the_first_key_and_a_replaced_key_keeps_its_place(clock):
    cache = QuantumCircuitCache(max_results=3)
    ka, kb, kc, kd, ke = (cache._result_hash(x, [0], 1) for x in (A, B, C, D, BELL))
    cache.cache_execution_result(A, [0], 1, result())
    cache.cache_execution_result(B, [0], 1, result())
    clock[0] += 1
    cache.cache_execution_result(A, [0], 1, result())  # renewed in place
    cache.cache_execution_result(C, [0], 1, result())
    assert list(cache._result_memo) == [ka, kb, kc] and cache._result_memo[ka][1] == clock[0]
    cache.cache_execution_result(D, [0], 1, result())  # B is the oldest
    assert list(cache._result_memo) == [ka, kc, kd]
    cache.cache_execution_result(BELL, [0], 1, result())  # A, C and D tie: A comes first
    assert list(cache._result_memo) == [kc, kd, ke]
    cache.cache_execution_result(C, [0], 1, result())  # a stored key in a full level: C goes, then comes back
    assert list(cache._result_memo) == [kd, ke, kc] and cache.evictions == 3


def test_eviction_follows_outside_changes_to_the_results_level(clock):
    """Entries written, replaced or removed by the caller take part in the oldest-first rule."""
    cache = QuantumCircuitCache(max_results=3)
    for i in range(3):
        clock[0] += 1
        cache.cache_execution_result(A, [i], 1, result(i))
    memo = cache._result_memo
    first, second, third = list(memo)
    memo["outside"] = (result(), 0.5)  # older than everything, same-size check alone would miss a swap
    del memo[third]
    clock[0] += 1
    cache.cache_execution_result(B, [0], 1, result())
    assert "outside" not in memo and list(memo)[:2] == [first, second]
    memo[second] = (result(), 0.1)  # replaced in place with an older time
    cache.cache_execution_result(C, [0], 1, result())
    assert second not in memo and first in memo
    cache._result_memo = {"x": (result(), 5.0), "y": (result(), 2.0), "z": (result(), 2.0)}
    cache.cache_execution_result(D, [0], 1, result())
    assert list(cache._result_memo) == ["x", "z", cache._result_hash(D, [0], 1)]


def test_eviction_scan_refuses_entries_that_are_not_pairs():
    cache = QuantumCircuitCache(max_results=1)
    cache._result_memo["bad"] = 7
    with pytest.raises(TypeError):
        cache.cache_execution_result(A, [], 1, result())
    assert cache._result_memo == {"bad": 7} and cache.evictions == 0


def test_heap_and_scan_agree_over_random_sequences(monkeypatch):
    rng = np.random.default_rng(11)
    now = [0.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    cache = QuantumCircuitCache(max_results=8)
    reference = {}  # key -> stored-at, insertion ordered like the level
    for step in range(600):
        now[0] += float(rng.integers(0, 3))  # many equal times
        params = [int(rng.integers(0, 14))]
        key = cache._result_hash(A, params, 1)
        if rng.random() < 0.03:
            cache.cleanup_expired()
            reference = {k: t for k, t in reference.items() if now[0] - t < cache.result_ttl}
            continue
        if rng.random() < 0.01:
            cache.clear("results")
            reference.clear()
            continue
        if rng.random() < 0.2:
            cache.get_execution_result(A, params, 1)
            if key in reference and now[0] - reference[key] >= cache.result_ttl:
                del reference[key]
            continue
        if len(reference) >= 8:
            oldest = min(reference, key=lambda k: reference[k])
            del reference[oldest]
        reference[key] = now[0]
        cache.cache_execution_result(A, params, 1, result())
        assert [(k, v[1]) for k, v in cache._result_memo.items()] == list(reference.items()), step


def test_lowered_limits_keep_the_size():
    cache = QuantumCircuitCache()
    for x in (A, B, C):
        cache.cache_compiled_circuit(x, "", x)
        cache.cache_execution_result(x, [], 1, result())
    cache._compiled_lru_max = cache._result_max = 1
    cache.cache_compiled_circuit(D, "", D)
    cache.cache_execution_result(D, [], 1, result())
    assert len(cache._compiled_cache) == len(cache._result_memo) == 3 and cache.evictions == 2


def test_limits_below_one_fail_on_put():
    cache = QuantumCircuitCache(max_compiled_circuits=0, max_results=-1)
    with pytest.raises(KeyError):
        cache.cache_compiled_circuit(A, "", "x")
    with pytest.raises(ValueError):
        cache.cache_execution_result(A, [], 1, result())
    assert not cache._compiled_cache and not cache._result_memo and cache.evictions == 0


def test_optimized_level_returns_the_stored_circuit(debug):
    cache = QuantumCircuitCache()
    optimized = circuit(2, ("CNOT", [0, 1]))
    assert cache.get_optimized_circuit(BELL) is None
    cache.cache_optimized_circuit(BELL, optimized)
    assert cache.get_optimized_circuit(BELL) is optimized
    assert (cache.hits, cache.misses, cache.evictions) == (1, 1, 0)
    assert messages(debug) == [f"Cached optimized circuit: {cache._circuit_hash(BELL)}"]


def test_subclass_key_override_is_used():
    class Coarse(QuantumCircuitCache):
        def _circuit_hash(self, circuit, backend_name=""):
            return "same"

        def _result_hash(self, circuit, parameters, shots):
            return "one"

    cache = Coarse()
    cache.cache_compiled_circuit(A, "x", 1)
    cache.cache_execution_result(A, [], 1, result())
    assert list(cache._compiled_cache) == ["same"] and list(cache._result_memo) == ["one"]
    assert cache.get_compiled_circuit(B, "y") == 1


# ------------------------------------------------------------------------ maintenance


def test_cleanup_expired(clock, caplog):
    cache = QuantumCircuitCache(result_ttl=10.0)
    cache.cache_execution_result(A, [], 1, result())
    clock[0] += 0.5
    cache.cache_execution_result(B, [], 1, result())
    clock[0] += 9.5  # A is exactly at the limit, B is younger
    with caplog.at_level(logging.INFO, logger=LOGGER):
        cache.cleanup_expired()
        cache.cleanup_expired()
    assert list(cache._result_memo) == [cache._result_hash(B, [], 1)]
    assert messages(caplog) == ["Cleaned up 1 expired results"]
    assert (cache.hits, cache.misses, cache.evictions) == (0, 0, 0)
    cache.result_ttl = 0
    cache.cache_execution_result(C, [], 1, result())
    assert cache.cleanup_expired() is None and not cache._result_memo


def test_prewarm_keys_and_logs_only(debug):
    cache = QuantumCircuitCache()
    cache.prewarm([])
    cache.prewarm([A, B], "sim")
    assert messages(debug) == [f"Prewarmed circuit: {cache._circuit_hash(x, 'sim')}" for x in (A, B)]
    assert cache.get_compiled_circuit(A, "sim") is None and cache.misses == 1
    debug.clear()
    with pytest.raises(AttributeError):
        cache.prewarm([A, "not a circuit", B])
    assert messages(debug) == [f"Prewarmed circuit: {cache._circuit_hash(A)}"]
    with pytest.raises(TypeError, match="circuits"):
        cache.prewarm((A,))
    with pytest.raises(TypeError, match="backend_name"):
        cache.prewarm([A], None)


def filled():
    cache = QuantumCircuitCache()
    cache.cache_compiled_circuit(A, "", 1)
    cache.cache_execution_result(A, [], 1, result())
    cache.cache_optimized_circuit(A, A)
    cache.get_compiled_circuit(A, "")
    cache.get_optimized_circuit(B)
    cache._compiled_lru_max = 3
    return cache


@pytest.mark.parametrize(
    "level, emptied, logged",
    [
        ("compiled", ["compiled"], ["Cleared compiled circuit cache"]),
        ("results", ["results"], ["Cleared execution result cache"]),
        ("optimized", ["optimized"], ["Cleared optimized circuit cache"]),
        (
            None,
            ["compiled", "results", "optimized"],
            ["Cleared compiled circuit cache", "Cleared execution result cache", "Cleared optimized circuit cache"],
        ),
        ("Compiled", [], []),
        ("all", [], []),
    ],
)
def test_clear_levels(level, emptied, logged, caplog):
    cache = filled()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        cache.clear(level) if level is not None else cache.clear()
    sizes = {
        "compiled": len(cache._compiled_cache),
        "results": len(cache._result_memo),
        "optimized": len(cache._optimized_cache),
    }
    assert sizes == {name: 0 if name in emptied else 1 for name in sizes}
    assert messages(caplog) == logged
    assert (cache.hits, cache.misses) == ((0, 0) if level is None else (1, 1))
    assert cache._compiled_lru_max == 3


def test_clear_refuses_other_types():
    with pytest.raises(TypeError, match="level"):
        QuantumCircuitCache().clear(1)


def test_stats():
    stats = QuantumCircuitCache().get_stats()
    assert list(stats.items()) == [
        ("hits", 0),
        ("misses", 0),
        ("evictions", 0),
        ("hit_rate", 0),
        ("compiled_circuits", 0),
        ("cached_results", 0),
        ("optimized_circuits", 0),
        ("compiled_usage_pct", 0.0),
        ("result_usage_pct", 0.0),
    ]
    assert type(stats["hit_rate"]) is int
    assert type(stats["compiled_usage_pct"]) is float

    cache = QuantumCircuitCache(max_compiled_circuits=500)
    cache.hits, cache.misses = 3, 1
    cache._compiled_cache.update((str(i), i) for i in range(450))
    stats = cache.get_stats()
    assert stats["hit_rate"] == 0.75 and stats["compiled_usage_pct"] == 90.0
    cache._compiled_lru_max = 300
    assert cache.get_stats()["compiled_usage_pct"] == 150.0
    cache._result_max = 0
    with pytest.raises(ZeroDivisionError):
        cache.get_stats()


# ---------------------------------------------------------------------- adaptive sizing


def adaptive(clock, hits, misses, compiled=0, results=0, **kwargs):
    cache = AdaptiveCircuitCache(**kwargs)
    cache.hits, cache.misses = hits, misses
    cache._compiled_cache.update((str(i), i) for i in range(compiled))
    cache._result_memo.update((str(i), (None, clock[0])) for i in range(results))
    clock[0] += 60.0
    return cache


def test_adaptive_construction(clock):
    cache = AdaptiveCircuitCache()
    assert list(vars(cache))[9:] == [
        "max_memory_mb",
        "initial_compiled_size",
        "initial_result_size",
        "access_counts",
        "last_adaptation_time",
        "adaptation_interval",
    ]
    assert (cache._compiled_lru_max, cache._result_max, cache.result_ttl) == (500, 2500, 300.0)
    assert (cache.adaptation_interval, cache.max_memory_mb, cache.access_counts) == (60.0, 500.0, {})
    assert cache.last_adaptation_time == clock[0]
    other = AdaptiveCircuitCache(initial_compiled_size=10.5, initial_result_size=20, max_memory_mb=1)
    assert (other._compiled_lru_max, other._result_max, other.max_memory_mb) == (10, 20, 1.0)
    with pytest.raises(TypeError, match="max_memory_mb"):
        AdaptiveCircuitCache(max_memory_mb="1")
    with pytest.raises(TypeError, match="initial_result_size"):
        AdaptiveCircuitCache(initial_result_size=None)


def test_adaptation_interval_gate(clock, caplog):
    cache = AdaptiveCircuitCache()
    start = cache.last_adaptation_time
    calls = []
    cache.get_stats = lambda: calls.append(1) or QuantumCircuitCache.get_stats(cache)
    clock[0] = start + 59.9
    with caplog.at_level(logging.INFO, logger=LOGGER):
        cache.adapt_cache_sizes()
        assert not calls and not messages(caplog) and cache.last_adaptation_time == start
        clock[0] = start + 60.0
        assert cache.adapt_cache_sizes() is None
    assert calls == [1] and cache.last_adaptation_time == clock[0]
    assert messages(caplog) == ["Decreased cache sizes due to low hit rate"]  # idle cache: rate 0
    cache.hits = 100
    cache.adapt_cache_sizes()  # right after: returns at once
    assert calls == [1]


@pytest.mark.parametrize(
    "hits, misses, compiled, results, limits, logged",
    [
        (9, 1, 451, 0, (600, 2500), ["Increasing compiled cache size to 600"]),
        (9, 1, 450, 0, (500, 2500), []),
        (
            9,
            1,
            451,
            2251,
            (600, 3000),
            ["Increasing compiled cache size to 600", "Increasing result cache size to 3000"],
        ),
        (8, 2, 500, 2500, (500, 2500), []),
        (3, 7, 0, 0, (500, 2500), []),
        (5, 5, 0, 0, (500, 2500), []),
        (2, 8, 0, 0, (500, 2500), ["Decreased cache sizes due to low hit rate"]),
    ],
    ids=["compiled grows", "90.0 is not above", "both grow", "rate 0.8", "rate 0.3", "rate 0.5", "floors"],
)
def test_adaptation_rule(clock, caplog, hits, misses, compiled, results, limits, logged):
    cache = adaptive(clock, hits, misses, compiled, results)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        cache.adapt_cache_sizes()
    assert (cache._compiled_lru_max, cache._result_max) == limits
    assert messages(caplog) == logged
    assert cache.last_adaptation_time == clock[0]


def test_shrinking_to_the_floors(clock):
    cache = adaptive(clock, 2, 8)
    cache._compiled_lru_max, cache._result_max = 720, 3000
    cache.adapt_cache_sizes()
    assert (cache._compiled_lru_max, cache._result_max) == (576, 2500)
    clock[0] += 60
    cache._compiled_lru_max, cache._result_max = 600, 3600
    cache.adapt_cache_sizes()
    assert (cache._compiled_lru_max, cache._result_max) == (500, 2880)


def test_growth_sequences(clock):
    cache = adaptive(clock, 10, 0)
    compiled, results = [cache._compiled_lru_max], [cache._result_max]
    for _ in range(6):
        cache._compiled_cache.update((f"c{i}", i) for i in range(len(cache._compiled_cache), cache._compiled_lru_max))
        cache._result_memo.update((f"r{i}", (None, 0.0)) for i in range(len(cache._result_memo), cache._result_max))
        clock[0] += 60
        cache.adapt_cache_sizes()
        compiled.append(cache._compiled_lru_max)
        results.append(cache._result_max)
    assert compiled == [500, 600, 720, 864, 1036, 1243, 1491]
    assert results[:5] == [2500, 3000, 3600, 4320, 5184]
    assert all(6 * a // 5 == b for a, b in zip(results, results[1:]))


def test_adaptation_leaves_entries_and_failing_stats_leave_the_clock(clock):
    cache = adaptive(clock, 0, 0, compiled=1000)
    cache._compiled_lru_max = 1000
    cache.initial_compiled_size = 100
    cache.adapt_cache_sizes()
    assert cache._compiled_lru_max == 800 and len(cache._compiled_cache) == 1000
    assert cache.get_stats()["compiled_usage_pct"] == 125.0
    cache.cache_compiled_circuit(A, "", 1)
    assert len(cache._compiled_cache) == 1000

    broken = adaptive(clock, 1, 1)
    before = broken.last_adaptation_time
    broken._result_max = 0
    with pytest.raises(ZeroDivisionError):
        broken.adapt_cache_sizes()
    assert broken.last_adaptation_time == before and broken._compiled_lru_max == 500


def test_adaptive_clear_keeps_limits_and_clock(clock):
    cache = adaptive(clock, 10, 0, compiled=451)
    cache.adapt_cache_sizes()
    stamp = cache.last_adaptation_time
    cache.clear()
    assert cache._compiled_lru_max == 600 and cache.last_adaptation_time == stamp
    assert cache.get_stats()["compiled_circuits"] == 0
