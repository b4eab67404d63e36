"""Latency percentiles per report: korvane's PerformanceMonitor against a deque per backend and
numpy.percentile after each report, at a window of 10^4.

The monitor does the whole report (record, aggregate, cost record, both windows, percentiles); the reference
only keeps the window and its percentiles. The reference is timed on a sample of the reports (it is slow),
after the same warm-up that fills its window.
"""
import collections
import time

import numpy as np

from korvane.monitoring.execution_telemetry import PerformanceMonitor

REPORTS = 100_000
WINDOW = 10_000
SAMPLE = 2_000  # reference reports timed, after the window is full


def reports():
    rng = np.random.default_rng(7)
    times = rng.lognormal(-1.0, 0.6, REPORTS).tolist()
    names = ["sim-a", "sim-b", "qpu"]
    return [(names[i % 3], t) for i, t in enumerate(times)]


def main():
    feed = reports()

    monitor = PerformanceMonitor(history_size=WINDOW)
    record = monitor.record_execution
    start = time.perf_counter()
    for name, t in feed:
        record(name, 4, 20, 8, 1000, t, cost=0.001)
    ours = (time.perf_counter() - start) / REPORTS * 1e6

    windows = collections.defaultdict(lambda: collections.deque(maxlen=WINDOW))
    percentiles = {}
    warm = REPORTS - SAMPLE
    for name, t in feed[:warm]:
        windows[name].append(t)
    timings = {}
    for label, one_call in (("three calls", False), ("one call", True)):
        for w in windows.values():
            w.clear()
        for name, t in feed[:warm]:
            windows[name].append(t)
        start = time.perf_counter()
        for name, t in feed[warm:]:
            w = windows[name]
            w.append(t)
            if one_call:
                percentiles[name] = tuple(np.percentile(w, [50, 95, 99]))
            else:
                values = list(w)
                percentiles[name] = (np.percentile(values, 50), np.percentile(values, 95),
                                     np.percentile(values, 99))
        timings[label] = (time.perf_counter() - start) / SAMPLE * 1e6

    for name, (p50, p95, p99) in percentiles.items():
        m = monitor.get_backend_metrics(name)
        assert (m.p50_execution_time, m.p95_execution_time, m.p99_execution_time) == (p50, p95, p99), name
    print(f"W = {WINDOW}, {REPORTS} reports over 3 backends; percentiles equal")
    print(f"korvane record_execution: {ours:.2f} us/report")
    for label, t in timings.items():
        print(f"deque + numpy.percentile ({label}): {t:.1f} us/report, ratio {t / ours:.0f}x")


if __name__ == "__main__":
    main()
