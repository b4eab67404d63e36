"""Noise channels: Kraus tables, completeness, outside channels, noisy circuits, shared records, composites,
presets and tagging.

Noisy circuits run on the native engine's noisy density-matrix path, which no public call reaches: it runs through
the test extension (`korvane._testing.native_engine.noisy_density`)."""

import dataclasses
import logging
import math

import cirq
import numpy as np
import pytest
from korvane.noise.noise_channels import (
    AmplitudeDampingNoise,
    CompositeNoiseModel,
    DepolarizingNoise,
    NoiseModel,
    NoiseParameters,
    PhaseDampingNoise,
    ReadoutErrorNoise,
    ThermalRelaxationNoise,
    create_device_noise_model,
)
from qiskit import QuantumCircuit
from qiskit.quantum_info import DensityMatrix, SuperOp
from qiskit_aer import AerSimulator
from qiskit_aer.noise import NoiseModel as AerNoiseModel
from qiskit_aer.noise import (
    amplitude_damping_error,
    depolarizing_error,
    pauli_error,
    phase_damping_error,
    thermal_relaxation_error,
)

from korvane._testing import native_engine as ne
from korvane.core import GateType, Parameter, UnifiedCircuit
from korvane.noise import noise_channels as nc

LOGGER = "korvane.noise.noise_channels"
I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]], complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0, -1.0]).astype(complex)
XI = np.kron(X.real, I2)


def completeness(ops):
    return sum(k.conj().T @ k for k in ops)


def act(ops, rho):
    return sum(k @ rho @ k.conj().T for k in ops)


def random_rho(rng, d=2):
    a = rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))
    rho = a @ a.conj().T
    return rho / np.trace(rho)


@pytest.fixture
def rng():
    return np.random.default_rng(16)


# ------------------------------------------------------------------ Kraus tables


@pytest.mark.parametrize("p", [0.0, 0.001, 0.1, 0.2])
def test_depolarizing_table(p):
    model = DepolarizingNoise(NoiseParameters(error_rate=p))
    one = model.get_kraus_operators(GateType.H)
    assert len(one) == 4 and all(k.dtype == np.complex128 and k.shape == (2, 2) for k in one)
    for k, expected in zip(
        one, [math.sqrt(1 - p) * I2, math.sqrt(p / 3) * X, math.sqrt(p / 3) * Y, math.sqrt(p / 3) * Z]
    ):
        np.testing.assert_array_equal(k, expected)
    for gate in (GateType.CNOT, GateType.CZ, GateType.SWAP):
        two = model.get_kraus_operators(gate)
        assert len(two) == 2 and all(k.dtype == np.float64 and k.shape == (4, 4) for k in two)
        np.testing.assert_array_equal(two[1], math.sqrt(10 * p) * XI)
        if p == 0.2:  # two-qubit rate 2.0: the first operator is all NaN, the one-qubit ones stay finite
            assert np.isnan(two[0]).all() and all(np.isfinite(k).all() for k in one)
        else:
            np.testing.assert_array_equal(two[0], math.sqrt(1 - 10 * p) * np.eye(4))
    assert model.two_qubit_error_rate == p * 10
    assert len(model.get_kraus_operators(GateType.TOFFOLI)) == 4


@pytest.mark.parametrize(
    "cls, times, field, text, value",
    [
        (
            AmplitudeDampingNoise,
            dict(t1_time=50, gate_time=0.05),
            "gamma",
            "Amplitude damping: \u03b3 = 0.001000 (T1=50\u00b5s)",
            1 - math.exp(-0.001),
        ),
        (
            AmplitudeDampingNoise,
            dict(t1_time=50.0, gate_time=0),
            "gamma",
            "Amplitude damping: \u03b3 = 0.000000 (T1=50.0\u00b5s)",
            0.0,
        ),
        (
            PhaseDampingNoise,
            dict(t2_time=70, gate_time=0.05),
            "lambda_param",
            "Phase damping: \u03bb = 0.000714 (T2=70\u00b5s)",
            1 - math.exp(-0.05 / 70),
        ),
        (
            PhaseDampingNoise,
            dict(t2_time=1e-9, gate_time=1.0),
            "lambda_param",
            "Phase damping: \u03bb = 1.000000 (T2=1e-09\u00b5s)",
            1.0,
        ),
    ],
)
def test_damping_table(cls, times, field, text, value, caplog):
    with caplog.at_level(logging.DEBUG, LOGGER):
        model = cls(NoiseParameters(**times))
    assert caplog.messages == [text]
    assert getattr(model, field) == value
    ops = model.get_kraus_operators(GateType.CNOT)
    assert len(ops) == 2 and all(k.dtype == np.complex128 for k in ops)
    g = value
    if cls is AmplitudeDampingNoise:
        expected = [np.array([[1, 0], [0, math.sqrt(1 - g)]]), np.array([[0, math.sqrt(g)], [0, 0]])]
    else:
        expected = [np.array([[1, 0], [0, math.sqrt(1 - g)]]), np.array([[0, 0], [0, math.sqrt(g)]])]
    for k, e in zip(ops, expected):
        np.testing.assert_array_equal(k, e)


