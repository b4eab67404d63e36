"""One runtime per process: every module shares pyglue's function and coroutine types and the engine's one
worker pool."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap

import korvane._testing.pyglue_core as core_toolkit
import korvane._testing.pyglue_coroutine as coroutine_toolkit
import pytest
from korvane.backends.backend_hub import BackendManager, MockQuantumBackend

from korvane.core import UnifiedCircuit


def test_function_type_is_shared_by_every_module():
    assert type(UnifiedCircuit.add_gate) is type(BackendManager.__init__) is type(core_toolkit.take_int)
    assert core_toolkit.is_function(UnifiedCircuit.add_gate)
    assert core_toolkit.is_function(BackendManager.__init__)
    assert not core_toolkit.is_function(len)


def test_coroutine_type_is_shared_by_every_module():
    backend_coro = MockQuantumBackend().initialize()
    toolkit_coro = coroutine_toolkit.echo(1)
    try:
        assert type(backend_coro) is type(toolkit_coro)
        assert type(backend_coro).__name__ == "coroutine"
    finally:
        backend_coro.close()
        toolkit_coro.close()


def test_coroutines_of_two_modules_await_each_other():
    backend = MockQuantumBackend()
    expected = asyncio.run(backend.initialize())
    assert asyncio.run(coroutine_toolkit.await_each([backend.initialize()])) == [expected]


# Runs the engine from several modules in one interpreter, limited to `cpus` processors, and prints the
# thread count after each module's first parallel job.
ENGINE_USERS = textwrap.dedent("""
    import json, os, sys
    cpus = int(sys.argv[1])
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    import numpy as np
    import korvane._testing.native_engine as ne
    import korvane.entanglement.measures as measures
    import korvane.verification.equivalence as equivalence
    from korvane.core import GateType, UnifiedCircuit
    from korvane.data.preprocessing import QuantumPreprocessor
    from korvane.kernels.overlap_kernel import compute_overlap_kernel

    def hadamards(n):
        c = UnifiedCircuit(n)
        for q in range(n):
            c.add_gate(GateType.H, targets=[q])
        return c

    rho = np.eye(1024, dtype=complex) / 1024
    runs = {  # each call is large enough to run on every worker
        "verification.equivalence": lambda: equivalence._circuit_to_matrix(hadamards(8)),
        "entanglement.measures": lambda: measures.partial_transpose(rho, 32, 32, 0),
        "data.preprocessing": lambda: QuantumPreprocessor("minmax").fit_transform(np.random.rand(8192, 4)),
        "kernels.overlap_kernel": lambda: compute_overlap_kernel(np.zeros((2, 1)), lambda x: hadamards(15)),
        "_testing.native_engine": lambda: ne.simulate(15, [("H", [q], [], 0.0) for q in range(15)], threads=cpus),
    }
    before = len(os.listdir("/proc/self/task"))
    after = {}
    for name, run in runs.items():
        run()
        after[name] = len(os.listdir("/proc/self/task"))
    print(json.dumps({"before": before, "after": after, "pool": ne.engine_threads()}))
""")


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors")
@pytest.mark.parametrize("cpus", [2, min(len(os.sched_getaffinity(0)), 4)])
def test_every_module_runs_one_engine_pool_sized_by_the_affinity(cpus):
    import korvane._testing.native_engine as ne

    src = os.path.dirname(os.path.dirname(os.path.dirname(ne.__file__)))  # this build: src/ or a sanitized tree
    env = dict(os.environ, PYTHONPATH=src, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    proc = subprocess.run(
        [sys.executable, "-c", ENGINE_USERS, str(cpus)], capture_output=True, text=True, env=env, timeout=60
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    counts = json.loads(proc.stdout)
    assert counts["pool"] == cpus
    # The calling thread is worker 0: the pool adds cpus - 1 threads, once, whichever module starts it.
    assert counts["after"] == {name: counts["before"] + cpus - 1 for name in counts["after"]}
