"""State renderings: Bloch vectors and sphere, state vectors, density matrices, probabilities, comparisons."""

import dataclasses
import math

import numpy as np
import pytest
from korvane.visualization.state_plots import BlochSphere, BlochVector, StateVisualizer, visualize_state

S2 = 1 / math.sqrt(2)

SKETCH = [
    "        |z⟩",
    "         │",
    "         ●",
    "        ╱│╲",
    "       ╱ │ ╲",
    "      ╱  │  ╲",
    "  |y⟩───●───|x⟩",
    "      ╲  │  ╱",
    "       ╲ │ ╱",
    "        ╲│╱",
    "         ●",
    "         │",
    "       |-z⟩",
]


def random_states(n, size=2, seed=7):
    rng = np.random.default_rng(seed)
    return [rng.normal(size=size) + 1j * rng.normal(size=size) for _ in range(n)]


# ------------------------------------------------------------- BlochVector


@pytest.mark.parametrize(
    "state, vector, angles",
    [
        ([1, 0], (0, 0, 1), (0, 0)),
        ([0, 1], (0, 0, -1), (math.pi, 0)),
        ([1, 1], (1, 0, 0), (math.pi / 2, 0)),
        ([1, 1j], (0, 1, 0), (math.pi / 2, math.pi / 2)),
        ([1, -1j], (0, -1, 0), (math.pi / 2, -math.pi / 2)),
        ([3, 4], (0.96, 0, -0.28), (math.acos(-0.28), 0)),
        ((2, 0), (0, 0, 1), (0, 0)),
        (np.array([1j, -1]), (0, 1, 0), (math.pi / 2, math.pi / 2)),
    ],
)
def test_golden_vectors(state, vector, angles):
    v = BlochVector.from_state(state)
    assert type(v) is BlochVector and all(type(c) is float for c in (v.x, v.y, v.z))
    assert (v.x, v.y, v.z) == pytest.approx(vector, abs=1e-12)
    assert v.to_angles() == pytest.approx(angles, abs=1e-12)


def test_vectors_match_qiskit_and_cirq():
    cirq = pytest.importorskip("cirq")
    quantum_info = pytest.importorskip("qiskit.quantum_info")
    for s in random_states(50):
        v = BlochVector.from_state(s)
        sv = quantum_info.Statevector(s / np.linalg.norm(s))
        expected = [sv.expectation_value(quantum_info.Pauli(p)).real for p in "XYZ"]
        assert [v.x, v.y, v.z] == pytest.approx(expected, abs=1e-12)
        assert [v.x, v.y, v.z] == pytest.approx(cirq.bloch_vector_from_state_vector(s / np.linalg.norm(s), 0), abs=1e-6)
        theta, phi = v.to_angles()
        rebuilt = [math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)]
        assert rebuilt == pytest.approx([v.x, v.y, v.z], abs=1e-12)


def test_global_phase_keeps_the_poles_exact():
    for a in random_states(300, size=1, seed=11):
        up, down = BlochVector.from_state([a[0], 0]), BlochVector.from_state([0, a[0]])
        assert (up.z, up.to_angles()[0]) == (1.0, 0.0)
        assert (down.z, down.to_angles()[0]) == (-1.0, math.pi)
    phase = np.exp(0.3j)
    s = random_states(1)[0]
    turned, plain = BlochVector.from_state(s * phase), BlochVector.from_state(s)
    assert (turned.x, turned.y, turned.z) == pytest.approx((plain.x, plain.y, plain.z), abs=1e-12)


def test_record_and_unclipped_angles():
    assert [f.name for f in dataclasses.fields(BlochVector)] == ["x", "y", "z"]
    assert BlochVector(1, 2, 3) == BlochVector(x=1, y=2, z=3)
    theta, phi = BlochVector(0.0, 0.0, 1.5).to_angles()
    assert math.isnan(theta) and phi == 0.0

    class Sub(BlochVector):
        pass

    assert type(Sub.from_state([1, 0])) is Sub
    with np.errstate(invalid="ignore"):
        zero = BlochVector.from_state([0, 0])
    assert all(math.isnan(c) for c in (zero.x, zero.y, zero.z))


