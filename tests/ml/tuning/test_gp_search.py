"""BayesianOptimizer on the bayesian-optimization library, against the library used directly, with its calls
recorded; and its seeded random fallback, against numpy.random.RandomState."""

import collections
import functools
import logging
import sys

import numpy as np
import pytest

from builders.logs import messages
from korvane.ml.tuning import BayesianOptimizer

LOGGER = "korvane.ml.tuning.gp_search"
MISSING = (
    "bayesian-optimization not available. Install with: pip install bayesian-optimization\n"
    "Falling back to random search."
)


lines = functools.partial(messages, logger=LOGGER)


@pytest.fixture
def library():
    return pytest.importorskip("bayes_opt")


@pytest.fixture
def without_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "bayes_opt", None)


def bumpy(params):
    return float(np.sin(params["x"]) * params["y"])


BOUNDS = {"x": (0, 6), "y": (1, 3)}


def test_library_path_equals_the_library_used_directly(library):
    optimizer = BayesianOptimizer(dict(BOUNDS), "max", random_seed=7, verbose=0, n_init_points=3)
    assert optimizer.bayes_opt_available is True and optimizer.BayesianOptimization is library.BayesianOptimization
    best_params, best_score = optimizer.optimize(bumpy, 6)
    direct = library.BayesianOptimization(f=lambda **kw: bumpy(kw), pbounds=dict(BOUNDS), random_state=7, verbose=0)
    direct.maximize(init_points=3, n_iter=3)
    assert best_params == direct.max["params"] and best_score == direct.max["target"]
    assert len(optimizer.results) == 6 and all(list(e) == ["params", "score"] for e in optimizer.results)
    assert [e["score"] for e in optimizer.results] == [r["target"] for r in direct.res]
    assert any(not float(e["params"]["x"]).is_integer() for e in optimizer.results)