def test_damping_with_opposite_signed_times_gives_nan_in_k1_only():
    ops = AmplitudeDampingNoise(NoiseParameters(t1_time=-50, gate_time=0.05)).get_kraus_operators(GateType.H)
    assert np.isnan(ops[1][0, 1]) and np.isfinite(ops[0]).all()


def test_thermal_table():
    model = ThermalRelaxationNoise(NoiseParameters(t1_time=100, t2_time=75, gate_time=0.05))
    assert model.gamma_t1 == 0.05 / 100 and model.gamma_t2 == 0.05 / 75
    assert model.gamma_phi == 0.05 / 75 - 0.05 / 200
    pe = model.p_excited
    pr, pd = 1 - math.exp(-0.05 / 100), 1 - math.exp(-model.gamma_phi)
    ops = model.get_kraus_operators(GateType.SWAP)
    assert len(ops) == 4 and all(k.dtype == np.complex128 and k.shape == (2, 2) for k in ops)
    expected = [
        np.diag([math.sqrt(1 - pr * pe), math.sqrt(1 - pr * (1 - pe) - pd)]),
        np.array([[0, math.sqrt(pr * (1 - pe))], [0, 0]]),
        np.array([[0, 0], [math.sqrt(pr * pe), 0]]),
        np.array([[0, 0], [0, math.sqrt(pd)]]),
    ]
    for k, e in zip(ops, expected):
        np.testing.assert_array_equal(k, e)
    # gate time 0: the identity and three zero matrices, all four returned
    still = ThermalRelaxationNoise(NoiseParameters(t1_time=100, t2_time=75, gate_time=0)).get_kraus_operators(None)
    np.testing.assert_array_equal(still[0], I2)
    assert len(still) == 4 and not any(k.any() for k in still[1:])
    # a gate as long as T1 = T2: negative radicand, NaN without an exception
    long = ThermalRelaxationNoise(NoiseParameters(t1_time=1, t2_time=1, gate_time=1)).get_kraus_operators(None)
    assert np.isnan(long[0][1, 1]) and np.isfinite(long[0][0, 0])


# ------------------------------------------------------------------ completeness


@pytest.mark.parametrize(
    "model",
    [DepolarizingNoise(NoiseParameters(error_rate=p)) for p in (0.0, 0.001, 0.1)]
    + [AmplitudeDampingNoise(NoiseParameters(t1_time=50, gate_time=g)) for g in (0, 0.05, 500)]
    + [PhaseDampingNoise(NoiseParameters(t2_time=70, gate_time=g)) for g in (0, 0.05, 700)]
    + [ReadoutErrorNoise(NoiseParameters())],
    ids=lambda m: type(m).__name__,
)
def test_in_range_channels_are_complete(model):
    for gate in (GateType.RX, GateType.CNOT):
        ops = model.get_kraus_operators(gate)
        np.testing.assert_allclose(completeness(ops), np.eye(ops[0].shape[0]), rtol=0, atol=1e-14)


@pytest.mark.parametrize("times", [(100, 75, 0.05), (50, 100, 0.05), (10000, 1000, 10), (50, 40, 0.1)])
@pytest.mark.parametrize("kelvin", [0, 0.015, 0.5])
def test_thermal_relaxation_is_trace_preserving(times, kelvin):
    t1, t2, gate = times
    model = ThermalRelaxationNoise(NoiseParameters(t1_time=t1, t2_time=t2, gate_time=gate, temperature=kelvin))
    assert np.abs(completeness(model.get_kraus_operators(GateType.H)) - I2).max() < 1e-14


# ------------------------------------------------------------------ outside channels


