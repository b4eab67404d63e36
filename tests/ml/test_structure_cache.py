"""Structure cache of IonQ JSON circuits: keys, the bound and template levels, binding, reports and the demo."""

import dataclasses
import hashlib
import json
import logging
from collections import OrderedDict

import numpy as np
import pytest
from korvane.ml.structure_cache import CircuitTemplate, SmartCircuitCache, example_circuit_builder

from korvane.ml import structure_cache as sc

LOGGER = "korvane.ml.structure_cache"
RULE = "=" * 60


def reference_hash(p, x):
    return hashlib.md5(np.round(np.concatenate([p.ravel(), x.ravel()]), 6).tobytes()).hexdigest()[:16]


def messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


class Builder:
    """A builder that honours the slot contract (parameter i in the i-th rotation/phase slot), with an MS
    gate carrying "angle" and "phases" and a GPI gate carrying "phase"; counts its calls."""

    def __init__(self, n_qubits=3):
        self.n = n_qubits
        self.calls = 0

    def __call__(self, params, inputs):
        self.calls += 1
        n = self.n
        gates = [{"gate": "ry", "target": q, "rotation": params[q]} for q in range(n)]
        gates.append({"gate": "ms", "targets": [0, 1], "angle": 0.25, "phases": [0.1, 0.7]})
        gates.append({"gate": "gpi", "target": 1, "phase": params[n]})
        gates.append({"gate": "gpi2", "target": 0, "phase": params[n + 1], "note": {"k": 1}})
        gates += [{"gate": "cnot", "control": q, "target": q + 1} for q in range(n - 1)]
        gates.append({"gate": "rz", "target": 2, "rotation": params[n + 2], "duration": 5, "phase": params[n + 3]})
        self.last = {"qubits": n, "circuit": gates}
        return self.last

    slots = property(lambda self: self.n + 4)


def as_bound(circuit):
    """The builder's circuit as binding writes it: every gate carries "target" (None when absent)."""
    return {
        "qubits": circuit["qubits"],
        "circuit": [{"target": None, **g} if "target" not in g else g for g in circuit["circuit"]],
    }


@pytest.fixture
def debug(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        yield caplog


# ------------------------------------------------------------------- module and records


def test_module_names_and_template_record():
    assert sc.logger is logging.getLogger(LOGGER)
    assert callable(sc._main) and sc.example_circuit_builder is example_circuit_builder
    assert dataclasses.is_dataclass(CircuitTemplate)
    fields = dataclasses.fields(CircuitTemplate)
    assert [f.name for f in fields] == ["structure_hash", "gate_sequence", "n_qubits", "n_parameters", "metadata"]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)


def test_constructor_fields_in_order():
    cache = SmartCircuitCache()
    assert list(vars(cache).items()) == [
        ("max_templates", 100),
        ("max_bound_circuits", 1000),
        ("enable_statistics", True),
        ("template_cache", OrderedDict()),
        ("bound_cache", OrderedDict()),
        ("template_hits", 0),
        ("template_misses", 0),
        ("bound_hits", 0),
        ("bound_misses", 0),
        ("total_time_saved_ms", 0.0),
    ]
    assert type(cache.template_cache) is OrderedDict and type(cache.total_time_saved_ms) is float
    other = SmartCircuitCache(max_templates=2.7, max_bound_circuits=np.int32(5), enable_statistics=[])
    assert (other.max_templates, other.max_bound_circuits, other.enable_statistics) == (2, 5, False)
    assert type(other.max_bound_circuits) is int
    with pytest.raises(TypeError, match="max_templates"):
        SmartCircuitCache(max_templates="100")


# ------------------------------------------------------------------------------- hashing


