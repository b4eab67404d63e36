"""C++ coroutines (pyglue) against the same coroutines written with `async def`, driven without an event loop.

Both sides run once to warm up, then take turns over rounds of 20,000 calls; prints minimum and median times per
call and the ratios korvane / async def (below 1 = korvane faster).

Run from a developer build: PYTHONPATH=src python bench/pyglue_coroutine.py
"""

import asyncio

import korvane._testing.pyglue_coroutine as t
from sidebyside import compare, machine


async def py_echo(value):
    return value


async def py_await_each(awaitables):
    results = []
    for a in awaitables:
        results.append(await a)
    return results


async def py_chain(depth):
    if depth == 0:
        await asyncio.sleep(0)
        return 0
    return await py_chain(depth - 1) + 1


def drive(coro):
    """Runs a coroutine to completion as an event loop would, answering every yield with None."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


def repeated(fn, n):
    def run():
        for _ in range(n):
            fn()

    return run


def main():
    loop = asyncio.new_event_loop()
    futures = [loop.create_future() for _ in range(100)]
    for f in futures:
        f.set_result(1)
    cases = [
        ("create and finish a coroutine", lambda: drive(t.echo(1)), lambda: drive(py_echo(1))),
        ("await 100 done futures", lambda: drive(t.await_each(futures)), lambda: drive(py_await_each(futures))),
        ("chain of 20 coroutines awaiting each other", lambda: drive(t.chain(20)), lambda: drive(py_chain(20))),
    ]
    n = 20000
    print(f"{machine()}; {n} calls per run, 5 rounds after a warm-up (min / median per call)")
    for name, ours, theirs in cases:
        assert ours() == theirs()
        print(compare({"korvane": repeated(ours, n), "async def": repeated(theirs, n)}, 5).line(name, 1e6 / n, "us"))
    loop.close()


if __name__ == "__main__":
    main()
