"""Circuit text drawings, layered diagram data and the quantikz export."""

import dataclasses
import shutil
import subprocess

import pytest
from korvane.visualization.circuit_drawing import CircuitVisualizer, VisualizationConfig, visualize_circuit

from korvane.core import Gate, GateType, UnifiedCircuit


def circuit(n, *gates):
    """A circuit of n qubits; each gate is (type, targets); raw Gate objects are appended unchecked."""
    c = UnifiedCircuit(n)
    for g in gates:
        if isinstance(g, Gate):
            c.gates.append(g)
        else:
            c.add_gate(g[0], list(g[1]))
    return c


def raw(gate_type, targets, parameters=None):
    return Gate(gate_type, targets, parameters or {})


H, X, CNOT, CZ, SWAP, RX = GateType.H, GateType.X, GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.RX


# ------------------------------------------------------------------ config


def test_config_defaults_and_fresh_table():
    a, b = VisualizationConfig(), VisualizationConfig()
    assert (a.width, a.show_measurements, a.show_barriers) == (80, True, True)
    assert list(a.gate_symbols.items()) == [
        (GateType.H, "H"),
        (GateType.X, "X"),
        (GateType.Y, "Y"),
        (GateType.Z, "Z"),
        (GateType.S, "S"),
        (GateType.T, "T"),
        (GateType.CNOT, "\u2295"),
        (GateType.CZ, "\u25cf"),
        (GateType.SWAP, "\u00d7"),
        (GateType.RX, "Rx"),
        (GateType.RY, "Ry"),
        (GateType.RZ, "Rz"),
    ]
    a.gate_symbols[GateType.H] = "Had"
    assert b.gate_symbols[GateType.H] == "H"
    table = {GateType.H: "h"}
    c = VisualizationConfig(gate_symbols=table)
    assert c.gate_symbols is table
    assert dataclasses.is_dataclass(c)
    assert [f.name for f in dataclasses.fields(c)] == ["width", "show_measurements", "show_barriers", "gate_symbols"]


def test_visualizer_keeps_the_callers_config():
    config = VisualizationConfig()
    assert CircuitVisualizer(config).config is config
    assert CircuitVisualizer().config == VisualizationConfig()


# ----------------------------------------------------------------- drawings


@pytest.mark.parametrize(
    "c, expected",
    [
        (circuit(2, (H, [0]), (CNOT, [0, 1])), "q0: ─────H──●─\nq1: ────────⊕─"),
        (circuit(3, (RX, [1]), (CNOT, [2, 0])), "q0: ─────────⊕─\nq1: ─────Rx──│─\nq2: ─────────●─"),
        (circuit(3, (CZ, [0, 2]), (SWAP, [1, 2])), "q0: ─────●────\nq1: ────────×─\nq2: ─────●──×─"),
        (circuit(2), "q0: ────\nq1: ────"),
        (circuit(0), ""),
        (circuit(0, raw(CZ, [0, 1])), ""),
        # neighbours: no vertical bar; a span of three passes over the middle row
        (circuit(3, (CNOT, [0, 1])), "q0: ─────●─\nq1: ─────⊕─\nq2: ───────"),
        (circuit(4, (CNOT, [3, 0])), "q0: ─────⊕─\nq1: ─────│─\nq2: ─────│─\nq3: ─────●─"),
        # equal entries draw both pieces on one row; a third entry is ignored
        (circuit(2, raw(CNOT, [1, 1])), "q0: ───────\nq1: ─────●──⊕─"),
        (circuit(3, raw(CNOT, [0, 1, 2])), "q0: ─────●─\nq1: ─────⊕─\nq2: ───────"),
        (circuit(3, (RX, [1])), "q0: ────────\nq1: ─────Rx─\nq2: ────────"),
        # a type missing from the table is drawn by its canonical name; multi-target columns misalign
        (circuit(4, (GateType.CCX, [0, 1, 3])), "q0: ─────TOFFOLI─\nq1: ─────TOFFOLI─\nq2: ───────\nq3: ─────TOFFOLI─"),
        # out-of-range indices of a multi-target gate get no symbol
        (circuit(2, raw(CZ, [1, 5, -1])), "q0: ───────\nq1: ─────●─"),
        (circuit(2, raw(SWAP, [])), "q0: ───────\nq1: ───────"),
    ],
)
def test_golden_drawings(c, expected):
    assert CircuitVisualizer().visualize(c) == expected
    assert visualize_circuit(c) == expected


