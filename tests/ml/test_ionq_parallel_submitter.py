"""The concurrent IonQ jobs client against the local IonQ service (tests/fakes/ionq_service.py)."""

import asyncio
import dataclasses
import datetime
import email.utils
import enum
import inspect
import logging
import re
import time

import pytest

from fakes.ionq_service import VALID_KEY, canceled, completed, failed, running

aiohttp = pytest.importorskip("aiohttp")
from korvane.ml.ionq_parallel_submitter import BatchJobResult, IonQConcurrentClient, JobStatus  # noqa: E402

from korvane.ml import ionq_parallel_submitter as sub  # noqa: E402

LOGGER = "korvane.ml.ionq_parallel_submitter"


def bell():
    return {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}


def client_for(service, **kw):
    return IonQConcurrentClient(VALID_KEY, base_url=service.api_url, **kw)


@pytest.fixture
def sleeps(monkeypatch):
    """asyncio.sleep recording every pause and returning at once."""
    waits = []
    real_sleep = asyncio.sleep

    async def fake_sleep(delay, *args, **kwargs):
        waits.append(delay)
        await real_sleep(0)

    monkeypatch.setattr(asyncio, "sleep", fake_sleep)
    return waits


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


# -- records ---------------------------------------------------------------------------------------------


def test_job_status_members_and_lookups():
    assert issubclass(JobStatus, enum.Enum)
    assert [(m.name, m.value) for m in JobStatus] == [
        ("READY", "ready"),
        ("SUBMITTED", "submitted"),
        ("RUNNING", "running"),
        ("COMPLETED", "completed"),
        ("CANCELED", "canceled"),
        ("FAILED", "failed"),
    ]
    assert JobStatus("canceled") is JobStatus.CANCELED
    with pytest.raises(ValueError):
        JobStatus("cancelled")


def test_batch_job_result_is_a_dataclass_with_three_defaults():
    assert [(f.name, f.default) for f in dataclasses.fields(BatchJobResult)] == [
        ("job_id", dataclasses.MISSING),
        ("status", dataclasses.MISSING),
        ("measurements", None),
        ("error", None),
        ("execution_time_ms", None),
    ]
    r = BatchJobResult("j", JobStatus.FAILED)
    assert (r.measurements, r.error, r.execution_time_ms) == (None, None, None)
    assert r == BatchJobResult("j", JobStatus.FAILED) and r != BatchJobResult("j", JobStatus.COMPLETED)
    with pytest.raises(TypeError):
        hash(r)


# -- construction and session ----------------------------------------------------------------------------


def test_constructor_attributes_in_order_and_conversions():
    c = IonQConcurrentClient("k", 2.9, 30, 4.7)
    assert list(vars(c)) == [
        "api_key",
        "base_url",
        "timeout",
        "retry_attempts",
        "session",
        "max_connections",
        "total_api_calls",
        "total_circuits_submitted",
        "api_calls_saved",
    ]
    assert c.base_url == sub.DEFAULT_BASE_URL and c.base_url.startswith("https://") and c.base_url.endswith("/v0.4")
    assert isinstance(c.timeout, aiohttp.ClientTimeout) and c.timeout.total == 30.0
    assert type(c.timeout.total) is float and c.timeout.connect is None and c.timeout.sock_read is None
    assert (c.max_connections, c.retry_attempts, c.session) == (2, 4, None)
    assert c.get_stats() == {
        "total_api_calls": 0,
        "total_circuits_submitted": 0,
        "api_calls_saved": 0,
        "avg_circuits_per_call": 0,
    }
    assert type(c.get_stats()["avg_circuits_per_call"]) is int
    assert str(inspect.signature(IonQConcurrentClient)) == (
        f"(api_key, max_connections=5, timeout=120.0, retry_attempts=3, base_url='{sub.DEFAULT_BASE_URL}')"
    )


