"""C++ coroutines seen from Python: introspection, protocol, asyncio, exceptions, finalisation."""

import asyncio
import collections.abc
import concurrent.futures
import gc
import importlib.util
import inspect
import json
import os
import pathlib
import subprocess
import sys
import traceback
import types
import warnings
import weakref

import korvane._testing.pyglue_coroutine as t
import pytest

# ------------------------------------------------------------ helpers


class Ping:
    """Yields "ping" once and returns twice what is sent back."""

    def __await__(self):
        x = yield "ping"
        return x * 2


class Catcher:
    """Yields once; a ValueError thrown in is handled and becomes the result."""

    def __await__(self):
        try:
            yield "waiting"
        except ValueError:
            return "handled"


class Closable:
    def __init__(self, log):
        self.log = log

    def __await__(self):
        try:
            yield "open"
        finally:
            self.log.append("inner closed")


class Reenter:
    """Resumes the coroutine awaiting it from inside that coroutine's step."""

    def __await__(self):
        yield self.coro.send(None)


class BadAwait:
    def __init__(self, result):
        self.result = result

    def __await__(self):
        return self.result


class Qpu(t.Device):
    async def initialize(self):
        await asyncio.sleep(0)
        return "calibrated"


def attempt(fn, *args):
    """What a call did: ("value", v), ("StopIteration", v) or (exception type name, message)."""
    try:
        return ("value", fn(*args))
    except StopIteration as e:
        return ("StopIteration", repr(e.value))
    except BaseException as e:  # noqa: BLE001 - GeneratorExit and friends are outcomes too
        return (type(e).__name__, str(e))


# Python counterparts of the C++ coroutines, the reference behaviour.
async def py_echo(value):
    return value


async def py_await_each(awaitables):
    results = []
    for a in awaitables:
        results.append(await a)
    return results


async def py_stubborn(first, second):
    try:
        await first
    except GeneratorExit:
        pass
    return await second


PY = types.SimpleNamespace(echo=py_echo, await_each=py_await_each, stubborn=py_stubborn)


# ------------------------------------------------------------ introspection


@pytest.mark.parametrize(
    "fn",
    [t.echo, t.Device.execute, t.Device.initialize, Qpu().execute, t.scaled],
    ids=["function", "method", "abstract method", "bound method", "typed function"],
)
def test_coroutine_functions_are_recognised(fn):
    assert inspect.iscoroutinefunction(fn)
    assert asyncio.iscoroutinefunction(fn)


def test_coroutine_object_is_a_coroutine():
    c = Qpu().execute("bell")
    try:
        assert asyncio.iscoroutine(c)
        assert isinstance(c, collections.abc.Coroutine)
        assert inspect.isawaitable(c)
        assert (c.__name__, c.__qualname__) == ("execute", "Device.execute")
        assert repr(c).startswith("<coroutine object Device.execute at 0x")
        assert (c.cr_running, c.cr_suspended, c.cr_await, c.cr_origin) == (False, False, None, None)
        c.__qualname__ = "renamed"
        assert c.__qualname__ == "renamed"
        with pytest.raises(TypeError, match="__name__ must be set to a string object"):
            c.__name__ = 1
        with pytest.raises(TypeError, match="cannot create"):
            type(c)()
    finally:
        c.close()


def test_abstract_coroutine_method_overridden_by_async_def():
    assert t.Device.initialize.__isabstractmethod__
    with pytest.raises(TypeError, match="abstract method initialize"):
        t.Device()
    result = asyncio.run(Qpu().execute("bell", shots=7))
    assert result == {"circuit": "bell", "shots": 7, "ready": "calibrated"}


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: Qpu().execute("bell", shots="many"),
            "Argument 'shots' has incorrect type (expected int, got str)",
        ),
        (lambda: Qpu().execute(), "Device.execute() missing 1 required positional argument: 'circuit'"),
        (lambda: t.await_each((1,)), "Argument 'awaitables' has incorrect type (expected list, got tuple)"),
        (lambda: t.scaled(1, "x"), "Argument 'factor' has incorrect type (expected float, got str)"),
    ],
)
def test_argument_errors_are_raised_by_the_call(call, message):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as info:
            call()
        gc.collect()
    assert str(info.value) == message
    assert not caught  # no coroutine was made, so none went unawaited


