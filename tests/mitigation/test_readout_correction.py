"""Readout calibration and correction against an exact NumPy counts executor with known flip rates."""

import collections
import dataclasses
import functools
import logging

import numpy as np
import pytest
from korvane.mitigation.readout_correction import (
    CalibrationData,
    MeasurementErrorMitigator,
    MitigationResult,
    create_measurement_mitigator,
)

from korvane.core import GateType

LOGGER = "korvane.mitigation.readout_correction"


def prepared_index(circuit):
    index = 0
    for gate in circuit.gates:
        assert gate.gate_type == GateType.X
        index ^= 1 << gate.targets[0]
    return index


class FlipExecutor:
    """Exact counts (SHOTS times the probability, as floats) of reading each state after preparing the basis
    state the X gates spell: qubit q flips with rate[q]; with `correlated`, qubit 1 also flips with that rate
    when qubit 0 is prepared as 1. Keys put qubit 0 last."""

    SHOTS = 2**20

    def __init__(self, rates, correlated=0.0, pad=True):
        self.rates, self.correlated, self.pad = rates, correlated, pad
        self.calls = []

    def distribution(self, prepared):
        n = len(self.rates)
        rates = list(self.rates)
        if self.correlated and prepared & 1:
            rates[1] = 1 - (1 - rates[1]) * (1 - self.correlated) - rates[1] * self.correlated
        p = np.ones(1)
        for q in reversed(range(n)):  # qubit n-1 most significant
            flip = rates[q]
            bit = prepared >> q & 1
            p = np.kron(p, [1 - flip, flip] if bit == 0 else [flip, 1 - flip])
        return p

    def __call__(self, circuit):
        n = circuit.n_qubits
        self.calls.append(circuit)
        p = self.distribution(prepared_index(circuit))
        key = (lambda i: format(i, f"0{n}b")) if self.pad else (lambda i: format(i, "b"))
        return {key(i): v * self.SHOTS for i, v in enumerate(p) if v > 0}


def single_matrix(rate):
    return np.array([[1 - rate, rate], [rate, 1 - rate]])


@pytest.fixture
def rates():
    return [0.02, 0.05, 0.11]


def test_records_are_dataclasses():
    assert [f.name for f in dataclasses.fields(CalibrationData)] == [
        "confusion_matrix",
        "mitigation_matrix",
        "n_qubits",
        "condition_number",
        "tensored",
    ]
    assert [f.name for f in dataclasses.fields(MitigationResult)] == [
        "mitigated_probabilities",
        "raw_probabilities",
        "total_variation_distance",
        "condition_number",
        "metadata",
    ]
    m = create_measurement_mitigator(5.9)
    assert (m.n_qubits, m.tensored, m.shots_per_calibration, m.calibration_data) == (5, True, 10000, None)
    with pytest.raises(TypeError, match="n_qubits"):
        MeasurementErrorMitigator("3")


def test_tensored_matrix_is_the_kron_of_single_qubit_matrices(rates, caplog):
    ex = FlipExecutor(rates)
    m = MeasurementErrorMitigator(3)
    singles = [m.calibrate_single_qubit(q, ex) for q in range(3)]
    for s, r in zip(singles, rates):
        np.testing.assert_allclose(s, single_matrix(r), atol=1e-15)
    ex.calls.clear()
    with caplog.at_level(logging.INFO, LOGGER):
        record = m.calibrate(ex)
    assert caplog.messages == ["Calibrating 3 qubits (tensored mode)"]
    assert [prepared_index(c) for c in ex.calls] == [0, 1, 0, 2, 0, 4]
    assert [len(c.gates) for c in m.get_calibration_circuits()] == [0, 1, 0, 1, 0, 1]
    expected = np.kron(singles[2], np.kron(singles[1], singles[0]))
    np.testing.assert_array_equal(record.confusion_matrix, expected)
    np.testing.assert_allclose(record.mitigation_matrix, np.linalg.inv(expected), atol=1e-12)
    assert record.condition_number == pytest.approx(np.linalg.cond(expected), rel=1e-12)
    assert record.tensored is True and record.n_qubits == 3 and m.calibration_data is record


