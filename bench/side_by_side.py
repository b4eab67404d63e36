"""Helpers for benchmarks that time two or more sides in one process: the processor's widest vector
instruction set, and timing callables that take turns over rounds after a warm-up call each."""

import gc
import statistics
import time


def instruction_set():
    """'AVX-512', 'AVX2' or 'SSE2': the widest set the processor's flags name (Linux), else 'unknown'."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    except OSError:
        return "unknown"
    if "avx512f" in flags:
        return "AVX-512"
    return "AVX2" if "avx2" in flags else "SSE2"


def take_turns(sides, rounds, settle=False):
    """{name: [seconds per round]} for {name: callable}: one warm-up call each, then every side once per round,
    the order rotating so that no side always runs first. With `settle`, a full collection (not timed) before
    every call, so that no side pays for the garbage another left."""
    for fn in sides.values():
        fn()
    names = list(sides)
    times = {name: [] for name in names}
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            if settle:
                gc.collect()
            start = time.perf_counter()
            sides[name]()
            times[name].append(time.perf_counter() - start)
    return times


def ratios(mine, theirs):
    """(minimum over minimum, median over median) of two lists of times."""
    return min(mine) / min(theirs), statistics.median(mine) / statistics.median(theirs)