def test_typed_coroutine_function_converts_then_awaits():
    assert asyncio.run(t.scaled(3)) == 6.0
    assert asyncio.run(t.scaled(3, factor=0.5)) == 1.5
    assert t.scaled.__defaults__ == (2.0,)


# ------------------------------------------------------------ the coroutine protocol, against Python's own


def drive_send_to_new(m):
    c = m.echo(1)
    return [attempt(c.send, 5), attempt(c.send, None), attempt(c.send, None)]


def drive_return_values(m):
    return [attempt(m.echo(v).send, None) for v in [(1, 2), KeyError("x"), None]]


def drive_throw_into_new(m):
    c = m.echo(1)
    return [attempt(c.throw, ValueError("v")), attempt(c.send, None), attempt(m.echo(1).throw, StopIteration)]


def drive_close_new(m):
    c = m.echo(1)
    return [attempt(c.close), attempt(c.close), attempt(c.send, None), attempt(c.throw, ValueError)]


def drive_yield_and_send(m):
    c = m.await_each([Ping()])
    first = attempt(c.send, None)
    state = (c.cr_running, c.cr_suspended, type(c.cr_await).__name__)
    return [first, state, attempt(c.send, 21)]


def drive_throw_handled_inside(m):
    c = m.await_each([Catcher()])
    return [attempt(c.send, None), attempt(c.throw, ValueError), attempt(c.close)]


def drive_throw_unhandled(m):
    c = m.await_each([Ping()])
    return [attempt(c.send, None), attempt(c.throw, KeyError("k")), attempt(c.send, None)]


def drive_throw_signatures(m):
    c = m.await_each([Ping(), Ping()])
    return [
        attempt(c.send, None),
        attempt(c.throw, 1),
        attempt(c.throw, ValueError("a"), "b"),
        attempt(c.throw, ValueError, None, 5),
        attempt(c.send, 5),  # still suspended after the refused throws
        attempt(c.throw, ValueError, "from args"),
    ]


def drive_close_suspended(m):
    log = []
    c = m.await_each([Closable(log)])
    return [attempt(c.send, None), attempt(c.close), log, attempt(c.send, None)]


def drive_ignored_generator_exit(m):
    c = m.stubborn(Ping(), Ping())
    return [attempt(c.send, None), attempt(c.close), attempt(c.send, 4)]


def drive_bad_awaitables(m):
    out = [attempt(m.await_each([v]).send, None) for v in [1, BadAwait(5)]]
    inner = m.echo(1)
    out.append(attempt(m.await_each([BadAwait(inner)]).send, None))
    inner.close()
    return out


def drive_awaited_twice(m):
    inner = m.await_each([Ping()])
    a, b = m.await_each([inner]), m.await_each([inner])
    return [attempt(a.send, None), attempt(b.send, None), attempt(a.send, 1)]


def drive_reentrant_send(m):
    r = Reenter()
    r.coro = c = m.await_each([r])
    return [attempt(c.send, None)]


@pytest.mark.parametrize(
    "drive",
    [
        drive_send_to_new,
        drive_return_values,
        drive_throw_into_new,
        drive_close_new,
        drive_yield_and_send,
        drive_throw_handled_inside,
        drive_throw_unhandled,
        drive_throw_signatures,
        drive_close_suspended,
        drive_ignored_generator_exit,
        drive_bad_awaitables,
        drive_awaited_twice,
        drive_reentrant_send,
    ],
)
def test_protocol_matches_python_coroutines(drive):
    assert drive(t) == drive(PY)


def test_await_iterator_drives_the_coroutine():
    c = t.await_each([Ping()])
    w = c.__await__()
    assert iter(w) is w
    assert next(w) == "ping"
    with pytest.raises(StopIteration) as info:
        w.send(21)
    assert info.value.value == [42]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        next(w)


# ------------------------------------------------------------ asyncio