def test_full_and_tensored_agree_only_for_independent_flips(rates):
    independent = FlipExecutor(rates)
    tensored = MeasurementErrorMitigator(3).calibrate(independent)
    full_m = MeasurementErrorMitigator(3, tensored=False)
    full = full_m.calibrate(independent)
    assert [prepared_index(c) for c in independent.calls[-8:]] == list(range(8))
    assert [sorted(g.targets[0] for g in c.gates) for c in full_m.get_calibration_circuits()] == [
        [],
        [0],
        [1],
        [0, 1],
        [2],
        [0, 2],
        [1, 2],
        [0, 1, 2],
    ]
    np.testing.assert_allclose(full.confusion_matrix, tensored.confusion_matrix, atol=1e-15)
    assert full.tensored is False
    correlated = FlipExecutor(rates, correlated=0.2)
    a = MeasurementErrorMitigator(3).calibrate(correlated).confusion_matrix
    b = MeasurementErrorMitigator(3, tensored=False).calibrate(correlated).confusion_matrix
    assert np.abs(a - b).max() > 0.05
    np.testing.assert_allclose(b.sum(axis=0), 1.0, atol=1e-15)


@pytest.mark.parametrize("correlated", [0.0, 0.2])
def test_mitigation_recovers_the_distribution_and_matches_numpy(rates, correlated):
    ex = FlipExecutor(rates, correlated)
    m = MeasurementErrorMitigator(3, tensored=False)
    record = m.calibrate(ex)
    true = np.array([0.4, 0.05, 0.1, 0.0, 0.2, 0.05, 0.0, 0.2])
    noisy = record.confusion_matrix @ true
    counts = {format(i, "03b"): v * 1e6 for i, v in enumerate(noisy)}
    for method in ("inversion", "least_squares"):
        result = m.mitigate_counts(counts, method)
        np.testing.assert_allclose(result.mitigated_probabilities, true, atol=1e-12)
        np.testing.assert_allclose(result.raw_probabilities, noisy, atol=1e-15)
        assert result.metadata == {"method": method, "n_qubits": 3, "tensored": False}
        assert result.total_variation_distance == pytest.approx(0.5 * np.abs(true - noisy).sum(), abs=1e-12)
    # against NumPy's own inverse and least squares on perturbed counts, after clipping
    rng = np.random.default_rng(3)
    raw = noisy + rng.normal(scale=0.01, size=8)
    raw = np.abs(raw) / np.abs(raw).sum()
    counts = {format(i, "03b"): v for i, v in enumerate(raw)}
    for method, reference in [
        ("inversion", np.linalg.inv(record.confusion_matrix) @ raw),
        ("least_squares", np.linalg.lstsq(record.confusion_matrix, raw)[0]),
    ]:
        clipped = np.maximum(reference, 0)
        np.testing.assert_allclose(
            m.mitigate(counts, method=method).mitigated_probabilities, clipped / clipped.sum(), atol=1e-12
        )


def counts_as(kind, counts):
    if kind == "Qiskit Counts":
        from qiskit.result import Counts

        return Counts(counts)
    if kind == "a read-only mapping":
        import types

        return types.MappingProxyType(counts)
    return collections.OrderedDict(counts)


# Mappings that are dicts in all but name (Qiskit's Counts is a dict subclass) are taken as the dict they hold.
@pytest.mark.parametrize("kind", ["Qiskit Counts", "a read-only mapping", "an OrderedDict"])
def test_counts_mappings_are_taken_as_dicts(rates, kind):
    if kind == "Qiskit Counts":
        pytest.importorskip("qiskit")
    m = MeasurementErrorMitigator(3)
    m.calibrate(FlipExecutor(rates))
    counts = {"000": 700, "101": 200, "111": 100}
    given = counts_as(kind, counts)
    for method in ("inversion", "least_squares"):
        expected = m.mitigate_counts(counts, method).mitigated_probabilities
        np.testing.assert_array_equal(m.mitigate_counts(given, method).mitigated_probabilities, expected)
        np.testing.assert_array_equal(m.mitigate(given, method).mitigated_probabilities, expected)
    np.testing.assert_array_equal(m._counts_to_probabilities(given), m._counts_to_probabilities(counts))


