"""Hybrid model wrappers: stage order, calls through the main methods, the layer's parameters and copies."""

import inspect
from typing import Callable, Optional, get_type_hints

import numpy as np
import pytest
from korvane.workflows.hybrid_patterns import (
    ClassicalPostprocessor,
    QuantumClassicalHybrid,
    QuantumLayer,
    QuantumPreprocessor,
    create_hybrid_model,
)

from korvane.core import UnifiedCircuit
from korvane.workflows import hybrid_patterns


class Stage:
    """A recording stage; `falsy` makes it false in a truth test."""

    def __init__(self, name, log, falsy=False):
        self.name, self.log, self.falsy = name, log, falsy

    def __call__(self, x):
        self.log.append(self.name)
        return (self.name, x)

    def __bool__(self):
        return not self.falsy


@pytest.mark.parametrize(
    "pre, post, expected, order",
    [
        (False, False, ("q", 1), ["q"]),
        (True, False, ("q", ("pre", 1)), ["pre", "q"]),
        (False, True, ("post", ("q", 1)), ["q", "post"]),
        (True, True, ("post", ("q", ("pre", 1))), ["pre", "q", "post"]),
    ],
)
@pytest.mark.parametrize("falsy", [False, True])
def test_stage_order(pre, post, expected, order, falsy):
    log = []
    model = QuantumClassicalHybrid(
        Stage("q", log, falsy), Stage("pre", log, falsy) if pre else None, Stage("post", log, falsy) if post else None
    )
    assert model.forward(1) == expected and log == order
    log.clear()
    assert model(1) == expected and log == order


def test_forward_returns_the_quantum_result_itself():
    result = object()
    assert QuantumClassicalHybrid(lambda x: result)(np.zeros(2)) is result


def test_stages_are_read_at_each_call_and_errors_stop_the_chain():
    model = QuantumClassicalHybrid(lambda x: x + 1)
    assert model(1) == 2
    model.classical_postprocessor = lambda x: x * 10
    assert model(1) == 20
    log = []
    model.quantum_component = lambda x: 1 / 0
    model.classical_postprocessor = log.append
    with pytest.raises(ZeroDivisionError):
        model(1)
    assert log == []
    with pytest.raises(TypeError):
        QuantumClassicalHybrid(None)(1)


def test_calls_go_through_the_main_methods():
    class Hybrid(QuantumClassicalHybrid):
        def forward(self, x):
            return "overridden"

    class Pre(QuantumPreprocessor):
        def encode(self, data):
            return "encoded"

    class Layer(QuantumLayer):
        def forward(self, x):
            return "layer"

    class Post(ClassicalPostprocessor):
        def process(self, quantum_output):
            return "processed"

    assert [Hybrid(None)(1), Pre(None, 1)(1), Layer(None, 1, 0)(1), Post(None)(1)] == [
        "overridden",
        "encoded",
        "layer",
        "processed",
    ]


def test_wrappers_delegate():
    pre = QuantumPreprocessor(lambda d: ("circuit", d), 4.0)
    post = ClassicalPostprocessor(lambda y: y * 2)
    assert (pre.n_qubits, pre.encode(3), pre(3)) == (4, ("circuit", 3), ("circuit", 3))
    assert (post.process(3), post(3)) == (6, 6)
    model = QuantumClassicalHybrid(lambda c: len(c), pre, post)  # wrappers as stages
    assert model(9) == 4


def test_create_hybrid_model_keeps_the_callables():
    q, pre, post = (lambda x: x), (lambda x: x), (lambda x: x)
    model = create_hybrid_model(q)
    assert type(model) is QuantumClassicalHybrid
    assert (model.quantum_component, model.classical_preprocessor, model.classical_postprocessor) == (q, None, None)
    model = create_hybrid_model(q, postprocessing=post, preprocessing=pre)
    assert model.quantum_component is q and model.classical_preprocessor is pre
    assert model.classical_postprocessor is post


def test_create_hybrid_model_uses_the_module_class(monkeypatch):
    class Hybrid(QuantumClassicalHybrid):
        pass

    monkeypatch.setattr(hybrid_patterns, "QuantumClassicalHybrid", Hybrid)
    assert type(create_hybrid_model(len)) is Hybrid


# ------------------------------------------------------------------ QuantumLayer


