"""QFT and multi-controlled X builders: korvane against Qiskit.

  1. korvane.templates.qft.qft(n) against qiskit.synthesis.synth_qft_full(n), n in 50, 100, 200, 400: build
     time, time per appended gate, gate counts (korvane appends five core gates per controlled phase where
     Qiskit appends one cp). Asserts korvane's count n + 5 n(n-1)/2 + floor(n/2).
  2. The k-controlled X, k = 3 .. 12, of korvane.templates.grover._apply_multi_controlled_x against
     qiskit.circuit.library.MCXGate(k) transpiled to cx/u without ancillas: build time and CNOT counts
     (a TOFFOLI counted as 6 CNOTs), and their ratio.
Both sides warmed, then alternating over rounds, each run after a full garbage collection (untimed), so one
side's garbage is not collected in the other's time; times are minima (medians in the ratio column's second
figure). Goal: at every n, korvane's time per appended gate at most Qiskit's.

Run from a developer build: PYTHONPATH=src python bench/templates.py
"""

import gc

from korvane.templates.grover import _apply_multi_controlled_x
from korvane.templates.qft import qft
from qiskit import QuantumCircuit, transpile
from qiskit.circuit.library import MCXGate
from qiskit.synthesis import synth_qft_full
from sidebyside import compare, machine

from korvane.core import GateType, UnifiedCircuit


def main():
    print(machine())
    print("QFT               korvane                      Qiskit synth_qft_full         per-gate ratio")
    for n in (50, 100, 200, 400):
        repeats = 5 if n <= 100 else 2
        circuit, qc = qft(n), synth_qft_full(n)
        t = compare({"korvane": lambda: qft(n), "qiskit": lambda: synth_qft_full(n)}, rounds=repeats, before=gc.collect)
        t_k, t_q = t.min(0), t.min(1)
        gates_k, gates_q = len(circuit.gates), qc.size()
        med = (t.median(0) / gates_k) / (t.median(1) / gates_q)
        assert gates_k == n + 5 * n * (n - 1) // 2 + n // 2
        per_k, per_q = t_k / gates_k, t_q / gates_q
        print(
            f"  n={n:4d}  {t_k * 1e3:9.1f} ms {gates_k:7d} gates {per_k * 1e6:5.2f} us/gate   "
            f"{t_q * 1e3:8.1f} ms {gates_q:6d} gates {per_q * 1e6:5.2f} us/gate   {per_k / per_q:5.2f}x / {med:5.2f}x"
        )
    print("MCX               korvane                      Qiskit MCXGate, no ancillas        CNOT ratio")
    for k in range(3, 13):

        def build():
            c = UnifiedCircuit(n_qubits=k + 1)
            _apply_multi_controlled_x(c, list(range(k)), k)
            return c

        def qiskit_build():
            qc = QuantumCircuit(k + 1)
            qc.append(MCXGate(k), range(k + 1))
            return transpile(qc, basis_gates=["cx", "u"], optimization_level=0)

        circuit, qc = build(), qiskit_build()
        t = compare({"korvane": build, "qiskit": qiskit_build}, rounds=3, before=gc.collect)
        t_k, t_q = t.min(0), t.min(1)
        cnots_k = sum({GateType.CNOT: 1, GateType.TOFFOLI: 6}.get(g.gate_type, 0) for g in circuit.gates)
        cnots_q = qc.count_ops().get("cx", 0)
        print(
            f"  k={k:2d}  {t_k * 1e3:8.2f} ms {len(circuit.gates):6d} gates {cnots_k:6d} CNOT   "
            f"{t_q * 1e3:8.2f} ms {qc.size():6d} gates {cnots_q:6d} CNOT   {cnots_k / cnots_q:5.2f}x"
        )


if __name__ == "__main__":
    main()