class MatrixExecutor:
    """Counts (SHOTS times the entry) of column `prepared` of an explicit [read][prepared] matrix."""

    SHOTS = 2**20

    def __init__(self, matrix):
        self.matrix = np.asarray(matrix, float)

    def __call__(self, circuit):
        n = circuit.n_qubits
        column = self.matrix[:, prepared_index(circuit)]
        return {format(j, f"0{n}b"): v * self.SHOTS for j, v in enumerate(column) if v != 0}


def asymmetric_matrix(p10, p01):
    """One qubit's [read][prepared] matrix: p10 = P(read 1 | prepared 0), p01 = P(read 0 | prepared 1)."""
    return np.array([[1 - p10, p01], [p10, 1 - p01]])


# Per qubit, a 0 -> 1 rate unlike its 1 -> 0 rate, and every qubit unlike the others.
ASYMMETRIC = [(0.02, 0.09), (0.13, 0.04), (0.06, 0.21)]


@pytest.mark.parametrize("tensored", [True, False])
@pytest.mark.parametrize("n", [1, 2, 3])
def test_asymmetric_readout_against_an_explicit_confusion_matrix(n, tensored):
    singles = [asymmetric_matrix(*r) for r in ASYMMETRIC[:n]]
    expected = functools.reduce(lambda acc, m: np.kron(m, acc), singles[1:], singles[0])  # qubit n-1 leftmost
    m = MeasurementErrorMitigator(n, tensored=tensored)
    record = m.calibrate(MatrixExecutor(expected))
    np.testing.assert_allclose(record.confusion_matrix, expected, atol=1e-14)
    np.testing.assert_allclose(record.mitigation_matrix, np.linalg.inv(expected), atol=1e-12)
    assert record.condition_number == pytest.approx(np.linalg.cond(expected), rel=1e-12)
    true = np.random.default_rng(n).dirichlet(np.ones(2**n))
    counts = {format(i, f"0{n}b"): v for i, v in enumerate(expected @ true)}
    for method in ("inversion", "least_squares"):
        np.testing.assert_allclose(m.mitigate_counts(counts, method).mitigated_probabilities, true, atol=1e-12)


def column_stochastic(rng, d, spread):
    m = np.eye(d) + spread * rng.random((d, d))
    return m / m.sum(axis=0)


# Full calibrations whose confusion matrices exercise the dense inverse, condition number and pseudo-inverse.
LINALG_CASES = {
    "random 8x8": column_stochastic(np.random.default_rng(1), 8, 0.3),
    "off-diagonal": np.eye(4)[[1, 2, 3, 0]] * 0.9 + 0.025,  # largest entries off the diagonal: rows swap
    "leading zero": np.array([[0.0, 0.7], [1.0, 0.3]]),
    "ill-conditioned": np.array(
        [[0.6, 0.6 + 1e-6, 0.1, 0.0], [0.4, 0.4 - 1e-6, 0.0, 0.2], [0.0, 0.0, 0.8, 0.1], [0.0, 0.0, 0.1, 0.7]]
    ),
    "singular 4x4": np.array([[0.6, 0.6, 0.1, 0.0], [0.4, 0.4, 0.0, 0.2], [0.0, 0.0, 0.8, 0.1], [0.0, 0.0, 0.1, 0.7]]),
}


@pytest.mark.parametrize("name", list(LINALG_CASES))
def test_full_calibration_linear_algebra_matches_numpy(name):
    matrix = LINALG_CASES[name]
    n = int(np.log2(len(matrix)))
    record = MeasurementErrorMitigator(n, tensored=False).calibrate(MatrixExecutor(matrix))
    confusion = record.confusion_matrix
    np.testing.assert_allclose(confusion, matrix, atol=1e-15)
    if name.startswith("singular"):
        assert record.condition_number == float("inf")
        np.testing.assert_allclose(record.mitigation_matrix, np.linalg.pinv(confusion), atol=1e-12)
        return
    cond = np.linalg.cond(confusion)
    assert record.condition_number == pytest.approx(cond, rel=1e-9)
    np.testing.assert_allclose(record.mitigation_matrix, np.linalg.inv(confusion), rtol=cond * 1e-14, atol=cond * 1e-14)


