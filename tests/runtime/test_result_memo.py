"""ResultMemo: LRU order, counters, argument types, keys against hashlib, and its lock under threads."""

import collections
import hashlib
import json
import math
import random
import threading

import pytest
from korvane.runtime.result_memo import ResultMemo

from korvane.runtime import result_memo

RLOCK_TYPE = type(threading.RLock())


def reference_key(circuit, parameters=None):
    text = str(circuit) + (json.dumps(parameters, sort_keys=True) if parameters else "")
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def test_new_cache_state_and_stats():
    cache = ResultMemo()
    assert list(vars(cache)) == ["max_size", "cache", "hits", "misses", "lock"]
    assert type(cache.cache) is collections.OrderedDict and not cache.cache
    assert type(cache.lock) is RLOCK_TYPE
    assert len(cache) == 0 and not cache
    stats = cache.stats()
    assert list(stats.items()) == [
        ("size", 0),
        ("max_size", 1000),
        ("hits", 0),
        ("misses", 0),
        ("total_requests", 0),
        ("hit_rate", 0.0),
    ]
    assert type(stats["hit_rate"]) is float
    assert cache.stats() is not stats
    assert not hasattr(result_memo, "logger")


# (case, max_size, operations, entries afterwards in order, hits, misses)
LRU_CASES = [
    (
        "get refreshes, put evicts the least recent",
        2,
        [("put", "a", 1), ("put", "b", 2), ("get", "a"), ("put", "c", 3)],
        [("a", 1), ("c", 3)],
        1,
        0,
    ),
    (
        "replacing a key moves it, evicts nothing",
        2,
        [("put", "a", 1), ("put", "b", 2), ("put", "a", 9)],
        [("b", 2), ("a", 9)],
        0,
        0,
    ),
    ("capacity one replaces the entry", 1, [("put", "a", 1), ("put", "b", 2)], [("b", 2)], 0, 0),
    (
        "membership does not refresh",
        2,
        [("put", "a", 1), ("put", "b", 2), ("in", "a"), ("put", "c", 3)],
        [("b", 2), ("c", 3)],
        0,
        0,
    ),
    ("a miss leaves the order", 2, [("put", "a", 1), ("put", "b", 2), ("get", "z")], [("a", 1), ("b", 2)], 0, 1),
    (
        "replacing in a full cache evicts nothing",
        2,
        [("put", "a", 1), ("put", "b", 2), ("put", "b", 5), ("get", "a")],
        [("b", 5), ("a", 1)],
        1,
        0,
    ),
    (
        "a lowered capacity does not shrink the store",
        3,
        [("put", "a", 1), ("put", "b", 2), ("put", "c", 3), ("max", 1), ("put", "d", 4)],
        [("b", 2), ("c", 3), ("d", 4)],
        0,
        0,
    ),
]


@pytest.mark.parametrize("case, max_size, ops, entries, hits, misses", LRU_CASES, ids=[c[0] for c in LRU_CASES])
def test_lru_order_and_counters(case, max_size, ops, entries, hits, misses):
    cache = ResultMemo(max_size=max_size)
    for op, key, *value in ops:
        if op == "put":
            assert cache.put(key, value[0]) is None
        elif op == "get":
            cache.get(key)
        elif op == "in":
            assert key in cache
        else:
            cache.max_size = key
    assert list(cache.cache.items()) == entries
    assert (cache.hits, cache.misses, len(cache)) == (hits, misses, len(entries))


def test_get_returns_the_stored_object_and_counts():
    cache = ResultMemo(10)
    value = {"expectations": [1.0]}
    cache.put("k", value)
    cache.put("none", None)
    assert cache.get("k") is value
    assert cache.get("none") is None  # a stored None is a hit that looks like a miss
    assert cache.get("k") is value
    assert cache.get("absent") is None
    stats = cache.stats()
    assert (stats["hits"], stats["misses"], stats["total_requests"], stats["hit_rate"]) == (3, 1, 4, 0.75)
    cache.clear()
    assert (len(cache), cache.hits, cache.misses, cache.max_size) == (0, 0, 0, 10)


class Text(str):
    pass


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.get(5),
        lambda c: c.put(5, "x"),
        lambda c: 5 in c,
        lambda c: c.get(Text("a")),
        lambda c: c.put(None, 1),
    ],
    ids=["get int", "put int", "contains int", "get str subclass", "put None"],
)
def test_keys_must_be_exactly_str(call):
    cache = ResultMemo()
    with pytest.raises(TypeError, match=r"Argument 'key' has incorrect type \(expected str, got \w+\)"):
        call(cache)
    assert (cache.hits, cache.misses, len(cache)) == (0, 0, 0)


