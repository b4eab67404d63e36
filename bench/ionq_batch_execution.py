"""100 Bell circuits on a local IonQ service that answers every request after 50 ms.

korvane's IonQConcurrentClient (submit_batch, then get_results_parallel) and CircuitBatchManagerV34.execute_batch
(native lowering included) against what a user would otherwise write: the same requests one after another in a
plain aiohttp loop, and cirq-ionq's Service.create_job and job.results() one job after another. Every job is
complete at its first status read, so each form makes three requests per circuit (submit, status, result). With a
pool of five connections the bound is ceil(100 / 5) round trips per request kind. Every form runs once to warm
up, then the forms take turns over rounds; prints minimum and median times and the ratios korvane / peer (below 1
= korvane faster). Peers at their own settings: aiohttp's default session, cirq-ionq's Service defaults.
"""

import asyncio
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import aiohttp  # noqa: E402
import cirq  # noqa: E402
import cirq_ionq  # noqa: E402
from korvane.ml.batch_orchestration_v34 import CircuitBatchManagerV34  # noqa: E402
from korvane.ml.ionq_parallel_submitter import IonQConcurrentClient  # noqa: E402
from sidebyside import compare, machine, ratios  # noqa: E402

from fakes.ionq_service import VALID_KEY, FakeIonQService  # noqa: E402

N, LATENCY, POOL, KINDS, ROUNDS = 100, 0.05, 5, 3, 3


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

    requests = {}

    def counted(label, fn):
        def run():
            service.requests.clear()
            fn()
            requests[label] = len(service.requests)

        return run

    # Logs off: the client and the compiler log per batch and per circuit.
    import logging

    logging.disable(logging.INFO)
    forms = {
        "IonQConcurrentClient (pool of 5)": lambda: asyncio.run(client_form()),
        "CircuitBatchManagerV34.execute_batch": lambda: asyncio.run(manager_form()),
        "plain aiohttp, one after another": lambda: asyncio.run(plain_loop()),
        "cirq-ionq, one job after another": cirq_ionq_loop,
    }
    times = compare({label: counted(label, fn) for label, fn in forms.items()}, ROUNDS)
    service.stop()
    bound = KINDS * math.ceil(N / POOL) * LATENCY
    print(machine())
    print(
        f"{N} Bell circuits, {LATENCY * 1e3:.0f} ms per request; pool bound {bound:.2f} s "
        f"({KINDS} kinds x ceil({N}/{POOL}) round trips); {ROUNDS} rounds after a warm-up (min / median)"
    )
    for k, label in enumerate(times.names):
        print(
            f"{label:40s} {times.min(k):7.2f} / {times.median(k):7.2f} s  {requests[label]:4d} requests  "
            f"{times.min(k) / bound:5.2f}x the bound"
        )
    client, manager = times.names[:2]
    for label in times.names[2:]:
        c_lo, c_mid = ratios(times[client], times[label])
        m_lo, m_mid = ratios(times[manager], times[label])
        print(
            f"ratio over {label:34s} client min {c_lo:5.2f} median {c_mid:5.2f}  "
            f"manager min {m_lo:5.2f} median {m_mid:5.2f}"
        )


if __name__ == "__main__":
    main()