@pytest.mark.parametrize(
    "keys, expected",
    [
        ({"10": 1}, [0, 0, 1, 0]),  # "10": qubit 0 reads 0, qubit 1 reads 1
        ({"01": 300, "1": 200}, [0, 1, 0, 0]),  # one state under two keys: added
        ({"0000011": 4}, [0, 0, 0, 1]),  # leading zeros beyond the width
        ({"": 2, "1": 2}, [0.5, 0.5, 0, 0]),
        ({}, [0, 0, 0, 0]),  # no division for an empty mapping
    ],
)
def test_state_index_table(keys, expected):
    m = MeasurementErrorMitigator(2)
    np.testing.assert_allclose(m._counts_to_probabilities(keys), expected, atol=1e-15)


@pytest.mark.parametrize(
    "keys, error, text",
    [
        ({"2": 1}, ValueError, "invalid literal"),
        ({"100": 1}, IndexError, "beyond 2 qubits"),
        ({"x1": 1}, ValueError, "invalid literal"),
        ({"1": 0}, ZeroDivisionError, "division by zero"),
    ],
)
def test_bad_keys(keys, error, text):
    m = MeasurementErrorMitigator(2)
    with pytest.raises(error, match=text):
        m._counts_to_probabilities(keys)
    with pytest.raises(error, match=text):
        MeasurementErrorMitigator(2, tensored=False).calibrate_full(lambda c: keys)
    if error is ValueError:  # the single-qubit calibration reads the same keys
        with pytest.raises(ValueError, match=text):
            m.calibrate_single_qubit(0, lambda c: keys)


def test_unpadded_keys_and_qubit_order():
    perfect = FlipExecutor([0.0, 0.0], pad=False)  # state 1 comes back as "1", state 2 as "10"
    tensored = MeasurementErrorMitigator(2).calibrate(perfect)
    full = MeasurementErrorMitigator(2, tensored=False).calibrate(perfect)
    np.testing.assert_array_equal(tensored.confusion_matrix, np.eye(4))
    np.testing.assert_array_equal(full.confusion_matrix, np.eye(4))
    reversed_keys = lambda c: {format(prepared_index(c), "02b")[::-1]: 10}  # qubit 0 first
    swapped = MeasurementErrorMitigator(2, tensored=False).calibrate(reversed_keys).confusion_matrix
    np.testing.assert_array_equal(swapped, np.eye(4)[[0, 2, 1, 3]])
    assert MeasurementErrorMitigator(0, tensored=False).calibrate(lambda c: {"": 5}).confusion_matrix.tolist() == [
        [1.0]
    ]


def test_arguments_checked_before_any_run():
    calls = []

    def ex(c):
        calls.append(c)
        return {"0": 1}

    with pytest.raises(ValueError, match="qubit_index must be non-negative"):
        MeasurementErrorMitigator(2).calibrate_single_qubit(-1, ex)
    with pytest.raises(ValueError, match="at least one qubit"):
        MeasurementErrorMitigator(0).calibrate_tensored(ex)
    with pytest.raises(MemoryError, match="too large"):
        MeasurementErrorMitigator(64).calibrate(ex)
    with pytest.raises(MemoryError):
        MeasurementErrorMitigator(10**30, tensored=False).calibrate(ex)
    with pytest.raises(ValueError, match="non-negative"):
        MeasurementErrorMitigator(-1, tensored=False).calibrate(ex)
    assert calls == []


def record_with(matrix):
    m = MeasurementErrorMitigator(1, tensored=False)
    return m, lambda c: {"0": matrix[0][prepared_index(c)], "1": matrix[1][prepared_index(c)]}


@pytest.mark.parametrize(
    "matrix, condition, warnings",
    [
        ([[1, 0], [0, 1]], 1.0, []),
        ([[101.5 / 201, 99.5 / 201], [99.5 / 201, 101.5 / 201]], 100.5, ["High condition number 100.50"]),
        (
            [[1, 1], [0, 0]],
            float("inf"),
            ["Confusion matrix singular, using pseudo-inverse", "High condition number inf"],
        ),
    ],
)
def test_conditioning(matrix, condition, warnings, caplog):
    m, ex = record_with(matrix)
    with caplog.at_level(logging.WARNING, LOGGER):
        record = m.calibrate(ex)
    assert [msg.split(" - ")[0] for msg in caplog.messages] == warnings
    assert all(
        msg.endswith(" - mitigation may amplify statistical noise") for msg in caplog.messages if msg.startswith("High")
    )
    assert record.condition_number == pytest.approx(condition, rel=1e-9)
    expected = np.linalg.pinv(np.array(matrix, float)) if condition == float("inf") else np.linalg.inv(matrix)
    np.testing.assert_allclose(record.mitigation_matrix, expected, atol=1e-12)


