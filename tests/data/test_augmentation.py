"""Quantum, classical and hybrid data augmentation: draws against NumPy's, argument errors, the pipeline."""

import logging
import sys

import numpy as np
import pytest
from korvane.data.augmentation import (
    AugmentationPipeline,
    ClassicalAugmentation,
    HybridAugmentation,
    QuantumAugmentation,
    create_augmentation,
)

from korvane.data import augmentation as M

LOGGER = "korvane.data.augmentation"


def reference_apply(data, rs, r=0.1, sigma=0.01, rot=0.1, p=0.5):
    """The augmenter's steps written out in NumPy, drawing from `rs` in the same order."""
    out = data.copy()
    if rs.rand() < p:
        shifts = rs.uniform(-r, r, size=out.shape)
        out = out * np.exp(1j * shifts) if np.iscomplexobj(out) else out + shifts
    if rs.rand() < p:
        out = out + rs.normal(0, sigma, size=out.shape)
        if out.ndim == 2:
            n = np.linalg.norm(out, axis=1, keepdims=True)
            out = out / np.where(n == 0, 1, n)
    if rs.rand() < p:
        angles = rs.uniform(-rot, rot, size=out.shape[0])
        if out.ndim == 2 and out.shape[1] >= 2:
            rotated = out.copy()
            c, s = np.cos(angles), np.sin(angles)
            rotated[:, 0] = c * out[:, 0] - s * out[:, 1]
            rotated[:, 1] = s * out[:, 0] + c * out[:, 1]
            out = rotated
    return out


@pytest.mark.parametrize("p", [0.5, 1.0, 0.0])
@pytest.mark.parametrize(
    "shape, complex_", [((6, 4), False), ((6, 4), True), ((5,), False), ((3, 1), False), ((2, 3, 3), False)]
)
def test_quantum_draws_match_numpy(p, shape, complex_):
    rs = np.random.RandomState(1)
    data = rs.rand(*shape) + (1j * rs.rand(*shape) if complex_ else 0)
    before = data.copy()
    aug = QuantumAugmentation(probability=p, random_seed=7)
    ref = np.random.RandomState(7)
    for _ in range(5):
        got = aug.apply(data)
        want = reference_apply(data, ref, p=p)
        assert got.dtype == want.dtype and np.array_equal(got, want)
    assert np.array_equal(data, before)
    assert np.array_equal(aug.rng.get_state()[1], ref.get_state()[1])


def test_probability_zero_advances_by_three_draws():
    aug = QuantumAugmentation(probability=0, random_seed=3)
    data = np.ones((2, 2))
    out = aug.apply(data)
    assert out is not data and np.array_equal(out, data)
    ref = np.random.RandomState(3)
    ref.rand(3)
    assert aug.rng.rand() == ref.rand()


def test_quantum_step_properties():
    aug = QuantumAugmentation(phase_shift_range=1.0, amplitude_noise=0.0, probability=1, random_seed=0)
    z = np.exp(1j * np.arange(8.0)).reshape(2, 4) * 3
    assert np.allclose(np.abs(aug._phase_shift(z)), 3)
    data = np.array([[3.0, 4.0, 0.0], [0.0, 0.0, 0.0]])
    noisy = aug._amplitude_noise(data)
    assert np.allclose(noisy[0], [0.6, 0.8, 0.0]) and np.array_equal(noisy[1], [0, 0, 0])
    assert np.allclose(np.linalg.norm(aug.apply(np.random.rand(4, 5)), axis=1), 1)
    ints = np.array([[10, 0], [0, 10]])
    assert aug._random_rotation(ints).dtype == ints.dtype
    one_col = np.ones((3, 1))
    assert aug._random_rotation(one_col) is one_col


def test_quantum_attributes_log_and_seeded_repeat(caplog):
    with caplog.at_level(logging.INFO, LOGGER):
        aug = QuantumAugmentation(1, 0, 2, 1)
    assert caplog.messages == ["Initialized QuantumAugmentation: phase_shift=1.0, amplitude_noise=0.0, rotation=2.0"]
    assert (aug.phase_shift_range, aug.amplitude_noise, aug.rotation_range, aug.probability) == (1.0, 0.0, 2.0, 1.0)
    assert type(aug.probability) is float
    x = np.random.rand(4, 3)
    a, b = QuantumAugmentation(random_seed=5.9), QuantumAugmentation(random_seed=5)
    assert all(np.array_equal(a.apply(x), b.apply(x)) for _ in range(4))


@pytest.mark.parametrize("kwargs", [{"probability": None}, {"probability": "0.1"}, {"random_seed": "1"}])
def test_quantum_argument_errors(kwargs):
    with pytest.raises(TypeError):
        QuantumAugmentation(**kwargs)


# ------------------------------------------------------------------ ClassicalAugmentation


@pytest.fixture
def no_albumentations(monkeypatch):
    monkeypatch.setitem(sys.modules, "albumentations", None)


def test_classical_without_library_passes_through(no_albumentations, caplog):
    with caplog.at_level(logging.INFO, LOGGER):
        aug = ClassicalAugmentation()
        x = np.zeros((2, 4, 4))
        assert aug.apply(x) is x and aug.apply(x) is x
    assert aug.albumentations_available is False and aug.pipeline is None
    assert caplog.messages == [
        "albumentations not available. Install with: pip install albumentations",
        "Initialized ClassicalAugmentation with transforms: ['horizontal_flip', 'rotate']",
        "Albumentations not available, returning original data",
        "Albumentations not available, returning original data",
    ]


