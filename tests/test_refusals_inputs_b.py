"""Inputs that cannot mean anything, refused where they are given with an error naming the argument, the value
and what is accepted; each row pairs the refusal with the nearest call that works. None of these can hang or
allocate without bound, so they run in this process."""

import re

import numpy as np
import pytest
from korvane.analysis.cost_estimator import estimate_resources
from korvane.chemistry.hamiltonian import jordan_wigner_transform_full
from korvane.chemistry.operators import FermionOperator
from korvane.core.framework_bridges import IonQNativeConverter
from korvane.data.augmentation import QuantumAugmentation
from korvane.data.generators import QuantumDataGenerator
from korvane.embeddings.encoding_circuits import ZZFeatureMap
from korvane.kernels.learned_kernel import (
    TrainableQuantumKernel,
    gradient_free_optimization,
    kernel_loss,
    optimize_kernel_parameters,
)
from korvane.kernels.overlap_kernel import FidelityQuantumKernel
from korvane.kernels.projection_kernel import bhattacharyya_coefficient, hellinger_distance, measurement_kernel
from korvane.layers.quantum_core.damping_activation import QuantumNonlinearity
from korvane.layers.quantum_core.feature_circuit_layer import QuantumFeatureExtractor
from korvane.ml.callbacks import ProgressCallback
from korvane.storage.shot_policy import ShotPolicyPolicy
from korvane.tomography.channel_tomography import ProcessTomography
from korvane.tomography.density_tomography import StateTomoGraphy
from korvane.verification.properties import PropertyVerifier

from korvane.core import GateType, UnifiedCircuit
from korvane.runtime import AsyncQuantumExecutor

NAN = float("nan")


def circuit():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, targets=[0])
    return c


def ry_map(x, params):
    c = UnifiedCircuit(1)
    c.add_gate(GateType.RY, targets=[0], parameters={"angle": float(x[0] * params[0])})
    return c


X, Y = np.array([[0.1], [0.5], [0.9]]), np.array([0, 1, 1])
ZZ = ZZFeatureMap(2)


def assigned_threshold(value):
    policy = ShotPolicyPolicy()
    policy.confidence_threshold = value
    return policy.get_measurement_config()["early_stop_confidence"]


def tomography(basis, probabilities):
    t = StateTomoGraphy(2)
    t.add_measurement(basis, np.asarray(probabilities, dtype=float))
    return t.reconstruct("linear")


def identity_transfer_matrix(first_input):
    """The transfer matrix of the one-qubit identity channel from the default probes, the first input given."""
    t = ProcessTomography(1)
    states = t.input_states
    t.add_input_output(first_input, states[0])
    for state in states[1:]:
        t.add_input_output(state, state)
    return t.reconstruct_pauli_transfer_matrix()