@pytest.mark.parametrize("given, stored", [(2.9, 2), (True, 1), (7, 7), (-3.5, -3)])
def test_max_size_takes_numbers_by_int_conversion(given, stored):
    assert ResultMemo(max_size=given).max_size == stored
    assert type(ResultMemo(given).max_size) is int


@pytest.mark.parametrize(
    "given, error",
    [("2", TypeError), (None, TypeError), ([1], TypeError), (math.nan, ValueError), (math.inf, OverflowError)],
)
def test_max_size_refusals(given, error):
    with pytest.raises(error):
        ResultMemo(max_size=given)


def test_capacity_zero_refuses_every_new_key_and_releases_its_lock():
    cache = ResultMemo(max_size=0)
    with pytest.raises(KeyError):
        cache.put("a", 1)
    assert len(cache) == 0 and cache.get("a") is None and cache.misses == 1
    taken = []
    t = threading.Thread(target=lambda: taken.append(cache.lock.acquire(timeout=2)))
    t.start()
    t.join(5)
    assert taken == [True]  # the failed put released the lock


class Printed:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


KEY_CASES = [
    ("abc", None),
    ("abc", {}),
    ("abc", {"b": 2, "a": 1}),
    ("", None),
    ("Ψ circuit ✓", None),
    (Printed("custom str"), None),
    ({"gates": [1, 2]}, {"data": [0.1, 1e-300, -0.0]}),
    ("x" * 10000, {"theta": 1.5, "nested": {"z": [1, 2], "a": None}, "ü": "é"}),
    (12345, {"1": True, "0": False}),
    (Text("sub"), {"nan": math.nan, "inf": math.inf}),
]


@pytest.mark.parametrize("circuit, parameters", KEY_CASES)
def test_keys_match_hashlib(circuit, parameters):
    key = ResultMemo.generate_key(circuit, parameters)
    assert key == reference_key(circuit, parameters)
    assert len(key) == 16 and set(key) <= set("0123456789abcdef")
    assert ResultMemo().generate_key(circuit, parameters=parameters) == key


def test_keys_across_block_boundaries():
    texts = ["a" * n for n in range(0, 200)] + ["é" * n for n in range(50, 70)]
    assert [ResultMemo.generate_key(t) for t in texts] == [reference_key(t) for t in texts]


def test_key_worked_examples_and_equivalences():
    assert ResultMemo.generate_key("abc") == "ba7816bf8f01cfea"
    assert ResultMemo.generate_key("abc", None) == ResultMemo.generate_key("abc", {}) == "ba7816bf8f01cfea"
    assert ResultMemo.generate_key("abc", {"b": 2, "a": 1}) == ResultMemo.generate_key("abc", {"a": 1, "b": 2})
    assert ResultMemo.generate_key("abc", {"b": 2, "a": 1}) == reference_key('abc{"a": 1, "b": 2}')
    assert ResultMemo.generate_key({"a": 1, "b": 2}) != ResultMemo.generate_key({"b": 2, "a": 1})
    assert ResultMemo.generate_key(Printed("same")) == ResultMemo.generate_key("same")


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    "circuit, parameters, error",
    [
        ("abc", collections.OrderedDict(a=1), TypeError),
        ("abc", [("a", 1)], TypeError),
        ("abc", {1: "a", "b": 2}, TypeError),  # keys json cannot sort together
        ("abc", {"x": object()}, TypeError),
        (Unprintable(), None, RuntimeError),
        ("\ud800", None, UnicodeEncodeError),
    ],
)
def test_key_errors_propagate(circuit, parameters, error):
    with pytest.raises(error):
        ResultMemo.generate_key(circuit, parameters)


def test_eight_threads_share_one_cache():
    cache = ResultMemo(max_size=100)
    gets = [0] * 8
    errors = []

    def work(i):
        rng = random.Random(i)
        try:
            for _ in range(10_000):
                key = f"k{rng.randrange(300)}"
                if rng.random() < 0.5:
                    cache.put(key, key)
                else:
                    value = cache.get(key)
                    assert value is None or value == key
                    gets[i] += 1
                if len(cache) > 100:
                    errors.append(len(cache))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    stats = cache.stats()
    assert stats["size"] == len(cache.cache) <= 100
    assert stats["hits"] + stats["misses"] == stats["total_requests"] == sum(gets)
    assert list(cache.cache) == list(dict.fromkeys(cache.cache))  # keys unique


def test_a_thread_holding_the_lock_blocks_another_get():
    cache = ResultMemo()
    cache.put("a", 1)
    got = []
    with cache.lock:
        assert cache.get("a") == 1  # re-entrant for the holder
        cache.put("b", 2)
        t = threading.Thread(target=lambda: got.append(cache.get("a")))
        t.start()
        t.join(0.3)
        assert t.is_alive() and got == []
    t.join(5)
    assert got == [1] and cache.hits == 2
