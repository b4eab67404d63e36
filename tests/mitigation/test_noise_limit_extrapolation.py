"""Zero-noise extrapolation: folding, construction, fits against SciPy, the driver, and the physics on the
density-matrix hook.

The density-matrix hook is the native engine's noisy density-matrix path, which no public call reaches: it
runs through the test extension (`korvane._testing.native_engine.noisy_density`)."""

import dataclasses
import enum
import logging
import math

import numpy as np
import pytest
from korvane.mitigation.noise_limit_extrapolation import (
    ExtrapolationMethod,
    ZeroNoiseExtrapolator,
    ZNEResult,
    create_zne_mitigator,
)
from scipy.interpolate import lagrange
from scipy.optimize import curve_fit

from builders import controlled_circuits
from korvane._testing import native_engine as ne
from korvane.core import Gate, GateType, UnifiedCircuit

LOGGER = "korvane.mitigation.noise_limit_extrapolation"


def h_rx_t():
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.RX, targets=[0], parameters={"angle": 0.5})
    c.add_gate(GateType.T, targets=[0])
    return c


def test_types():
    assert issubclass(ExtrapolationMethod, str) and issubclass(ExtrapolationMethod, enum.Enum)
    assert [m.value for m in ExtrapolationMethod] == ["linear", "polynomial", "exponential", "richardson"]
    assert (
        ExtrapolationMethod.RICHARDSON == "richardson" and ExtrapolationMethod("linear") is ExtrapolationMethod.LINEAR
    )
    assert ExtrapolationMethod.__doc__ == "Methods for extrapolating to zero noise."
    with pytest.raises(ValueError):
        ExtrapolationMethod("Linear")
    assert [f.name for f in dataclasses.fields(ZNEResult)] == [
        "mitigated_value",
        "raw_values",
        "noise_factors",
        "extrapolation_method",
        "fit_quality",
        "metadata",
    ]
    assert ZNEResult.__doc__ == "Result from zero-noise extrapolation."


@pytest.mark.parametrize(
    "given, stored, warned",
    [
        (None, [1.0, 2.0, 3.0], False),
        ([], [1.0, 2.0, 3.0], False),
        ([3, 1, 3], [1, 3], False),
        ([2, 3], [1.0, 2, 3], True),
        ([5, 3, 2.5], [1.0, 2.5, 3, 5], True),
        ([1, 1.0, 3], [1, 3], False),
        ([1.0, 2, 1], [1.0, 2], False),
    ],
)
def test_constructor_table(given, stored, warned, caplog):
    with caplog.at_level(logging.WARNING, LOGGER):
        z = ZeroNoiseExtrapolator(given)
    assert z.noise_factors == stored and [type(f) for f in z.noise_factors] == [type(f) for f in stored]
    assert z.noise_factors is not given
    assert caplog.messages == (["Adding baseline noise factor 1.0"] if warned else [])
    assert z.extrapolation_method is ExtrapolationMethod.LINEAR and z.polynomial_degree == 2


def test_constructor_errors(caplog):
    with (
        caplog.at_level(logging.WARNING, LOGGER),
        pytest.raises(ValueError, match="^All noise factors must be >= 1.0$"),
    ):
        ZeroNoiseExtrapolator([0.9, 3])
    assert caplog.messages == []
    with pytest.raises(TypeError, match="noise_factors"):
        ZeroNoiseExtrapolator((1, 3))
    with pytest.raises(TypeError, match="polynomial_degree"):
        ZeroNoiseExtrapolator(None, ExtrapolationMethod.LINEAR, "2")
    assert ZeroNoiseExtrapolator(polynomial_degree=3.7).polynomial_degree == 3


@pytest.mark.parametrize(
    "factor, folds", [(1.5, 0), (2.0, 0), (2.9, 0), (3.0, 1), (4.0, 1), (4.9, 1), (5.0, 2), (6.0, 2), (7.0, 3)]
)
def test_folding_table(factor, folds, caplog):
    c = h_rx_t()
    z = ZeroNoiseExtrapolator()
    with caplog.at_level(logging.DEBUG, LOGGER):
        out = z.amplify_noise(c, factor)
    if folds == 0:
        assert out is c and caplog.messages == [f"Noise factor {float(factor)!r} too small, using factor 1.0"]
        return
    h, rx, t = c.gates
    assert out is not c and out.n_qubits == 1 and len(c.gates) == 3
    assert out.gates[: 2 * folds + 1] == [h] * (2 * folds + 1)
    assert all(g is h for g in out.gates[: 2 * folds + 1])
    rotations = out.gates[2 * folds + 1 : 4 * folds + 2]
    assert [g.parameters["angle"] for g in rotations] == [0.5, -0.5] * folds + [0.5]
    assert all(g is rx for g in rotations[::2]) and all(g.targets is rx.targets for g in rotations)
    assert out.gates[-1] is t and len(out.gates) == 4 * folds + 3
    assert caplog.messages == ["Cannot fold gate " + str(GateType.T) + ", skipping"] * folds