def test_library_path_under_min(library, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    optimizer = BayesianOptimizer({"x": (4, 12)}, "min", random_seed=7)
    caplog.clear()
    best_params, best_score = optimizer.optimize(lambda p: 0.25 if p["x"] > 6 else 1.0, 6)
    assert best_score == 0.25 and best_params["x"] > 6
    assert {e["score"] for e in optimizer.results} <= {0.25, 1.0}
    assert lines(caplog) == [
        "Starting Bayesian optimization with 6 trials",
        f"Optimization complete. Best score: 0.250000, Best params: {best_params}",
    ]
    assert optimizer.get_best_score() == 0.25 and optimizer.get_best_params() is optimizer.best_params


class Recording:
    """Stands in for the library's class: records how it is made and asked, evaluates f once per init point."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        Recording.made.append(self)

    def maximize(self, **kwargs):
        self.asked = kwargs
        self.answers = [self.kwargs["f"](x=float(i)) for i in range(kwargs["init_points"])]
        self.max = {"params": {"x": 0.0}, "target": self.answers[0]}


@pytest.mark.parametrize(
    "scoring, verbose, n_trials, library_verbose, n_iter",
    [
        ("max", 1, 3, 0, -2),
        ("max", 2, 50, 1, 45),
        ("min", 0, 5, 0, 0),
        ("max", True, 9, 0, 4),
        ("min", -1, 5, 0, 0),
    ],
)
def test_library_calls(library, monkeypatch, scoring, verbose, n_trials, library_verbose, n_iter):
    optimizer = BayesianOptimizer({"x": (0, 1)}, scoring, random_seed=3, verbose=verbose)
    monkeypatch.setattr(optimizer, "BayesianOptimization", Recording)
    Recording.made.clear()
    best = optimizer.optimize(lambda p: p["x"] + 1, n_trials)
    made = Recording.made[0]
    assert list(made.kwargs) == ["f", "pbounds", "random_state", "verbose"]
    assert made.kwargs["pbounds"] is optimizer.param_bounds and made.kwargs["random_state"] == 3
    assert made.kwargs["verbose"] == library_verbose and made.asked == {"init_points": 5, "n_iter": n_iter}
    assert made.answers == ([-1.0, -2.0, -3.0, -4.0, -5.0] if scoring == "min" else [1.0, 2.0, 3.0, 4.0, 5.0])
    assert [e["score"] for e in optimizer.results] == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert best == ({"x": 0.0}, 1.0)
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        made.kwargs["f"](0.5)


def test_library_path_catches_nothing(library):
    optimizer = BayesianOptimizer({"x": (0, 1)}, random_seed=1, verbose=0)
    calls = []

    def fourth_fails(params):
        calls.append(params)
        if len(calls) == 4:
            raise LookupError("fourth")
        return 1.0

    with pytest.raises(LookupError, match="fourth"):
        optimizer.optimize(fourth_fails, 10)
    assert len(optimizer.results) == 3 and (optimizer.best_params, optimizer.best_score) == (None, None)
    minimizer = BayesianOptimizer({"x": (0, 1)}, "min", random_seed=1, verbose=0)
    with pytest.raises(TypeError):
        minimizer.optimize(lambda p: None, 3)  # the score cannot be negated: recorded, then the error
    assert minimizer.results[0]["score"] is None


def test_fallback_is_numpys_seeded_sequence(without_library, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    optimizer = BayesianOptimizer({"n_qubits": (4, 12), "lr": (0.1, 0.2)}, random_seed=42)
    assert lines(caplog) == [MISSING, "BayesianOptimizer initialized: 2 parameters"]
    assert optimizer.bayes_opt_available is False and not hasattr(optimizer, "BayesianOptimization")
    optimizer.optimize(lambda p: p["lr"], 3)
    optimizer.optimize(lambda p: p["lr"], 3)
    rs = np.random.RandomState(42)
    sequence = [{"n_qubits": rs.uniform(4, 12), "lr": rs.uniform(0.1, 0.2)} for _ in range(3)]
    assert [e["params"] for e in optimizer.results] == sequence + sequence  # a new generator at every call
    assert all(
        4 <= e["params"]["n_qubits"] < 12 and not e["params"]["n_qubits"].is_integer() for e in optimizer.results
    )


def test_fallback_new_bests(without_library, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    optimizer = BayesianOptimizer({"x": (0, 1)}, "max", random_seed=0)
    scores = iter([0.5, 0.9, 0.9])
    caplog.clear()
    best_params, best_score = optimizer.optimize(lambda p: next(scores), 3)
    assert lines(caplog) == [
        "Using random search fallback",
        "Trial 0: New best = 0.500000",
        "Trial 1: New best = 0.900000",
    ]
    assert best_params == optimizer.results[1]["params"] and best_params is not optimizer.results[1]["params"]


def test_fallback_bounds_are_unpacked_outside_the_handler(without_library):
    for bounds, error, message in [
        ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
        ((1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
        (("a", "b"), ValueError, "could not convert string to float: 'a'"),
    ]:
        optimizer = BayesianOptimizer({"x": bounds}, verbose=0)
        with pytest.raises(error) as info:
            optimizer.optimize(lambda p: 1.0, 2)
        assert message is None or str(info.value) == message
        assert optimizer.results == []


def test_fallback_is_called_through_the_object(without_library):
    class Counting(BayesianOptimizer):
        def _sampled_search_fallback(self, objective_fn, n_trials):
            return ("fallback", n_trials)

    assert Counting({}).optimize(print, 2.9) == ("fallback", 2)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (
            (collections.OrderedDict(),),
            {},
            TypeError,
            "Argument 'param_bounds' has incorrect type (expected dict, got collections.OrderedDict)",
        ),
        (({}, None), {}, TypeError, "Argument 'scoring' has incorrect type (expected str, got NoneType)"),
        (({},), {"random_seed": "7"}, TypeError, "Argument 'random_seed' has incorrect type (expected int, got str)"),
        (({},), {"verbose": None}, TypeError, "Argument 'verbose' has incorrect type (expected int, got NoneType)"),
        (
            ({},),
            {"n_init_points": "5"},
            TypeError,
            "Argument 'n_init_points' has incorrect type (expected int, got str)",
        ),
        (({}, "MAX"), {}, ValueError, "scoring must be 'min' or 'max', got: MAX"),
    ],
)
def test_constructor_refusals(without_library, caplog, args, kwargs, error, message):
    caplog.set_level(logging.INFO, LOGGER)
    with pytest.raises(error) as info:
        BayesianOptimizer(*args, **kwargs)
    assert str(info.value) == message and lines(caplog) == []  # before the import's warning


def test_constructor_conversions(without_library, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    bounds = {}
    optimizer = BayesianOptimizer(bounds, random_seed=42.9, verbose=True, n_init_points=np.int64(3))
    assert optimizer.param_bounds is bounds and (optimizer.random_seed, optimizer.verbose) == (42, 1)
    assert type(optimizer.n_init_points) is int and optimizer.n_init_points == 3
    assert list(vars(optimizer)) == [
        "param_bounds",
        "scoring",
        "random_seed",
        "verbose",
        "n_init_points",
        "bayes_opt_available",
        "results",
        "best_params",
        "best_score",
    ]
    assert lines(caplog) == [MISSING, "BayesianOptimizer initialized: 0 parameters"]