def qiskit_acts(error, rho):
    return DensityMatrix(rho).evolve(SuperOp(error.to_quantumchannel())).data


@pytest.mark.parametrize("rate", [0.001, 0.05, 0.3])
def test_standard_channels_match_qiskit_aer_and_cirq(rate, rng):
    times = dict(t1_time=1.0, t2_time=1.0, gate_time=-math.log(1 - rate))  # gamma = lambda = rate
    cases = [
        (
            DepolarizingNoise(NoiseParameters(error_rate=rate)),
            depolarizing_error(4 * rate / 3, 1),
            cirq.depolarize(rate),
        ),
        (AmplitudeDampingNoise(NoiseParameters(**times)), amplitude_damping_error(rate), cirq.amplitude_damp(rate)),
        (PhaseDampingNoise(NoiseParameters(**times)), phase_damping_error(rate), cirq.phase_damp(rate)),
    ]
    for model, aer_error, cirq_channel in cases:
        ops = model.get_kraus_operators(GateType.H)
        for _ in range(3):
            rho = random_rho(rng)
            mine = act(ops, rho)
            np.testing.assert_allclose(mine, qiskit_acts(aer_error, rho), atol=1e-13)
            np.testing.assert_allclose(mine, act(cirq.kraus(cirq_channel), rho), atol=1e-13)


# ------------------------------------------------------------------ noisy circuits


def three_qubit_circuit():
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.RX, targets=[1], parameters={"angle": 0.7})
    c.add_gate(GateType.CNOT, targets=[0, 2])
    c.add_gate(GateType.RY, targets=[2], parameters={"angle": -1.1})
    c.add_gate(GateType.CNOT, targets=[2, 1])
    c.add_gate(GateType.RZ, targets=[0], parameters={"angle": 0.4})
    c.add_gate(GateType.H, targets=[1])
    c.add_gate(GateType.CNOT, targets=[1, 0])
    return c


@pytest.mark.parametrize("p", [0.003, 0.02])
def test_noisy_circuit_matches_aer_density_matrix(p):
    circuit = three_qubit_circuit()
    rho = ne.noisy_density(circuit, DepolarizingNoise(NoiseParameters(error_rate=p)), order="lsb")

    qc = QuantumCircuit(3)
    qc.h(0), qc.rx(0.7, 1), qc.cx(0, 2), qc.ry(-1.1, 2), qc.cx(2, 1), qc.rz(0.4, 0), qc.h(1), qc.cx(1, 0)
    qc.save_density_matrix()
    noise = AerNoiseModel()
    noise.add_all_qubit_quantum_error(depolarizing_error(4 * p / 3, 1), ["h", "rx", "ry", "rz"])
    noise.add_all_qubit_quantum_error(pauli_error([("IX", 10 * p), ("II", 1 - 10 * p)]), ["cx"])
    sim = AerSimulator(method="density_matrix", noise_model=noise, basis_gates=["h", "rx", "ry", "rz", "cx"])
    expected = np.asarray(sim.run(qc, optimization_level=0).result().data()["density_matrix"])
    np.testing.assert_allclose(rho, expected, atol=1e-12)
    # qubit 0 most significant by default: the same matrix with the index bits reversed
    perm = [int(f"{i:03b}"[::-1], 2) for i in range(8)]
    np.testing.assert_allclose(
        ne.noisy_density(circuit, DepolarizingNoise(NoiseParameters(error_rate=p))), rho[np.ix_(perm, perm)], atol=1e-14
    )


@pytest.mark.parametrize("device", ["ibm_generic", "ionq", "rigetti", "google", "generic"])
def test_presets_keep_the_trace_over_200_gates(device):
    rng = np.random.default_rng(7)
    c = UnifiedCircuit(n_qubits=4)
    for _ in range(200):
        if rng.random() < 0.3:
            a, b = rng.choice(4, 2, replace=False)
            c.add_gate([GateType.CNOT, GateType.CZ, GateType.SWAP][rng.integers(3)], targets=[int(a), int(b)])
        else:
            c.add_gate(GateType.RY, targets=[int(rng.integers(4))], parameters={"angle": float(rng.normal())})
    rho = ne.noisy_density(c, create_device_noise_model(device))
    assert abs(np.trace(rho) - 1) < 1e-12
    np.testing.assert_allclose(rho, rho.conj().T, atol=1e-14)
    assert np.linalg.eigvalsh(rho).min() > -1e-12


