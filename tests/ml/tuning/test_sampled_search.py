"""RandomSearch's construction and sampling, with NumPy's own RandomState as the reference for every draw."""

import collections
import functools
import logging

import numpy as np
import pytest

from builders.logs import messages
from korvane.ml.tuning import RandomSearch

LOGGER = "korvane.ml.tuning.sampled_search"

SPACE = {
    "lr": ("log_uniform", 1e-4, 1e-1),
    "dropout": ("uniform", 0.1, 0.5),
    "n_layers": ("int_uniform", 2, 5),
    "activation": ("choice", ["relu", "tanh", "sigmoid"]),
}


lines = functools.partial(messages, logger=LOGGER)


def reference_configurations(seed, count):
    """The same draws written by hand against numpy.random.RandomState, in the search space's order."""
    rs = np.random.RandomState(seed)
    out = []
    for _ in range(count):
        out.append(
            {
                "lr": np.exp(rs.uniform(np.log(1e-4), np.log(1e-1))),
                "dropout": rs.uniform(0.1, 0.5),
                "n_layers": rs.randint(2, 6),
                "activation": rs.choice(["relu", "tanh", "sigmoid"]),
            }
        )
    return out


def typed(config):
    return [(k, type(v), v) for k, v in config.items()]


def test_seeded_draws_are_numpys_own_sequence(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    search = RandomSearch(SPACE, random_seed=42)
    drawn = [search._sample_params() for _ in range(4)]
    assert [typed(c) for c in drawn] == [typed(c) for c in reference_configurations(42, 4)]
    assert [type(v) for v in drawn[0].values()] == [np.float64, float, int, np.str_]
    assert lines(caplog) == ["RandomSearch initialized: 4 parameters, seed=42"]
    caplog.clear()
    truncated = RandomSearch(SPACE, "max", 42.9, 0)  # 42.9 seeds as 42; verbose is a truth value
    assert [typed(truncated._sample_params()) for _ in range(4)] == [typed(c) for c in drawn]
    assert lines(caplog) == ["RandomSearch initialized: 4 parameters, seed=42"] and truncated.verbose is False
    swapped = RandomSearch(dict(reversed(list(SPACE.items()))), random_seed=42)
    assert swapped._sample_params() != drawn[0]


def test_search_draws_each_trial_through_sample_params():
    search = RandomSearch(SPACE, random_seed=7, verbose=False)
    search.search(lambda p: p["dropout"], 3)
    assert [typed(e["params"]) for e in search.results] == [typed(c) for c in reference_configurations(7, 3)]


def test_fields_after_construction():
    space = {}
    search = RandomSearch(space)
    assert list(vars(search)) == [
        "param_distributions",
        "scoring",
        "verbose",
        "rng",
        "results",
        "best_params",
        "best_score",
    ]
    assert search.param_distributions is space and (search.scoring, search.verbose) == ("min", True)
    assert type(search.rng) is np.random.RandomState
    assert (search.results, search.best_params, search.best_score) == ([], None, None)


@pytest.mark.parametrize(
    "args, error, message",
    [
        (({}, "min", "42"), TypeError, "Argument 'random_seed' has incorrect type (expected int, got str)"),
        (
            (collections.OrderedDict(), "min", "42"),
            TypeError,  # the seed is checked first
            "Argument 'random_seed' has incorrect type (expected int, got str)",
        ),
        (
            (collections.OrderedDict(SPACE),),
            TypeError,
            "Argument 'param_distributions' has incorrect type (expected dict, got collections.OrderedDict)",
        ),
        ((None, None), TypeError, "Argument 'param_distributions' has incorrect type (expected dict, got NoneType)"),
        (({}, None), TypeError, "Argument 'scoring' has incorrect type (expected str, got NoneType)"),
        (({}, "MAX"), ValueError, "scoring must be 'min' or 'max', got: MAX"),
        (({}, "min", -1), ValueError, "Seed must be between 0 and 2**32 - 1"),  # NumPy's own refusal
    ],
)
def test_constructor_refusals(caplog, args, error, message):
    caplog.set_level(logging.INFO, LOGGER)
    with pytest.raises(error) as info:
        RandomSearch(*args)
    assert str(info.value) == message and lines(caplog) == []


@pytest.mark.parametrize(
    "distribution, check",
    [
        (("int_uniform", 3, 3), lambda v: type(v) is int and v == 3),
        (("uniform", 0.1, 0.5, 99), lambda v: type(v) is float and 0.1 <= v < 0.5),
        (("log_uniform", 1e-4, 1e-1), lambda v: type(v) is np.float64 and 1e-4 <= v <= 1e-1),
        (("normal", 0.0, 1.0), lambda v: type(v) is float),
        (("choice", ["relu", "tanh"]), lambda v: type(v) is np.str_ and v in ("relu", "tanh")),
        (("choice", [16, 32, 64]), lambda v: isinstance(v, np.integer) and v in (16, 32, 64)),
        (("int_uniform", 2, 5.0), lambda v: type(v) is int),  # a float bound: NumPy decides
    ],
)
def test_value_of_each_kind(distribution, check):
    search = RandomSearch({}, random_seed=3)
    assert all(check(search._sample_parameter(distribution)) for _ in range(20))


def test_int_uniform_includes_both_ends():
    search = RandomSearch({}, random_seed=0)
    assert {search._sample_parameter(("int_uniform", 2, 5)) for _ in range(200)} == {2, 3, 4, 5}


class Kind(str):
    pass


@pytest.mark.parametrize(
    "distribution, error, message",
    [
        (["uniform", 0.1, 0.5], TypeError, "Argument 'distribution' has incorrect type (expected tuple, got list)"),
        (
            collections.namedtuple("D", "kind low high")("uniform", 0, 1),
            TypeError,
            "Argument 'distribution' has incorrect type (expected tuple, got D)",
        ),
        (("Uniform", 0, 1), ValueError, "Unknown distribution type: Uniform"),
        ((3, 0, 1), ValueError, "Unknown distribution type: 3"),
        ((), ValueError, "Distribution () needs 1 elements, got 0"),
        (("uniform", 0.1), ValueError, "Distribution ('uniform', 0.1) needs 3 elements, got 2"),
        (("choice",), ValueError, "Distribution ('choice',) needs 2 elements, got 1"),
        (("normal", 0, -1.0), ValueError, "scale < 0"),  # NumPy's own error for the stored arguments
    ],
)
def test_bad_distributions_leave_the_generator_untouched(distribution, error, message):
    search = RandomSearch({}, random_seed=5)
    with pytest.raises(error) as info:
        search._sample_parameter(distribution)
    assert str(info.value) == message
    assert search._sample_parameter(("uniform", 0, 1)) == np.random.RandomState(5).uniform(0, 1)


def test_kind_compares_by_equality():
    search = RandomSearch({}, random_seed=5)
    assert search._sample_parameter((Kind("uniform"), 0, 1)) == np.random.RandomState(5).uniform(0, 1)


def test_search_space_and_generator_are_read_at_each_draw():
    space = {"a": ("uniform", 0, 1)}
    search = RandomSearch(space, random_seed=1)
    assert RandomSearch({}, random_seed=1)._sample_params() == {}
    space["b"] = ("int_uniform", 0, 9)
    rs = np.random.RandomState(1)
    assert search._sample_params() == {"a": rs.uniform(0, 1), "b": rs.randint(0, 10)}
    del space["a"]
    search.rng = np.random.RandomState(9)
    assert search._sample_params() == {"b": np.random.RandomState(9).randint(0, 10)}
    empty = RandomSearch({}, random_seed=1)
    assert empty._sample_params() == {} and empty.rng.uniform() == np.random.RandomState(1).uniform()


def test_sampling_goes_through_the_object():
    class Fixed(RandomSearch):
        def _sample_parameter(self, distribution):
            return distribution[0]

    assert Fixed({"a": ("uniform", 0, 1), "b": ("choice", [1])})._sample_params() == {"a": "uniform", "b": "choice"}
