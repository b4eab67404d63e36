"""IonQServiceClientAdapter: a job is one task running the wrapped backend's execute_circuit per circuit."""

import asyncio
import logging
import subprocess
import sys

import pytest
from korvane.runtime.ionq_link import IonQServiceClientAdapter
from korvane.runtime.nonblocking_runner import AsyncQuantumExecutor

pytestmark = pytest.mark.timeout(30)


class IonQHardwareBackend:
    """Stands in for the hardware backend: records calls; `hold` keeps a circuit running until set."""

    def __init__(self):
        self.events = []
        self.hold = None

    async def execute_circuit(self, circuit, shots=1000):
        self.events.append(("start", circuit))
        try:
            if self.hold is not None:
                await self.hold.wait()
            if circuit == "bad":
                raise RuntimeError("laser off")
        except asyncio.CancelledError:
            self.events.append(("cancelled", circuit))
            raise
        self.events.append(("end", circuit))
        return {"counts": {"0": shots}, "circuit": circuit}


async def settle():
    for _ in range(5):
        await asyncio.sleep(0)


@pytest.mark.asyncio
async def test_a_job_runs_its_circuits_in_order_and_completes():
    backend = IonQHardwareBackend()
    backend.hold = asyncio.Event()
    adapter = IonQServiceClientAdapter(backend)
    assert adapter.backend is backend
    job = await adapter.submit_batch(["a", "b", "c"])
    await settle()
    assert await adapter.get_status(job) == "running"
    assert backend.events == [("start", "a")]  # one circuit at a time
    with pytest.raises(RuntimeError, match="still running"):
        await adapter.get_results(job)
    backend.hold.set()
    await settle()
    assert await adapter.get_status(job) == "completed"
    assert backend.events == [(e, c) for c in "abc" for e in ("start", "end")]
    results = await adapter.get_results(job)
    assert [r["circuit"] for r in results] == ["a", "b", "c"]
    assert await adapter.get_results(job) == results
    other = await adapter.submit_batch(["d"])
    assert other != job


@pytest.mark.asyncio
async def test_a_failing_circuit_fails_the_job():
    backend = IonQHardwareBackend()
    adapter = IonQServiceClientAdapter(backend)
    job = await adapter.submit_batch(["a", "bad", "c"])
    await settle()
    assert await adapter.get_status(job) == "failed"
    assert ("start", "c") not in backend.events
    with pytest.raises(RuntimeError, match="laser off"):
        await adapter.get_results(job)


@pytest.mark.asyncio
async def test_cancel_job_cancels_the_running_task():
    backend = IonQHardwareBackend()
    backend.hold = asyncio.Event()
    adapter = IonQServiceClientAdapter(backend)
    job = await adapter.submit_batch(["a", "b"])
    await settle()
    await adapter.cancel_job(job)
    await settle()
    assert backend.events == [("start", "a"), ("cancelled", "a")]
    assert await adapter.get_status(job) == "failed"
    with pytest.raises(ValueError, match="Unknown job"):
        await adapter.get_status("nope")


@pytest.mark.asyncio
async def test_executor_wraps_a_hardware_backend(caplog):
    backend = IonQHardwareBackend()
    with caplog.at_level(logging.INFO, logger="korvane.runtime.nonblocking_runner"):
        ex = AsyncQuantumExecutor(backend="anything", backend_instance=backend, batch_size=2)
    assert type(ex.service_client) is IonQServiceClientAdapter and ex.backend_name == "ionq_hardware"
    assert [r.getMessage() for r in caplog.records] == ["Automatically wrapping IonQHardwareBackend with async adapter"]
    results = await ex.submit_batch(["a", "b", "c"])
    assert [r["circuit"] for r in results] == ["a", "b", "c"]
    await ex.shutdown()
    assert ex.get_stats()["total_completed"] == 3

    class Renamed(IonQHardwareBackend):  # not wrapped: taken as a client, which it is not
        pass

    with pytest.raises(TypeError, match="Renamed is not a service client: it lacks submit_batch"):
        AsyncQuantumExecutor(backend_instance=Renamed())


def test_the_adapter_module_loads_only_when_wrapping():
    code = (
        "import sys, korvane.runtime\n"
        "assert 'korvane.runtime.ionq_link' not in sys.modules\n"
        "assert 'korvane.runtime.service_client' in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