def counting(calls, method):
    def get_kraus_operators(gate_type):
        calls.append(gate_type)
        return method(gate_type)

    return get_kraus_operators


def subclass_model(calls):
    class Counted(DepolarizingNoise):
        def get_kraus_operators(self, gate_type):
            calls.append(gate_type)
            return super().get_kraus_operators(gate_type)

    return Counted(NoiseParameters(error_rate=0.01))


def instance_patch(calls):
    model = DepolarizingNoise(NoiseParameters(error_rate=0.01))
    model.get_kraus_operators = counting(calls, model.get_kraus_operators)
    return model


def composite_member(calls):
    return CompositeNoiseModel([PhaseDampingNoise(NoiseParameters(t2_time=70, gate_time=0.05)), instance_patch(calls)])


@pytest.mark.parametrize("replaced", [subclass_model, instance_patch, composite_member])
def test_replaced_kraus_methods_are_asked_at_every_gate(replaced):
    """The library's own methods are asked once per gate type; a subclass's, a patched one or a composite's
    replaced member at every gate, as before. Either way the matrix is the same to the last bit."""
    calls = []
    c = three_qubit_circuit()
    model = replaced(calls)
    rho = ne.noisy_density(c, model)
    assert calls == [g.gate_type for g in c.gates]
    own = DepolarizingNoise(NoiseParameters(error_rate=0.01))
    if replaced is composite_member:
        own = CompositeNoiseModel([PhaseDampingNoise(NoiseParameters(t2_time=70, gate_time=0.05)), own])
    assert np.array_equal(ne.noisy_density(c, own), rho)


def test_class_patch_is_asked_at_every_gate(monkeypatch):
    calls = []
    monkeypatch.setattr(
        DepolarizingNoise, "get_kraus_operators", lambda self, gate_type: calls.append(gate_type) or [I2]
    )
    c = three_qubit_circuit()
    ne.noisy_density(c, DepolarizingNoise(NoiseParameters(error_rate=0.01)))
    assert calls == [g.gate_type for g in c.gates]


def test_composite_without_members_is_left_to_its_own_method():
    """A composite whose members cannot be read is not asked by type: an empty circuit needs no answer, and a
    gate gets the composite's own error."""
    model = CompositeNoiseModel([PhaseDampingNoise(NoiseParameters(t2_time=70, gate_time=0.05))])
    del model.noise_channels
    c = UnifiedCircuit(n_qubits=1)
    np.testing.assert_array_equal(ne.noisy_density(c, model), np.diag([1.0, 0.0]))
    c.add_gate(GateType.H, targets=[0])
    with pytest.raises(AttributeError, match="noise_channels"):
        ne.noisy_density(c, model)


def test_hook_refuses_bad_operator_lists():
    class Model:
        def __init__(self, ops):
            self.ops = ops

        def get_kraus_operators(self, gate_type):
            return self.ops

    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.H, targets=[0])
    with pytest.raises(ValueError, match="two qubits"):
        ne.noisy_density(c, Model([np.eye(4)]))
    with pytest.raises(ValueError, match="one shape"):
        ne.noisy_density(c, Model([I2, np.eye(4)]))
    with pytest.raises(ValueError, match="2x2 or 4x4"):
        ne.noisy_density(c, Model([np.eye(3)]))
    np.testing.assert_allclose(
        ne.noisy_density(c, Model([])),
        np.full((4, 4), 0.5) * [[1, 0, 1, 0]] * np.array([[1], [0], [1], [0]]),
        atol=1e-15,
    )


# ------------------------------------------------------------------ thermal physics


def test_thermal_population_decay_matches_the_closed_form_and_aer(caplog):
    with caplog.at_level(logging.DEBUG, LOGGER):
        model = ThermalRelaxationNoise(NoiseParameters(t1_time=100, t2_time=75, gate_time=0.05))
    assert caplog.messages == ["Thermal relaxation: T1=100\u00b5s, T2=75\u00b5s, p_excited=0.000000"]
    h, k, f, kelvin = 6.62607015e-34, 1.380649e-23, 5e9, 0.015
    pe = 1 / (math.exp(h * f / (k * kelvin)) + 1)
    assert model.p_excited == pytest.approx(pe, rel=1e-9) and f"{pe:.5e}" == "1.12819e-07"
    rho = act(model.get_kraus_operators(GateType.X), np.diag([0, 1]).astype(complex))
    closed = pe + (1 - pe) * math.exp(-0.05 / 100)
    assert rho[1, 1].real == pytest.approx(closed, abs=1e-15) and abs(closed - 0.99950012) < 1e-8
    aer = qiskit_acts(thermal_relaxation_error(100, 75, 0.05, excited_state_population=pe), np.diag([0, 1]))
    assert rho[1, 1].real == pytest.approx(aer[1, 1].real, abs=1e-15)


