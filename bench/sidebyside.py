"""Timing two or more callables side by side, for the benches that compare korvane with a peer.

Every callable runs once to warm up (imports, caches, first-touch pages, JIT), then all of them take turns
over `rounds` rounds, the order rotating each round, so that a slow spell of a shared machine hits every side.
A comparison reports each side's minimum and median and the ratios of the minima and of the medians (first
side over the other; below 1 the first side is faster). `machine()` is the line that names the processor and
the widest instruction set the engine's loops use on it.

    from sidebyside import compare, machine
    print(machine())
    t = compare({"korvane": ours, "qiskit": theirs}, rounds=7)
    print(t.line("10 qubits"))
"""

import platform
import statistics
import time
from dataclasses import dataclass


def machine():
    """'<processor>, <instruction set>': AVX-512, AVX2 or SSE2, the widest the engine's loops pick."""
    model, flags = platform.processor() or platform.machine(), set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name":
                    model = value.strip()
                elif key.strip() == "flags":
                    flags = set(value.split())
                    break
    except OSError:
        pass
    isa = "AVX-512" if "avx512f" in flags else "AVX2" if {"avx2", "fma"} <= flags else "SSE2"
    return f"machine: {model}, {isa}"


@dataclass
class Timings:
    """Seconds per run of each side, in the order given."""

    names: list
    runs: list  # runs[k]: the times of side k, one per round

    def __getitem__(self, name):
        """The times of the side called `name`."""
        return self.runs[self.names.index(name)]

    def min(self, k):
        return min(self.runs[k])

    def median(self, k):
        return statistics.median(self.runs[k])

    def ratios(self, k=1):
        """(ratio of minima, ratio of medians) of side 0 over side k."""
        return self.min(0) / self.min(k), self.median(0) / self.median(k)

    def line(self, label="", unit=1e3, suffix="ms"):
        """One line: each side's minimum and median, then side 0's ratios against every other side."""
        parts = [
            f"{name} {self.min(k) * unit:9.3f} / {self.median(k) * unit:9.3f} {suffix}"
            for k, name in enumerate(self.names)
        ]
        for k in range(1, len(self.names)):
            lo, mid = self.ratios(k)
            parts.append(f"ratio/{self.names[k]} min {lo:#.3g} median {mid:#.3g}")
        return (f"{label:<28} " if label else "") + "   ".join(parts)


def compare(sides, rounds=5, warm=1, before=None):
    """Times every callable of `sides` (name -> callable) over `rounds` rotating rounds, after `warm` runs;
    `before` (say gc.collect) runs untimed ahead of every timed run."""
    names, fns = list(sides), list(sides.values())
    for fn in fns:
        for _ in range(warm):
            fn()
    runs = [[] for _ in fns]
    for r in range(rounds):
        for j in range(len(fns)):
            k = (r + j) % len(fns)
            if before:
                before()
            start = time.perf_counter()
            fns[k]()
            runs[k].append(time.perf_counter() - start)
    return Timings(names, runs)


def ratios(mine, theirs):
    """(minimum over minimum, median over median) of two lists of times."""
    return min(mine) / min(theirs), statistics.median(mine) / statistics.median(theirs)