# name: (refused call, exception type, its whole message as a regular expression, nearest call that works, check)
ROWS = {
    "nonlinearity mode": (
        lambda: QuantumNonlinearity(2, nonlinearity_type="bogus"),
        ValueError,
        r"Unknown nonlinearity type: bogus\. Use 'amplitude_damping', 'phase_damping', or 'parametric'",
        lambda: QuantumNonlinearity(2, nonlinearity_type="parametric")(np.ones((1, 2))),
        lambda out: np.allclose(out, np.tanh(0.1)),
    ),
    "nonlinearity NaN strength": (
        lambda: QuantumNonlinearity(2, strength=NAN),
        ValueError,
        "strength must be a number, got nan",
        lambda: QuantumNonlinearity(2, strength=float("inf"))(np.ones((1, 2))),  # clipped to 1
        lambda out: np.array_equal(out, np.zeros((1, 2))),
    ),
    "nonlinearity NaN set_strength": (
        lambda: QuantumNonlinearity(2).set_strength(NAN),
        ValueError,
        "strength must be a number, got nan",
        lambda: QuantumNonlinearity(2).set_strength(-1.0),
        lambda out: out is None,
    ),
    "feature extractor without qubits": (
        lambda: QuantumFeatureExtractor(0, backend="simulator"),
        ValueError,
        "n_qubits must be at least 1, got 0",
        lambda: QuantumFeatureExtractor(1, backend="simulator").output_dim,
        lambda out: out == 3,
    ),
    "optimizer iterations": (
        lambda: optimize_kernel_parameters(X, Y, ry_map, np.array([1.0]), max_iter=-5),
        ValueError,
        "max_iter must be at least 0, got -5",
        lambda: optimize_kernel_parameters(X, Y, ry_map, np.array([1.0]), max_iter=0)[0].shape,
        lambda out: out == (1,),
    ),
    "verifier NaN tolerance": (
        lambda: PropertyVerifier(NAN),
        ValueError,
        "tolerance must be a number, got nan",
        lambda: PropertyVerifier(1e-10).check_all_properties(circuit())["is_unitary"],
        lambda out: out is True,
    ),
    "threshold assigned as text": (
        lambda: assigned_threshold("0.5"),
        TypeError,
        r"Argument 'confidence_threshold' has incorrect type \(expected float, got str\)",
        lambda: assigned_threshold(np.float32(0.5)),
        lambda out: type(out) is np.float32 and out == 0.5,
    ),
    "threshold assigned as complex": (
        lambda: assigned_threshold(0.5 + 1j),
        TypeError,
        r"Argument 'confidence_threshold' has incorrect type \(expected float, got complex\)",
        lambda: assigned_threshold(1),
        lambda out: type(out) is int and out == 1,
    ),
    "threshold assigned past the float range": (  # as the constructor refuses it
        lambda: assigned_threshold(10**400),
        OverflowError,
        "int too large to convert to float",
        lambda: assigned_threshold(10**300),
        lambda out: out == 10**300,
    ),
    "IonQ conversion of None": (
        lambda: IonQNativeConverter.to_ionq_native(None),
        TypeError,
        r"Argument 'circuit_model' has incorrect type \(expected UnifiedCircuit, got NoneType\)",
        lambda: IonQNativeConverter.to_ionq_native(circuit())["qubits"],
        lambda out: out == 2,
    ),
    "Jordan-Wigner of a dict": (
        lambda: jordan_wigner_transform_full({"x": 1}),
        TypeError,
        r"Argument 'fermion_op' has incorrect type \(expected FermionOperator, got dict\)",
        lambda: jordan_wigner_transform_full(FermionOperator({((0, 1), (0, 0)): 1.0})).terms,
        lambda out: out == {(): 0.5, ((0, "Z"),): -0.5},
    ),
    "progress every 0 epochs": (
        lambda: ProgressCallback(print_freq=0),
        ValueError,
        r"print_freq must not be 0 \(an epoch is shown when its number is a multiple of print_freq\), got 0",
        lambda: ProgressCallback(print_freq=-2).on_epoch_end(4, {}),
        lambda out: out is None,
    ),
    "coordinate search on a fixed kernel": (
        lambda: gradient_free_optimization(X, Y, FidelityQuantumKernel(ZZ.encode)),
        TypeError,
        r"kernel must be a trainable kernel \(get_parameters, update_parameters and compute_matrix, as "
        r"TrainableQuantumKernel has\), got FidelityQuantumKernel without get_parameters",
        lambda: gradient_free_optimization(X, Y, TrainableQuantumKernel(ry_map, np.array([1.0])), n_iterations=1),
        lambda out: out.shape == (1,),
    ),
    "tomography outcomes short of 2^n": (
        lambda: tomography("ZZ", [0.5, 0.5]),
        ValueError,
        r"probabilities for basis 'ZZ' must hold 4 outcome probabilities \(2\*\*2\), got 2",
        lambda: tomography("ZZ", [1, 0, 0, 0])[0, 0].real,
        lambda out: np.isclose(out, 1.0),
    ),
    "process tomography state one column too wide": (
        lambda: identity_transfer_matrix(np.eye(2, 3) / 2),
        ValueError,
        r"input state 0 has shape \(2, 3\), expected \(2, 2\)",
        lambda: identity_transfer_matrix(ProcessTomography(1).input_states[0]),
        lambda out: np.allclose(out, np.eye(4)),
    ),
    "feature-map object as the feature map": (
        lambda: FidelityQuantumKernel(ZZ),
        TypeError,
        r"Argument 'feature_map' must be callable \(a data vector to a UnifiedCircuit\), got ZZFeatureMap; "
        r"pass its encode method",
        lambda: FidelityQuantumKernel(ZZ.encode).compute_matrix(np.ones((2, 2))),
        lambda out: np.allclose(out, 1.0),
    ),
    "feature-map object in measurement_kernel": (
        lambda: measurement_kernel(np.ones((2, 2)), ZZ),
        TypeError,
        r"Argument 'feature_map' must be callable \(a data vector to a UnifiedCircuit\), got ZZFeatureMap; "
        r"pass its encode method",
        lambda: measurement_kernel(np.ones((2, 2)), ZZ.encode, measurement_basis="bogus").shape,  # measures in Z
        lambda out: out == (2, 2),
    ),
    "feature map that is no callable": (
        lambda: FidelityQuantumKernel(3),
        TypeError,
        r"Argument 'feature_map' must be callable \(a data vector to a UnifiedCircuit\), got int",
        lambda: FidelityQuantumKernel(None).feature_map,
        lambda out: out is None,
    ),
    "augmentation object as the hook": (
        lambda: QuantumDataGenerator(np.zeros((4, 2)), np.zeros(4), augmentation=QuantumAugmentation()),
        TypeError,
        r"Argument 'augmentation' must be callable \(a feature batch to a feature batch\), got "
        r"QuantumAugmentation; pass its apply method",
        lambda: next(
            iter(
                QuantumDataGenerator(
                    np.zeros((4, 2)), np.zeros(4), batch_size=2, augmentation=QuantumAugmentation(probability=0.0).apply
                )
            )
        )[0],
        lambda out: np.array_equal(out, np.zeros((2, 2))),
    ),
    "preprocessing that is no callable": (
        lambda: QuantumDataGenerator(np.zeros((4, 2)), np.zeros(4), preprocessing="scale"),
        TypeError,
        r"Argument 'preprocessing' must be callable \(a feature batch to a feature batch\), got str",
        lambda: QuantumDataGenerator(np.zeros((4, 2)), np.zeros(4), preprocessing="").n_batches,  # false: none
        lambda out: out == 1,
    ),
    "executor backend name": (
        lambda: AsyncQuantumExecutor(backend="qsim"),
        ValueError,
        r"Unknown backend: qsim\. Use 'simulator' or 'ionq'",
        lambda: type(AsyncQuantumExecutor(backend="simulator")).__name__,
        lambda out: out == "AsyncQuantumExecutor",
    ),
    "alignment of a NaN kernel matrix": (
        lambda: kernel_loss(np.array([[1.0, NAN], [NAN, 1.0]]), [0, 1]),
        ValueError,
        r"K must hold numbers, got nan at \(0, 1\)",
        lambda: kernel_loss(np.array([[1.0, np.inf], [np.inf, 1.0]]), [0, 1], "accuracy"),
        lambda out: out == 0.0,
    ),
    "margin of a NaN kernel matrix": (
        lambda: kernel_loss(np.array([[NAN, 0.0], [0.0, 1.0]]), [0, 1], "margin"),
        ValueError,
        r"K must hold numbers, got nan at \(0, 0\)",
        lambda: kernel_loss(np.eye(2), [0, 1], "margin"),
        lambda out: out == 0.5,
    ),
    "negative probability": (
        lambda: bhattacharyya_coefficient(np.array([-0.5, 1.5]), np.array([0.5, 0.5])),
        ValueError,
        r"p must hold probabilities \(none negative\), got -0\.5",
        lambda: bhattacharyya_coefficient(np.array([0.5, 0.5]), np.array([1, 0])),
        lambda out: np.isclose(out, 0.5**0.5),
    ),
    "negative probability in the Hellinger distance": (
        lambda: hellinger_distance(np.array([0.5, 0.5]), np.array([2, -1])),
        ValueError,
        r"q must hold probabilities \(none negative\), got -1",
        lambda: hellinger_distance(np.array([1.0, 0.0]), np.array([0.0, 1.0])),
        lambda out: out == 1.0,
    ),
}


@pytest.mark.parametrize("name", ROWS)
def test_refused_where_given_beside_the_nearest_call_that_works(name):
    refused, error, message, works, check = ROWS[name]
    with pytest.raises(error) as info:
        refused()
    assert re.fullmatch(message, str(info.value)), str(info.value)
    assert check(works()), name


@pytest.mark.parametrize(
    "call, meaning",
    [
        # Inputs whose meaning callers rely on stay accepted: an unknown hardware key is the generic model, an
        # unknown entanglement pattern builds no entangling gates.
        (
            lambda: estimate_resources(circuit(), hardware="bogus")["hardware_compatibility"]["hardware"],
            lambda out: out == estimate_resources(circuit())["hardware_compatibility"]["hardware"],
        ),
        (
            lambda: len(QuantumFeatureExtractor(3, depth=1, entanglement="none", backend="simulator").pqc.gates),
            lambda out: out == 1 + 2 * 3,
        ),
    ],
)
def test_documented_meanings_stay(call, meaning):
    assert meaning(call())