@pytest.mark.parametrize(
    "make",
    [
        lambda rng: (rng.normal(size=4), rng.normal(size=4)),
        lambda rng: (rng.normal(size=7), rng.normal(size=(2, 3))),
        lambda rng: (rng.normal(size=(3, 4)).T, rng.normal(size=5)[::2]),  # not contiguous
        lambda rng: (rng.normal(size=3).astype(np.float32), rng.normal(size=2)),
        lambda rng: (rng.integers(-5, 5, size=3), rng.integers(0, 9, size=2)),
        lambda rng: (rng.normal(size=3), rng.integers(0, 9, size=2)),
        lambda rng: (np.array([]), np.array([])),
        lambda rng: (rng.normal(size=3) * 1e-7, np.array([0.5e-6, 1.5e-6, 2.5e-6, -0.0, np.inf, np.nan])),
    ],
    ids=["float64", "2-D input", "strided", "float32", "ints", "mixed", "empty", "ties and specials"],
)
def test_parameter_hash_matches_numpy_and_md5(make):
    cache = SmartCircuitCache()
    rng = np.random.default_rng(3)
    for _ in range(20):
        p, x = make(rng)
        assert cache._hash_parameters(p, x) == reference_hash(p, x)


@pytest.mark.parametrize(
    "p1, x1, p2, x2, same",
    [
        ([0.1234561, 1.0], [2.0], [0.1234564, 1.0], [2.0], True),
        ([0.0], [1.0], [-0.0], [1.0], False),
        ([0.5, 1.5], [2.5], [0.5], [1.5, 2.5], True),
        ([0.5], [1.0], [0.5], [1.000001], False),
    ],
    ids=["six decimals", "signed zero", "no boundary", "last digit"],
)
def test_full_keys_share_by_rounded_values(p1, x1, p2, x2, same):
    cache = SmartCircuitCache()
    builder = Builder()
    first = cache.get_or_build("s", np.array(p1), np.array(x1), lambda p, x: {"circuit": []}, 1)
    second = cache.get_or_build("s", np.array(p2), np.array(x2), builder, 1)
    assert (second is first) is same
    assert cache.bound_hits == int(same) and builder.calls == 0


def test_md5_is_asked_for_as_a_non_security_hash(monkeypatch):
    seen = []
    real = hashlib.md5

    def md5(data, **kwargs):
        seen.append(kwargs)
        return real(data, **kwargs)

    monkeypatch.setattr(hashlib, "md5", md5)
    SmartCircuitCache()._hash_parameters(np.ones(2), np.ones(1))
    assert seen == [{"usedforsecurity": False}]


# ------------------------------------------------------------------------ request paths


def test_miss_then_bound_hit_then_template_hit(debug):
    cache = SmartCircuitCache()
    builder = Builder()
    p, x = np.arange(7) * 0.1, np.array([1.0])
    built = cache.get_or_build("layer_0_depth_2", p, x, builder, 3, {"tag": 1})
    assert builder.calls == 1 and (len(cache.template_cache), len(cache.bound_cache)) == (1, 1)
    assert built is builder.last
    full_key = "layer_0_depth_2_" + reference_hash(p, x)
    assert list(cache.bound_cache) == [full_key] and cache.bound_cache[full_key] is built

    again = cache.get_or_build("layer_0_depth_2", p, x, builder, 3)
    assert again is built and builder.calls == 1
    assert (cache.bound_hits, cache.bound_misses, cache.template_misses) == (1, 1, 1)
    assert cache.total_time_saved_ms == 0.0

    p2 = p + 1.0
    bound = cache.get_or_build("layer_0_depth_2", p2, x, builder, 99, {"other": 2})
    assert builder.calls == 1 and cache.template_hits == 1 and cache.bound_misses == 2
    assert bound == as_bound(builder(p2, x))
    assert len(cache.bound_cache) == 2 and cache.bound_cache[list(cache.bound_cache)[-1]] is bound
    assert bound["qubits"] == 3  # the template's, not this request's
    assert 0 < cache.total_time_saved_ms < 25.0

    logs = messages(debug)
    assert logs[0] == "Cache MISS: Building circuit for layer_0_depth_2..."
    assert logs[1].startswith("Circuit built and cached in ") and logs[1].endswith("ms")
    assert logs[2].startswith(f"Cache HIT (bound): {full_key[:16]}... (") and logs[2].endswith("ms)")
    assert logs[3].startswith("Cache HIT (template): layer_0_depth_2... (")


