"""Latency percentiles per report: korvane's PerformanceMonitor against a deque per backend and
numpy.percentile after each report, at a window of 10^4.

The monitor does the whole report (record, aggregate, cost record, both windows, percentiles); the reference
only keeps the window and its percentiles. The reference is timed on a sample of the reports (it is slow),
after the same warm-up that fills its window. compare runs every side once to warm up and then in turns over
rounds; each side keeps its own time per report (the window fill outside it). Prints minimum and median times and
korvane's ratios (below 1 = korvane faster).
"""

import collections
import time

import numpy as np
from korvane.monitoring.execution_telemetry import PerformanceMonitor
from sidebyside import compare, machine, ratios

REPORTS = 100_000
WINDOW = 10_000
SAMPLE = 2_000  # reference reports timed, after the window is full
ROUNDS = 3


def reports():
    rng = np.random.default_rng(7)
    times = rng.lognormal(-1.0, 0.6, REPORTS).tolist()
    names = ["sim-a", "sim-b", "qpu"]
    return [(names[i % 3], t) for i, t in enumerate(times)]


def main():
    feed = reports()
    per_report = collections.defaultdict(list)
    state = {}

    def korvane():
        monitor = PerformanceMonitor(history_size=WINDOW)
        record = monitor.record_execution
        start = time.perf_counter()
        for name, t in feed:
            record(name, 4, 20, 8, 1000, t, cost=0.001)
        per_report["korvane"].append((time.perf_counter() - start) / REPORTS)
        state["monitor"] = monitor

    warm = REPORTS - SAMPLE
    percentiles = {}

    def reference(label, one_call):
        def run():
            windows = collections.defaultdict(lambda: collections.deque(maxlen=WINDOW))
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
                    percentiles[name] = (
                        np.percentile(values, 50),
                        np.percentile(values, 95),
                        np.percentile(values, 99),
                    )
            per_report[label].append((time.perf_counter() - start) / SAMPLE)

        return run

    compare(
        {"korvane": korvane, "three calls": reference("three calls", False), "one call": reference("one call", True)},
        ROUNDS,
    )
    for name, (p50, p95, p99) in percentiles.items():
        m = state["monitor"].get_backend_metrics(name)
        assert (m.p50_execution_time, m.p95_execution_time, m.p99_execution_time) == (p50, p95, p99), name
    ours = per_report["korvane"][1:]  # the first entry of each is the warm-up
    print(f"{machine()}; W = {WINDOW}, {REPORTS} reports over 3 backends; percentiles equal; {ROUNDS} rounds")
    print(f"korvane record_execution: {min(ours) * 1e6:.2f} / {np.median(ours) * 1e6:.2f} us/report (min / median)")
    for label in ("three calls", "one call"):
        theirs = per_report[label][1:]
        lo, mid = ratios(ours, theirs)
        print(
            f"deque + numpy.percentile ({label}): {min(theirs) * 1e6:.1f} / {np.median(theirs) * 1e6:.1f} us/report, "
            f"ratio korvane / it min {lo:.3g} median {mid:.3g}"
        )


if __name__ == "__main__":
    main()