def test_correction_errors_and_clipping(caplog):
    m = MeasurementErrorMitigator(2)
    with pytest.raises(ValueError, match="^Must calibrate before mitigation$"):
        m.mitigate_counts({"00": 1}, "bogus")
    with pytest.raises(TypeError, match="measured_counts"):
        m.mitigate_counts([("00", 1)])
    m.calibrate(FlipExecutor([0.0, 0.0]))
    with pytest.raises(ValueError, match="^measured_counts is empty$"):
        m.mitigate_counts({})
    with pytest.raises(ValueError, match="^Unknown method: Inversion$"):
        m.mitigate_counts({"00": 1}, "Inversion")
    with caplog.at_level(logging.INFO, LOGGER):
        result = m.mitigate({"00": 750, "11": 250})
    assert caplog.messages == ["Mitigation: TVD=0.0000, condition=1.00"]
    np.testing.assert_allclose(result.mitigated_probabilities, [0.75, 0, 0, 0.25], atol=1e-15)
    assert result.metadata["method"] == "least_squares"
    # every full-mode run returned nothing: an all-zero confusion matrix, so nothing survives the clipping
    dead = MeasurementErrorMitigator(1, tensored=False)
    dead.calibrate(lambda c: {})
    for method in ("inversion", "least_squares"):
        with pytest.raises(ValueError, match="^Mitigated distribution has zero total after clipping$"):
            dead.mitigate_counts({"0": 3}, method)
    # a negative least-squares component is clipped and the rest renormalised
    skewed = MeasurementErrorMitigator(1, tensored=False)
    skewed.calibrate(lambda c: {"0": 9, "1": 1} if prepared_index(c) == 0 else {"0": 1, "1": 9})
    out = skewed.mitigate_counts({"0": 95, "1": 5})
    np.testing.assert_allclose(out.mitigated_probabilities, [1.0, 0.0], atol=1e-15)


def test_least_squares_follows_a_reassigned_confusion_matrix():
    m = MeasurementErrorMitigator(1, tensored=False)
    record = m.calibrate(lambda c: {format(prepared_index(c), "b"): 1})
    np.testing.assert_allclose(m.mitigate_counts({"0": 1, "1": 3}).mitigated_probabilities, [0.25, 0.75])
    record.confusion_matrix = np.array([[0.0, 1.0], [1.0, 0.0]])
    np.testing.assert_allclose(m.mitigate_counts({"0": 1, "1": 3}).mitigated_probabilities, [0.75, 0.25])


@pytest.mark.parametrize(
    "probabilities, shots, expected",
    [
        ([0.5, 0.5, 0, 0], 1000, {"00": 500, "01": 500}),
        ([0.75, 1e-10, 0.24, 0.01], 10, {"00": 7, "10": 2, "11": 0}),
        ([0, 0, 0, 0, 0.9], 10.7, {"100": 9}),
        ([float("nan"), -0.5, 1.0], 3, {"10": 3}),
    ],
)
def test_probabilities_to_counts(probabilities, shots, expected):
    assert MeasurementErrorMitigator(2)._probabilities_to_counts(probabilities, shots) == expected


def test_probabilities_to_counts_overflow():
    with pytest.raises(OverflowError):
        MeasurementErrorMitigator(1)._probabilities_to_counts([float("inf")], 1)


def test_failed_calibration_keeps_the_earlier_record():
    m = MeasurementErrorMitigator(1)
    first = m.calibrate(FlipExecutor([0.1]))

    def broken(c):
        raise RuntimeError("device offline")

    with pytest.raises(RuntimeError, match="device offline"):
        m.calibrate(broken)
    with pytest.raises(ZeroDivisionError):
        m.calibrate(lambda c: {})
    assert m.calibration_data is first