def controlled(n, *gates):
    """A circuit of (type, targets, controls[, angle]) gates."""
    c = UnifiedCircuit(n)
    for gate_type, targets, controls, *angle in gates:
        c.add_gate(gate_type, list(targets), parameters={"angle": angle[0]} if angle else None, controls=controls)
    return c


@pytest.mark.parametrize(
    "c, expected",
    [
        (controlled(2, (H, [1], [0])), "q0: ─────●─\nq1: ─────H─"),
        # a wider symbol widens the control and pass pieces with wire
        (controlled(3, (RX, [0], [2], 0.5)), "q0: ─────Rx─\nq1: ─────│──\nq2: ─────●──"),
        (controlled(3, (CNOT, [1, 2], [0])), "q0: ─────●─\nq1: ─────●─\nq2: ─────⊕─"),
        (controlled(4, (CNOT, [0, 2], [3])), "q0: ─────●─\nq1: ─────│─\nq2: ─────⊕─\nq3: ─────●─"),
        (controlled(4, (SWAP, [1, 2], [0])), "q0: ─────●─\nq1: ─────×─\nq2: ─────×─\nq3: ───────"),
        (controlled(4, (GateType.Z, [3], [0, 1])), "q0: ─────●─\nq1: ─────●─\nq2: ─────│─\nq3: ─────Z─"),
        # None and [] draw the plain gate
        (controlled(2, (H, [1], [])), "q0: ───────\nq1: ─────H─"),
    ],
)
def test_controls_are_drawn(c, expected):
    assert CircuitVisualizer().visualize(c) == expected


def test_a_control_outside_the_rows_raises():
    # Refused as a control that cannot exist, before any row is drawn.
    with pytest.raises(
        ValueError, match="Gate 0 \\(H\\) acts on qubit 2 \\(a control\\), outside the 2-qubit register"
    ):
        CircuitVisualizer().visualize(circuit(2, Gate(H, [0], {}, [2])))


def test_caller_table_and_live_reads():
    table = {GateType.H: "Had"}
    v = CircuitVisualizer(VisualizationConfig(gate_symbols=table))
    c = circuit(2, (H, [0]), (X, [1]), (CNOT, [0, 1]))
    assert v.visualize(c) == "q0: ─────Had─────●─\nq1: ──────────X──⊕─"
    table[GateType.X] = 7  # a symbol that is not text is drawn as str()
    assert v.visualize(c).splitlines()[1] == "q1: ──────────7──⊕─"
    v.config = VisualizationConfig()
    assert v.visualize(c) == "q0: ─────H─────●─\nq1: ────────X──⊕─"


def test_eleven_qubit_labels_and_long_rows():
    c = circuit(11, *[(H, [0])] * 30)
    rows = CircuitVisualizer(VisualizationConfig(width=10)).visualize(c).split("\n")
    assert [r.split(" ")[0] for r in rows[-2:]] == ["q9:", "q10:"]
    assert rows[9] == "q9: " + "─" * 94 and rows[10] == "q10: " + "─" * 94