def test_template_hits_rebuild_what_the_builder_builds():
    """Over random parameters and inputs, a template hit equals the builder's circuit for the same request,
    MS "angle" and "phases" and every other key of a source gate included."""
    rng = np.random.default_rng(7)
    for n in (2, 3, 5):
        builder = Builder(n)
        cache = SmartCircuitCache()
        cache.get_or_build(f"shape{n}", rng.normal(size=builder.slots), rng.normal(size=3), builder, n)
        for _ in range(40):
            p = rng.normal(size=builder.slots) * rng.choice([1e-3, 1.0, 1e3])
            x = rng.normal(size=int(rng.integers(0, 5)))
            bound = cache.get_or_build(f"shape{n}", p, x, builder, n)
            expected = as_bound(builder(p, x))
            assert bound == expected
            for got, want in zip(bound["circuit"], expected["circuit"]):
                extra = [k for k in want if k not in ("gate", "target", "rotation", "phase", "control", "targets")]
                assert list(got)[-len(extra) :] == extra if extra else True
                assert all(type(v) is float for k, v in got.items() if k in ("rotation", "phase"))
        assert builder.calls == 41 and cache.template_hits == 40


def test_template_and_bound_key_orders():
    cache = SmartCircuitCache()
    source = {
        "qubits": 2,
        "circuit": [
            {"gate": "cnot", "control": 0, "target": 1},
            {"phase": 0.3, "gate": "gpi", "extra": "e", "rotation": 0.1, "target": 0},
            {"gate": "ms", "targets": [0, 1], "phases": [0.0, 0.5], "angle": 0.25},
            {"gate": "x", "rotation_param_idx": 7},
        ],
    }
    template = cache._extract_template(source, "key", 2, None)
    assert template == CircuitTemplate(
        "key",
        [
            {"gate": "cnot", "target": 1, "control": 0},
            {"gate": "gpi", "target": 0, "rotation_param_idx": 0, "phase_param_idx": 1, "extra": "e"},
            {"gate": "ms", "target": None, "targets": [0, 1], "phases": [0.0, 0.5], "angle": 0.25},
            {"gate": "x", "target": None},
        ],
        2,
        2,
        {},
    )
    assert [list(g) for g in template.gate_sequence] == [
        ["gate", "target", "control"],
        ["gate", "target", "rotation_param_idx", "phase_param_idx", "extra"],
        ["gate", "target", "targets", "phases", "angle"],
        ["gate", "target"],
    ]
    assert template.gate_sequence[2]["targets"] is source["circuit"][2]["targets"]
    bound = cache._bind_parameters(template, np.array([1.5, 2.5]))
    assert [list(g) for g in bound["circuit"]] == [
        ["gate", "target", "control"],
        ["gate", "target", "rotation", "phase", "extra"],
        ["gate", "target", "targets", "phases", "angle"],
        ["gate", "target"],
    ]
    assert bound["circuit"][1]["rotation"] == 1.5 and bound["circuit"][1]["phase"] == 2.5
    assert list(bound) == ["qubits", "circuit"]
    # The builder's cnot lists control first, binding lists target first: equal dicts, different JSON.
    assert bound["circuit"][0] == source["circuit"][0]
    assert json.dumps(bound["circuit"][0]) != json.dumps(source["circuit"][0])


def test_binding_reads_slots_by_position():
    cache = SmartCircuitCache()
    source = {"circuit": [{"gate": "ry", "target": q, "rotation": 9.0} for q in range(6)]}
    template = cache._extract_template(source, "six", 6, {"a": 1})
    assert template.n_parameters == 6 and template.metadata == {"a": 1}
    bound = cache._bind_parameters(template, np.array([1.0, 2.0, 3.0, 4.0]))
    assert [g["rotation"] for g in bound["circuit"]] == [1.0, 2.0, 3.0, 4.0, 0.0, 0.0]
    assert cache._bind_parameters(template, [1, 2])["circuit"][1]["rotation"] == 2.0
    assert cache._extract_template({}, "none", 0, {}).gate_sequence == []
    meta = {"m": 1}
    assert cache._extract_template({}, "k", 1, meta).metadata is meta
    with pytest.raises(TypeError):
        cache._bind_parameters(template, np.array([None, None], dtype=object))