@pytest.mark.parametrize(
    "state, error", [([1], ValueError), ([1, 0, 0], ValueError), ([], ValueError), (np.eye(2), TypeError)]
)
def test_from_state_refusals(state, error):
    with pytest.raises(error) as e:
        BlochVector.from_state(state)
    if error is ValueError:
        assert str(e.value) == "State must be a 2-element vector for single qubit"


# ------------------------------------------------------------- BlochSphere


def test_empty_sphere():
    s = BlochSphere()
    assert s.states == [] and s.get_state_data() == []
    assert s.get_ascii_representation() == "\n".join(SKETCH)


def test_sphere_text_and_data():
    s = BlochSphere()
    s.add_state([1, 1j], "ψ")
    assert s.get_ascii_representation() == "\n".join(
        SKETCH + ["", "States:", "  ψ: θ=1.571, φ=1.571", "    (x=0.000, y=1.000, z=0.000)"]
    )
    s.add_state([1, 0], "ψ")
    with np.errstate(invalid="ignore"):
        s.add_state([0, 0])
    data = s.get_state_data()
    assert [list(d) for d in data] == [["label", "x", "y", "z", "theta", "phi"]] * 3
    assert [d["label"] for d in data] == ["ψ", "ψ", ""]
    assert data[1] == {"label": "ψ", "x": 0.0, "y": 0.0, "z": 1.0, "theta": 0.0, "phi": 0.0}
    text = s.get_ascii_representation().split("\n")
    assert len(text) == 13 + 2 + 2 * 3
    assert text[-2:] == ["  : θ=nan, φ=nan", "    (x=nan, y=nan, z=nan)"]


def test_sphere_refusals_and_clear():
    s = BlochSphere()
    s.add_state([1, 0], "a")
    for state, label, error in [
        ([1, 0, 0], "b", ValueError),
        ([1, 0], None, TypeError),
        ([1, 0], 3, TypeError),
        (np.eye(2), "c", TypeError),
    ]:
        with pytest.raises(error):
            s.add_state(state, label)
    assert len(s.states) == 1
    old = s.states
    s.clear()
    assert s.states == [] and s.states is not old and len(old) == 1
    assert s.get_ascii_representation() == "\n".join(SKETCH)


# ------------------------------------------------------------ state vectors


def lines(text):
    return text.split("\n")


@pytest.mark.parametrize(
    "state, body",
    [
        ([S2, S2], ["|0⟩: +0.7071  (prob: 0.5000)", "|1⟩: +0.7071  (prob: 0.5000)"]),
        ([S2, 0, 0, S2], ["|00⟩: +0.7071  (prob: 0.5000)", "|11⟩: +0.7071  (prob: 0.5000)"]),
        (
            [0.5, 0.5j, -0.5, (0.5 - 0.5j) / math.sqrt(2)],
            [
                "|00⟩: +0.5000  (prob: 0.2500)",
                "|01⟩: +0.5000i  (prob: 0.2500)",
                "|10⟩: -0.5000  (prob: 0.2500)",
                "|11⟩: +0.3536-0.3536i  (prob: 0.2500)",
            ],
        ),
        ([-1e-12 + 0.5j, 0.5 - 1e-12j], ["|0⟩: +0.5000i  (prob: 0.2500)", "|1⟩: +0.5000  (prob: 0.2500)"]),
        ([2, 0], ["|0⟩: +2.0000  (prob: 4.0000)"]),
        ([1e-10, 1, 1], ["|1⟩: +1.0000  (prob: 1.0000)", "|10⟩: +1.0000  (prob: 1.0000)"]),
        (np.array([-1e-5, 1]), ["|0⟩: -0.0000  (prob: 0.0000)", "|1⟩: +1.0000  (prob: 1.0000)"]),
    ],
)
def test_statevector_text(state, body):
    n = int(math.log2(len(state)))
    expected = [f"State vector (n_qubits={n}):", "=" * 50] + body
    assert StateVisualizer().visualize_statevector(state) == "\n".join(expected)