@pytest.mark.parametrize(
    "c",
    [
        circuit(2, raw(CNOT, [0])),
        circuit(2, raw(CNOT, [0, 2])),
        circuit(2, raw(CNOT, [-1, 0])),
        circuit(2, raw(H, [2])),
        circuit(2, raw(H, [-1])),
        circuit(0, raw(H, [0])),
        circuit(0, raw(CNOT, [0, 0])),
    ],
)
def test_out_of_range_rows_raise(c):
    v = CircuitVisualizer()
    with pytest.raises(IndexError):
        v.visualize(c)
    with pytest.raises(IndexError):
        v.get_circuit_diagram(c)
    with pytest.raises(IndexError):
        v.compare_circuits(c, circuit(1))
    # neither needs the drawing
    v.export_latex(c)
    v._compute_circuit_layers(c)


# -------------------------------------------------------- private steps


@pytest.mark.parametrize(
    "width, rows",
    [
        (2.9, 2),  # truncated, as int() and every circuit reader take it
        (2.0, 2),
        (True, 1),
        (1.7, 1),
    ],
)
def test_width_is_read_as_every_circuit_reader_reads_it(width, rows):
    c = circuit(3, (H, [0]))
    c.n_qubits = width
    v = CircuitVisualizer()
    assert v.visualize(c) == v.visualize(circuit(rows, *c.gates))
    assert v.export_latex(c) == v.export_latex(circuit(rows, *c.gates))


def test_a_width_without_an_int_conversion_is_refused_by_name():
    c = circuit(2)
    c.n_qubits = "2"
    for draw in (CircuitVisualizer().visualize, CircuitVisualizer().export_latex):
        with pytest.raises(TypeError, match="^Argument 'n_qubits' has incorrect type"):
            draw(c)


def test_add_gate_to_lines_on_a_caller_list():
    v = CircuitVisualizer()
    assert v._create_qubit_lines(2) == ["────", "────"]
    assert (
        v._create_qubit_lines(0) == []
        and v._create_qubit_lines(-3) == []
        and v._create_qubit_lines(2.9) == ["────"] * 2
    )
    lines = ["a", "b", "c"]
    v._add_gate_to_lines(lines, raw(CNOT, [0, 1]), 2)  # rows past n_qubits stay
    assert lines == ["a─●─", "b─⊕─", "c"]
    v._add_gate_to_lines(lines, raw(H, [2]), 2)  # a target past n_qubits but inside the list
    assert lines == ["a─●────", "b─⊕────", "c─H─"]


@pytest.mark.parametrize(
    "lines, gate, n, error",
    [
        (["────"], raw(H, [0]), 2, IndexError),  # shorter than n_qubits
        (["────", "────"], raw(H, [-1]), 2, IndexError),
        (["────", 5], raw(X, [0]), 2, TypeError),
        (("────", "────"), raw(X, [0]), 2, TypeError),
        (None, raw(X, [0]), 2, TypeError),
        (["────"], raw(X, [0]), "1", TypeError),
    ],
)
def test_add_gate_to_lines_errors_leave_rows(lines, gate, n, error):
    before = list(lines) if isinstance(lines, (list, tuple)) else lines
    with pytest.raises(error):
        CircuitVisualizer()._add_gate_to_lines(lines, gate, n)
    if isinstance(lines, list):
        assert lines == before


def test_subclass_hooks_are_used():
    class Marked(CircuitVisualizer):
        def _add_gate_to_lines(self, lines, gate, n_qubits):
            super()._add_gate_to_lines(lines, gate, n_qubits)
            lines[0] += "|"

    class Dotted(CircuitVisualizer):
        def _create_qubit_lines(self, n_qubits):
            return ["··"] * (n_qubits + 1)

    c = circuit(2, (H, [0]), (CNOT, [0, 1]))
    assert Marked().visualize(c) == "q0: ─────H─|─●─|\nq1: ────────⊕─"
    assert Dotted().visualize(c) == "q0: ··─H──●─\nq1: ··────⊕─\nq2: ··"

    class Short(CircuitVisualizer):
        def _create_qubit_lines(self, n_qubits):
            return ("──",) * n_qubits

    with pytest.raises(TypeError):
        Short().visualize(c)