def test_folding_identity_and_bad_factors(caplog):
    c = h_rx_t()
    z = ZeroNoiseExtrapolator()
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert z.amplify_noise(c, 1.0) is c and z.amplify_noise(c, 1) is c
    assert caplog.messages == []
    with pytest.raises(ValueError, match="NaN"):
        z.amplify_noise(c, float("nan"))
    with pytest.raises(OverflowError):
        z.amplify_noise(c, float("inf"))
    with pytest.raises(MemoryError):
        z.amplify_noise(c, 1e12)
    with pytest.raises(TypeError, match="noise_factor"):
        z.amplify_noise(c, "3")
    empty = z.amplify_noise(UnifiedCircuit(n_qubits=4), 1e300)  # no gates: nothing to grow
    assert empty.n_qubits == 4 and empty.gates == []


@pytest.mark.parametrize(
    "gate_type, parameters, expected",
    [
        (GateType.RX, {"angle": 0.3, "extra": 1}, {"angle": -0.3}),
        (GateType.RZ, {"phi": 1.0}, {"angle": -0.0}),
        (GateType.RY, {}, {}),
        (GateType.RY, None, {}),
    ],
)
def test_inverse_rotations(gate_type, parameters, expected):
    g = Gate(gate_type=gate_type, targets=[0], parameters=parameters)
    inverse = ZeroNoiseExtrapolator()._get_inverse_gate(g)
    assert inverse.gate_type == gate_type and inverse.targets is g.targets and inverse.controls is g.controls
    assert inverse.parameters == expected
    if "angle" in expected:
        assert math.copysign(1, inverse.parameters["angle"]) == -1
    assert (
        ZeroNoiseExtrapolator()._get_inverse_gate(Gate(gate_type=GateType.CZ, targets=[0, 1])).gate_type == GateType.CZ
    )


# ------------------------------------------------------------------ fits


def fitter(method, degree=2):
    return ZeroNoiseExtrapolator(extrapolation_method=method, polynomial_degree=degree)


@pytest.mark.parametrize("nodes", [[1, 2, 3], [1, 3, 5], [1, 1.5, 2, 2.5]])
@pytest.mark.parametrize(
    "data",
    [lambda x: 1 - 0.1 * x, lambda x: 0.8 + 0.1 * x - 0.05 * x**2, lambda x: 1 - 0.2 * x + 0.03 * x**2 - 0.004 * x**3],
)
def test_richardson_is_lagrange_at_zero(nodes, data):
    x = np.array(nodes, float)
    y = data(x)
    value, quality = fitter(ExtrapolationMethod.RICHARDSON).extrapolate(list(x), list(y))
    assert value == pytest.approx(lagrange(x, y)(0), abs=1e-12)
    assert 0.0 <= quality <= 1.0


def test_richardson_edges():
    z = fitter("richardson")
    assert z.extrapolate([1.0], [0.7]) == (0.7, 1.0)
    assert z.extrapolate([1, 3], [0.9, 0.7]) == pytest.approx((1.0, 0.8))
    assert z.extrapolate([1, 2, 3], [0.9, 0.8, 0.7]) == pytest.approx((1.0, 1.0))
    # the last two estimates of the top row differ by more than the last: quality 0.0, never negative
    assert z.extrapolate([1, 2, 3], [0.0, 1.0, 3.0]) == (0.0, 0.0)
    with pytest.raises(IndexError):
        z.extrapolate([], [])