@pytest.mark.asyncio
async def test_cpp_awaits_python_awaitables():
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    loop.call_later(0.01, fut.set_result, "future")

    async def py(x):
        await asyncio.sleep(0)
        return x

    async def python_awaiting_cpp():
        return await t.echo("nested")

    @types.coroutine
    def legacy():
        yield
        return "legacy"

    result = await t.await_each(
        [
            py("python"),
            asyncio.sleep(0.001, "sleep"),
            fut,
            t.echo("c++"),
            python_awaiting_cpp(),
            asyncio.ensure_future(py("task")),
            legacy(),
        ]
    )
    assert result == ["python", "sleep", "future", "c++", "nested", "task", "legacy"]


@pytest.mark.asyncio
async def test_cpp_awaits_cpp_directly():
    assert await t.chain(300) == 300
    with pytest.raises(RecursionError):  # not a stack overflow
        await t.chain(100_000)


def test_asyncio_run_and_task_repr():
    async def main():
        task = asyncio.create_task(t.echo(5))
        assert "coro=<echo()>" in repr(task)
        return await task

    assert asyncio.run(main()) == 5


@pytest.mark.asyncio
async def test_gather_overlaps_cpp_coroutines():
    log = []
    names = await asyncio.gather(*(t.sleep_and_log(log, name, 0.05) for name in "abc"))
    assert names == ["a", "b", "c"]
    assert log[:3] == ["start a", "start b", "start c"]  # all three wait at once
    assert sorted(log[3:]) == ["end a", "end b", "end c"]


@pytest.mark.asyncio
async def test_wait_for_timeout_cancels_the_awaited_sleep():
    log = []
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(t.observe(asyncio.sleep(10), log), timeout=0.02)
    assert log == ["caught CancelledError", "frame destroyed"]

    log.clear()
    assert await asyncio.wait_for(t.observe(asyncio.sleep(0, "in time"), log), timeout=1) == "in time"
    assert log == ["returned", "frame destroyed"]


@pytest.mark.parametrize("through_python", [False, True], ids=["task", "python frame"])
@pytest.mark.asyncio
async def test_task_cancel_reaches_cpp(through_python):
    log = []

    async def python_awaiting_cpp():
        return await t.observe(asyncio.sleep(10), log)

    task = asyncio.create_task(python_awaiting_cpp() if through_python else t.observe(asyncio.sleep(10), log))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert log == ["caught CancelledError", "frame destroyed"]


@pytest.mark.asyncio
async def test_cancellation_can_be_handled_in_cpp():
    task = asyncio.create_task(t.recover(asyncio.sleep(10), "fallback"))
    await asyncio.sleep(0)
    task.cancel()
    assert await task == "fallback"
    assert not task.cancelled()


# ------------------------------------------------------------ exceptions both ways


@pytest.mark.asyncio
async def test_python_exception_is_thrown_at_the_co_await():
    err = KeyError("k")

    async def raiser():
        await asyncio.sleep(0)
        raise err

    log = []
    with pytest.raises(KeyError) as info:
        await t.observe(raiser(), log)
    assert info.value is err
    assert log == ["caught KeyError", "frame destroyed"]
    assert "raiser" in [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert await t.recover(raiser(), "fallback") == "fallback"


@pytest.mark.parametrize(
    "kind, exc_type, message",
    [
        ("value", ValueError, "bad value"),
        ("index", IndexError, "bad index"),
        ("runtime", RuntimeError, "boom"),
        ("key", KeyError, "'bad key'"),
        ("stop", RuntimeError, "coroutine raised StopIteration"),
    ],
)
@pytest.mark.asyncio
async def test_cpp_exception_becomes_the_python_exception(kind, exc_type, message):
    async def caller():
        return await t.fail_after(asyncio.sleep(0), kind)

    with pytest.raises(exc_type) as info:
        await caller()
    assert str(info.value) == message
    if kind == "stop":
        assert isinstance(info.value.__cause__, StopIteration)


# ------------------------------------------------------------ failures under every driver
#
# Each case of coroutine_failure_cases.py runs in a subprocess, so a hang or a crash fails its own case:
# one subprocess per driver reports every case of that driver; a case it did not report (the process
# crashed or hung on it) runs again alone, and that run's outcome decides the case.

CASES_SCRIPT = pathlib.Path(__file__).with_name("coroutine_failure_cases.py")
_spec = importlib.util.spec_from_file_location("coroutine_failure_cases", CASES_SCRIPT)
cases_module = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cases_module)

