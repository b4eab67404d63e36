"""The search loop shared by RandomSearch, GridSearch and BayesianOptimizer's random fallback: one table of
scripted objectives run through all three, with the exact log lines each writes; then the ranking of results
and the typed read-outs."""

import collections
import logging
import math
import sys

import numpy as np
import pytest

from korvane.ml.tuning import BayesianOptimizer, GridSearch, RandomSearch

INF = math.inf
NAN = math.nan


class Unformattable:
    """Beats every float, but cannot be written with six decimals."""

    def __lt__(self, other):
        return True

    def __gt__(self, other):
        return True

    def __format__(self, spec):
        raise ValueError("no decimals here")

    def __repr__(self):
        return "Unformattable()"


class Failure(Exception):
    pass


class Script:
    """An objective answering the scripted outcomes in call order; an exception instance is raised."""

    def __init__(self, outcomes):
        self.outcomes = list(outcomes)
        self.calls = []

    def __call__(self, params):
        self.calls.append(params)
        outcome = self.outcomes[len(self.calls) - 1]
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


def fmt(score):
    return format(score, ".6f")


class Random:
    logger = "korvane.ml.tuning.sampled_search"

    @staticmethod
    def make(scoring, verbose, n):
        return RandomSearch({"x": ("uniform", 0, 1)}, scoring, 0, verbose)

    @staticmethod
    def run(searcher, objective, n):
        return searcher.search(objective, n)

    @staticmethod
    def start(n):
        return [f"Starting random search with {n} trials"]

    @staticmethod
    def new_best(call, completed, n, score):
        return f"Trial {call}/{n}: New best score = {fmt(score)}"

    @staticmethod
    def error(call, params, text):
        return f"Error in trial {call} with params {params}: {text}"

    @staticmethod
    def end(best, params):
        return [f"Random search complete. Best score: {fmt(best)}, Best params: {params}"]

    trial_key = "index"


class Grid:
    logger = "korvane.ml.tuning.exhaustive_search"

    @staticmethod
    def make(scoring, verbose, n):
        return GridSearch({"x": list(range(n))}, scoring, verbose)

    @staticmethod
    def run(searcher, objective, n):
        return searcher.search(objective, n)

    @staticmethod
    def start(n):
        return [f"Starting grid search over {n} combinations"]

    @staticmethod
    def new_best(call, completed, n, score):
        return f"Trial {completed}/{n}: New best score = {fmt(score)}"

    @staticmethod
    def error(call, params, text):
        return f"Error evaluating params {params}: {text}"

    @staticmethod
    def end(best, params):
        return [f"Grid search complete. Best score: {fmt(best)}, Best params: {params}"]

    trial_key = "completed"


class Fallback:
    logger = "korvane.ml.tuning.gp_search"

    @staticmethod
    def make(scoring, verbose, n):
        saved = sys.modules.get("bayes_opt", ...)
        sys.modules["bayes_opt"] = None
        try:
            return BayesianOptimizer({"x": (0, 1)}, scoring, 0, int(verbose))
        finally:
            if saved is ...:
                del sys.modules["bayes_opt"]
            else:
                sys.modules["bayes_opt"] = saved

    @staticmethod
    def run(searcher, objective, n):
        return searcher.optimize(objective, n)

    @staticmethod
    def start(n):
        return []

    @staticmethod
    def new_best(call, completed, n, score):
        return f"Trial {call}: New best = {fmt(score)}"

    @staticmethod
    def error(call, params, text):
        return f"Error in trial {call}: {text}"

    @staticmethod
    def end(best, params):
        return []

    trial_key = None


SEARCHERS = [pytest.param(Random, id="random"), pytest.param(Grid, id="grid"), pytest.param(Fallback, id="fallback")]

NONE_LT = "'<' not supported between instances of 'NoneType' and 'float'"

# scoring, outcomes, the call whose setting is best (None: none), the best score, announced calls, error texts
CASES = [
    ("min", [0.5, 0.2, 0.2, 0.9], 1, 0.2, [0, 1], {}),
    ("max", [0.5, 0.9, 0.9], 1, 0.9, [0, 1], {}),
    ("min", [NAN, 0.3, NAN], 1, 0.3, [1], {}),
    ("min", [INF, INF], None, INF, [], {}),
    ("max", [-INF, NAN], None, -INF, [], {}),
    ("min", [None, 0.4], 1, 0.4, [1], {0: NONE_LT}),
    ("max", [3, 2], 0, 3, [0], {}),
    (
        "min",
        [Failure("boom"), Failure("at https://u:pw@db/x"), Failure("")],
        None,
        INF,
        [],
        {0: "boom", 1: "at https://***@db/x", 2: ""},
    ),
    ("min", [Unformattable(), 0.05], 1, 0.05, [1], {0: "no decimals here"}),
]


