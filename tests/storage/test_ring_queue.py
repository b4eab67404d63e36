"""AsyncBuffer: a bounded FIFO over a real queue.Queue that drops (and counts) instead of waiting."""

import queue
import threading
import time

import pytest
from korvane.storage.ring_queue import AsyncBuffer

WARNING = "\u26a0\ufe0f  "


def test_defaults_and_attributes():
    b = AsyncBuffer()
    assert (b.maxsize, b.name) == (10000, "ring_queue")
    assert type(b.queue) is queue.Queue and b.queue.maxsize == 10000
    assert (b.pushed_count, b.dropped_count, b.popped_count) == (0, 0, 0)
    assert abs(b.created_at - time.time()) < 5
    assert AsyncBuffer(name="").name == "ring_queue"
    assert AsyncBuffer(name="metrics").name == "metrics"


def test_fifo_with_overflow_keeps_the_oldest():
    b = AsyncBuffer(maxsize=3)
    assert [b.push(i) for i in range(4)] == [True, True, True, False]
    assert b.is_full() and len(b) == 3
    assert [b.pop(timeout=0.1) for _ in range(3)] == [0, 1, 2]
    assert b.pop(timeout=0.01) is None and b.is_empty()
    s = b.stats()
    assert (s["pushed"], s["dropped"], s["popped"]) == (3, 1, 3)


def test_stats_example_and_fresh_buffer():
    b = AsyncBuffer(maxsize=4)
    fresh = b.stats()
    assert list(fresh) == [
        "name",
        "size",
        "maxsize",
        "pushed",
        "popped",
        "dropped",
        "drop_rate",
        "utilization",
        "uptime_seconds",
    ]
    assert fresh["drop_rate"] == 0 and type(fresh["drop_rate"]) is int
    assert fresh["utilization"] == 0.0 and 0 <= fresh["uptime_seconds"] < 1
    for i in range(5):
        b.push(i)
    b.pop()
    s = b.stats()
    assert (s["size"], s["pushed"], s["popped"], s["dropped"]) == (3, 4, 1, 1)
    assert s["drop_rate"] == 0.2 and s["utilization"] == 0.75


def test_drop_line_on_every_hundredth_drop(capsys):
    b = AsyncBuffer(maxsize=1)
    b.push("kept")
    for _ in range(99):
        b.push("x")
    assert capsys.readouterr().out == ""
    b.push("x")
    assert capsys.readouterr().out == WARNING + "ring_queue: Buffer full, dropped 100 items\n"
    for _ in range(100):
        b.push("x")
    assert capsys.readouterr().out == WARNING + "ring_queue: Buffer full, dropped 200 items\n"


def test_pop_timeouts_and_wakeup():
    b = AsyncBuffer()
    start = time.perf_counter()
    assert b.pop(timeout=0.1) is None
    assert 0.08 <= time.perf_counter() - start < 1.0
    start = time.perf_counter()
    assert b.pop(timeout=0) is None and time.perf_counter() - start < 1.0
    assert b.stats()["popped"] == 0
    threading.Timer(0.05, b.push, args=("late",)).start()
    assert b.pop() == "late"  # no time-out: returns when another thread pushes


def test_none_item_counts_as_popped():
    b = AsyncBuffer()
    assert b.push(None)
    assert b.pop(timeout=0) is None and b.popped_count == 1


def test_clear_counts_nothing():
    b = AsyncBuffer()
    for i in range(5):
        b.push(i)
    assert b.clear() is None
    assert b.is_empty() and (b.pushed_count, b.popped_count, b.dropped_count) == (5, 0, 0)


def test_unbounded_buffer():
    b = AsyncBuffer(maxsize=0)
    assert all(b.push(i) for i in range(20000)) and not b.is_full()
    with pytest.raises(ZeroDivisionError, match="division by zero"):
        b.stats()
    assert AsyncBuffer(maxsize=-2).stats()["utilization"] == -0.0


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"maxsize": "10"}, TypeError, "Argument 'maxsize' has incorrect type"),
        ({"name": 5}, TypeError, "Argument 'name' has incorrect type"),
    ],
)
def test_argument_errors(kwargs, error, text):
    with pytest.raises(error, match=text):
        AsyncBuffer(**kwargs)


def test_argument_conversion():
    b = AsyncBuffer(maxsize=2.9)
    assert b.maxsize == 2 and type(b.maxsize) is int and b.queue.maxsize == 2
    assert [b.push(i) for i in range(3)] == [True, True, False]
    with pytest.raises(ValueError, match="non-negative"):
        b.pop(timeout=-1)
    with pytest.raises(TypeError, match="Argument 'timeout' has incorrect type"):
        b.pop(timeout="1")
    assert b.pop(timeout=1) == 0  # an int time-out is taken as a float


def test_concurrent_counters_add_up():
    b = AsyncBuffer(maxsize=500)
    offered, threads = 4 * 5000, []
    popped = []

    def consume():
        while True:
            item = b.pop(timeout=0.2)
            if item is None:
                return
            popped.append(item)

    consumer = threading.Thread(target=consume)
    consumer.start()
    for t in range(4):
        threads.append(threading.Thread(target=lambda t=t: [b.push((t, i)) for i in range(5000)]))
        threads[-1].start()
    for thread in threads + [consumer]:
        thread.join()
    s = b.stats()
    assert s["pushed"] + s["dropped"] == offered
    assert s["popped"] == len(popped) == s["pushed"]
    for t in range(4):  # each producer's accepted items arrive in its order
        mine = [i for (p, i) in popped if p == t]
        assert mine == sorted(mine)
