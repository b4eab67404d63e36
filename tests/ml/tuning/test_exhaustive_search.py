"""GridSearch's walk: itertools.product's order (scikit-learn's ParameterGrid for the set of settings), the
laziness of the odometer, trial counting and the constructor's checks."""

import collections
import functools
import itertools
import logging
import math
import tracemalloc

import pytest

from builders.logs import messages
from korvane.ml.tuning import GridSearch

LOGGER = "korvane.ml.tuning.exhaustive_search"


lines = functools.partial(messages, logger=LOGGER)


def walked(grid, **kw):
    calls = []
    GridSearch(grid, verbose=False).search(lambda p: calls.append(dict(p)) or 0.0, **kw)
    return calls


@pytest.mark.parametrize(
    "grid",
    [
        {"lr": [0.001, 0.01], "depth": [2, 3, 4]},
        {"b": ("x", "y"), "a": range(3), "c": [None]},
        {"only": [1, 2, 3]},
        {"a": [1], "b": [], "c": [2]},
    ],
)
def test_order_is_itertools_product(grid):
    calls = walked(grid)
    assert [tuple(c.values()) for c in calls] == list(itertools.product(*grid.values()))
    assert all(list(c) == list(grid) for c in calls)


def test_settings_equal_parameter_grid():
    model_selection = pytest.importorskip("sklearn.model_selection")
    grid = {"lr": [0.001, 0.01], "depth": [2, 3, 4], "act": ["relu", "tanh"]}
    as_set = lambda settings: {tuple(sorted(s.items())) for s in settings}  # ParameterGrid sorts the names
    assert as_set(walked(grid)) == as_set(model_selection.ParameterGrid(grid)) and len(walked(grid)) == 12


def test_walk_logs_and_numbers(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    search = GridSearch({"lr": [0.001, 0.01], "depth": [2, 3, 4]})
    best = search.search(lambda p: -p["lr"] * p["depth"])
    assert best == ({"lr": 0.01, "depth": 4}, -0.04)
    assert [e["trial"] for e in search.results] == [0, 1, 2, 3, 4, 5]
    assert lines(caplog) == [
        "GridSearch initialized: 2 parameters, 6 combinations",
        "Starting grid search over 6 combinations",
        "Trial 0/6: New best score = -0.002000",
        "Trial 1/6: New best score = -0.003000",
        "Trial 2/6: New best score = -0.004000",
        "Trial 3/6: New best score = -0.020000",
        "Trial 4/6: New best score = -0.030000",
        "Trial 5/6: New best score = -0.040000",
        "Grid search complete. Best score: -0.040000, Best params: {'lr': 0.01, 'depth': 4}",
    ]


@pytest.mark.parametrize(
    "grid, combinations, calls, messages",
    [
        (
            {},
            1,
            [{}],
            [
                "GridSearch initialized: 0 parameters, 1 combinations",
                "Starting grid search over 1 combinations",
                "Trial 0/1: New best score = 1.000000",
                "Grid search complete. Best score: 1.000000, Best params: {}",
            ],
        ),
        (
            {"a": []},
            0,
            [],
            [
                "GridSearch initialized: 1 parameters, 0 combinations",
                "Starting grid search over 0 combinations",
                "Grid search complete. Best score: inf, Best params: None",
            ],
        ),
    ],
)
def test_empty_grids(caplog, grid, combinations, calls, messages):
    caplog.set_level(logging.INFO, LOGGER)
    search = GridSearch(grid)
    seen = []
    assert search.search(lambda p: seen.append(p) or 1.0) == ((calls[0], 1.0) if calls else (None, math.inf))
    assert seen == calls and search.n_combinations == combinations and lines(caplog) == messages


def test_failed_trials_do_not_count(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    search = GridSearch({"x": [1, 2, 3, 4, 5, 6]}, verbose=False)
    seen = []

    def objective(p):
        seen.append(p["x"])
        if p["x"] == 1:
            raise RuntimeError("first fails")
        return p["x"]

    search.search(objective, n_trials=2)
    assert seen == [1, 2, 3] and [(e["params"]["x"], e["trial"]) for e in search.results] == [(2, 0), (3, 1)]
    assert lines(caplog)[-1] == "Error evaluating params {'x': 1}: first fails"


def test_new_best_line_shows_the_grid_size_under_a_limit(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    search = GridSearch({"a": [1, 2, 3], "b": [1, 2, 3], "c": [1, 2, 3]})
    search.search(lambda p: 1.0, n_trials=3)
    assert lines(caplog)[2] == "Trial 0/27: New best score = 1.000000" and len(search.results) == 3


def test_huge_grid_is_walked_lazily():
    grid = {f"p{i}": list(range(10)) for i in range(30)}
    search = GridSearch(grid, verbose=False)
    assert search.n_combinations == 10**30 and type(search.n_combinations) is int
    tracemalloc.start()
    try:
        search.search(lambda p: sum(p.values()), n_trials=3)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 256 * 1024
    assert [e["params"]["p29"] for e in search.results] == [0, 1, 2]


def test_the_walk_uses_snapshots_of_the_collections():
    depth = [2, 3]
    grid = {"lr": [0.1, 0.2], "depth": depth}
    seen = []

    def growing(p):
        seen.append((p["lr"], p["depth"]))
        depth.append(depth[-1] + 1)  # the caller's list grows during the walk
        grid["lr"].clear()
        return 0.0

    search = GridSearch(grid, verbose=False)
    search.search(growing)
    assert seen == [(0.1, 2), (0.1, 3), (0.2, 2), (0.2, 3)]
    assert search.n_combinations == 4 and len(depth) == 6
    grid["lr"] = [0.5]  # the next call walks the grid as it is now; n_combinations stays as constructed
    seen.clear()
    search.search(growing)
    assert seen == [(0.5, d) for d in range(2, 8)] and search.n_combinations == 4


@pytest.mark.parametrize(
    "args, error, message",
    [
        (
            (collections.OrderedDict(a=[1]),),
            TypeError,
            "Argument 'param_grid' has incorrect type (expected dict, got collections.OrderedDict)",
        ),
        ((None,), TypeError, "Argument 'param_grid' has incorrect type (expected dict, got NoneType)"),
        (({}, None), TypeError, "Argument 'scoring' has incorrect type (expected str, got NoneType)"),
        (({}, "MAX"), ValueError, "scoring must be 'min' or 'max', got: MAX"),
        (({"a": 3},), TypeError, "object of type 'int' has no len()"),
    ],
)
def test_constructor_refusals(caplog, args, error, message):
    caplog.set_level(logging.INFO, LOGGER)
    with pytest.raises(error) as info:
        GridSearch(*args)
    assert str(info.value) == message and lines(caplog) == []


def test_enumeration_errors_propagate():
    search = GridSearch({"a": [1]}, verbose=False)
    search.param_grid = [("a", [1])]  # not a dict any more: refused before the reset
    search.best_score = 0.0
    with pytest.raises(AttributeError):
        search.search(print)
    assert search.best_score == 0.0

    class Sized:
        def __len__(self):
            return 1

    search = GridSearch({"a": Sized()}, verbose=False)
    with pytest.raises(TypeError):
        search.search(print)
    assert search.best_score == math.inf  # the reset came before the enumeration


def test_fields():
    grid = {"a": [1, 2]}
    search = GridSearch(grid, "max", 0)
    assert list(vars(search)) == [
        "param_grid",
        "scoring",
        "verbose",
        "results",
        "best_params",
        "best_score",
        "n_combinations",
    ]
    assert search.param_grid is grid and search.verbose is False and search.n_combinations == 2