# ---------------------------------------------------------------- layers


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([(H, [0]), (X, [0]), (H, [1])], [["H"], ["X", "H"]]),
        ([(H, [0]), (H, [1]), (CNOT, [0, 1]), (X, [0]), (X, [1])], [["H", "H"], ["CNOT"], ["X", "X"]]),
        ([(H, [0]), (H, [1]), (X, [0])], [["H", "H"], ["X"]]),
        ([(GateType.CCX, [0, 1, 2])], [["TOFFOLI"]]),
        ([], []),
    ],
)
def test_layers(gates, expected):
    layers = CircuitVisualizer()._compute_circuit_layers(circuit(3, *gates))
    assert [[r["gate_type"] for r in layer] for layer in layers] == expected


def test_layers_and_records_hold_the_controls():
    c = controlled(3, (H, [1], [0]), (X, [0], None), (X, [2], None))
    layers = CircuitVisualizer()._compute_circuit_layers(c)
    assert [[r["gate_type"] for r in layer] for layer in layers] == [["H"], ["X", "X"]]
    assert list(layers[0][0]) == ["gate_type", "targets", "parameters", "controls"]
    assert layers[0][0]["controls"] is c.gates[0].controls and "controls" not in layers[1][0]


def test_layer_records_share_the_gates_objects():
    c = circuit(2, (H, [0]), raw(SWAP, []), (X, [1]))
    layers = CircuitVisualizer()._compute_circuit_layers(c)
    assert len(layers) == 1  # a gate without targets joins the current layer
    record = layers[0][0]
    assert list(record) == ["gate_type", "targets", "parameters"]
    assert record["targets"] is c.gates[0].targets and record["parameters"] is c.gates[0].parameters
    c.gates[0].targets.append(1)
    assert record["targets"] == [0, 1]


def test_diagram_and_comparison():
    v = CircuitVisualizer()
    empty = circuit(2)
    assert v.get_circuit_diagram(empty) == {
        "n_qubits": 2,
        "n_gates": 0,
        "depth": 0,
        "layers": [],
        "ascii": "q0: ────\nq1: ────",
    }
    d = v.get_circuit_diagram(circuit(2, (H, [0]), (H, [1]), (CNOT, [0, 1])))
    assert list(d) == ["n_qubits", "n_gates", "depth", "layers", "ascii"]
    assert (d["n_gates"], d["depth"], len(d["layers"])) == (3, 2, 2)
    assert v.get_circuit_diagram(circuit(0))["ascii"] == ""

    three = circuit(2, (H, [0]), (H, [1]), (X, [0]))
    five = circuit(2, *[(H, [0])] * 5)
    cmp = v.compare_circuits(three, five)
    assert list(cmp) == ["circuit1", "circuit2", "differences"]
    assert list(cmp["circuit1"]) == ["ascii", "n_gates", "depth"]
    assert cmp["circuit1"] == {"ascii": v.visualize(three), "n_gates": 3, "depth": 2}
    assert cmp["differences"] == {"gate_diff": 2, "depth_diff": 3}
    assert v.compare_circuits(five, three)["differences"] == {"gate_diff": -2, "depth_diff": -3}
    same = v.compare_circuits(three, three)
    assert same["differences"] == {"gate_diff": 0, "depth_diff": 0}
    assert same["circuit1"]["ascii"] == same["circuit2"]["ascii"]


def test_diagram_reaches_overridden_steps():
    class Custom(CircuitVisualizer):
        def visualize(self, circuit):
            return "drawn"

        def _compute_circuit_layers(self, circuit):
            return ["layered"]

    d = Custom().get_circuit_diagram(circuit(1, (H, [0])))
    assert (d["layers"], d["ascii"]) == (["layered"], "drawn")
    assert Custom().compare_circuits(circuit(1), circuit(1))["circuit2"]["ascii"] == "drawn"