def test_binding_follows_changes_to_the_template():
    cache = SmartCircuitCache()
    template = cache._extract_template({"circuit": [{"gate": "ry", "target": 0, "rotation": 0.0}]}, "k", 1, None)
    assert cache._bind_parameters(template, np.array([0.5]))["circuit"] == [
        {"gate": "ry", "target": 0, "rotation": 0.5}
    ]
    template.gate_sequence[0]["target"] = 3
    template.gate_sequence.append({"gate": "x", "target": 1, "extra": 1})
    assert cache._bind_parameters(template, np.array([0.5]))["circuit"] == [
        {"gate": "ry", "target": 3, "rotation": 0.5},
        {"gate": "x", "target": 1, "extra": 1},
    ]
    template.gate_sequence = [{"gate": "rz", "target": 2, "phase_param_idx": 0}]
    assert cache._bind_parameters(template, [0.25])["circuit"] == [{"gate": "rz", "target": 2, "phase": 0.25}]


def test_overridden_steps_are_used():
    calls = []

    class Traced(SmartCircuitCache):
        def _bind_parameters(self, template, parameters):
            calls.append("bind")
            return super()._bind_parameters(template, parameters)

        def _hash_parameters(self, parameters, input_data):
            calls.append("hash")
            return "0" * 16

    cache = Traced()
    builder = Builder(2)
    cache.get_or_build("s", np.zeros(6), np.zeros(1), builder, 2)
    cache.bound_cache.clear()
    cache.get_or_build("s", np.ones(6), np.zeros(1), builder, 2)
    assert calls == ["hash", "hash", "bind"] and list(cache.bound_cache) == ["s_" + "0" * 16]
    cache._move_to_end = lambda level, key: calls.append(("move", key))
    cache.get_or_build("s", np.ones(6), np.zeros(1), builder, 2)
    assert calls[-1] == ("move", "s_" + "0" * 16)


def test_input_data_never_enters_a_bound_circuit():
    cache = SmartCircuitCache()

    def encode(p, x):  # breaks the slot contract: input values in rotation slots
        return {
            "circuit": [{"gate": "ry", "target": 0, "rotation": x[0]}, {"gate": "rz", "target": 0, "rotation": p[0]}]
        }

    cache.get_or_build("enc", np.array([0.3]), np.array([5.0]), encode, 1)
    bound = cache.get_or_build("enc", np.array([0.4]), np.array([6.0]), encode, 1)
    assert [g["rotation"] for g in bound["circuit"]] == [0.4, 0.0]


def test_template_lru_order():
    def run(third_repeats_first):
        cache = SmartCircuitCache(max_templates=2)
        builder = Builder(2)
        first = np.zeros(builder.slots)
        cache.get_or_build("A", first, np.zeros(1), builder, 2)
        cache.get_or_build("B", first, np.zeros(1), builder, 2)
        cache.get_or_build("A", first if third_repeats_first else first + 1, np.zeros(1), builder, 2)
        cache.get_or_build("C", first, np.zeros(1), builder, 2)
        return list(cache.template_cache)

    assert run(False) == ["A", "C"]
    assert run(True) == ["B", "C"]


def test_insertion_of_a_stored_key_keeps_the_value_and_lowered_capacity_keeps_the_size():
    cache = SmartCircuitCache()
    old, new = {"circuit": []}, {"circuit": [1]}
    cache._add_to_bound_cache("a", old)
    cache._add_to_bound_cache("b", old)
    cache._add_to_bound_cache("a", new)
    assert list(cache.bound_cache.items()) == [("b", old), ("a", old)]
    cache.max_bound_circuits = 1
    cache._add_to_bound_cache("c", new)
    assert list(cache.bound_cache) == ["a", "c"]
    cache._move_to_end(cache.bound_cache, "a")
    assert list(cache.bound_cache) == ["c", "a"]
    with pytest.raises(KeyError):
        cache._move_to_end(cache.template_cache, "missing")