def test_thermal_excitation_at_zero_or_overflowing_temperature():
    for kelvin in (0, None, 1e-300):
        model = ThermalRelaxationNoise(NoiseParameters(t1_time=50, t2_time=40, gate_time=0.1, temperature=kelvin))
        assert model.p_excited == 0.0
        assert not model.get_kraus_operators(GateType.H)[2].any()


# ------------------------------------------------------------------ rules


def test_noise_model_is_an_abc():
    p = NoiseParameters()
    with pytest.raises(TypeError, match="abstract"):
        NoiseModel(p)

    class OnlyKraus(NoiseModel):
        def get_kraus_operators(self, gate_type):
            return [I2]

    with pytest.raises(TypeError, match="abstract"):
        OnlyKraus(p)

    class Both(OnlyKraus):
        def apply_to_circuit(self, circuit):
            return circuit

    m = Both(p)
    assert m.parameters is p and m.to_dict()["type"] == "Both"
    assert list(m.to_dict()["parameters"]) == [f.name for f in dataclasses.fields(NoiseParameters)]
    assert AmplitudeDampingNoise(NoiseParameters(t1_time=1, gate_time=1)).to_dict()["type"] == "AmplitudeDampingNoise"
    assert dataclasses.is_dataclass(NoiseParameters)
    assert [name for name in dir(nc) if not name.startswith("_")].count("NoiseModel") == 1


def test_models_share_the_callers_record():
    p = NoiseParameters(t1_time=50, t2_time=150, gate_time=0.05)
    depolarizing = DepolarizingNoise(p)
    before = depolarizing.get_kraus_operators(GateType.H)
    thermal = ThermalRelaxationNoise(p)  # clamps T2 to 2*T1 in the record itself
    assert p.t2_time == 100 and type(p.t2_time) is int and thermal.gamma_phi == 0
    readout = ReadoutErrorNoise(p)  # fills the absent readout error
    assert p.readout_error == 0.01 and readout.p0 == readout.p1 == 0.01
    for model in (depolarizing, thermal, readout):
        assert model.parameters is p
        assert model.to_dict()["parameters"]["t2_time"] == 100
        assert model.to_dict()["parameters"]["readout_error"] == 0.01
    p.error_rate = 0.25  # reaches the description, not the operators
    assert depolarizing.to_dict()["parameters"]["error_rate"] == 0.25
    for k, b in zip(depolarizing.get_kraus_operators(GateType.H), before):
        np.testing.assert_array_equal(k, b)
    tagged = depolarizing.apply_to_circuit(UnifiedCircuit(n_qubits=1))
    assert tagged._metadata["noise_model"]["parameters"]["error_rate"] == 0.25


def test_clamp_warning_and_boundary(caplog):
    with caplog.at_level(logging.WARNING, LOGGER):
        ThermalRelaxationNoise(NoiseParameters(t1_time=50, t2_time=150, gate_time=0.05))
        ThermalRelaxationNoise(NoiseParameters(t1_time=50, t2_time=100, gate_time=0.05))
    assert caplog.messages == ["T2 (150\u00b5s) > 2*T1 (100\u00b5s) violates physical constraint, clamping T2"]