def test_linear_and_polynomial(caplog):
    assert fitter("linear").extrapolate([1, 2, 3], [0.9, 0.8, 0.7]) == pytest.approx((1.0, 1.0))
    assert fitter("linear").extrapolate([1, 2, 3], [0.5, 0.5, 0.5]) == pytest.approx((0.5, 0.0))
    assert fitter("linear").extrapolate([1.0], [0.6]) == pytest.approx((0.6, 0.0))  # a constant, not v/2
    with caplog.at_level(logging.WARNING, LOGGER):
        assert fitter("polynomial").extrapolate([1, 3], [0.9, 0.7]) == pytest.approx((1.0, 1.0))
        value, quality = fitter("polynomial").extrapolate([1, 2, 3], [0.9, 0.75, 0.7])
    assert caplog.messages == ["Polynomial degree 2 lowered to 1 for 2 noise factors"]
    assert value == pytest.approx(np.polyval(np.polyfit([1, 2, 3], [0.9, 0.75, 0.7], 2), 0))
    assert quality == pytest.approx(1.0)
    assert fitter("polynomial", 0).extrapolate([1, 2, 3], [0.9, 0.8, 0.4])[0] == pytest.approx(0.7)
    with pytest.raises(ValueError):  # a negative degree reaches the fit
        fitter("polynomial", -1).extrapolate([1, 2], [0.9, 0.8])
    with pytest.raises(ValueError, match="^Unknown extrapolation method: Polynomial$"):
        fitter("Polynomial").extrapolate([1, 2], [0.9, 0.8])
    assert fitter("polynomial").extrapolate([1, 2, 3], [0.9, 0.8, 0.7])[0] == pytest.approx(1.0)


def test_exponential_matches_curve_fit_and_falls_back(caplog):
    x = np.arange(1.0, 6.0)
    y = 0.5 * np.exp(-0.3 * x) + 0.2
    value, quality = fitter("exponential").extrapolate(list(x), list(y))
    popt, _ = curve_fit(lambda t, a, b, c: a * np.exp(-b * t) + c, x, y, p0=[y[0] - y[-1], 0.5, y[-1]], maxfev=10000)
    assert value == pytest.approx(popt[0] + popt[2], abs=1e-9) and value == pytest.approx(0.7, abs=1e-6)
    assert quality == pytest.approx(1.0)
    with caplog.at_level(logging.WARNING, LOGGER):
        assert fitter("exponential").extrapolate([1, 3], [0.9, 0.7]) == fitter("linear").extrapolate([1, 3], [0.9, 0.7])
    assert len(caplog.messages) == 1
    assert caplog.messages[0].startswith("Exponential fit failed: ")
    assert caplog.messages[0].endswith(", falling back to linear")
    caplog.clear()
    with caplog.at_level(logging.WARNING, LOGGER), pytest.raises(Exception):
        fitter("exponential").extrapolate([], [])
    assert len(caplog.messages) == 1


# ------------------------------------------------------------------ driver


class Recorder:
    def __init__(self, values):
        self.values, self.seen = list(values), []

    def __call__(self, circuit):
        self.seen.append(circuit)
        return self.values[len(self.seen) - 1]


def test_default_factors_fit_what_folding_realises(caplog):
    c = h_rx_t()
    ex = Recorder([0.9, 0.9, 0.7])
    z = ZeroNoiseExtrapolator()
    with caplog.at_level(logging.INFO, LOGGER):
        result = z.mitigate(c, ex)
    assert ex.seen[0] is c and ex.seen[1] is c and len(ex.seen[2].gates) == 7
    assert result.mitigated_value == pytest.approx(1.0)
    assert result.raw_values == [0.9, 0.9, 0.7] and result.noise_factors == [1.0, 1.0, 3.0]
    assert result.noise_factors is not z.noise_factors and z.noise_factors == [1.0, 2.0, 3.0]
    assert result.extrapolation_method == "linear" and type(result.extrapolation_method) is str
    assert caplog.messages[-1] == "ZNE: raw=0.9000, mitigated=1.0000, improvement=0.1000"


def test_exactly_realised_factors_follow_the_text(caplog):
    c = h_rx_t()
    z = create_zne_mitigator([1, 3, 5], "richardson")
    meta = {"run": 7}
    with caplog.at_level(logging.DEBUG, LOGGER):
        result = z.mitigate(c, Recorder([0.9, 0.7, 0.5]), meta)
    assert result.noise_factors is z.noise_factors and result.metadata is meta and meta == {"run": 7}
    assert [m for m in caplog.messages if m.startswith("Noise factor")] == [
        "Noise factor 1: value = 0.9",
        "Noise factor 3: value = 0.7",
        "Noise factor 5: value = 0.5",
    ]
    assert not any("realised" in m for m in caplog.messages)
    assert result.mitigated_value == pytest.approx(1.0)
    assert z.mitigate(c, Recorder([0.9, 0.7, 0.5]), {}).metadata == {}
    with pytest.raises(TypeError, match="metadata"):
        z.mitigate(c, Recorder([0.9, 0.7, 0.5]), [("a", 1)])