@pytest.mark.parametrize(
    "kwargs", [{"transforms": ("rotate",)}, {"albumentations_config": [("Blur", {})]}, {"probability": None}]
)
def test_classical_argument_types(no_albumentations, kwargs):
    with pytest.raises(TypeError):
        ClassicalAugmentation(**kwargs)


@pytest.fixture
def A():
    return pytest.importorskip("albumentations")


def test_classical_default_pipeline(A):
    aug = ClassicalAugmentation([])
    assert aug.transforms == ["horizontal_flip", "rotate"]
    kinds = [type(t) for t in aug.pipeline.transforms]
    assert kinds == [A.HorizontalFlip, A.Rotate]
    assert [t.p for t in aug.pipeline.transforms] == [0.5, 0.5]


def test_classical_config_route_equals_numpy_flip(A):
    aug = ClassicalAugmentation(
        ["blur"], {"HorizontalFlip": {"p": 1.0}, "NoSuchTransform": {}, "Compose": {}, "__version__": {}}, 0.0
    )
    assert [type(t) for t in aug.pipeline.transforms] == [A.HorizontalFlip]
    img = np.random.RandomState(0).randint(0, 256, size=(3, 6, 5, 3)).astype(np.uint8)
    out = aug.apply(img)
    assert out.dtype == np.float32 and out.min() >= 0 and out.max() <= 1
    assert np.array_equal(out, img[:, :, ::-1].astype(np.float32) / 255.0)


@pytest.mark.parametrize(
    "image, entered",
    [
        (np.array([[300.0, -5.0], [2.0, 3.0]]), [[255, 0], [2, 3]]),
        (np.array([[-1.0, -0.5], [0.5, 1.0]]), [[0, 0], [127, 255]]),
        (np.array([[0, 1], [1, 0]], dtype=np.uint8), [[0, 255], [255, 0]]),
        (np.array([[7, 200], [1, 0]], dtype=np.uint8), [[7, 200], [1, 0]]),
    ],
)
def test_classical_uint8_entry_clips(A, image, entered):
    aug = ClassicalAugmentation(["none"])  # an empty pipeline shows what entered it
    out = aug.apply(image[None])
    assert np.array_equal(np.round(out[0] * 255).astype(int), entered)


def test_classical_refuses_non_mapping_params(A):
    with pytest.raises(TypeError):
        ClassicalAugmentation(albumentations_config={"HorizontalFlip": [1.0]})


# ------------------------------------------------------------------ hybrid, pipeline, factory


def test_hybrid_defaults_equal_quantum(no_albumentations, caplog):
    with caplog.at_level(logging.INFO, LOGGER):
        h = HybridAugmentation(classical_transforms=[], apply_classical_first="", quantum_config={"random_seed": 7})
    assert caplog.messages[-1] == "Initialized HybridAugmentation: classical_first=False"
    assert h.classical_aug is None and h.quantum_aug.probability == 0.5 and h.apply_classical_first is False
    x = np.random.rand(4, 3)
    ref = QuantumAugmentation(random_seed=7)
    assert all(np.array_equal(h.apply(x), ref.apply(x)) for _ in range(3))
    with pytest.raises(TypeError):
        HybridAugmentation(quantum_config={"probability": 1.0})
    with pytest.raises(TypeError):
        HybridAugmentation(classical_transforms=("rotate",))


@pytest.mark.parametrize("classical_first", [True, False])
def test_hybrid_order(classical_first):
    h = HybridAugmentation(["horizontal_flip"], apply_classical_first=classical_first)
    seen = []

    class Step:
        def __init__(self, name):
            self.name = name

        def apply(self, d):
            seen.append(self.name)
            return d

    h.classical_aug, h.quantum_aug = Step("classical"), Step("quantum")
    h.apply(np.zeros((1, 2, 2)))
    assert seen == (["classical", "quantum"] if classical_first else ["quantum", "classical"])


def test_pipeline(caplog):
    q1, q2 = QuantumAugmentation(random_seed=1), QuantumAugmentation(random_seed=2)
    with caplog.at_level(logging.INFO, LOGGER):
        pipe = AugmentationPipeline([q1, q2])
    assert caplog.messages == ["Initialized AugmentationPipeline with 2 augmentations"]
    x = np.random.rand(3, 2)
    r1, r2 = QuantumAugmentation(random_seed=1), QuantumAugmentation(random_seed=2)
    assert np.array_equal(pipe(x), r2.apply(r1.apply(x)))
    assert AugmentationPipeline([])(x) is x
    with pytest.raises(TypeError):
        AugmentationPipeline((q1,))
    with pytest.raises(AttributeError):
        AugmentationPipeline([np.sqrt]).apply(x)


def test_create_augmentation(no_albumentations):
    assert type(create_augmentation()) is QuantumAugmentation
    assert type(create_augmentation("classical")) is ClassicalAugmentation
    assert type(create_augmentation("hybrid", apply_classical_first=False)) is HybridAugmentation
    with pytest.raises(
        ValueError, match=r"^Unsupported augmentation type: mixup\. Use 'quantum', 'classical', or 'hybrid'$"
    ):
        create_augmentation("mixup")
    with pytest.raises(ValueError):
        create_augmentation("Quantum")
    with pytest.raises(TypeError):
        create_augmentation(None)
    with pytest.raises(TypeError):
        create_augmentation("quantum", nope=1)


def test_module_surface():
    assert M.np is np and M.logger.name == LOGGER