def test_stats_raise_a_failing_comparison_of_the_call_count():
    class FailingComparison:
        def __gt__(self, other):
            raise ArithmeticError("compared")

    c = IonQConcurrentClient("k")
    c.total_api_calls = FailingComparison()
    with pytest.raises(ArithmeticError, match="compared"):
        c.get_stats()


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((None,), {}, TypeError, "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
        (("k",), {"base_url": None}, TypeError, "Argument 'base_url' has incorrect type"),
        (("k", "5"), {}, TypeError, "Argument 'max_connections' has incorrect type"),
        (("k",), {"timeout": "x"}, TypeError, "Argument 'timeout' has incorrect type"),
        (("k",), {"retry_attempts": 0}, ValueError, "retry_attempts must be at least 1, got 0"),
        (("k",), {"retry_attempts": -2}, ValueError, "retry_attempts must be at least 1, got -2"),
    ],
)
def test_constructor_refuses(args, kwargs, error, text):
    with pytest.raises(error) as info:
        IonQConcurrentClient(*args, **kwargs)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize(
    "url, warned",
    [
        ("http://api.example.com/v0.4", True),
        ("http://127.0.0.1:8000/v0.4", False),
        ("http://localhost/v0.4", False),
        ("http://[::1]:9/v0.4", False),
        ("https://api.example.com/v0.4", False),
    ],
)
def test_plain_http_off_loopback_warns_without_the_key(caplog, url, warned):
    caplog.set_level(logging.WARNING, LOGGER)
    c = IonQConcurrentClient("secret-key-123", base_url=url)
    assert bool(messages(caplog, logging.WARNING)) == warned
    assert "secret-key-123" not in caplog.text and "secret-key-123" not in repr(c) + str(c)


@pytest.mark.asyncio
async def test_session_lifecycle(ionq_service):
    c = client_for(ionq_service, max_connections=3)
    await c.close()
    await c.close()
    assert c.session is None
    await c._ensure_session()
    first = c.session
    await c._ensure_session()
    assert c.session is first and c.session.connector.limit == 3 and c.session.connector.limit_per_host == 0
    assert c.session.timeout is c.timeout
    await c.submit_batch([bell()])
    await c.close()
    await c.close()
    assert c.session is first and first.closed
    async with c as entered:
        assert entered is c and c.session is not first and not c.session.closed
        await c.submit_batch([bell(), bell()])
    assert c.session.closed and c.get_stats()["total_circuits_submitted"] == 3


@pytest.mark.asyncio
async def test_exception_in_context_propagates_after_close(ionq_service):
    c = client_for(ionq_service)
    with pytest.raises(KeyError, match="inside"):
        async with c:
            raise KeyError("inside")
    assert c.session.closed


@pytest.mark.asyncio
async def test_operations_without_a_session_fail_before_any_request(ionq_service):
    c = client_for(ionq_service)
    for call in (
        c._submit_single(bell(), "simulator", 1, "n"),
        c._get_job_status("abc"),
        c._get_job_result("abc", JobStatus.COMPLETED),
        c._cancel_single_job("abc"),
    ):
        with pytest.raises(AttributeError):
            await call
    assert ionq_service.requests == []


def test_coroutine_methods_check_arguments_at_the_call():
    c = IonQConcurrentClient("k")
    assert all(
        inspect.iscoroutinefunction(getattr(IonQConcurrentClient, name))
        for name in (
            "__aenter__",
            "__aexit__",
            "_ensure_session",
            "close",
            "submit_batch",
            "_submit_concurrent",
            "_submit_single_with_retry",
            "_submit_single",
            "get_results_parallel",
            "_poll_single_job",
            "_get_job_status",
            "_get_job_result",
            "cancel_jobs",
            "_cancel_single_job",
        )
    )
    assert not inspect.iscoroutinefunction(IonQConcurrentClient.get_stats)

    class Circuits(list):
        pass

    for make in (
        lambda: c.submit_batch(Circuits()),
        lambda: c.submit_batch([], target=None),
        lambda: c.submit_batch([], shots="1"),
        lambda: c.get_results_parallel(("a",)),
        lambda: c._submit_single({}.keys(), "t", 1, "n"),
        lambda: c.cancel_jobs(None),
        lambda: c._poll_single_job("a", "fast", 1.0),
    ):
        with pytest.raises(TypeError, match="incorrect type"):
            make()