def test_statevector_threshold_and_errors():
    v = StateVisualizer()
    assert lines(v.visualize_statevector([0.5, 0.1], threshold=0.1))[2:] == ["|0⟩: +0.5000  (prob: 0.2500)"]
    with pytest.raises(TypeError):
        v.visualize_statevector([1, 0], threshold="x")
    with pytest.raises(OverflowError):
        v.visualize_statevector([])


# ----------------------------------------------------------- density matrices


@pytest.mark.parametrize(
    "rho, rows, trace, purity",
    [
        (np.array([[0.5, 0.5], [0.5, 0.5]]), ["+0.500 +0.500", "+0.500 +0.500"], "1.0000", "1.0000"),
        (np.diag([0.5, 0.5]).astype(complex), ["+0.500   0  ", "  0   +0.500"], "1.0000+0.0000j", "0.5000+0.0000j"),
        (
            np.array([[0.5, 0.25 + 0.25j], [0.25 - 0.25j, 0.5j]]),
            ["+0.500 0.25+0.25i", "0.25-0.25i +0.500i"],
            "0.5000+0.5000j",
            "0.2500+0.0000j",
        ),
        (np.array([[1, 0], [0, 0]]), ["+1.000   0  ", "  0     0  "], "1.0000", "1.0000"),
        (np.array([[-0.25 - 0.25j]]), ["-0.25-0.25i"], "-0.2500-0.2500j", "0.0000+0.1250j"),
    ],
)
def test_density_matrix_text(rho, rows, trace, purity):
    d = rho.shape[0]
    n = int(math.log2(d))
    expected = [
        f"Density matrix (n_qubits={n}, dim={d}×{d}):",
        "=" * 50,
        *rows,
        "",
        f"Trace: {trace}",
        f"Purity: {purity}",
    ]
    assert StateVisualizer().visualize_density_matrix(rho) == "\n".join(expected)
    assert visualize_state(rho, "density") == "\n".join(expected)
    # the purity is the trace of the matrix product, as NumPy forms it
    assert purity == format(np.trace(rho @ rho), ".4f")


@pytest.mark.parametrize(
    "rho, error", [(np.ones((2, 1)), IndexError), (np.ones(2), IndexError), (np.ones((0, 0)), OverflowError)]
)
def test_density_matrix_errors(rho, error):
    with pytest.raises(error):
        StateVisualizer().visualize_density_matrix(rho)


# ------------------------------------------------------------- probabilities


def bars(text):
    return [(line.split(" ")[0], line.split(" ")[1], len(line.split(" ")[2])) for line in lines(text)[2:]]


@pytest.mark.parametrize(
    "state, top_k, expected",
    [
        ([0.6, 0.8], None, [("|1⟩", "0.6400", 40), ("|0⟩", "0.3600", 22)]),
        (
            [0.5] * 4,
            None,
            [("|11⟩", "0.2500", 40), ("|10⟩", "0.2500", 40), ("|01⟩", "0.2500", 40), ("|00⟩", "0.2500", 40)],
        ),
        ([0.5] * 4, 2, [("|11⟩", "0.2500", 40), ("|10⟩", "0.2500", 40)]),
        ([0.5] * 4, 2.9, [("|11⟩", "0.2500", 40), ("|10⟩", "0.2500", 40)]),
        (
            [S2, 0, 0, S2],
            None,
            [("|11⟩", "0.5000", 40), ("|00⟩", "0.5000", 40), ("|10⟩", "0.0000", 0), ("|01⟩", "0.0000", 0)],
        ),
        ([0, 0], None, [("|1⟩", "0.0000", 0), ("|0⟩", "0.0000", 0)]),
        ([0.6, 0.8], 0, [("|1⟩", "0.6400", 40), ("|0⟩", "0.3600", 22)]),
        ([0.6, 0.8], 5, [("|1⟩", "0.6400", 40), ("|0⟩", "0.3600", 22)]),
        ([0.6, 0.8], 10**30, [("|1⟩", "0.6400", 40), ("|0⟩", "0.3600", 22)]),
        ([0.6, 0.8], -1, [("|1⟩", "0.6400", 40)]),
        ([0.6, 0.8], -2, []),
        ([0.6, 0.8], -(10**30), []),
        # 40 * p / p rounds below 40 for this leading probability: int(p * 40 / p) is 39 in Python too
        ([math.sqrt(0.94)], None, [("|0⟩", "0.9400", 39)]),
        ([1, 1, 1], None, [("|10⟩", "1.0000", 40), ("|1⟩", "1.0000", 40), ("|0⟩", "1.0000", 40)]),
    ],
)
def test_probability_bars(state, top_k, expected):
    text = StateVisualizer().visualize_probabilities(state, top_k=top_k)
    n = int(math.log2(len(state)))
    assert lines(text)[:2] == [f"Measurement probabilities (n_qubits={n}):", "=" * 60]
    assert bars(text) == expected
    assert all(line.endswith(" ") for line in lines(text)[2:] if "█" not in line)
    assert set("".join(lines(text)[2:])) <= set("|01⟩. █23456789")