def test_stats_and_statistics_flag():
    stats = SmartCircuitCache().get_stats()
    assert list(stats.items()) == [
        ("template_cache_size", 0),
        ("bound_cache_size", 0),
        ("template_hits", 0),
        ("template_misses", 0),
        ("template_hit_rate", 0),
        ("bound_hits", 0),
        ("bound_misses", 0),
        ("bound_hit_rate", 0),
        ("total_time_saved_ms", 0.0),
        ("estimated_memory_kb", 0.0),
    ]
    assert type(stats["template_hit_rate"]) is int and type(stats["bound_hit_rate"]) is int
    full = SmartCircuitCache()
    full.template_cache.update((str(i), None) for i in range(100))
    full.bound_cache.update((str(i), None) for i in range(1000))
    assert full.get_stats()["estimated_memory_kb"] == pytest.approx(60.0)

    counts = []
    for flag in (True, False):
        cache = SmartCircuitCache(enable_statistics=flag)
        builder = Builder(2)
        for p in (np.zeros(6), np.zeros(6), np.ones(6)):
            cache.get_or_build("s", p, np.zeros(1), builder, 2)
        stats = cache.get_stats()
        counts.append([stats[k] for k in ("template_hits", "template_misses", "bound_hits", "bound_misses")])
        assert stats["bound_hit_rate"] == 1 / 3 and stats["template_hit_rate"] == 0.5
    assert counts == [[1, 1, 1, 2]] * 2


@pytest.mark.parametrize(
    "args, name",
    [
        ((b"s", np.zeros(1), np.zeros(1), Builder(), 1), "structure_key"),
        (("s", np.zeros(1), np.zeros(1), Builder(), "1"), "n_qubits"),
        (("s", np.zeros(1), np.zeros(1), Builder(), 1, [("a", 1)]), "metadata"),
    ],
)
def test_get_or_build_refuses_wrong_types(args, name):
    cache = SmartCircuitCache()
    with pytest.raises(TypeError, match=name):
        cache.get_or_build(*args)
    assert cache.get_stats()["bound_misses"] == 0 and not cache.bound_cache


@pytest.mark.parametrize(
    "builder, error",
    [
        (lambda p, x: 1 / 0, ZeroDivisionError),
        (lambda p, x: [], TypeError),
        (lambda p, x: OrderedDict(circuit=[]), TypeError),
        (lambda p, x: {"circuit": [["gate", "h"]]}, TypeError),
    ],
    ids=["builder raises", "list", "dict subclass", "gate not a dict"],
)
def test_failed_builds_count_and_store_nothing(builder, error):
    cache = SmartCircuitCache()
    with pytest.raises(error):
        cache.get_or_build("s", np.zeros(1), np.zeros(1), builder, 1)
    assert (cache.bound_misses, cache.template_misses) == (1, 1)
    assert not cache.template_cache and not cache.bound_cache


def test_unhashable_inputs_and_small_capacities():
    cache = SmartCircuitCache()
    with pytest.raises(TypeError):
        cache.get_or_build("s", np.array(["a"]), np.zeros(1), Builder(), 1)
    assert cache.bound_misses == 0
    tiny = SmartCircuitCache(max_templates=0)
    with pytest.raises(KeyError):
        tiny.get_or_build("s", np.zeros(1), np.zeros(1), lambda p, x: {"circuit": []}, 1)
    assert not tiny.template_cache and not tiny.bound_cache


# ------------------------------------------------------------------------- reports


def report(cache, caplog):
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        cache.log_stats()
    return messages(caplog)


def test_report_of_a_new_cache(caplog):
    assert report(SmartCircuitCache(), caplog) == [
        RULE,
        "SMART CIRCUIT CACHE STATISTICS",
        RULE,
        "Template Cache:",
        "  Size: 0/100",
        "  Hits: 0",
        "  Misses: 0",
        "  Hit Rate: 0.0%",
        "Bound Circuit Cache:",
        "  Size: 0/1000",
        "  Hits: 0",
        "  Misses: 0",
        "  Hit Rate: 0.0%",
        "Performance:",
        "  Time Saved: 0ms",
        "  Memory Usage: 0.0KB",
        RULE,
    ]


def test_report_formats(caplog):
    cache = SmartCircuitCache(max_templates=7)
    cache.template_hits, cache.template_misses = 19, 1
    cache.bound_hits, cache.bound_misses = 1, 2
    cache.total_time_saved_ms = -3.4
    cache.template_cache["k"] = None
    lines = report(cache, caplog)
    assert lines[4:8] == ["  Size: 1/7", "  Hits: 19", "  Misses: 1", "  Hit Rate: 95.0%"]
    assert lines[12] == "  Hit Rate: 33.3%" and lines[14:16] == ["  Time Saved: -3ms", "  Memory Usage: 0.1KB"]
    cache.total_time_saved_ms = 2.5
    assert report(cache, caplog)[14] == "  Time Saved: 2ms"