# -- wire format -----------------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_raw_bodies_and_headers(ionq_service):
    circuits = [bell(), {"qubits": 1, "circuit": [{"gate": "rz", "target": 0, "rotation": 0.25}]}, bell()]
    async with client_for(ionq_service) as c:
        ids = await c.submit_batch(circuits, shots=1000.9)
        await c.get_results_parallel(ids)
        await c.cancel_jobs(ids[:1])
    bodies = sorted(ionq_service.submissions, key=lambda b: b["name"])
    assert [list(b) for b in bodies] == [["target", "shots", "name", "input"]] * 3
    assert [b["name"] for b in bodies] == ["batch_0", "batch_1", "batch_2"]
    assert [b["input"] for b in bodies] == circuits
    assert all(b["target"] == "simulator" and type(b["shots"]) is int and b["shots"] == 1000 for b in bodies)
    assert {r.method for r in ionq_service.requests} == {"POST", "GET", "DELETE"}
    for r in ionq_service.requests:
        assert r.headers["authorization"] == f"Bearer {VALID_KEY}"
        assert r.headers["content-type"] == "application/json"
        assert r.query == {}
    assert ionq_service.requests_to("DELETE")[0].path == f"/v0.4/jobs/{ids[0]}"


@pytest.mark.asyncio
async def test_trailing_slash_base_url_is_used_as_given(ionq_service):
    c = IonQConcurrentClient(VALID_KEY, base_url=ionq_service.api_url + "/", retry_attempts=1)
    async with c:
        with pytest.raises(aiohttp.ClientResponseError):
            await c.submit_batch([bell()])
    assert [r.path for r in ionq_service.requests] == ["/v0.4//jobs"]


@pytest.mark.parametrize(
    "status, body, expected",
    [
        (
            JobStatus.COMPLETED,
            {"status": "completed", "data": {"histogram": {"0": 600, "3": 400}}, "execution_time": 12},
            ({"0": 600, "3": 400}, 12, None),
        ),
        (JobStatus.COMPLETED, {"status": "completed", "data": {}}, ({}, None, None)),
        (JobStatus.COMPLETED, {"status": "completed", "execution_time": 5}, (None, None, None)),
        (JobStatus.COMPLETED, {"status": "failed", "data": {"histogram": {"1": 1}}}, ({"1": 1}, None, None)),
        (
            JobStatus.FAILED,
            {"status": "failed", "failure": {"error": "device fault"}, "data": {"histogram": {}}},
            (None, None, "device fault"),
        ),
        (JobStatus.FAILED, {"status": "failed"}, (None, None, None)),
        (JobStatus.CANCELED, {"status": "canceled", "data": {"histogram": {"0": 1}}}, (None, None, None)),
    ],
)
@pytest.mark.asyncio
async def test_job_result_mapping(ionq_service, status, body, expected):
    ionq_service.fail_next("GET", "/jobs/job-1", 200, body)
    async with client_for(ionq_service) as c:
        record = await c._get_job_result("job-1", status)
    assert record == BatchJobResult("job-1", status, *expected[:1], error=expected[2], execution_time_ms=expected[1])


@pytest.mark.parametrize(
    "word, expected",
    [
        ("completed", JobStatus.COMPLETED),
        ("started", JobStatus.RUNNING),
        ("running", JobStatus.RUNNING),
        ("ready", JobStatus.READY),
        ("Completed", ValueError),
        ("cancelled", ValueError),
        (None, KeyError),
    ],
)
@pytest.mark.asyncio
async def test_job_status_words(ionq_service, word, expected):
    ionq_service.fail_next("GET", "/jobs/job-1", 200, {"status": word} if word else {"id": "job-1"})
    async with client_for(ionq_service) as c:
        if isinstance(expected, JobStatus):
            assert await c._get_job_status("job-1") is expected
        else:
            with pytest.raises(expected):
                await c._get_job_status("job-1")


@pytest.mark.parametrize("job_id", ["../x", "a?b", "", ".", "..", "a/b", "%2e%2e", "a b", "é"])
@pytest.mark.asyncio
async def test_unsafe_job_ids_reach_no_path(ionq_service, caplog, job_id):
    async with client_for(ionq_service) as c:
        for call in (c._get_job_status, c._cancel_single_job, lambda i: c._get_job_result(i, JobStatus.COMPLETED)):
            with pytest.raises(ValueError, match="safe path segment"):
                await call(job_id)
        [record] = await c.get_results_parallel([job_id], polling_interval=0.01, timeout=0.05)
        await c.cancel_jobs([job_id])
    assert record.status is JobStatus.FAILED and record.error == "Timeout after 0.05s"
    assert "Error polling job" in caplog.text and "Failed to cancel 1 of 1 jobs" in caplog.text
    assert ionq_service.requests == []


