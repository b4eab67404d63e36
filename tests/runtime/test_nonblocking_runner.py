"""AsyncQuantumExecutor: construction, submission, the worker's batching, polling, time-outs and shutdown.

Most cases drive the executor against `ScriptedClient`. `asyncio.sleep` is wrapped to log each worker turn
into the client's log, and `time.time` is patched for the time-outs: the executor reads both through their
modules at each use.
"""

import asyncio
import inspect
import logging
import time

import numpy as np
import pytest
from korvane.runtime.nonblocking_runner import AsyncQuantumExecutor
from korvane.runtime.result_memo import ResultMemo
from korvane.runtime.service_client import IonQClient, SimulatorClient

import korvane.runtime
from builders.feature_records import QuantumCircuit, encoding
from builders.scripted_client import ScriptedClient
from korvane.runtime import nonblocking_runner as nr

pytestmark = pytest.mark.timeout(60)
LOGGER = "korvane.runtime.nonblocking_runner"
real_sleep = asyncio.sleep


async def until(condition, timeout=5.0):
    """Waits on the loop until `condition()` holds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        await real_sleep(0.001)


def messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


@pytest.fixture
def client():
    return ScriptedClient()


@pytest.fixture
def turns(client, monkeypatch):
    """Logs ("sleep", seconds) into the client's log at every worker turn."""

    async def sleep(seconds, *args):
        client.log.append(("sleep", seconds))
        await real_sleep(seconds, *args)

    monkeypatch.setattr(asyncio, "sleep", sleep)