# ----------------------------------------------------------------- LaTeX


@pytest.mark.parametrize(
    "c, table, lines",
    [
        (
            circuit(2, (H, [0]), (CNOT, [0, 1])),
            None,
            [
                "\\begin{quantikz}",
                "\\ket{0} & \\gate{H} & \\gate{⊕} \\\\",
                "\\ket{0} & \\qw & \\gate{⊕} \\\\",
                "\\end{quantikz}",
            ],
        ),
        (circuit(2), None, ["\\begin{quantikz}", "\\ket{0} &  \\\\", "\\ket{0} &  \\\\", "\\end{quantikz}"]),
        (circuit(0), None, ["\\begin{quantikz}", "\\end{quantikz}"]),
        (
            circuit(3, (CZ, [0, 2]), (GateType.CCX, [0, 1, 2])),
            None,
            [
                "\\begin{quantikz}",
                "\\ket{0} & \\gate{●} & \\gate{TOFFOLI} \\\\",
                "\\ket{0} & \\qw & \\gate{TOFFOLI} \\\\",
                "\\ket{0} & \\gate{●} & \\gate{TOFFOLI} \\\\",
                "\\end{quantikz}",
            ],
        ),
        (
            circuit(2, raw(SWAP, []), raw(H, [4])),
            None,
            ["\\begin{quantikz}", "\\ket{0} & \\qw & \\qw \\\\", "\\ket{0} & \\qw & \\qw \\\\", "\\end{quantikz}"],
        ),
        (
            circuit(2, (CNOT, [0, 1]), (RX, [1])),
            {CNOT: "X", RX: "R_x(\\theta)"},
            [
                "\\begin{quantikz}",
                "\\ket{0} & \\gate{X} & \\qw \\\\",
                "\\ket{0} & \\gate{X} & \\gate{R_x(\\theta)} \\\\",
                "\\end{quantikz}",
            ],
        ),
    ],
)
def test_export_latex(c, table, lines):
    v = CircuitVisualizer(VisualizationConfig(gate_symbols=table) if table else None)
    assert v.export_latex(c) == "\n".join(lines)
    if table:  # the drawing keeps its own CNOT pieces
        assert "●" in v.visualize(c) and "⊕" in v.visualize(c)


def test_export_latex_joins_controls_to_the_first_target():
    c = controlled(3, (H, [1], [0]), (CNOT, [0, 1], [2]))
    assert CircuitVisualizer().export_latex(c).split("\n")[1:4] == [
        "\\ket{0} & \\ctrl{1} & \\gate{⊕} \\\\",
        "\\ket{0} & \\gate{H} & \\gate{⊕} \\\\",
        "\\ket{0} & \\qw & \\ctrl{-2} \\\\",
    ]


def test_export_latex_documents_its_safety_terms():
    doc = CircuitVisualizer.export_latex.__doc__
    assert "never" in doc and "gate_symbols" in doc and "shell escape" in doc and "LuaLaTeX" in doc


@pytest.mark.skipif(shutil.which("lualatex") is None, reason="LuaLaTeX is not installed")
def test_export_latex_compiles(tmp_path):
    c = circuit(3, (H, [0]), (CNOT, [0, 1]), (CZ, [1, 2]), (SWAP, [0, 2]), (RX, [2]))
    c.add_gate(H, [2], controls=[0])
    body = CircuitVisualizer().export_latex(c)
    (tmp_path / "c.tex").write_text(
        "\\documentclass{standalone}\n\\usepackage{quantikz}\n\\begin{document}\n" + body + "\n\\end{document}\n",
        encoding="utf-8",
    )
    run = subprocess.run(
        ["lualatex", "-interaction=nonstopmode", "-no-shell-escape", "c.tex"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stdout[-2000:]
    assert (tmp_path / "c.pdf").exists()