def test_probability_errors():
    with pytest.raises(TypeError, match="expected int, got str"):
        StateVisualizer().visualize_probabilities([1, 0], top_k="2")


# ------------------------------------------------------------ comparisons


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1, 0], [S2, S2], (S2, 0.5, S2, False)),
        ([1, 0], [0, 1], (0.0, 0.0, 1.0, True)),
        ([2, 0], [-1, 0], (1.0, 1.0, 0.0, False)),
    ],
)
def test_compare_states_table(a, b, expected):
    r = StateVisualizer().compare_states(a, b)
    assert list(r) == ["overlap", "fidelity", "trace_distance", "are_orthogonal"]
    assert [r["overlap"], r["fidelity"], r["trace_distance"]] == pytest.approx(expected[:3], abs=1e-12)
    assert r["are_orthogonal"] is expected[3]


def test_compare_states_against_qiskit_and_identical_states():
    quantum_info = pytest.importorskip("qiskit.quantum_info")
    v = StateVisualizer()
    for n in range(1, 6):
        for s, t in zip(random_states(20, 2**n, seed=n), random_states(20, 2**n, seed=100 + n)):
            r = v.compare_states(s, t)
            ref = quantum_info.state_fidelity(s / np.linalg.norm(s), t / np.linalg.norm(t))
            assert r["fidelity"] == pytest.approx(ref, abs=1e-12)
            same = v.compare_states(s, s.copy())
            assert same["trace_distance"] == 0.0
            assert same["fidelity"] == pytest.approx(1.0, abs=1e-12)


def test_compare_zero_vector_and_mismatch():
    v = StateVisualizer()
    with np.errstate(invalid="ignore", divide="ignore"):
        r = v.compare_states([0, 0], [1, 0])
    assert all(math.isnan(r[k]) for k in ("overlap", "fidelity", "trace_distance"))
    assert r["are_orthogonal"] is False
    with pytest.raises(ValueError):
        v.compare_states([1, 0], [1, 0, 0, 0])


# ------------------------------------------------------- sphere and modes


def test_create_bloch_sphere():
    sphere = StateVisualizer().create_bloch_sphere([1, 0])
    assert type(sphere) is BlochSphere
    assert sphere.states == [("ψ", BlochVector(0.0, 0.0, 1.0))]
    with pytest.raises(ValueError, match="^Bloch sphere only for single-qubit states$"):
        StateVisualizer().create_bloch_sphere([1, 0, 0])
    with pytest.raises(TypeError):
        StateVisualizer().create_bloch_sphere(np.eye(2))


@pytest.mark.parametrize(
    "mode, method", [("statevector", "visualize_statevector"), ("probabilities", "visualize_probabilities")]
)
def test_visualize_state_modes(mode, method):
    state = [0.6, 0.8j]
    assert visualize_state(state, mode) == getattr(StateVisualizer(), method)(state)
    assert visualize_state(state) == StateVisualizer().visualize_statevector(state)


@pytest.mark.parametrize(
    "mode, error, message",
    [
        ("Density", ValueError, "Unknown mode: Density"),
        ("bloch", ValueError, "Unknown mode: bloch"),
        (None, TypeError, None),
    ],
)
def test_visualize_state_unknown_modes(mode, error, message):
    with pytest.raises(error) as e:
        visualize_state([1, 0], mode)
    if message:
        assert str(e.value) == message