FAILURE_CASES = [
    (driver, point, kind) for driver in cases_module.DRIVERS for _, point, kind in cases_module.cases(driver)
]


def run_cases(driver, *case_ids):
    """Outcomes reported by case id, and how the process ended."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        proc = subprocess.run(
            [sys.executable, str(CASES_SCRIPT), driver, *case_ids],
            capture_output=True,
            text=True,
            env=env,
            timeout=cases_module.CASE_TIMEOUT * (len(case_ids) or 20) + 10,
        )
        ending = f"exit status {proc.returncode}\n{proc.stderr[-2000:]}"
        out = proc.stdout
    except subprocess.TimeoutExpired as e:
        ending, out = "timed out", e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
    outcomes = {}
    for line in out.splitlines():
        if line.startswith("CASE "):
            _, case_id, outcome = line.split(" ", 2)
            outcomes[case_id] = json.loads(outcome)
    return outcomes, ending


def run_driver(driver):
    """Outcomes of a driver's cases by id: the reported outcome, or how the process ended on that case."""
    remaining = [case_id(driver, point, kind) for _, point, kind in cases_module.cases(driver)]
    results = {}
    while remaining:
        outcomes, ending = run_cases(driver, *remaining)
        results.update(outcomes)
        remaining = [cid for cid in remaining if cid not in outcomes]
        if remaining:  # the first case not reported is the one the process died or hung on
            results[remaining.pop(0)] = {"process ended": ending}
    return results


@pytest.fixture(scope="module")
def driver_outcomes():
    """The outcome of every case, the drivers' subprocesses running side by side."""
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        return dict(zip(cases_module.DRIVERS, pool.map(run_driver, cases_module.DRIVERS)))


def case_id(driver, point, kind):
    return f"{driver}-{point}" + (f"-{kind}" if kind else "")


@pytest.mark.parametrize("driver, point, kind", FAILURE_CASES, ids=[case_id(*c) for c in FAILURE_CASES])
def test_failure_reaches_the_caller_under_every_driver(driver_outcomes, driver, point, kind):
    outcome = driver_outcomes[driver][case_id(driver, point, kind)]
    assert outcome == cases_module.expected(point, kind)


# ------------------------------------------------------------ finalisation and memory


def test_never_awaited_coroutine_warns_like_python():
    with pytest.warns(RuntimeWarning, match=r"^coroutine 'Device.execute' was never awaited$"):
        Qpu().execute("bell")
        gc.collect()


class Token:
    pass


@pytest.mark.parametrize(
    "end",
    [
        lambda c: c.close(),
        lambda c: pytest.raises(ValueError, c.throw, ValueError),
        lambda c: pytest.raises(StopIteration, c.send, None),
    ],
    ids=["close", "throw", "run"],
)
def test_ending_a_coroutine_releases_its_frame(end):
    token = Token()
    ref = weakref.ref(token)
    c = t.echo(token)
    del token
    assert ref() is not None
    end(c)
    assert ref() is None  # the frame's arguments are gone while the coroutine object lives on
    assert c.cr_suspended is False


@pytest.mark.parametrize("drop", [lambda c: c.close(), lambda c: None], ids=["close", "del"])
def test_closing_a_suspended_coroutine_throws_generator_exit_at_the_await(drop):
    log = []
    c = t.observe(Ping(), log)
    assert c.send(None) == "ping"
    drop(c)
    del c
    assert log == ["caught GeneratorExit", "frame destroyed"]


def test_cycle_through_the_awaited_object_is_collected():
    class Loopback:
        def __await__(self):
            yield self

    log = []
    loop = Loopback()
    c = t.observe(loop, log)
    loop.coro = c
    c.send(None)
    ref = weakref.ref(c)
    del c, loop
    gc.collect()
    assert ref() is None
    assert log == ["caught GeneratorExit", "frame destroyed"]