def test_unrealised_factor_warns_and_averages(caplog):
    z = ZeroNoiseExtrapolator([1, 3, 4])
    with caplog.at_level(logging.WARNING, LOGGER):
        result = z.mitigate(h_rx_t(), Recorder([0.9, 0.72, 0.68]))
    assert caplog.messages[:1] == ["Noise factor 4.0 realised as 3 by folding"]
    assert result.noise_factors == [1.0, 3.0, 3.0] and result.mitigated_value == pytest.approx(1.0)


def test_mitigate_folds_as_amplify_noise_does(caplog):
    c = h_rx_t()
    seen = []
    z = ZeroNoiseExtrapolator([1, 3, 5])
    with caplog.at_level(logging.DEBUG, LOGGER):
        z.mitigate(c, lambda circuit: seen.append(circuit) or 0.5)
    skipped = [m for m in caplog.messages if m.startswith("Cannot fold")]
    assert len(skipped) == 1 + 2  # one lookup per fold of T, at each factor
    assert seen[0] is c
    for circuit, factor in zip(seen[1:], (3, 5)):
        expected = z.amplify_noise(c, factor)
        assert [(g.gate_type, g.targets, g.parameters) for g in circuit.gates] == [
            (g.gate_type, g.targets, g.parameters) for g in expected.gates
        ]
        assert all(
            a is b
            for a, b in zip(circuit.gates, expected.gates)
            if a.gate_type != GateType.RX or a.parameters["angle"] > 0
        )

    class Counting(ZeroNoiseExtrapolator):
        calls = 0

        def _get_inverse_gate(self, gate):
            Counting.calls += 1
            return super()._get_inverse_gate(gate)

    Counting([1, 3, 5]).mitigate(c, lambda circuit: 0.5)
    assert Counting.calls == 3 * (1 + 2)  # every gate looked up once per fold, as amplify_noise does


def test_sizes_checked_before_any_run():
    ex = Recorder([1.0, 1.0])
    z = ZeroNoiseExtrapolator([1, float("inf")])
    with pytest.raises(OverflowError):
        z.mitigate(h_rx_t(), ex)
    z = ZeroNoiseExtrapolator([1, 1e15])
    with pytest.raises(MemoryError):
        z.mitigate(h_rx_t(), ex)
    assert ex.seen == []
    with pytest.raises(RuntimeError, match="boom"):
        ZeroNoiseExtrapolator([1, 3]).mitigate(h_rx_t(), lambda c: (_ for _ in ()).throw(RuntimeError("boom")))


@pytest.mark.parametrize(
    "method, member, warned",
    [
        ("linear", "LINEAR", False),
        ("polynomial", "POLYNOMIAL", False),
        ("exponential", "EXPONENTIAL", False),
        ("richardson", "RICHARDSON", False),
        ("LINEAR", "LINEAR", True),
        ("", "LINEAR", True),
    ],
)
def test_factory_methods(method, member, warned, caplog):
    with caplog.at_level(logging.WARNING, LOGGER):
        z = create_zne_mitigator([1, 3, 5], method)
    assert z.extrapolation_method is ExtrapolationMethod[member] and z.noise_factors == [1, 3, 5]
    assert caplog.messages == ([f"Unknown method '{method}', using 'linear'"] if warned else [])


def test_factory_warns_before_the_constructor_fails(caplog):
    with caplog.at_level(logging.WARNING, LOGGER), pytest.raises(ValueError, match="All noise factors"):
        create_zne_mitigator([0.5], "cubic")
    assert caplog.messages == ["Unknown method 'cubic', using 'linear'"]


# ------------------------------------------------------------------ physics

EPS = 0.01
PAULI = [np.eye(2), np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1, -1])]
GATES = [
    (GateType.H, [0], None),
    (GateType.RY, [1], 0.7),
    (GateType.CNOT, [0, 1], None),
    (GateType.RX, [0], 0.4),
    (GateType.RZ, [1], -0.9),
    (GateType.CZ, [0, 1], None),
]


