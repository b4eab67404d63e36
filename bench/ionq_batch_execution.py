"""100 Bell circuits on a local IonQ service that answers every request after 50 ms.

korvane's IonQConcurrentClient (submit_batch, then get_results_parallel) and CircuitBatchManagerV34.execute_batch
(native lowering included) against what a user would otherwise write: the same requests one after another in a
plain aiohttp loop, and cirq-ionq's Service.create_job and job.results() one job after another. Every job is
complete at its first status read, so each form makes three requests per circuit (submit, status, result). With a
pool of five connections the bound is ceil(100 / 5) round trips per request kind.
"""

import asyncio
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import aiohttp  # noqa: E402
import cirq  # noqa: E402
import cirq_ionq  # noqa: E402

from fakes.ionq_service import VALID_KEY, FakeIonQService  # noqa: E402

from korvane.ml.batch_orchestration_v34 import CircuitBatchManagerV34  # noqa: E402
from korvane.ml.ionq_parallel_submitter import IonQConcurrentClient  # noqa: E402

N, LATENCY, POOL, KINDS = 100, 0.05, 5, 3


def bell():
    return {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}


def main():
    service = FakeIonQService().start()
    service.delay = LATENCY
    circuits = [bell() for _ in range(N)]

    async def client_form():
        async with IonQConcurrentClient(VALID_KEY, max_connections=POOL, base_url=service.api_url) as client:
            ids = await client.submit_batch(circuits, shots=1000)
            results = await client.get_results_parallel(ids)
        assert all(r.status.value == "completed" for r in results)

    async def manager_form():
        async with CircuitBatchManagerV34(VALID_KEY, connection_pool_size=POOL) as manager:
            manager.batch_client.base_url = service.api_url
            results = await manager.execute_batch(circuits, shots=1000)
        assert all(r["status"] == "completed" for r in results)

    async def plain_loop():
        headers = {"Authorization": f"Bearer {VALID_KEY}"}
        async with aiohttp.ClientSession(headers=headers) as session:
            for i, circuit in enumerate(circuits):
                body = {"target": "simulator", "shots": 1000, "name": f"batch_{i}", "input": circuit}
                async with session.post(service.api_url + "/jobs", json=body) as r:
                    job_id = (await r.json())["id"]
                while True:
                    async with session.get(f"{service.api_url}/jobs/{job_id}") as r:
                        status = (await r.json())["status"]
                    if status == "completed":
                        break
                    await asyncio.sleep(0.2)
                async with session.get(f"{service.api_url}/jobs/{job_id}") as r:
                    assert (await r.json())["data"]["histogram"]

    q = cirq.LineQubit.range(2)
    cirq_circuit = cirq.Circuit(cirq.H(q[0]), cirq.CNOT(*q), cirq.measure(*q, key="result"))
    kit = cirq_ionq.Service(remote_host=service.url, api_key=VALID_KEY)

    def cirq_ionq_loop():
        for _ in range(N):
            kit.create_job(cirq_circuit, 1000, target="simulator").results()

    def timed(fn):
        service.requests.clear()
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start, len(service.requests)

    # Logs off: the client and the compiler log per batch and per circuit.
    import logging

    logging.disable(logging.INFO)
    rows = [
        ("IonQConcurrentClient (pool of 5)", timed(lambda: asyncio.run(client_form()))),
        ("CircuitBatchManagerV34.execute_batch", timed(lambda: asyncio.run(manager_form()))),
        ("plain aiohttp, one after another", timed(lambda: asyncio.run(plain_loop()))),
        ("cirq-ionq, one job after another", timed(cirq_ionq_loop)),
    ]
    service.stop()
    bound = KINDS * math.ceil(N / POOL) * LATENCY
    print(f"{N} Bell circuits, {LATENCY * 1e3:.0f} ms per request; pool bound {bound:.2f} s "
          f"({KINDS} kinds x ceil({N}/{POOL}) round trips)")
    for label, (seconds, requests) in rows:
        print(f"{label:40s} {seconds:7.2f} s  {requests:4d} requests  {seconds / bound:5.2f}x the bound")
    client, manager = rows[0][1][0], rows[1][1][0]
    for label, (seconds, _) in rows[2:]:
        print(f"speed-up over {label:34s} client {seconds / client:5.2f}x  manager {seconds / manager:5.2f}x")


if __name__ == "__main__":
    main()