# -- retries ---------------------------------------------------------------------------------------------


def fail_posts(service, *faults):
    for fault in faults:
        if fault == "drop":
            service.drop_next("POST", "/jobs")
        else:
            status, kw = fault if isinstance(fault, tuple) else (fault, {})
            service.fail_next("POST", "/jobs", status, {"message": "scripted"}, allow_5xx=True, **kw)


# The clock the retries read where a row's Retry-After is a date: 2.3 s before that date.
CLOCK = email.utils.parsedate_to_datetime("Thu, 17 Dec 2026 12:00:00 GMT").timestamp() - 2.3


@pytest.mark.parametrize(
    "faults, waits, timeout",
    [
        ([500], [1], 120),
        (["drop"], [1], 120),
        ([(429, {"retry_after": 7})], [7], 120),
        ([(503, {"retry_after": "5"}), 500], [5, 2], 120),
        ([500, (503, {"retry_after": 1})], [1, 2], 120),  # a shorter Retry-After keeps the back-off
        ([(500, {"retry_after": 9})], [1], 120),  # only 429 and 503 carry a wait
        ([(429, {"retry_after": "soon"})], [1], 120),
        ([(200, {"body": None, "raw": "<html>", "content_type": "text/html"})], [1], 120),
        ([(429, {"retry_after": 86400})], [600], 10**6),  # within the time-out, the wait is capped
        ([(429, {"retry_after": "Thu, 17 Dec 2026 12:00:00 GMT"})], [3], 120),  # 2.3 s away, rounded up
    ],
)
@pytest.mark.asyncio
async def test_failed_attempts_are_retried_with_back_off(
    ionq_service, sleeps, caplog, monkeypatch, faults, waits, timeout
):
    monkeypatch.setattr(time, "time", lambda: CLOCK)
    for fault in faults:
        if isinstance(fault, tuple) and "body" in fault[1]:
            kw = dict(fault[1])
            ionq_service.fail_next("POST", "/jobs", fault[0], kw.pop("body"), **kw)
        else:
            fail_posts(ionq_service, fault)
    async with client_for(ionq_service, timeout=timeout) as c:
        [job_id] = await c.submit_batch([bell()])
    assert job_id in ionq_service.jobs and len(ionq_service.submissions) == len(faults) + 1
    assert sleeps == waits
    warnings = messages(caplog, logging.WARNING)
    assert [w.split(":")[0] for w in warnings] == [
        f"Submission failed (attempt {a + 1}), retrying in {w}s" for a, w in enumerate(waits)
    ]


def an_hour_from_now():
    return email.utils.format_datetime(
        datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1), usegmt=True
    )


@pytest.mark.parametrize(
    "retry_after, asked",
    [
        (lambda: 100, "100.0"),
        (an_hour_from_now, r"3[56]\d\d\.0"),
    ],
    ids=["seconds", "http-date"],
)
@pytest.mark.asyncio
async def test_a_retry_after_past_the_time_out_fails_at_once(ionq_service, sleeps, caplog, retry_after, asked):
    retry_after = retry_after()  # the date is taken when the test runs, not when it is collected
    ionq_service.fail_next("POST", "/jobs", 429, {"message": "slow down"}, retry_after=retry_after, allow_5xx=True)
    async with client_for(ionq_service, timeout=5) as c:
        with pytest.raises(aiohttp.ClientResponseError) as info:
            await c.submit_batch([bell()])
    assert info.value.status == 429 and info.value.headers["Retry-After"] == str(retry_after)
    tail = rf"the service asked to retry after {asked} s, longer than the client's time-out of 5\.0 s"
    assert re.fullmatch("Too Many Requests; " + tail, info.value.message), info.value.message
    assert info.value.__cause__.status == 429 and info.value.__context__ is info.value.__cause__
    assert sleeps == [] and len(ionq_service.requests_to("POST", "/jobs")) == 1
    assert re.fullmatch("Submission refused: " + tail, messages(caplog, logging.ERROR)[0])