def test_initial_parameters_follow_numpys_global_generator():
    np.random.seed(0)
    layer = QuantumLayer(None, 3.9, 5.2)
    np.random.seed(0)
    expected = np.random.randn(5) * 0.1
    assert (layer.n_qubits, layer.n_parameters) == (3, 5)
    assert type(layer.n_qubits) is int
    assert layer.parameters.dtype == np.float64 and layer.parameters.tobytes() == expected.tobytes()
    assert not np.array_equal(QuantumLayer(None, 1, 5).parameters, QuantumLayer(None, 1, 5).parameters)


def test_initial_parameter_statistics():
    p = QuantumLayer(None, 2, 20_000).parameters
    assert abs(p.mean()) < 0.005 and abs(p.std() - 0.1) < 0.005


@pytest.mark.parametrize(
    "args, name, got",
    [
        (("2", 3), "n_qubits", "str"),
        ((None, 3), "n_qubits", "NoneType"),
        ((2, None), "n_parameters", "NoneType"),
        (("2", None), "n_qubits", "str"),
    ],
)
def test_integer_arguments(args, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected int, got {got}\)$"):
        QuantumLayer(None, *args)
    if len(args) == 2 and name == "n_qubits":
        with pytest.raises(TypeError, match=r"^Argument 'n_qubits' has incorrect type"):
            QuantumPreprocessor(None, args[0])


def test_integer_argument_limits():
    with pytest.raises(ValueError):
        QuantumLayer(None, 1, -1)
    with pytest.raises(ValueError):
        QuantumLayer(None, float("nan"), 1)
    with pytest.raises(OverflowError):
        QuantumLayer(None, 1, float("inf"))


def test_parameter_copies():
    layer = QuantumLayer(lambda x, p: (x, p), 2, 3)
    given = np.array([1.0, 2.0, 3.0])
    layer.update_parameters(given)
    given[0] = 99.0
    out = layer.get_parameters()
    out[1] = 99.0
    np.testing.assert_array_equal(layer.parameters, [1.0, 2.0, 3.0])
    x, p = layer.forward("x")
    assert x == "x" and p is layer.parameters  # the stored array itself
    layer.update_parameters(np.ones((3, 2)))  # only the length is compared
    assert layer.parameters.shape == (3, 2)


@pytest.mark.parametrize("expected, given", [(4, [1.0, 2.0, 3.0]), (0, [1.0]), (2, np.zeros((3, 2)))])
def test_wrong_length(expected, given):
    layer = QuantumLayer(None, 1, expected)
    before = layer.get_parameters()
    with pytest.raises(ValueError, match=rf"^Expected {expected} parameters, got {len(given)}$"):
        layer.update_parameters(given)
    assert layer.get_parameters().tobytes() == before.tobytes()
    with pytest.raises(TypeError):
        layer.update_parameters(5.0)


def test_empty_layer():
    layer = QuantumLayer(None, 0, 0)
    assert layer.parameters.shape == (0,)
    layer.update_parameters(np.array([]))
    assert layer.get_parameters().shape == (0,)


def test_module_names():
    from korvane.ml.variational_layer import QuantumLayer as MLLayer

    assert hybrid_patterns.UnifiedCircuit is UnifiedCircuit and hybrid_patterns.np is np
    assert QuantumLayer is not MLLayer


def test_declared_types():
    array = np.ndarray
    assert get_type_hints(QuantumClassicalHybrid.__init__) == {
        "quantum_component": Callable,
        "classical_preprocessor": Optional[Callable],
        "classical_postprocessor": Optional[Callable],
    }
    assert get_type_hints(QuantumClassicalHybrid.forward) == {"x": array, "return": array}
    assert get_type_hints(QuantumPreprocessor.__init__) == {
        "encoding_circuit": Callable[[array], UnifiedCircuit],
        "n_qubits": int,
    }
    assert get_type_hints(QuantumPreprocessor.encode) == {"data": array, "return": UnifiedCircuit}
    assert get_type_hints(QuantumLayer.__init__)["circuit_builder"] == Callable[[array, array], UnifiedCircuit]
    assert get_type_hints(QuantumLayer.forward) == {"x": array, "return": UnifiedCircuit}
    assert get_type_hints(QuantumLayer.update_parameters) == {"new_parameters": array, "return": type(None)}
    assert inspect.signature(QuantumLayer.get_parameters).return_annotation is array
    assert get_type_hints(ClassicalPostprocessor.__init__) == {"processing_function": Callable[[array], array]}
    assert get_type_hints(ClassicalPostprocessor.process) == {"quantum_output": array, "return": array}
    assert get_type_hints(create_hybrid_model) == {
        "quantum_circuit": Callable,
        "preprocessing": Optional[Callable],
        "postprocessing": Optional[Callable],
        "return": QuantumClassicalHybrid,
    }