@pytest.mark.parametrize(
    "cls, fields, message",
    [
        (AmplitudeDampingNoise, dict(gate_time=0.05), "AmplitudeDamping requires t1_time and gate_time"),
        (AmplitudeDampingNoise, dict(t1_time=0), "AmplitudeDamping requires t1_time and gate_time"),
        (AmplitudeDampingNoise, dict(t1_time=-0.0, gate_time=0.05), "t1_time cannot be zero"),
        (PhaseDampingNoise, dict(t1_time=50, gate_time=0.05), "PhaseDamping requires t2_time and gate_time"),
        (PhaseDampingNoise, dict(t2_time=0, gate_time=0.05), "t2_time cannot be zero"),
        (ThermalRelaxationNoise, dict(t1_time=0, gate_time=0.05), "ThermalRelaxation requires t1_time, t2_time"),
        (ThermalRelaxationNoise, dict(t1_time=50, t2_time=40), "ThermalRelaxation requires t1_time, t2_time"),
        (ThermalRelaxationNoise, dict(t1_time=-0.0, t2_time=40, gate_time=1), "t1_time and t2_time cannot be zero"),
        (ThermalRelaxationNoise, dict(t1_time=50, t2_time=0.0, gate_time=1), "t1_time and t2_time cannot be zero"),
    ],
)
def test_validation_order(cls, fields, message, caplog):
    with caplog.at_level(logging.DEBUG, LOGGER), pytest.raises(ValueError, match=message):
        cls(NoiseParameters(**fields))
    assert caplog.messages == []
    # a phase-damping model needs no T1
    PhaseDampingNoise(NoiseParameters(t2_time=50, gate_time=0.05))


# ------------------------------------------------------------------ composite


class Fixed(NoiseModel):
    def __init__(self, ops, parameters=None):
        super().__init__(parameters or NoiseParameters())
        self.ops = ops

    def get_kraus_operators(self, gate_type):
        return list(self.ops)

    def apply_to_circuit(self, circuit):
        return circuit


def test_composite_products_order_and_shapes(rng):
    t = [rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2)) for _ in range(4)]
    d = [rng.normal(size=(2, 2)) for _ in range(4)]
    four = [rng.normal(size=(4, 4)) for _ in range(2)]
    first = Fixed(t)
    ops = CompositeNoiseModel([first, Fixed(d)]).get_kraus_operators(GateType.H)
    assert len(ops) == 16
    for j in range(4):
        for i in range(4):
            np.testing.assert_array_equal(ops[j * 4 + i], d[j] @ t[i])
    kept = CompositeNoiseModel([first, Fixed(four)]).get_kraus_operators(GateType.H)
    assert len(kept) == 4
    for a, b in zip(kept, t):
        np.testing.assert_array_equal(a, b)
    single = Fixed(t)
    assert CompositeNoiseModel([single]).get_kraus_operators(GateType.H)[0] is t[0]
    readout = CompositeNoiseModel([first, ReadoutErrorNoise(NoiseParameters())]).get_kraus_operators(GateType.H)
    assert all(a is not b for a, b in zip(readout, t))
    for a, b in zip(readout, t):
        np.testing.assert_array_equal(a, b)


def test_composite_description_and_errors():
    p = NoiseParameters(t1_time=10, gate_time=1)
    inner = CompositeNoiseModel([AmplitudeDampingNoise(p)])
    outer = CompositeNoiseModel([inner, DepolarizingNoise(NoiseParameters())])
    assert outer.parameters is p
    d = outer.to_dict()
    assert list(d) == ["type", "noise_channels"]
    assert d["noise_channels"][0] == {
        "type": "CompositeNoiseModel",
        "noise_channels": [AmplitudeDampingNoise(p).to_dict()],
    }
    with pytest.raises(TypeError, match=r"Argument 'noise_channels' has incorrect type \(expected list, got tuple\)"):
        CompositeNoiseModel((inner,))
    with pytest.raises(ValueError, match="^CompositeNoiseModel requires at least one noise model$"):
        CompositeNoiseModel([])
    members = [inner]
    emptied = CompositeNoiseModel(members)
    members.clear()
    c = UnifiedCircuit(n_qubits=1)
    assert emptied.apply_to_circuit(c) is c and c._metadata == UnifiedCircuit(n_qubits=1)._metadata


# ------------------------------------------------------------------ presets

PRESETS = {
    "ibm_generic": (0.001, 100, 75, 0.05, 0.015, 0.02),
    "ionq": (0.0001, 10000, 1000, 10, 0.0, 0.005),
    "rigetti": (0.002, 30, 20, 0.04, 0.015, 0.03),
    "google": (0.0015, 80, 60, 0.025, 0.02, 0.015),
    "generic": (0.005, 50, 40, 0.1, 0.015, 0.05),
}


