"""Eight gathered CirqIonQBackend executions against a local IonQ service that answers after 50 ms.

Compared with the same eight executions awaited one after another (what a backend whose vendor calls
block the event loop gives, gathered or not) and with eight direct cirq-ionq calls in a thread pool (cirq-ionq's
Service defaults). Each form runs once to warm up, then the forms take turns over rounds; prints minimum and
median times and the ratios korvane / other form (below 1 = korvane faster).
"""

import asyncio
import os
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import cirq  # noqa: E402
import cirq_ionq  # noqa: E402
from korvane.backends.backend_protocol import GateType, QuantumCircuit, QuantumGate  # noqa: E402
from korvane.backends.cirq_ionq_bridge import CirqIonQBackend  # noqa: E402
from sidebyside import compare, machine  # noqa: E402

from fakes.ionq_service import VALID_KEY, FakeIonQService, JobPlan  # noqa: E402

N, DELAY, ROUNDS = 8, 0.05, 5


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
            jobs = [pool.submit(lambda: kit.create_job(circuit, 100, target="simulator").results()) for _ in range(N)]
            return [j.result() for j in jobs]

    asyncio.run(backend.initialize())
    times = compare(
        {
            "korvane gathered": lambda: asyncio.run(gathered()),
            "one after another": lambda: asyncio.run(one_by_one()),
            "cirq-ionq 8 threads": direct,
        },
        ROUNDS,
    )
    service.stop()
    print(machine())
    print(
        f"{N} executions, {DELAY * 1e3:.0f} ms per request, 3 requests per execution; {ROUNDS} rounds after a "
        "warm-up (min / median)"
    )
    print(times.line())


if __name__ == "__main__":
    main()