@pytest.mark.parametrize("kind", SEARCHERS)
@pytest.mark.parametrize("scoring, outcomes, best_call, best_score, announced, errors", CASES)
def test_trial_rules(kind, caplog, scoring, outcomes, best_call, best_score, announced, errors):
    caplog.set_level(logging.DEBUG, kind.logger)
    n = len(outcomes)
    searcher = kind.make(scoring, True, n)
    caplog.clear()
    objective = Script(outcomes)
    got_params, got_score = kind.run(searcher, objective, n)
    assert len(objective.calls) == n
    expected_params = None if best_call is None else objective.calls[best_call]
    assert got_params == expected_params
    if best_call is not None:
        assert got_params is not objective.calls[best_call]  # a shallow copy
    assert got_score == best_score and type(got_score) is type(best_score)
    assert searcher.best_params == got_params and searcher.get_best_score() == float(best_score)

    recorded = [c for c, o in enumerate(outcomes) if not isinstance(o, Exception)]
    scores = [e["score"] for e in searcher.results]
    assert len(scores) == len(recorded) and all(s is outcomes[c] for s, c in zip(scores, recorded))
    assert all(e["params"] is objective.calls[c] for e, c in zip(searcher.results, recorded))
    completed_before = [sum(1 for k in range(c) if k not in errors) for c in range(n)]
    if kind.trial_key is None:
        assert all(list(e) == ["params", "score"] for e in searcher.results)
    else:
        numbers = [c if kind.trial_key == "index" else completed_before[c] for c in recorded]
        assert [e["trial"] for e in searcher.results] == numbers
        assert all(list(e) == ["params", "score", "trial"] for e in searcher.results)

    expected = kind.start(n)
    for c in range(n):
        if c in errors:
            expected.append(kind.error(c, objective.calls[c], errors[c]))
        elif c in announced:
            expected.append(kind.new_best(c, completed_before[c], n, outcomes[c]))
    expected += kind.end(best_score, expected_params)
    if kind is Fallback:
        expected.insert(0, "Using random search fallback")
    ours = [r for r in caplog.records if r.name == kind.logger]
    assert [r.getMessage() for r in ours] == expected
    assert [r.levelname for r in ours if r.levelname == "ERROR"] == ["ERROR"] * len(errors)


@pytest.mark.parametrize("kind", SEARCHERS)
def test_quiet_search_logs_only_failures(kind, caplog):
    caplog.set_level(logging.DEBUG, kind.logger)
    searcher = kind.make("min", False, 3)
    caplog.clear()
    objective = Script([0.3, Failure("x"), 0.1])
    kind.run(searcher, objective, 3)
    ours = [r for r in caplog.records if r.name == kind.logger]
    expected = ["Using random search fallback"] if kind is Fallback else []
    assert [r.getMessage() for r in ours] == expected + [kind.error(1, objective.calls[1], "x")]
    assert ours[-1].levelname == "ERROR"


@pytest.mark.parametrize("kind", SEARCHERS)
def test_second_call_resets_the_best_score_only(kind):
    searcher = kind.make("min", False, 1)
    first = kind.run(searcher, Script([0.1]), 1)
    second = kind.run(searcher, Script([0.5]), 1)
    assert second[1] == 0.5 and second[0] == searcher.results[1]["params"] and first[1] == 0.1
    third = kind.run(searcher, Script([Failure("x")]), 1)
    assert third == (second[0], INF) and [e["score"] for e in searcher.results] == [0.1, 0.5]


def test_trial_counts():
    random = RandomSearch({"x": ("uniform", 0, 1)}, verbose=False)
    for n, calls in [(0, 0), (-3, 0), (2.9, 2), (True, 1)]:
        objective = Script([0.5] * 3)
        assert random.search(objective, n)[1] == (0.5 if calls else INF) and len(objective.calls) == calls
    grid = GridSearch({"x": [1, 2, 3]}, "max", False)
    for n, calls in [(None, 3), (0, 3), (-1, 1), (2.9, 2), (5, 3)]:
        objective = Script([0.5] * 3)
        grid.search(objective, n)
        assert len(objective.calls) == calls
    fallback = Fallback.make("max", False, 0)
    for n, calls in [(0, 0), (-2, 0), (2.9, 2)]:
        objective = Script([0.5] * 3)
        fallback.optimize(objective, n)
        assert len(objective.calls) == calls
    fresh = Fallback.make("max", False, 0)
    assert fresh.optimize(Script([]), 0) == (None, -INF)


@pytest.mark.parametrize(
    "call",
    [
        lambda: RandomSearch({}).search(print, "3"),
        lambda: GridSearch({}).search(print, "3"),
        lambda: Fallback.make("min", True, 0).optimize(print, "3"),
        lambda: Fallback.make("min", True, 0)._sampled_search_fallback(print, [3]),
    ],
)
def test_trial_count_type(call, caplog):
    with pytest.raises(TypeError, match=r"Argument 'n_trials' has incorrect type \(expected int, got (str|list)\)"):
        call()


def test_not_callable_objective_fails_every_trial(caplog):
    caplog.set_level(logging.ERROR)
    search = RandomSearch({}, verbose=False)
    assert search.search(42, 2) == (None, INF)
    assert [r.getMessage() for r in caplog.records] == [
        "Error in trial 0 with params {}: 'int' object is not callable",
        "Error in trial 1 with params {}: 'int' object is not callable",
    ]