class Depolarizing:
    """Depolarizing noise of rate EPS after every gate, on each of its qubits."""

    def get_kraus_operators(self, gate_type):
        return [math.sqrt(1 - EPS) * PAULI[0]] + [math.sqrt(EPS / 3) * p for p in PAULI[1:]]


def unitary(gate_type, angle):
    if gate_type == GateType.H:
        return np.array([[1, 1], [1, -1]]) / math.sqrt(2)
    if gate_type in (GateType.RX, GateType.RY, GateType.RZ):
        p = PAULI[{GateType.RX: 1, GateType.RY: 2, GateType.RZ: 3}[gate_type]]
        return math.cos(angle / 2) * np.eye(2) - 1j * math.sin(angle / 2) * p
    if gate_type == GateType.CNOT:
        return np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])
    return np.diag([1, 1, 1, -1])


def observable():
    return np.kron(PAULI[3], PAULI[3])


def numpy_zne_value(folds, noisy=True):
    """<Z Z> of the circuit with each gate G unit-folded to G (G^-1 G)^folds, noise after every gate."""
    rho = np.zeros((4, 4), complex)
    rho[0, 0] = 1
    kraus = Depolarizing().get_kraus_operators(None)

    def apply(u, qubits):
        nonlocal rho
        full = u if len(qubits) == 2 else (np.kron(u, np.eye(2)) if qubits == [0] else np.kron(np.eye(2), u))
        rho = full @ rho @ full.conj().T
        if noisy:
            for q in qubits:
                ops = [np.kron(k, np.eye(2)) if q == 0 else np.kron(np.eye(2), k) for k in kraus]
                rho = sum(k @ rho @ k.conj().T for k in ops)

    for gate_type, qubits, angle in GATES:
        u = unitary(gate_type, angle)
        apply(u, qubits)
        for _ in range(folds):
            apply(u.conj().T, qubits)
            apply(u, qubits)
    return float(np.trace(rho @ observable()).real)


def test_zne_on_the_density_matrix_hook():
    c = UnifiedCircuit(n_qubits=2)
    for gate_type, qubits, angle in GATES:
        c.add_gate(gate_type, targets=qubits, parameters={"angle": angle} if angle is not None else None)

    def executor(circuit):
        return float(np.trace(ne.noisy_density(circuit, Depolarizing()) @ observable()).real)

    ideal = numpy_zne_value(0, noisy=False)
    results = {}
    for method in ("richardson", "linear"):
        results[method] = create_zne_mitigator([1, 3, 5], method).mitigate(c, executor)
    raw = results["richardson"].raw_values
    np.testing.assert_allclose(raw, [numpy_zne_value(n) for n in (0, 1, 2)], atol=1e-12)
    assert results["richardson"].mitigated_value == pytest.approx(lagrange([1, 3, 5], raw)(0), abs=1e-12)
    for r in results.values():
        assert abs(r.mitigated_value - ideal) < abs(raw[0] - ideal)
    assert abs(results["richardson"].mitigated_value - ideal) < abs(results["linear"].mitigated_value - ideal)


@pytest.mark.parametrize("make", controlled_circuits.case_params())
def test_controlled_gates_fold_to_the_same_unitary_and_zero_noise_is_ideal(make):
    from .conftest import qiskit_weighted_z, weighted_z

    qc = make()
    c = controlled_circuits.imported(qc)
    folded = ZeroNoiseExtrapolator().amplify_noise(c, 5.0)
    assert controlled_circuits.equivalent(folded, qc)
    foldable = {
        GateType.H,
        GateType.X,
        GateType.Y,
        GateType.Z,
        GateType.CNOT,
        GateType.CZ,
        GateType.SWAP,
        GateType.RX,
        GateType.RY,
        GateType.RZ,
    }
    assert sum(1 for g in folded.gates if g.controls) == sum(
        5 if g.gate_type in foldable else 1 for g in c.gates if g.controls
    )
    ideal = qiskit_weighted_z(qc)
    for method in ("linear", "richardson"):
        r = create_zne_mitigator([1, 3, 5], method).mitigate(c, weighted_z)
        assert r.mitigated_value == pytest.approx(ideal, abs=1e-9)