def test_print_stats_is_a_deprecated_alias(caplog, capsys):
    cache = SmartCircuitCache()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert cache.print_stats() is None
    records = [r for r in caplog.records if r.name == LOGGER]
    assert (records[0].levelno, records[0].getMessage()) == (
        logging.WARNING,
        "print_stats() is deprecated, use log_stats() instead",
    )
    assert [r.getMessage() for r in records[1:]] == report(cache, caplog)
    assert capsys.readouterr() == ("", "")


def test_clearing(caplog):
    cache = SmartCircuitCache()
    builder = Builder(2)
    p, x = np.zeros(6), np.zeros(1)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        cache.clear()  # logs also when empty
        cache.get_or_build("s", p, x, builder, 2)
        cache.get_or_build("s", p, x, builder, 2)
        cache.clear_bound_cache()
        cache.get_or_build("s", p, x, builder, 2)  # template hit: no builder call
        assert builder.calls == 1 and cache.template_hits == 1 and len(cache.template_cache) == 1
        saved = cache.total_time_saved_ms
        cache.clear()
        cache.get_or_build("s", p, x, builder, 2)
    assert builder.calls == 2
    assert [m for m in messages(caplog, logging.INFO)] == [
        "Circuit cache cleared",
        "Bound circuit cache cleared",
        "Circuit cache cleared",
    ]
    cache.clear()
    stats = cache.get_stats()
    assert (stats["template_cache_size"], stats["bound_cache_size"], stats["estimated_memory_kb"]) == (0, 0, 0.0)
    assert (stats["bound_hits"], stats["bound_misses"], stats["total_time_saved_ms"]) == (1, 3, saved)


# --------------------------------------------------------------- builder and demonstration


def test_example_builder():
    params = np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6])
    circuit = example_circuit_builder(params, None)
    assert circuit == {
        "qubits": 4,
        "circuit": [
            {"gate": "ry", "target": 0, "rotation": 0.1},
            {"gate": "ry", "target": 1, "rotation": 0.2},
            {"gate": "ry", "target": 2, "rotation": 0.3},
            {"gate": "ry", "target": 3, "rotation": 0.4},
            {"gate": "cnot", "control": 0, "target": 1},
            {"gate": "cnot", "control": 1, "target": 2},
            {"gate": "cnot", "control": 2, "target": 3},
        ],
    }
    assert [list(g) for g in circuit["circuit"]][3:5] == [["gate", "target", "rotation"], ["gate", "control", "target"]]
    assert type(circuit["circuit"][0]["rotation"]) is np.float64
    assert example_circuit_builder(parameters=[1, 2, 3, 4], input_data=0)["circuit"][3]["rotation"] == 4
    assert example_circuit_builder(params, None) is not circuit
    with pytest.raises(IndexError):
        example_circuit_builder(np.zeros(3), None)
    with pytest.raises(TypeError):
        example_circuit_builder(np.zeros(4))


def test_demonstration(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert sc._main() is None
    lines = messages(caplog, logging.INFO)
    assert lines[0] == "Simulating 20 circuits with same structure..."
    body = lines[1:18]
    assert body[:8] == [
        RULE,
        "SMART CIRCUIT CACHE STATISTICS",
        RULE,
        "Template Cache:",
        "  Size: 1/10",
        "  Hits: 19",
        "  Misses: 1",
        "  Hit Rate: 95.0%",
    ]
    assert body[9:13] == ["  Size: 20/100", "  Hits: 0", "  Misses: 20", "  Hit Rate: 0.0%"]
    assert int(body[14].removeprefix("  Time Saved: ").removesuffix("ms")) > 0
    assert body[15] == "  Memory Usage: 1.1KB" and body[16] == RULE
    assert lines[18:] == [
        "Expected behavior:",
        "- First circuit: Template MISS + Bound MISS (build from scratch)",
        "- Remaining 19: Template HIT + Bound MISS (bind parameters)",
        "- 19x faster than rebuilding (0.05ms vs 25ms per circuit)",
    ]