@pytest.fixture
def clock(monkeypatch):
    """time.time() returns clock[0]."""
    now = [0.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    return now


def executor(client, **kwargs):
    return AsyncQuantumExecutor(backend_instance=client, **kwargs)


# ---------------------------------------------------------------- module and construction


def test_module_names_and_coroutine_methods():
    assert korvane.runtime.AsyncQuantumExecutor is AsyncQuantumExecutor
    assert nr.logger is logging.getLogger(LOGGER)
    assert nr.ResultMemo is ResultMemo and nr.SimulatorClient is SimulatorClient and nr.IonQClient is IonQClient
    names = [
        "__init__",
        "_create_service_client",
        "submit",
        "submit_batch",
        "_start_worker",
        "_worker",
        "_process_pending_batch",
        "_poll_in_flight_jobs",
        "shutdown",
        "get_stats",
    ]
    assert [n for n in vars(AsyncQuantumExecutor) if n in names] == names
    coroutines = {
        "submit",
        "submit_batch",
        "_start_worker",
        "_worker",
        "_process_pending_batch",
        "_poll_in_flight_jobs",
        "shutdown",
    }
    for n in names:
        assert inspect.iscoroutinefunction(getattr(AsyncQuantumExecutor, n)) == (n in coroutines), n


def test_new_executor_state_and_stats():
    ex = AsyncQuantumExecutor()
    assert list(vars(ex)) == [
        "backend_name",
        "max_concurrent",
        "batch_size",
        "service_client",
        "cache",
        "pending_queue",
        "in_flight",
        "_worker_task",
        "_running",
        "stats",
        "_job_watch",
    ]
    assert type(ex.service_client) is SimulatorClient and ex.backend_name == "simulator"
    assert (ex.max_concurrent, ex.batch_size, ex.cache.max_size) == (100, 20, 1000)
    assert ex._worker_task is None and ex._running is False and not ex.pending_queue and ex.in_flight == {}
    assert list(ex.get_stats().items()) == [
        ("total_submitted", 0),
        ("total_completed", 0),
        ("total_failed", 0),
        ("cache_hits", 0),
        ("cache_misses", 0),
        ("pending_queue_size", 0),
        ("in_flight_jobs", 0),
        ("cache_size", 0),
        ("cache_hit_rate", 0.0),
    ]
    stats = ex.get_stats()
    stats["total_submitted"] = 99
    assert ex.stats["total_submitted"] == 0


class Recorder:
    made = []

    def __init__(self, **kwargs):
        Recorder.made.append(kwargs)


@pytest.mark.parametrize(
    "backend, kwargs, cls_name, expected",
    [
        ("simulator", None, "SimulatorClient", {}),
        ("simulator", {}, "SimulatorClient", {}),
        ("ionq", {"api_key": "k", "shots": 5}, "IonQClient", {"api_key": "k", "shots": 5}),
    ],
)
def test_clients_are_made_by_name_with_exactly_the_keywords(monkeypatch, backend, kwargs, cls_name, expected):
    Recorder.made = []
    monkeypatch.setattr(nr, cls_name, Recorder)
    ex = AsyncQuantumExecutor(backend=backend, backend_kwargs=kwargs)
    assert type(ex.service_client) is Recorder and Recorder.made == [expected] and ex.backend_name == backend


class Unnamed:
    """The client methods the worker calls, and nothing else."""

    async def submit_batch(self, circuits):
        return 1

    async def get_status(self, job_id):
        return "completed"

    async def get_results(self, job_id):
        return []

    async def cancel_job(self, job_id):
        return None


class Named(Unnamed):
    name = 42


class BrokenName(Unnamed):
    @property
    def name(self):
        raise RuntimeError("no name today")


def test_given_instances_name_the_backend():
    for instance, name in [(Named(), 42), (Unnamed(), "custom")]:
        ex = AsyncQuantumExecutor("no such backend", backend_instance=instance)
        assert ex.service_client is instance and ex.backend_name == name
    with pytest.raises(RuntimeError, match="no name today"):
        AsyncQuantumExecutor(backend_instance=BrokenName())


class NoStatus(Unnamed):
    get_status = None
    cancel_job = "not callable"


@pytest.mark.parametrize(
    "instance, missing",
    [
        (object(), "submit_batch, get_status, get_results, cancel_job"),
        (NoStatus(), "get_status, cancel_job"),
    ],
)
def test_an_instance_without_the_client_methods_is_refused_when_built(instance, missing):
    with pytest.raises(TypeError) as info:
        AsyncQuantumExecutor(backend_instance=instance)
    assert str(info.value) == (
        f"backend_instance of type {type(instance).__name__} is not a service client: it lacks {missing}"
    )


def test_a_simulator_backend_is_not_taken_for_a_client():
    pytest.importorskip("qsimcirq")
    from korvane.backends.qsim_simulator import QsimBackend

    with pytest.raises(TypeError, match="QsimBackend is not a service client: it lacks submit_batch"):
        AsyncQuantumExecutor(backend_instance=QsimBackend())


class Text(str):
    pass


# (case, arguments, error, message)
BAD_CONSTRUCTIONS = [
    ("upper-case name", {"backend": "IONQ"}, ValueError, "^Unknown backend: IONQ. Use 'simulator' or 'ionq'$"),
    (
        "backend None",
        {"backend": None},
        TypeError,
        r"Argument 'backend' has incorrect type \(expected str, got NoneType\)",
    ),
    ("backend str subclass", {"backend": Text("simulator")}, TypeError, "'backend'"),
    ("kwargs list", {"backend_kwargs": []}, TypeError, r"'backend_kwargs'.*got list"),
    ("max_concurrent str", {"max_concurrent": "5"}, TypeError, "'max_concurrent'"),
    ("cache_size None", {"cache_size": None}, TypeError, "'cache_size'"),
    ("unknown keyword", {"retries": 3}, TypeError, "retries"),
    ("batch_size zero", {"batch_size": 0}, ValueError, "^batch_size must be at least 1, got 0$"),
    ("batch_size fraction", {"batch_size": 0.5}, ValueError, "^batch_size must be at least 1, got 0$"),
    ("max_concurrent negative", {"max_concurrent": -2}, ValueError, "^max_concurrent must be at least 1, got -2$"),
    ("type checks first", {"max_concurrent": 0, "batch_size": "x"}, TypeError, "'batch_size'"),
]


@pytest.mark.parametrize("case, kwargs, error, message", BAD_CONSTRUCTIONS, ids=[c[0] for c in BAD_CONSTRUCTIONS])
def test_construction_refusals(case, kwargs, error, message):
    with pytest.raises(error, match=message):
        AsyncQuantumExecutor(**kwargs)


def test_numbers_are_truncated_and_positional_arguments_accepted():
    ex = AsyncQuantumExecutor("simulator", 3.7, True, 2.9, {}, None)
    assert (ex.max_concurrent, ex.batch_size, ex.cache.max_size) == (3, 1, 2)
    with pytest.raises(TypeError):
        ex._create_service_client("simulator", None)
    assert type(ex._create_service_client("ionq", {})) is IonQClient


@pytest.mark.asyncio
async def test_backend_kwargs_are_never_logged_or_kept(caplog):
    secret = "sk-live-0123456789"
    with caplog.at_level(logging.DEBUG):
        ex = AsyncQuantumExecutor(backend="ionq", backend_kwargs={"api_key": secret})
        rec = QuantumCircuit(1, [encoding(1)], {"data": [1.0, 0.0]}, ["Z"])
        assert (await ex.submit_batch([rec]))[0]["expectations"] == {"Z": [1.0]}
        await ex.shutdown()
    text = " ".join(r.getMessage() for r in caplog.records) + repr(vars(ex)) + repr(vars(ex.service_client))
    assert secret not in text


# ---------------------------------------------------------------- submission


@pytest.mark.asyncio
async def test_cache_hits_answer_at_once(client):
    ex = executor(client)
    ex.cache.put(ResultMemo.generate_key("c1"), "cached")
    ex.cache.put(ResultMemo.generate_key("c2"), None)
    coro = ex.submit("c1")
    with pytest.raises(StopIteration) as stop:  # submit never suspends
        coro.send(None)
    future = stop.value.value
    assert future.done() and future.result() == "cached"
    assert ex._worker_task is None and not ex.pending_queue
    assert [ex.stats[k] for k in ("total_submitted", "cache_hits", "cache_misses")] == [0, 1, 0]
    assert await ex.submit_batch(["c1", "c1"]) == ["cached", "cached"]
    # A stored None is a miss: the circuit runs again.
    assert await ex.submit_batch(["c2"]) == [{"echo": "c2"}]
    assert client.calls("submit") == [1]
    assert [ex.stats[k] for k in ("total_submitted", "cache_hits", "cache_misses")] == [1, 3, 1]
    await ex.shutdown()


@pytest.mark.asyncio
async def test_equal_circuits_share_results_and_are_not_deduplicated_in_a_batch(client):
    ex = executor(client)
    rec = lambda: QuantumCircuit(1, [], {"a": 1}, ["Z"])  # noqa: E731  equal text, distinct objects
    first = await ex.submit_batch([rec(), rec()])
    assert first[0] == first[1] and client.calls("submit") == [2]
    again = await ex.submit_batch([rec()])
    assert again[0] is (await ex.submit(rec())).result() and client.calls("submit") == [2]
    await ex.shutdown()


@pytest.mark.asyncio
async def test_progress_callback_runs_in_input_order(client):
    ex = executor(client, batch_size=1)
    client.status["job-0"] = "running"  # the first circuit finishes last
    calls = []
    task = asyncio.ensure_future(ex.submit_batch(["a", "b", "c"], lambda i, n: calls.append((i, n))))
    await until(lambda: len(client.calls("results")) == 2)
    assert calls == []
    client.status["job-0"] = "completed"
    assert await task == [{"echo": c} for c in "abc"]
    assert calls == [(1, 3), (2, 3), (3, 3)]

    class Falsy:
        called = False

        def __bool__(self):
            return False

        def __call__(self, *args):
            Falsy.called = True

    assert await ex.submit_batch(["d"], Falsy()) == [{"echo": "d"}] and not Falsy.called
    await ex.shutdown()


@pytest.mark.asyncio
async def test_submit_batch_checks_its_list_at_the_call(client):
    ex = executor(client)
    for bad in [(), None, ("a",)]:
        with pytest.raises(TypeError, match="'circuits'"):
            ex.submit_batch(bad)
    assert await ex.submit_batch([]) == [] and ex._worker_task is None


# ---------------------------------------------------------------- the worker


@pytest.mark.asyncio
async def test_thousands_of_circuits_from_many_tasks_come_back_matched(client):
    ex = executor(client, batch_size=50, max_concurrent=7)
    client.result_of = lambda c: ("result", c)

    async def producer(p):
        if p % 2:
            return await ex.submit_batch([(p, i) for i in range(120)])
        out = []
        for i in range(120):
            out.append(await ex.submit((p, i)))
            if i % 17 == 0:
                await asyncio.sleep(0)
        return [await f for f in out]

    results = await asyncio.gather(*(producer(p) for p in range(25)))
    assert results == [[("result", (p, i)) for i in range(120)] for p in range(25)]
    assert all(len(batch) <= 50 for _, batch in client.batches)
    assert sum(len(batch) for _, batch in client.batches) == 3000
    await ex.shutdown()
    assert ex.get_stats()["total_completed"] == 3000 and ex.get_stats()["cache_size"] == 1000


@pytest.mark.asyncio
async def test_45_circuits_go_in_batches_of_20_20_5_polled_in_the_same_turn(client, turns):
    ex = executor(client)
    futures = [await ex.submit(i) for i in range(45)]
    await asyncio.gather(*futures)
    assert [c for _, c in client.batches] == [list(range(20)), list(range(20, 40)), list(range(40, 45))]
    assert client.log[:9] == [
        ("submit", 20),
        ("status", "job-0"),
        ("results", "job-0"),
        ("sleep", 0.01),
        ("submit", 20),
        ("status", "job-1"),
        ("results", "job-1"),
        ("sleep", 0.01),
        ("submit", 5),
    ]
    await ex.shutdown()


@pytest.mark.asyncio
async def test_max_concurrent_gates_submission(client, turns):
    ex = executor(client, max_concurrent=2, batch_size=1)
    client.default_status = "running"
    futures = [await ex.submit(i) for i in range(4)]
    await until(lambda: len(client.calls("status")) >= 10)
    assert client.calls("submit") == [1, 1] and len(ex.pending_queue) == 2 and len(ex.in_flight) == 2
    client.status["job-0"] = "completed"
    await until(lambda: futures[0].done())
    await until(lambda: len(client.calls("submit")) == 3)
    done_at = client.log.index(("results", "job-0"))
    assert ("sleep", 0.01) in client.log[done_at : client.log.index(("submit", 1), done_at)]  # the next turn
    client.default_status = "completed"
    assert await asyncio.gather(*futures) == [{"echo": i} for i in range(4)]
    await ex.shutdown()


@pytest.mark.asyncio
async def test_running_jobs_time_out_after_300_seconds(client, clock, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    ex = executor(client)
    client.default_status = "running"
    futures = [await ex.submit(c) for c in "ab"]
    await until(lambda: ex.in_flight)
    assert ex.in_flight["job-0"]["submitted_at"] == 0.0
    assert list(ex.in_flight["job-0"]) == ["circuits", "futures", "cache_keys", "submitted_at"]
    clock[0] = 300.0
    polls = len(client.calls("status"))
    await until(lambda: len(client.calls("status")) > polls + 2)
    assert not any(f.done() for f in futures) and client.calls("cancel") == []
    clock[0] = 300.05
    await until(lambda: futures[0].done())
    errors = [f.exception() for f in futures]
    assert type(errors[0]) is TimeoutError and str(errors[0]) == "Job job-0 timeout" and errors[1] is errors[0]
    assert client.calls("cancel") == ["job-0"] and ex.in_flight == {}
    assert "Job job-0 timeout after 300.1s" in messages(caplog, logging.WARNING)
    assert ex.get_stats()["total_failed"] == 2
    await ex.shutdown()


@pytest.mark.asyncio
async def test_only_running_jobs_time_out(client, clock):
    ex = executor(client)
    client.default_status = "queued"
    future = await ex.submit("a")
    await until(lambda: ex.in_flight)
    clock[0] = 10**6
    polls = len(client.calls("status"))
    await until(lambda: len(client.calls("status")) > polls + 3)
    assert not future.done()
    client.default_status = "running"
    with pytest.raises(TimeoutError, match="Job job-0 timeout"):
        await future
    await ex.shutdown()


@pytest.mark.asyncio
async def test_failed_jobs_and_a_failing_submission(client, caplog):
    ex = executor(client, batch_size=2)
    client.status["job-0"] = "failed"
    failed = [await ex.submit(c) for c in "ab"]
    await until(lambda: all(f.done() for f in failed))
    e = [f.exception() for f in failed]
    assert type(e[0]) is RuntimeError and str(e[0]) == "Job job-0 failed on backend" and e[1] is e[0]
    boom = ConnectionError("service down")
    client.errors["submit"] = boom
    lost = [await ex.submit(c) for c in "cd"]
    await until(lambda: all(f.done() for f in lost))
    assert [f.exception() for f in lost] == [boom, boom] and all(f.exception() is boom for f in lost)
    assert ex.in_flight == {} and not ex.pending_queue
    del client.errors["submit"]
    assert await ex.submit_batch(["e"]) == [{"echo": "e"}]  # the worker goes on
    assert [ex.stats[k] for k in ("total_completed", "total_failed")] == [1, 4]
    assert "Job job-0 failed" in messages(caplog, logging.ERROR)
    assert "Batch submission failed: service down" in messages(caplog, logging.ERROR)
    await ex.shutdown()


@pytest.mark.asyncio
async def test_completed_jobs_skip_done_futures_and_surplus_results(client):
    ex = executor(client, batch_size=3)
    client.default_status = "running"
    futures = [await ex.submit(c) for c in "abc"]
    await until(lambda: ex.in_flight)
    futures[1].cancel()
    client.results["job-0"] = [{"r": 0}, {"r": 1}, {"r": 2}, {"r": "surplus"}]
    client.default_status = "completed"
    assert await futures[0] == {"r": 0} and await futures[2] == {"r": 2}
    assert futures[1].cancelled() and ResultMemo.generate_key("b") not in ex.cache and len(ex.cache) == 2
    assert ex.get_stats()["total_completed"] == 3
    await ex.shutdown()


@pytest.mark.asyncio
async def test_short_result_lists_fail_the_unmatched_futures(client):
    ex = executor(client, batch_size=3)
    client.results["job-0"] = [{"r": 0}, {"r": 1}]
    futures = [await ex.submit(c) for c in "abc"]
    assert await futures[0] == {"r": 0} and await futures[1] == {"r": 1}
    with pytest.raises(RuntimeError, match="^Job job-0 returned 2 results for 3 circuits$"):
        await futures[2]
    assert ex.in_flight == {}
    assert [ex.stats[k] for k in ("total_completed", "total_failed")] == [2, 1]
    await ex.shutdown()


@pytest.mark.asyncio
async def test_a_failing_status_query_leaves_the_other_jobs_alone(client, caplog, turns):
    ex = executor(client, batch_size=1)
    client.default_status = "running"
    futures = [await ex.submit(c) for c in "abc"]
    await until(lambda: len(ex.in_flight) == 3)
    client.log.clear()
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    client.status["job-1"] = ValueError("status page broken")
    client.default_status = "completed"
    await until(lambda: futures[0].done() and futures[2].done())
    assert not futures[1].done() and list(ex.in_flight) == ["job-1"]
    first_pass = client.log[: client.log.index(("sleep", 0.01))]
    assert first_pass == [
        ("status", "job-0"),
        ("results", "job-0"),
        ("status", "job-1"),
        ("status", "job-2"),
        ("results", "job-2"),
    ]
    assert messages(caplog, logging.ERROR).count("Error polling job job-1: status page broken") >= 1
    client.status["job-1"] = "completed"
    assert await futures[1] == {"echo": "b"}
    await ex.shutdown()


@pytest.mark.asyncio
async def test_duplicate_job_ids_fail_the_new_batch(client):
    ex = executor(client, batch_size=1)
    client.job_ids = iter(["same", "same", "other"])
    client.status["same"] = "running"
    first = await ex.submit("a")
    await until(lambda: ex.in_flight)
    second = await ex.submit("b")
    with pytest.raises(RuntimeError, match="^Duplicate job id same$"):
        await second
    assert not first.done() and list(ex.in_flight) == ["same"]
    assert await ex.submit_batch(["c"]) == [{"echo": "c"}]
    client.status["same"] = "completed"
    assert await first == {"echo": "a"}
    await ex.shutdown()


@pytest.mark.asyncio
async def test_status_queries_failing_for_300_seconds_fail_the_job(client, clock):
    ex = executor(client)
    client.status["job-0"] = OSError("first")
    future = await ex.submit("a")
    await until(lambda: ex.in_flight)
    polls = len(client.calls("status"))
    await until(lambda: len(client.calls("status")) > polls + 2)
    clock[0] = 200.0
    client.status["job-0"] = "queued"  # one good answer restarts the count
    polls = len(client.calls("status"))
    await until(lambda: len(client.calls("status")) > polls + 2)
    clock[0] = 250.0
    client.status["job-0"] = OSError("again")
    polls = len(client.calls("status"))
    await until(lambda: len(client.calls("status")) > polls + 2)
    clock[0] = 550.0
    polls = len(client.calls("status"))
    await until(lambda: len(client.calls("status")) > polls + 2)
    assert not future.done()
    last = OSError("last")
    client.status["job-0"] = last
    clock[0] = 550.5
    await until(future.done)
    assert future.exception() is last and ex.in_flight == {} and ex.stats["total_failed"] == 1
    await ex.shutdown()


@pytest.mark.asyncio
async def test_results_failing_for_300_seconds_fail_the_job(client, clock):
    ex = executor(client)
    broken = LookupError("results lost")
    client.errors["results"] = broken
    future = await ex.submit("a")
    await until(lambda: len(client.calls("results")) >= 3)
    clock[0] = 300.0
    polls = len(client.calls("results"))
    await until(lambda: len(client.calls("results")) > polls + 2)
    assert not future.done()
    clock[0] = 300.5
    await until(future.done)
    assert future.exception() is broken and ex.in_flight == {} and ex.stats["total_failed"] == 1
    await ex.shutdown()


@pytest.mark.asyncio
async def test_a_cancellation_failing_for_300_seconds_still_fails_the_job(client, clock, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    ex = executor(client)
    client.default_status = "running"
    client.errors["cancel"] = ConnectionError("cannot cancel")
    future = await ex.submit("a")
    await until(lambda: ex.in_flight)
    clock[0] = 301.0
    await until(lambda: len(client.calls("cancel")) >= 3)
    assert not future.done() and "job-0" in ex.in_flight  # the cancellation is retried
    clock[0] = 601.0
    polls = len(client.calls("cancel"))
    await until(lambda: len(client.calls("cancel")) > polls + 2)
    assert not future.done()
    clock[0] = 601.5
    with pytest.raises(TimeoutError, match="^Job job-0 timeout$"):
        await future
    assert ex.in_flight == {} and ex.stats["total_failed"] == 1
    assert any("job-0" in m and "cannot cancel" in m for m in messages(caplog, logging.ERROR))
    await ex.shutdown()


@pytest.mark.asyncio
async def test_a_worker_error_stops_it_and_the_next_miss_restarts_it(client, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    ex = executor(client)

    async def broken():
        raise RuntimeError("turn failed")

    ex._process_pending_batch = broken
    future = await ex.submit("a")
    await until(lambda: ex._worker_task.done())
    assert ex._running is False and len(ex.pending_queue) == 1 and not future.done()
    error = [r for r in caplog.records if r.getMessage() == "Worker error: turn failed"]
    assert len(error) == 1 and error[0].levelno == logging.ERROR and error[0].exc_info
    assert messages(caplog)[-1] == "AsyncQuantumExecutor worker stopped"
    del ex._process_pending_batch
    first_task = ex._worker_task
    assert await ex.submit_batch(["b"]) == [{"echo": "b"}]
    assert ex._worker_task is not first_task and await future == {"echo": "a"}
    await ex.shutdown()


@pytest.mark.asyncio
async def test_cancelling_the_worker_reaches_shutdown(client, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    ex = executor(client)
    await ex.submit_batch(["a"])
    ex._worker_task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await ex.shutdown()
    assert ex._running is False
    assert messages(caplog)[-2:] == ["Shutting down AsyncQuantumExecutor...", "AsyncQuantumExecutor worker stopped"]


@pytest.mark.asyncio
async def test_shutdown_drains_queue_and_jobs_and_the_executor_restarts(client, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    ex = executor(client, batch_size=2, max_concurrent=1)
    await ex.shutdown()  # never started
    assert messages(caplog) == ["Shutting down AsyncQuantumExecutor...", "AsyncQuantumExecutor shutdown complete"]
    caplog.clear()
    futures = [await ex.submit(i) for i in range(7)]
    await ex.shutdown()
    assert all(f.done() for f in futures) and not ex.pending_queue and ex.in_flight == {}
    assert messages(caplog) == [
        "Shutting down AsyncQuantumExecutor...",
        "AsyncQuantumExecutor worker started",
        "AsyncQuantumExecutor worker stopped",
        "AsyncQuantumExecutor shutdown complete",
    ]
    await ex.shutdown()
    assert ex._running is False and ex._worker_task.done()
    late = await ex.submit(99)
    assert ex._running is True and not ex._worker_task.done()
    assert await late == {"echo": 99}
    await ex.shutdown()


@pytest.mark.asyncio
async def test_a_draining_worker_takes_new_circuits(client):
    ex = executor(client)
    client.default_status = "running"
    await ex.submit("a")
    await until(lambda: ex.in_flight)
    draining = asyncio.ensure_future(ex.shutdown())
    await until(lambda: ex._running is False)
    task = ex._worker_task
    late = await ex.submit("b")
    assert ex._worker_task is task and ex._running is False
    client.default_status = "completed"
    await draining
    assert late.result() == {"echo": "b"}


@pytest.mark.asyncio
async def test_worker_logs_each_step(client, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    ex = executor(client, batch_size=3)
    await ex.submit_batch(list("abc"))
    await ex.shutdown()
    assert messages(caplog) == [
        "AsyncQuantumExecutor worker started",
        "Submitted batch job-0 with 3 circuits",
        "Job job-0 completed successfully",
        "Shutting down AsyncQuantumExecutor...",
        "AsyncQuantumExecutor worker stopped",
        "AsyncQuantumExecutor shutdown complete",
    ]


@pytest.mark.asyncio
async def test_simulator_end_to_end():
    ex = AsyncQuantumExecutor(backend="simulator", batch_size=4)
    bell = QuantumCircuit(2, [encoding(2)], {"data": np.array([1.0, 0.0, 0.0, 1.0])}, ["Z", "X", "Y"])
    zero = QuantumCircuit(2, [encoding(2)], {"data": np.array([1.0, 0.0, 0.0, 0.0])}, ["Z"])
    results = await ex.submit_batch([bell, zero] * 3)
    assert results[0]["expectations"] == {"Z": [0.0, 0.0], "X": [0.0, 0.0], "Y": [0.0, 0.0]}
    assert results[1]["expectations"] == {"Z": [1.0, 1.0]} and results[5] == results[1]
    await ex.shutdown()
    stats = ex.get_stats()
    assert (stats["total_completed"], stats["cache_size"], stats["cache_misses"]) == (6, 2, 6)


# ------------------------------------------------------------------ interrupts and new loops


@pytest.mark.parametrize("callback", [None, lambda i, n: None], ids=["gather", "progress"])
@pytest.mark.asyncio
async def test_a_cancelled_submit_batch_cancels_every_future_it_made(client, callback):
    client.default_status = "running"
    ex = AsyncQuantumExecutor(backend_instance=client, batch_size=2)
    batch = asyncio.ensure_future(ex.submit_batch(list("abcde"), callback))
    await until(lambda: len(ex.in_flight) == 3)
    batch.cancel()
    with pytest.raises(asyncio.CancelledError):
        await batch
    futures = [f for record in ex.in_flight.values() for f in record["futures"]]
    assert len(futures) == 5 and all(f.cancelled() for f in futures)
    ex._running = False
    client.default_status = "completed"
    await ex._worker_task


def test_ctrl_c_in_submit_batch_leaves_the_executor_usable_on_the_next_loop():
    """Twenty interrupts at different points of a batch, under asyncio.run (which cancels) and under a bare
    loop (where KeyboardInterrupt lands in whichever task runs); after each, a batch on a new loop completes,
    and so does a final shutdown. Each signal is sent by a thread once the batch is known to run (its
    progress callback has seen a varied number of results), so it lands inside the batch however loaded
    the machine is."""
    from builders.isolated import run_isolated

    outcome = run_isolated(
        """
        import asyncio, os, signal, threading, time
        import numpy as np
        from builders.feature_records import bind, variational
        from korvane.runtime import AsyncQuantumExecutor

        rng = np.random.default_rng(7)
        base = variational(12, 4, rng)
        ex = AsyncQuantumExecutor(batch_size=4)

        def interrupted_batch(i):  # True when the interrupt came before the batch ended
            records = [bind(base, rng.normal(size=4096)) for _ in range(80)]
            running = threading.Event()
            sender = threading.Thread(target=lambda: running.wait() and os.kill(os.getpid(), signal.SIGINT))

            def progress(done, total):
                if done == 1 + i % 4:
                    running.set()

            finished = False
            try:
                try:
                    sender.start()
                    if i % 2:
                        asyncio.run(ex.submit_batch(records, progress))
                    else:
                        loop = asyncio.new_event_loop()
                        try:
                            loop.run_until_complete(ex.submit_batch(records, progress))
                        finally:
                            loop.close()
                    finished = True
                finally:
                    running.set()  # a batch that ended first: the signal still comes, and is taken below
                    sender.join()
                time.sleep(10)
            except KeyboardInterrupt:
                return not finished
            return False

        async def next_batch():
            records = [bind(base, rng.normal(size=4096)) for _ in range(3)]
            return await asyncio.wait_for(ex.submit_batch(records), 10)

        interrupted = completed = 0
        for i in range(20):
            interrupted += interrupted_batch(i)
            completed += len(asyncio.run(next_batch())) == 3
        interrupted_batch(0)
        asyncio.run(asyncio.wait_for(ex.shutdown(), 10))  # also from a new loop
        print(interrupted, completed)
    """,
        timeout=120,
        memory=2 << 30,
    )
    assert outcome.returncode == 0, outcome.describe()
    interrupted, completed = map(int, outcome.stdout.split()[-2:])
    assert interrupted == 20 and completed == 20, outcome.describe()


def test_loops_of_four_threads_each_get_their_results_or_the_refusal(client, monkeypatch):
    """Four threads start asyncio.run(submit_batch(...)) on one executor together, forty times over: a loop
    that finds another running loop's work is refused with the RuntimeError; none has its batch cancelled
    by another's take-over, so each either gets its results or that refusal. The cache key and the loops'
    is_running (a loop class of its own) let another thread run, as hashing a large circuit may: between
    the submit's first look at the loops and its queueing, and inside that look."""
    import itertools
    import threading

    class Memo(ResultMemo):
        @staticmethod
        def generate_key(circuit):
            time.sleep(0.0002)
            return ResultMemo.generate_key(circuit)

    monkeypatch.setattr(nr, "ResultMemo", Memo)

    class Loop(asyncio.SelectorEventLoop):
        def is_running(self):
            time.sleep(0.0002)
            return super().is_running()

    class Policy(asyncio.DefaultEventLoopPolicy):
        def new_event_loop(self):
            return Loop()

    asyncio.set_event_loop_policy(Policy())
    client.job_ids = map("job-{}".format, itertools.count())  # drawn from any thread
    ex = executor(client, batch_size=4)
    outcomes = []

    def batch(records, start):
        start.wait()
        try:
            outcomes.append(asyncio.run(ex.submit_batch(records)) == [{"echo": r} for r in records])
        except RuntimeError as e:
            outcomes.append(str(e))
        except BaseException as e:  # the fault under test: a CancelledError
            outcomes.append(repr(e))

    for run in range(40):
        start = threading.Barrier(4)
        threads = [
            threading.Thread(target=batch, args=([f"c{run}.{k}.{i}" for i in range(12)], start)) for k in range(4)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
    refused = "AsyncQuantumExecutor is bound to another event loop"
    assert set(outcomes) <= {True, refused}, [o for o in outcomes if o not in (True, refused)][:5]
    asyncio.set_event_loop_policy(None)
    assert len(outcomes) == 160 and outcomes.count(True) >= 40
    asyncio.run(ex.shutdown())
