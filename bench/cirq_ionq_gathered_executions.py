"""Eight gathered CirqIonQBackend executions against a local IonQ service that answers after 50 ms.

Compared with the same eight executions awaited one after another (what a backend whose vendor calls
block the event loop gives, gathered or not) and with eight direct cirq-ionq calls in a thread pool.
"""

import asyncio
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import cirq  # noqa: E402
import cirq_ionq  # noqa: E402

from fakes.ionq_service import VALID_KEY, FakeIonQService, JobPlan  # noqa: E402

from korvane.backends.backend_protocol import GateType, QuantumCircuit, QuantumGate  # noqa: E402
from korvane.backends.cirq_ionq_bridge import CirqIonQBackend  # noqa: E402

N, DELAY = 8, 0.05


def main():
    service = FakeIonQService().start()
    os.environ["IONQ_REMOTE_HOST"] = service.url
    service.default_plan = JobPlan(delay=DELAY, probabilities={"0": 0.5, "3": 0.5})
    bell = QuantumCircuit(2, gates=[QuantumGate(GateType.HADAMARD, [0]), QuantumGate(GateType.CNOT, [0, 1])])
    backend = CirqIonQBackend(VALID_KEY)

    async def gathered():
        return await asyncio.gather(*(backend.execute_circuit(bell, 100) for _ in range(N)))

    async def one_by_one():
        return [await backend.execute_circuit(bell, 100) for _ in range(N)]

    q = cirq.LineQubit.range(2)
    circuit = cirq.Circuit(cirq.H(q[0]), cirq.CNOT(*q), cirq.measure(*q, key="result"))
    kit = cirq_ionq.Service(api_key=VALID_KEY)

    def direct():
        with ThreadPoolExecutor(N) as pool:
            jobs = [pool.submit(lambda: kit.create_job(circuit, 100, target="simulator").results())
                    for _ in range(N)]
            return [j.result() for j in jobs]

    def timed(fn):
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start

    asyncio.run(backend.initialize())
    korvane = timed(lambda: asyncio.run(gathered()))
    serial = timed(lambda: asyncio.run(one_by_one()))
    threads = timed(direct)
    service.stop()
    print(f"{N} executions, {DELAY * 1e3:.0f} ms per request, 3 requests per execution")
    print(f"korvane gathered (worker threads):   {korvane * 1e3:7.0f} ms")
    print(f"one after another (blocking form):   {serial * 1e3:7.0f} ms")
    print(f"cirq-ionq directly in 8 threads:     {threads * 1e3:7.0f} ms")
    print(f"ratio korvane/threads:               {korvane / threads:7.2f}")
    print(f"ratio korvane/one after another:     {korvane / serial:7.2f}")


if __name__ == "__main__":
    main()
