"""Ctrl-C in the linear passes over big circuits of plain-int qubits: each pass runs whole (timed), then
again with SIGINT sent at several points of it, counted from the moment the pass reads the circuit's gates, so
each signal lands in the pass (reading the gates, the rounds or the index, the result or the runs), called
plainly and inside a coroutine under asyncio.run (whose own handler answers the signal by cancelling the task).
Each time the pass stops within a tenth of a second, idle and with every core kept busy; afterwards it gives
the same result as before."""

import contextlib

import pytest

from builders.interrupts import busy_cores
from builders.isolated import run_isolated

# Each sets `circuit` (cheaply: a few gate objects, repeated at random), `run(circuit)` (the pass) and
# `digest(result)` (what must stay the same).
PASSES = {
    "reorder rounds": """
        import numpy as np
        from korvane.core import Gate, GateType, UnifiedCircuit
        from korvane.optimization.commutation import reorder_commuting_gates as run

        pool = [g for q in range(8) for g in (Gate(GateType.CNOT, [q, (q + 1) % 8]), Gate(GateType.H, [q]),
                                             Gate(GateType.RZ, [q], {"angle": 0.1}))]
        circuit = UnifiedCircuit(8)
        circuit.gates.extend([pool[i] for i in np.random.default_rng(0).integers(len(pool), size=1_200_000)])
        digest = lambda result: [(g.gate_type, g.targets) for g in result.gates]
    """,
    "fusion scan indexed": """
        import numpy as np
        from korvane.core import Gate, GateType, UnifiedCircuit
        from korvane.optimization.gate_combiner import GateFuser

        pool = [Gate(t, [q], {"angle": 0.1} if t in (GateType.RX, GateType.RY) else None)
                for q in range(1) for t in (GateType.RX, GateType.RY, GateType.H, GateType.X)]
        circuit = UnifiedCircuit(1)
        circuit.gates.extend([pool[i] for i in np.random.default_rng(0).integers(len(pool), size=2_500_000)])
        run = lambda circuit: GateFuser(circuit).find_fusion_opportunities()
        digest = repr
    """,
}

INTERRUPTED = """
import asyncio, time
from builders.interrupts import seconds_to_stop

class Announced:
    \"\"\"The circuit as a pass reads it: the read of its gates tells `started` that the pass runs.\"\"\"

    def __init__(self, started):
        self.started, self.n_qubits = started, circuit.n_qubits

    @property
    def gates(self):
        self.started()
        return circuit.gates

async def in_a_task(started):
    run(Announced(started))

first = digest(run(circuit))
whole = float("inf")
for _ in range(3):  # the quickest: a signal later in a slower run still lands in it
    start = time.perf_counter()
    run(circuit)
    whole = min(whole, time.perf_counter() - start)
print("whole", whole)
for at in (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7):
    plain = seconds_to_stop(lambda started: run(Announced(started)), whole * at, announced=True)
    under_asyncio = seconds_to_stop(lambda started: asyncio.run(in_a_task(started)), whole * at, announced=True)
    print(at, plain, under_asyncio)
print("same", digest(run(circuit)) == first)
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("busy", [False, True], ids=["idle", "busy"])
@pytest.mark.parametrize("setup", PASSES.values(), ids=PASSES.keys())
def test_ctrl_c_stops_a_pass_within_a_tenth_of_a_second(setup, busy):
    with busy_cores(90) if busy else contextlib.nullcontext():
        outcome = run_isolated(INTERRUPTED, setup=setup, timeout=90, memory=3 << 30)
    assert outcome.returncode == 0, outcome.describe()
    lines = outcome.stdout.splitlines()
    assert lines[-1] == "same True", outcome.describe()
    for line in lines[1:-1]:
        at, plain, under_asyncio = line.split()
        assert plain != "None" and under_asyncio != "None", outcome.describe()
        assert float(plain) < 0.1 and float(under_asyncio) < 0.1, outcome.describe()