def test_draw_errors_propagate_after_the_reset():
    search = RandomSearch({"x": ("bogus", 0, 1)}, verbose=False)
    search.best_score = 0.0
    with pytest.raises(ValueError, match="Unknown distribution type: bogus"):
        search.search(lambda p: 1.0, 2)
    assert search.best_score == INF and search.results == []


def test_keyboard_interrupt_is_not_caught():
    def interrupted(params):
        raise KeyboardInterrupt

    for searcher, run in [
        (RandomSearch({}), lambda s: s.search(interrupted, 2)),
        (GridSearch({"x": [1, 2]}), lambda s: s.search(interrupted)),
        (Fallback.make("min", True, 0), lambda s: s.optimize(interrupted, 2)),
    ]:
        with pytest.raises(KeyboardInterrupt):
            run(searcher)


# ------------------------------------------------------------------ ranking and read-outs


def entries(*scores):
    return [{"params": {"i": i}, "score": s, "trial": i} for i, s in enumerate(scores)]


RANKERS = [
    pytest.param(lambda scoring: RandomSearch({}, scoring, verbose=False), id="random"),
    pytest.param(lambda scoring: GridSearch({}, scoring, False), id="grid"),
]


@pytest.mark.parametrize("make", RANKERS)
@pytest.mark.parametrize(
    "scoring, scores, k, order",
    [
        ("max", (0.5, 0.9, 0.5), 5, [1, 0, 2]),
        ("min", (0.5, 0.9, 0.5), 5, [0, 2, 1]),
        ("min", (0.5, 0.9, 0.5), 10, [0, 2, 1]),
        ("min", (0.5, 0.9, 0.5), 0, []),
        ("max", (0.5, 0.9, 0.5), -1, [1, 0]),
        ("max", (0.5, 0.9, 0.5), 1.9, [1]),
        ("min", (NAN, 0.5, 0.2, NAN), 5, [2, 1, 0, 3]),
        ("max", (NAN, 0.5, np.float64(NAN), 0.7), 5, [3, 1, 0, 2]),
        ("max", (3, 2.5, True), 2, [0, 1]),
        ("min", (), 3, []),
    ],
)
def test_top_k(make, scoring, scores, k, order):
    searcher = make(scoring)
    searcher.results = entries(*scores)
    top = searcher.get_top_k(k)
    assert [e["trial"] for e in top] == order
    assert all(a is searcher.results[i] for a, i in zip(top, order))
    if not any(isinstance(s, float) and math.isnan(s) for s in scores):  # Python's own stable sort
        reference = sorted(searcher.results, key=lambda e: e["score"], reverse=scoring == "max")
        assert top == reference[: int(k)]


@pytest.mark.parametrize("make", RANKERS)
@pytest.mark.parametrize(
    "results, k, error",
    [
        (entries(0.5, None), 5, TypeError),
        ([{"params": {}, "trial": 0}, {"params": {}, "score": 1.0, "trial": 1}], 5, KeyError),
        (entries(0.5), "2", TypeError),
        (entries(0.5), None, TypeError),
    ],
)
def test_top_k_errors(make, results, k, error):
    searcher = make("min")
    searcher.results = results
    with pytest.raises(error):
        searcher.get_top_k(k)


READERS = RANKERS + [pytest.param(lambda scoring: Fallback.make(scoring, False, 0), id="fallback")]


@pytest.mark.parametrize("make", READERS)
def test_typed_read_outs(make):
    searcher = make("min")
    assert (searcher.get_best_params(), searcher.get_best_score()) == (None, None)
    searcher.best_score = np.float32(0.5)
    assert type(searcher.get_best_score()) is float and searcher.get_best_score() == 0.5
    searcher.best_score = 3
    assert searcher.get_best_score() == 3.0 and type(searcher.get_best_score()) is float
    searcher.best_score = "0.5"
    with pytest.raises(TypeError, match="^Expected float, got str$"):
        searcher.get_best_score()
    params = {"a": 1}
    searcher.best_params = params
    assert searcher.get_best_params() is params
    searcher.best_params = collections.OrderedDict(a=1)
    with pytest.raises(TypeError, match="^Expected dict, got collections.OrderedDict$"):
        searcher.get_best_params()
    searcher.results = (1, 2)
    if isinstance(searcher, BayesianOptimizer):
        assert searcher.get_results() == (1, 2)  # unchecked
    else:
        with pytest.raises(TypeError, match="^Expected list, got tuple$"):
            searcher.get_results()
        searcher.results = None
        assert searcher.get_results() is None


def test_best_params_is_a_copy_and_read_out_is_the_object():
    search = GridSearch({"x": [1]}, "min", False)
    search.search(lambda p: 0.5)
    best = search.get_best_params()
    best["y"] = 2
    assert search.best_params == {"x": 1, "y": 2} and search.results[0]["params"] == {"x": 1}
    search.results[0]["params"]["z"] = 3
    assert "z" not in search.best_params
