"""Ctrl-C in the builders' long loops: each build runs once whole (timed), then again with SIGINT sent a tenth of
the way in, called plainly and inside a coroutine under asyncio.run (whose own handler answers the signal by
cancelling the task): either way the build stops within a tenth of a second, and builds again afterwards."""

import pytest

from builders.isolated import run_isolated

BUILDS = {
    "qft": """
        from korvane.templates.qft import qft
        run = lambda: qft(1000)
    """,
    "multi-controlled x": """
        from korvane.core import UnifiedCircuit
        from korvane.templates import grover
        run = lambda: grover._apply_multi_controlled_x(UnifiedCircuit(301), list(range(300)), 300)
    """,
    "grover iterations": """
        from korvane.templates import grover
        oracle = grover.create_oracle_from_bitstring("101")
        run = lambda: grover.grover_circuit(3, oracle, n_iterations=60000)
    """,
    "phase estimation unitary": """
        from korvane.core import GateType, UnifiedCircuit
        from korvane.templates.phase_inference import create_phase_inference_unitary
        unitary = create_phase_inference_unitary(GateType.RZ, 0, 0.3)
        run = lambda: unitary(UnifiedCircuit(1), 1_500_000)
    """,
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("setup", BUILDS.values(), ids=BUILDS.keys())
def test_ctrl_c_stops_a_build_within_a_tenth_of_a_second(setup):
    outcome = run_isolated(
        """
        import asyncio, time
        from builders.interrupts import seconds_to_stop

        async def in_a_task():
            run()

        start = time.perf_counter()
        run()
        whole = time.perf_counter() - start
        plain = seconds_to_stop(run, whole / 10)
        under_asyncio = seconds_to_stop(lambda: asyncio.run(in_a_task()), whole / 10)
        run()
        print(whole, plain, under_asyncio)
        """,
        setup=setup,
        timeout=90,
        memory=3 << 30,
    )
    assert outcome.returncode == 0, outcome.describe()
    whole, plain, under_asyncio = outcome.stdout.split()[-3:]
    assert plain != "None" and under_asyncio != "None", outcome.describe()
    assert float(plain) < 0.1 and float(under_asyncio) < 0.1, outcome.describe()
