"""Failing C++ coroutines under every asyncio driver; run by test_coroutine.py in subprocesses.

    python coroutine_failure_cases.py DRIVER [CASE ...]

runs the cases of DRIVER (all of them when none is named), one at a time, and prints one line per case,
"CASE <id> <json outcome>", flushed before the next case starts. A case that hangs ends the process after
CASE_TIMEOUT seconds, so the lines already printed stay attributed to their cases.

A case is (driver, point, awaitable kind): `fail_at(point, make)` fails at `point`, where `make(mode)` gives
the awaitable of `kind` in mode "value" (it returns a value), "raise" (it raises LookupError) or "cancel"
(it never finishes, and the current task is cancelled soon after).
"""

from __future__ import annotations

import asyncio
import faulthandler
import functools
import json
import sys
import traceback

CASE_TIMEOUT = 3.0

DRIVERS = ["run", "create_task", "gather", "wait_for", "task_group", "c_task", "py_task", "python_frame"]
POINTS = ["before", "after_value", "after_caught", "inner", "cancel"]
KINDS = ["sleep", "future", "python_coroutine", "other_module_cpp"]

# What the awaited value is, by kind, in the message of "after_value" and "inner".
VALUE_TYPE = {"sleep": "str", "future": "str", "python_coroutine": "str", "other_module_cpp": "ExecutionResult"}


def cases(driver):
    """(id, point, kind) of every case of a driver; "before" awaits nothing, and asyncio.sleep cannot raise."""
    out = []
    for point in POINTS:
        for kind in [None] if point == "before" else KINDS:
            if point == "after_caught" and kind == "sleep":
                continue
            out.append((f"{driver}-{point}" + (f"-{kind}" if kind else ""), point, kind))
    return out


def expected(point, kind):
    """The outcome the case must report: exactly the body's exception, or the cancellation."""
    if point == "cancel":
        return {"type": "CancelledError"}
    if point == "before":
        message, cause = "failed before any await", None
    elif point == "after_caught":
        message, cause = "failed after an await that raised", ["LookupError", "inner failure"]
    else:
        message, cause = f"failed after an await that returned {VALUE_TYPE[kind]}", None
    return {"type": "ValueError", "message": message, "cause": cause, "caller_in_traceback": True, "loop_errors": []}


# ------------------------------------------------------------ awaitables


def awaitable_maker(kind):
    from korvane.backends.backend_hub import MockQuantumBackend
    from korvane.backends.backend_protocol import QuantumCircuit

    async def python_coroutine(mode):
        await asyncio.sleep(10 if mode == "cancel" else 0)
        if mode == "raise":
            raise LookupError("inner failure")
        return "returned"

    def make(mode):
        loop = asyncio.get_running_loop()
        if mode == "cancel":
            loop.call_soon(asyncio.current_task().cancel)
        if kind == "sleep":
            return asyncio.sleep(10 if mode == "cancel" else 0, "slept")
        if kind == "future":
            fut = loop.create_future()
            if mode == "value":
                loop.call_soon(fut.set_result, "resolved")
            elif mode == "raise":
                loop.call_soon(fut.set_exception, LookupError("inner failure"))
            return fut
        if kind == "python_coroutine":
            return python_coroutine(mode)

        # Another extension module's C++ coroutine, suspending in a Python override it awaits.
        class Slow(MockQuantumBackend):
            async def initialize(self):
                await python_coroutine(mode)
                self._initialized = True

        return Slow().execute_circuit(QuantumCircuit(1), 10)

    return make


# ------------------------------------------------------------ drivers


def drive_run(coro):
    return asyncio.run(coro)


def drive_create_task(coro):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(loop.create_task(coro))
    finally:
        loop.close()


def drive_gather(coro):
    async def main():
        return (await asyncio.gather(coro))[0]

    return asyncio.run(main())


def drive_wait_for(coro):
    async def main():
        return await asyncio.wait_for(coro, 30)

    return asyncio.run(main())


def drive_task_group(coro):
    async def main():
        async with asyncio.TaskGroup() as tg:
            task = tg.create_task(coro)
        return task.result()  # a cancelled child leaves the group; its result raises CancelledError

    try:
        return asyncio.run(main())
    except BaseExceptionGroup as group:
        [exc] = group.exceptions
        raise exc from exc.__cause__  # keeps the cause; the traceback gains this frame


def drive_task_class(task_class):
    def drive(coro):
        loop = asyncio.new_event_loop()
        try:
            return loop.run_until_complete(task_class(coro, loop=loop))
        finally:
            loop.close()

    return drive


def drive_python_frame(coro):
    async def python_caller():
        return await coro

    return asyncio.run(python_caller())


# The innermost Python frame of each driver that the exception must pass through.
CALLER = {"gather": "main", "wait_for": "main", "python_frame": "python_caller"}

DRIVE = {
    "run": drive_run,
    "create_task": drive_create_task,
    "gather": drive_gather,
    "wait_for": drive_wait_for,
    "task_group": drive_task_group,
    "c_task": drive_task_class(asyncio.tasks._CTask),
    "py_task": drive_task_class(asyncio.tasks._PyTask),
    "python_frame": drive_python_frame,
}


# ------------------------------------------------------------ one case


loop_errors = []


def record_loop_error(self, context):
    loop_errors.append(str(context.get("exception") or context.get("message")))


def run_case(driver, point, kind):
    import korvane._testing.pyglue_coroutine as t

    del loop_errors[:]
    drive = DRIVE[driver]
    mode = {"after_caught": "raise", "cancel": "cancel"}.get(point, "value")
    coro = t.fail_at(point, functools.partial(awaitable_maker(kind), mode) if kind else None)
    try:
        value = drive(coro)
    except asyncio.CancelledError:
        return {"type": "CancelledError"}
    except BaseException as e:  # noqa: BLE001 - any outcome is reported
        frames = [f.name for f in traceback.extract_tb(e.__traceback__)]
        cause = e.__cause__
        return {
            "type": type(e).__name__,
            "message": str(e),
            "cause": [type(cause).__name__, str(cause)] if cause is not None else None,
            "caller_in_traceback": CALLER.get(driver, drive.__name__) in frames,
            "loop_errors": list(loop_errors),
        }
    return {"type": "value", "value": repr(value)}


def main(argv):
    asyncio.BaseEventLoop.call_exception_handler = record_loop_error
    driver, wanted = argv[0], set(argv[1:])
    for case_id, point, kind in cases(driver):
        if wanted and case_id not in wanted:
            continue
        faulthandler.dump_traceback_later(CASE_TIMEOUT, exit=True)
        outcome = run_case(driver, point, kind)
        faulthandler.cancel_dump_traceback_later()
        print("CASE", case_id, json.dumps(outcome), flush=True)


if __name__ == "__main__":
    faulthandler.enable()
    main(sys.argv[1:])