@pytest.mark.parametrize("name", [*PRESETS, "IBM_GENERIC", "ibm", "", None])
def test_presets(name, caplog):
    if name is None:
        with pytest.raises(TypeError, match=r"Argument 'device_name' has incorrect type \(expected str, got NoneType"):
            create_device_noise_model(None)
        return
    with caplog.at_level(logging.INFO, LOGGER):
        model = create_device_noise_model(name)
    expected = PRESETS.get(name, PRESETS["generic"])
    p = model.parameters
    values = dataclasses.astuple(p)
    assert values == expected and [type(v) for v in values] == [type(v) for v in expected]
    assert caplog.messages == [f"Created {name} noise model: {p!r}"]
    assert [type(m).__name__ for m in model.noise_channels] == [
        "ThermalRelaxationNoise",
        "DepolarizingNoise",
        "ReadoutErrorNoise",
    ]
    assert all(m.parameters is p for m in model.noise_channels)
    assert len(model.get_kraus_operators(GateType.RX)) == 16
    assert [k.shape for k in model.get_kraus_operators(GateType.CZ)] == [(2, 2)] * 4
    assert create_device_noise_model(name).parameters is not p


def test_preset_info_line_and_custom_record(caplog):
    with caplog.at_level(logging.INFO, LOGGER):
        create_device_noise_model()
        custom = NoiseParameters(t1_time=5, t2_time=20, gate_time=0.1)
        model = create_device_noise_model("ionq", custom)
    assert caplog.messages == [
        "Created generic noise model: NoiseParameters(error_rate=0.005, t1_time=50, t2_time=40, gate_time=0.1, "
        "temperature=0.015, readout_error=0.05)",
        "T2 (20\u00b5s) > 2*T1 (10\u00b5s) violates physical constraint, clamping T2",
        "Created ionq noise model: NoiseParameters(error_rate=0.001, t1_time=5, t2_time=10, gate_time=0.1, "
        "temperature=0.015, readout_error=0.01)",
    ]
    assert model.parameters is custom
    ionq = create_device_noise_model(device_name="ionq").noise_channels[0]
    assert ionq.p_excited == 0.0 and ionq.gamma_t1 == 10 / 10000 and ionq.gamma_phi == 10 / 1000 - 10 / 10000 / 2
    with pytest.raises(ValueError, match="ThermalRelaxation requires"):
        create_device_noise_model("generic", NoiseParameters())


# ------------------------------------------------------------------ tagging


def test_tagging_copies_gates_and_parameters_and_leaves_the_input():
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.RX, targets=[0], parameters={"angle": Parameter("theta", 0.5, True)})
    c.add_gate(GateType.CNOT, targets=[0, 1])
    c._metadata["noise_model"] = "earlier"
    c._metadata["other"] = 1
    before = dict(c._metadata)
    fresh = UnifiedCircuit(n_qubits=2)._metadata
    for model in (DepolarizingNoise(NoiseParameters()), ReadoutErrorNoise(NoiseParameters(readout_error=0))):
        a, b = model.apply_to_circuit(c), model.apply_to_circuit(c)
        assert a is not b and a.gates == b.gates and a.gates is not c.gates
        assert all(x is y for x, y in zip(a.gates, c.gates)) and a.n_qubits == 2
        assert a.get_parameter_names() == ["theta"] and a.parameters is not c.parameters
        assert set(a._metadata) - set(fresh) <= {"noise_model", "readout_confusion"} and "other" not in a._metadata
        assert a._metadata["noise_model"] == model.to_dict()
        a.add_gate(GateType.H, targets=[1])
        assert len(c.gates) == 2 and c._metadata == before
    assert a._metadata["readout_confusion"] == [[1.0, 0.0], [0.0, 1.0]]
    empty = DepolarizingNoise(NoiseParameters()).apply_to_circuit(UnifiedCircuit(n_qubits=3))
    assert empty.n_qubits == 3 and empty.gates == []


def test_preset_tags_the_whole_composite():
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.H, targets=[0])
    before = dict(c._metadata)
    model = create_device_noise_model("ibm_generic")
    tagged = model.apply_to_circuit(c)
    description = tagged._metadata["noise_model"]
    assert description == model.to_dict() and description["type"] == "CompositeNoiseModel"
    assert len(description["noise_channels"]) == 3
    assert tagged._metadata["readout_confusion"] == [[0.98, 0.02], [0.02, 0.98]]
    readout = ReadoutErrorNoise(NoiseParameters(readout_error=0.02))
    np.testing.assert_array_equal(readout.get_confusion_matrix(), [[0.98, 0.02], [0.02, 0.98]])
    assert readout.get_confusion_matrix().dtype == np.float64
    assert c._metadata == before and "noise_model" not in c._metadata