@pytest.mark.asyncio
async def test_a_timed_out_request_names_itself_and_its_wait(ionq_service):
    ionq_service.delay = 3
    async with client_for(ionq_service, timeout=1, retry_attempts=1) as c:
        started = time.monotonic()
        with pytest.raises(TimeoutError) as info:
            await c.submit_batch([bell()])
    assert time.monotonic() - started < 2.5
    assert re.fullmatch(
        rf"POST {re.escape(ionq_service.api_url)}/jobs timed out after 1\.\d s "
        r"\(the client's time-out is 1\.0 s\)",
        str(info.value),
    ), str(info.value)
    assert isinstance(info.value.__cause__, TimeoutError) and info.value.__context__ is info.value.__cause__


@pytest.mark.asyncio
async def test_last_failure_is_logged_and_raised(ionq_service, sleeps, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    fail_posts(ionq_service, 500, 500, 502)
    async with client_for(ionq_service) as c:
        with pytest.raises(aiohttp.ClientResponseError) as info:
            await c.submit_batch([bell()])
        assert info.value.status == 502 and c.get_stats()["total_api_calls"] == 0
    assert sleeps == [1, 2]
    errors = messages(caplog, logging.ERROR)
    assert errors[0] == "Submission failed after 3 attempts"
    assert errors[1].startswith("Circuit 0 submission failed: 502")
    assert not any(m.startswith("Batch submission complete") for m in messages(caplog))


@pytest.mark.asyncio
async def test_one_attempt_gives_no_warning(ionq_service, sleeps, caplog):
    fail_posts(ionq_service, 500)
    async with client_for(ionq_service, retry_attempts=1) as c:
        with pytest.raises(aiohttp.ClientResponseError):
            await c.submit_batch([bell()])
    assert sleeps == [] and messages(caplog, logging.WARNING) == []
    assert "Submission failed after 1 attempts" in messages(caplog, logging.ERROR)


@pytest.mark.parametrize(
    "answer, error, text",
    [
        ({"id": None}, TypeError, "Expected str, got NoneType"),
        ({"id": 7}, TypeError, "Expected str, got int"),
        ({"job": "x"}, KeyError, "'id'"),
        ({"id": "../other"}, ValueError, "Job id is not a single safe path segment: '../other'"),
    ],
)
@pytest.mark.asyncio
async def test_submission_without_a_usable_id_fails(ionq_service, sleeps, answer, error, text):
    ionq_service.fail_next("POST", "/jobs", 200, answer, times=3)
    async with client_for(ionq_service) as c:
        with pytest.raises(error) as info:
            await c.submit_batch([bell()])
        assert c.get_stats()["total_circuits_submitted"] == 0
    assert str(info.value) == text and sleeps == [1, 2] and len(ionq_service.submissions) == 3


@pytest.mark.asyncio
async def test_lowered_retry_attempts_refuse_before_sending(ionq_service):
    async with client_for(ionq_service) as c:
        c.retry_attempts = 0
        with pytest.raises(ValueError, match="retry_attempts must be at least 1, got 0"):
            await c._submit_single_with_retry(bell(), "simulator", 10, "n")
    assert ionq_service.requests == []


# -- batches ---------------------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_ids_and_results_follow_circuit_order(ionq_service, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    delays = [0.15, 0.0, 0.1, 0.05]
    ionq_service.plan(
        *[completed({format(i, "02b"): 1.0}, delay=d, pending=["started"] * (3 - i)) for i, d in enumerate(delays)]
    )
    async with client_for(ionq_service) as c:
        ids = await c.submit_batch([bell() for _ in delays], name_prefix="run")
        results = await c.get_results_parallel(ids, polling_interval=0.01)
    assert [ionq_service.jobs[i].body["name"] for i in ids] == ["run_0", "run_1", "run_2", "run_3"]
    assert [r.job_id for r in results] == ids
    # Plans go to submissions in arrival order; each record carries its own job's histogram.
    assert [r.measurements for r in results] == [ionq_service.jobs[i].plan.probabilities for i in ids]
    assert len({str(r.measurements) for r in results}) == 4
    assert all(r.status is JobStatus.COMPLETED and r.execution_time_ms == 7 for r in results)
    log = messages(caplog)
    assert log[0] == "Submitting batch of 4 circuits to simulator (shots=1000)"
    assert log[1].startswith("Batch submission complete: 4 circuits, ") and log[1].endswith("ms per circuit")
    assert log[2] == "Polling for 4 job results..."
    assert log[-1].startswith("Polling complete: 4/4 successful, ")
    assert c.get_stats() == {
        "total_api_calls": 4,
        "total_circuits_submitted": 4,
        "api_calls_saved": 0,
        "avg_circuits_per_call": 1.0,
    }


@pytest.mark.asyncio
async def test_pending_words_grow_the_pause_and_failed_polls_keep_it(ionq_service, sleeps, caplog):
    ionq_service.plan(completed(pending=["submitted", "started", "running", "started"]))
    async with client_for(ionq_service) as c:
        [job_id] = await c.submit_batch([bell()])
        ionq_service.fail_next("GET", f"/jobs/{job_id}", 500, {"m": "x"}, allow_5xx=True)
        [record] = await c.get_results_parallel([job_id])
    assert record.status is JobStatus.COMPLETED
    assert sleeps == pytest.approx([0.2, 0.2, 0.3, 0.45, 0.675])
    assert [m.split(":")[0] for m in messages(caplog, logging.ERROR)] == [f"Error polling job {job_id}"]


@pytest.mark.parametrize("interval, pauses", [(10.0, [10.0, 5.0, 5.0]), (0.0, [0.0, 0.0, 0.0]), (4.0, [4.0, 5.0, 5.0])])
@pytest.mark.asyncio
async def test_pause_cap(ionq_service, sleeps, interval, pauses):
    ionq_service.plan(completed(pending=["running"] * 3))
    async with client_for(ionq_service) as c:
        ids = await c.submit_batch([bell()])
        await c.get_results_parallel(ids, polling_interval=interval)
    assert sleeps == pauses


@pytest.mark.asyncio
async def test_failed_canceled_and_timed_out_jobs(ionq_service, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    # The four submissions arrive in any order: plan each by the name the client gives it.
    ionq_service.plan_named(batch_0=completed(), batch_1=failed("too wide"), batch_2=canceled(), batch_3=running())
    async with client_for(ionq_service) as c:
        ids = await c.submit_batch([bell() for _ in range(4)])
        results = await c.get_results_parallel(ids, polling_interval=0.01, timeout=0.3)
    assert [(r.status, r.error) for r in results] == [
        (JobStatus.COMPLETED, None),
        (JobStatus.FAILED, "too wide"),
        (JobStatus.CANCELED, None),
        (JobStatus.FAILED, "Timeout after 0.3s"),
    ]
    assert results[3].measurements is None and results[3].execution_time_ms is None
    assert any(m.startswith("Polling complete: 1/4 successful") for m in messages(caplog))
    # The job that timed out is cancelled; the others are left alone.
    assert [r.path for r in ionq_service.requests_to("DELETE")] == [f"/v0.4/jobs/{ids[3]}"]


@pytest.mark.asyncio
async def test_negative_timeout_and_empty_lists_send_nothing(ionq_service, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    async with client_for(ionq_service) as c:
        [record] = await c.get_results_parallel(["job-1"], timeout=-1)
        assert record == BatchJobResult("job-1", JobStatus.FAILED, error="Timeout after -1.0s")
        ionq_service.requests.clear()
        assert await c.submit_batch([]) == []
        assert await c.get_results_parallel([]) == []
        assert await c.cancel_jobs([]) is None
        assert c.get_stats()["total_api_calls"] == 0
    assert [r.method for r in ionq_service.requests] == []
    log = messages(caplog)
    assert "Batch submission complete: 0 circuits, " in log[-4] and log[-4].endswith(", 0.00ms per circuit")
    assert log[-2].startswith("Polling complete: 0/0 successful") and log[-1] == "Canceled 0 jobs"


@pytest.mark.asyncio
async def test_failed_batch_reports_and_cancels_the_jobs_it_created(ionq_service, caplog):
    caplog.set_level(logging.INFO, LOGGER)

    class Flaky(IonQConcurrentClient):
        async def _submit_single(self, circuit, target, shots, name):
            if name in ("batch_1", "batch_3"):
                raise RuntimeError(f"refused {name}")
            return await super()._submit_single(circuit, target, shots, name)

    c = Flaky(VALID_KEY, base_url=ionq_service.api_url, retry_attempts=1)
    async with c:
        with pytest.raises(RuntimeError, match="refused batch_1") as info:
            await c.submit_batch([bell() for _ in range(5)])
    created = info.value.created_job_ids
    assert type(created) is list and len(created) == 3
    assert sorted(r.path for r in ionq_service.requests_to("DELETE")) == sorted(f"/v0.4/jobs/{i}" for i in created)
    assert not ionq_service.jobs  # every created job was cancelled
    assert [m for m in messages(caplog, logging.ERROR) if m.startswith("Circuit")] == [
        "Circuit 1 submission failed: refused batch_1"
    ]
    assert f"Batch submission failed; created jobs: {created!r}" in messages(caplog, logging.WARNING)
    assert c.get_stats()["total_circuits_submitted"] == 0
    assert not any(m.startswith("Batch submission complete") for m in messages(caplog))


@pytest.mark.asyncio
async def test_created_job_ids_follow_circuit_order(ionq_service):
    class Flaky(IonQConcurrentClient):
        async def _submit_single(self, circuit, target, shots, name):
            if name == "batch_0":
                await asyncio.sleep(0.05)
                raise RuntimeError("late failure")
            return f"id-{name}"

        async def _cancel_single_job(self, job_id):
            raise RuntimeError("cannot cancel")

    async with Flaky(VALID_KEY, base_url=ionq_service.api_url, retry_attempts=1) as c:
        with pytest.raises(RuntimeError) as info:
            await c.submit_batch([bell() for _ in range(4)])
    assert info.value.created_job_ids == ["id-batch_1", "id-batch_2", "id-batch_3"]


@pytest.mark.asyncio
async def test_a_cancelled_child_is_raised_not_recorded(ionq_service):
    class Cancelling(IonQConcurrentClient):
        async def _poll_single_job(self, job_id, polling_interval, timeout):
            if job_id == "b":
                raise asyncio.CancelledError()
            return BatchJobResult(job_id, JobStatus.COMPLETED)

        async def _submit_single(self, circuit, target, shots, name):
            raise asyncio.CancelledError()

    async with Cancelling(VALID_KEY, base_url=ionq_service.api_url) as c:
        with pytest.raises(asyncio.CancelledError):
            await c.get_results_parallel(["a", "b"])
        with pytest.raises(asyncio.CancelledError):
            await c.submit_batch([bell()])
        assert c.get_stats()["total_api_calls"] == 0


@pytest.mark.asyncio
async def test_polling_failure_that_escapes_becomes_a_failed_record(ionq_service, caplog):
    class Broken(IonQConcurrentClient):
        async def _poll_single_job(self, job_id, polling_interval, timeout):
            raise OSError(f"broken {job_id}")

    async with Broken(VALID_KEY, base_url=ionq_service.api_url) as c:
        results = await c.get_results_parallel(["a", "b"])
    assert results == [
        BatchJobResult("a", JobStatus.FAILED, error="broken a"),
        BatchJobResult("b", JobStatus.FAILED, error="broken b"),
    ]
    assert messages(caplog, logging.ERROR) == ["Job a polling failed: broken a", "Job b polling failed: broken b"]


@pytest.mark.asyncio
async def test_cancel_jobs_reports_failures(ionq_service, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    unopened = client_for(ionq_service)
    assert await unopened.cancel_jobs(["a", "b"]) is None
    async with client_for(ionq_service) as c:
        job_id = ionq_service.add_job(status="started")
        await c.cancel_jobs([job_id, "no-such-job"])
    log = messages(caplog)
    assert log[:2] == ["Canceled 2 jobs", "Failed to cancel 2 of 2 jobs: 'NoneType' object has no attribute 'delete'"]
    assert log[2:4] == ["Canceled 2 jobs", "Failed to cancel 1 of 2 jobs: " + log[3].split(": ", 1)[1]]
    assert log[3].split(": ", 1)[1].startswith("404") and job_id not in ionq_service.jobs


class Unclassable(Exception):
    pass


class Veiled:
    """An outcome whose isinstance checks raise: reading its __class__ fails."""

    @property
    def __class__(self):
        raise Unclassable("no class")


@pytest.mark.parametrize(
    "method, call",
    [
        ("_submit_single_with_retry", lambda c: c.submit_batch([bell()])),
        ("_poll_single_job", lambda c: c.get_results_parallel(["j"])),
        ("_cancel_single_job", lambda c: c.cancel_jobs(["j"])),
    ],
    ids=["submit", "poll", "cancel"],
)
@pytest.mark.asyncio
async def test_an_outcome_whose_isinstance_check_raises_propagates(ionq_service, method, call):
    async def veiled(*args):
        return Veiled()

    async with client_for(ionq_service) as c:
        setattr(c, method, veiled)
        with pytest.raises(Unclassable):
            await call(c)


@pytest.mark.asyncio
async def test_a_response_error_check_that_raises_propagates(ionq_service, sleeps, monkeypatch):
    class Raising(type):
        def __instancecheck__(cls, obj):
            raise Unclassable("no check")

    fail_posts(ionq_service, 500)
    monkeypatch.setattr(aiohttp, "ClientResponseError", Raising("ClientResponseError", (Exception,), {}))
    async with client_for(ionq_service) as c:
        with pytest.raises(Unclassable, match="no check"):
            await c.submit_batch([bell()])


@pytest.mark.asyncio
async def test_requests_in_flight_never_exceed_the_pool(ionq_service):
    ionq_service.delay = 0.05
    async with client_for(ionq_service, max_connections=5) as c:
        ids = await c.submit_batch([bell() for _ in range(20)])
        await c.get_results_parallel(ids, polling_interval=0.01)
    assert ionq_service.max_in_flight == 5


@pytest.mark.asyncio
async def test_the_key_stays_out_of_logs_and_errors(ionq_service, sleeps, caplog):
    caplog.set_level(logging.DEBUG)
    ionq_service.api_key = "another-key"
    async with client_for(ionq_service) as c:
        with pytest.raises(aiohttp.ClientResponseError) as info:
            await c.submit_batch([bell()])
        text = caplog.text + str(info.value) + repr(info.value) + repr(c)
    assert info.value.status == 401 and VALID_KEY not in text


@pytest.mark.asyncio
async def test_example_batch_submission(ionq_service, monkeypatch, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    seen = []

    class Local(IonQConcurrentClient):
        def __init__(self, api_key, max_connections=5, **kw):
            seen.append((api_key, max_connections))
            super().__init__(VALID_KEY, max_connections, base_url=ionq_service.api_url)

    monkeypatch.setattr(sub, "IonQConcurrentClient", Local)
    assert await sub.example_batch_submission() is None
    assert len(ionq_service.submissions) == 20 and seen[0][1] == 5 and seen[0][0] != VALID_KEY
    assert ionq_service.submissions[0]["input"] == bell()
    assert messages(caplog)[-1] == "Completed 20 circuits"


def test_import_without_aiohttp_fails_with_its_own_error():
    import os
    import pathlib
    import subprocess
    import sys

    code = (
        "import sys; sys.modules['aiohttp'] = None\n"
        "for name in ('korvane.ml.ionq_parallel_submitter', 'korvane.ml.batch_orchestration_v34'):\n"
        "    try:\n        __import__(name)\n"
        "    except ImportError as e:\n        print(type(e).__name__, e)\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "PYTHONPATH": str(pathlib.Path(sub.__file__).parents[2])},
    )
    assert out.stdout.splitlines() == ["ModuleNotFoundError import of aiohttp halted; None in sys.modules"] * 2


@pytest.mark.asyncio
async def test_bad_elements_fail_after_the_start_line_before_any_request(ionq_service, caplog, recwarn):
    import gc

    caplog.set_level(logging.INFO, LOGGER)
    async with client_for(ionq_service) as c:
        with pytest.raises(TypeError, match="Argument 'circuit' has incorrect type"):
            await c.submit_batch([bell(), bell(), [("gate", "h")]])
        with pytest.raises(TypeError, match="Argument 'job_id' has incorrect type"):
            await c.get_results_parallel(["a", 7])
        with pytest.raises(TypeError, match="Argument 'job_id' has incorrect type"):
            await c.cancel_jobs(["a", None])
        assert c.get_stats()["total_api_calls"] == 0
    gc.collect()
    assert ionq_service.requests == []
    assert messages(caplog) == [
        "Submitting batch of 3 circuits to simulator (shots=1000)",
        "Polling for 2 job results...",
    ]
    assert not [w for w in recwarn if "never awaited" in str(w.message)]
