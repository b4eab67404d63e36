"""OptunaTuner on real Optuna studies (in memory and in a sqlite storage), against Optuna used directly; the
settings record, the sampler and pruner choice, optimization, the getters, the plots and the missing library."""

import collections
import dataclasses
import logging
import sys
import threading

import pytest

from korvane.ml.tuning import OptunaConfig, OptunaTuner

optuna = pytest.importorskip("optuna")

LOGGER = "korvane.ml.tuning.optuna_bridge"


def lines(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


@pytest.fixture(autouse=True)
def captured(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    level = optuna.logging.get_verbosity()
    yield
    optuna.logging.set_verbosity(level)


def quadratic(trial):
    x = trial.suggest_float("x", -2, 2)
    return (x - 0.5) ** 2


# ------------------------------------------------------------------ the record and construction


def test_config_record():
    fields = [(f.name, f.default) for f in dataclasses.fields(OptunaConfig)]
    assert fields == [
        ("study_name", "davovad_ad_study"),
        ("direction", "minimize"),
        ("n_trials", 100),
        ("timeout", None),
        ("n_jobs", 1),
        ("sampler", "TPE"),
        ("pruner", "MedianPruner"),
        ("load_if_exists", False),
        ("storage", None),
        ("sampler_kwargs", dataclasses.MISSING),
        ("pruner_kwargs", dataclasses.MISSING),
    ]
    a, b = OptunaConfig(), OptunaConfig()
    assert a == b and a.sampler_kwargs is not b.sampler_kwargs and a.pruner_kwargs is not b.pruner_kwargs
    assert dataclasses.replace(a, n_trials=3).n_trials == 3 and dataclasses.asdict(a)["pruner_kwargs"] == {}
    assert repr(a).startswith("OptunaConfig(study_name='davovad_ad_study', direction='minimize', n_trials=100")
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)


def test_default_tuner(caplog):
    optuna.logging.set_verbosity(optuna.logging.INFO)
    tuner = OptunaTuner()
    assert lines(caplog) == [
        "Created Optuna study: davovad_ad_study",
        "OptunaTuner initialized: study='davovad_ad_study', direction=minimize",
    ]
    assert optuna.logging.get_verbosity() == optuna.logging.WARNING  # process-wide
    assert tuner.optuna is optuna and tuner.optuna_available is True and tuner.config == OptunaConfig()
    assert list(vars(tuner)) == ["config", "optuna", "optuna_available", "study"]
    study = tuner.study
    assert study.study_name == "davovad_ad_study" and study.direction == optuna.study.StudyDirection.MINIMIZE
    assert type(study.sampler) is optuna.samplers.TPESampler and type(study.pruner) is optuna.pruners.MedianPruner
    assert repr(tuner) == "OptunaTuner(study='davovad_ad_study', n_trials=0)"


def test_config_is_held_by_reference():
    config = OptunaConfig(study_name="mine")
    assert OptunaTuner(config).config is config


@pytest.mark.parametrize(
    "sampler, sampler_kwargs, pruner, pruner_kwargs, types, warnings",
    [
        ("TPE", {"seed": 1}, "MedianPruner", {"n_startup_trials": 2}, ("TPESampler", "MedianPruner"), []),
        ("CMA-ES", {"seed": 1}, "PercentilePruner", {"percentile": 25.0}, ("CmaEsSampler", "PercentilePruner"), []),
        (
            "Grid",
            {"search_space": {"x": [0, 1]}},
            "SuccessiveHalvingPruner",
            {},
            ("GridSampler", "SuccessiveHalvingPruner"),
            [],
        ),
        ("Random", {"seed": 3}, "HyperbandPruner", {"max_resource": 9}, ("RandomSampler", "HyperbandPruner"), []),
        ("Random", {}, "NopPruner", {"ignored": True}, ("RandomSampler", "NopPruner"), []),
        (
            "tpe",
            None,
            "Median",
            None,
            ("TPESampler", "MedianPruner"),
            ["Unknown sampler 'tpe', using TPE", "Unknown pruner 'Median', using MedianPruner"],
        ),
    ],
)
def test_sampler_and_pruner_choice(caplog, sampler, sampler_kwargs, pruner, pruner_kwargs, types, warnings):
    if sampler == "CMA-ES":
        pytest.importorskip("cmaes")
    config = OptunaConfig(sampler=sampler, sampler_kwargs=sampler_kwargs, pruner=pruner, pruner_kwargs=pruner_kwargs)
    tuner = OptunaTuner(config)
    assert (type(tuner.study.sampler).__name__, type(tuner.study.pruner).__name__) == types
    assert lines(caplog, logging.WARNING) == warnings
    assert lines(caplog)[-2:] == [
        "Created Optuna study: davovad_ad_study",
        "OptunaTuner initialized: study='davovad_ad_study', direction=minimize",
    ]
    assert [r.levelname for r in caplog.records if r.name == LOGGER][: len(warnings)] == ["WARNING"] * len(warnings)
    assert tuner.optimize(lambda t: t.suggest_int("x", 0, 1), n_trials=2) is not None


@pytest.mark.parametrize(
    "config, error",
    [
        (OptunaConfig(direction="sideways"), ValueError),
        (OptunaConfig(sampler="Grid"), TypeError),
        (OptunaConfig(pruner="PercentilePruner"), TypeError),
        (OptunaConfig(sampler_kwargs={"no_such_option": 1}), TypeError),
        (OptunaConfig(sampler_kwargs=None), TypeError),
        (OptunaConfig(pruner_kwargs=[("n_startup_trials", 1)]), TypeError),
    ],
)
def test_failed_study_creation_raises_the_original(caplog, monkeypatch, config, error):
    raised = []
    real = optuna.create_study

    def spy(**kwargs):
        try:
            return real(**kwargs)
        except Exception as e:
            raised.append(e)
            raise

    monkeypatch.setattr(optuna, "create_study", spy)
    with pytest.raises(error) as info:
        OptunaTuner(config)
    messages = lines(caplog, logging.ERROR)
    assert len(messages) == 1 and messages[0] == f"Failed to create study: {info.value}"
    assert not raised or info.value is raised[0]  # Optuna's own exception object, not a wrapper
    assert "OptunaTuner initialized" not in " ".join(lines(caplog))


def test_sqlite_storage_duplicate_and_continue(tmp_path, caplog):
    storage = f"sqlite:///{tmp_path}/optuna.db"
    first = OptunaTuner(OptunaConfig(study_name="kept", storage=storage, sampler="Random"))
    first.optimize(quadratic, n_trials=3)
    caplog.clear()
    with pytest.raises(optuna.exceptions.DuplicatedStudyError) as info:
        OptunaTuner(OptunaConfig(study_name="kept", storage=storage))
    assert lines(caplog) == [f"Failed to create study: {info.value}"]
    again = OptunaTuner(OptunaConfig(study_name="kept", storage=storage, load_if_exists=True, sampler="Random"))
    assert repr(again) == "OptunaTuner(study='kept', n_trials=3)"
    again.optimize(quadratic, n_trials=2)
    assert repr(again) == "OptunaTuner(study='kept', n_trials=5)" and len(again.get_trials()) == 5
    assert storage not in " ".join(r.getMessage() for r in caplog.records)


def test_seeded_tuner_equals_optuna_used_directly():
    tuner = OptunaTuner(OptunaConfig(sampler_kwargs={"seed": 0}, n_trials=12))
    best = tuner.optimize(quadratic)
    direct = optuna.create_study(sampler=optuna.samplers.TPESampler(seed=0))
    direct.optimize(quadratic, n_trials=12)
    assert [t.params for t in tuner.get_trials()] == [t.params for t in direct.trials]
    assert best == direct.best_params and tuner.get_best_value() == direct.best_value


# ------------------------------------------------------------------ optimize and the getters


def test_optimize_lines_and_trial_counts(caplog):
    tuner = OptunaTuner(OptunaConfig(sampler="Random", sampler_kwargs={"seed": 1}))
    caplog.clear()
    best = tuner.optimize(quadratic)
    assert len(tuner.get_trials()) == 100
    messages = lines(caplog)
    assert messages == [
        "Starting optimization: n_trials=100, timeout=None, n_jobs=1",
        f"Optimization complete. Best value: {tuner.get_best_value():.6f}, Best params: {best}",
    ]
    caplog.clear()
    tuner.config.n_trials = 7
    tuner.optimize(quadratic, n_trials=0, timeout=0)
    tuner.optimize(quadratic, n_trials=20.9, timeout=60.5)
    assert len(tuner.get_trials()) == 127
    assert [m for m in lines(caplog) if m.startswith("Starting")] == [
        "Starting optimization: n_trials=7, timeout=None, n_jobs=1",
        "Starting optimization: n_trials=20, timeout=60, n_jobs=1",
    ]


def test_best_value_line_has_six_decimals(caplog):
    tuner = OptunaTuner(OptunaConfig(direction="maximize"))
    assert tuner.optimize(lambda t: 0.5 + 0 * t.suggest_float("x", 0, 1), n_trials=1) == tuner.get_best_params()
    assert lines(caplog)[-1].startswith("Optimization complete. Best value: 0.500000, Best params: {'x': ")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"n_trials": "20"}, "Argument 'n_trials' has incorrect type (expected int, got str)"),
        ({"timeout": []}, "Argument 'timeout' has incorrect type (expected int, got list)"),
        ({"callbacks": ()}, "Argument 'callbacks' has incorrect type (expected list, got tuple)"),
        (
            {"callbacks": collections.UserList()},
            "Argument 'callbacks' has incorrect type (expected list, got UserList)",
        ),
    ],
)
def test_optimize_argument_types(caplog, kwargs, message):
    tuner = OptunaTuner()
    caplog.clear()
    with pytest.raises(TypeError) as info:
        tuner.optimize(quadratic, **kwargs)
    assert str(info.value) == message and lines(caplog) == [] and tuner.get_trials() == []


def test_configured_count_that_is_no_number(caplog):
    tuner = OptunaTuner(OptunaConfig(n_trials="many"))
    caplog.clear()
    with pytest.raises(TypeError, match=r"expected int, got str"):
        tuner.optimize(quadratic)
    assert lines(caplog) == []


def test_callbacks_reach_the_study_and_threads_run_trials():
    seen, threads = [], set()

    def objective(trial):
        threads.add(threading.get_ident())
        return trial.suggest_float("x", 0, 1)

    tuner = OptunaTuner(OptunaConfig(sampler="Random", n_jobs=2))
    tuner.optimize(objective, n_trials=8, callbacks=[lambda study, trial: seen.append(trial.number)])
    assert sorted(seen) == list(range(8)) and len(tuner.get_trials()) == 8
    assert threading.get_ident() not in threads


class Boom(Exception):
    pass


def test_objective_error_is_logged_and_reraised(caplog):
    tuner = OptunaTuner()
    error = Boom("database at postgresql://ml:hunter2@db/optuna went away")

    def failing(trial):
        raise error

    caplog.clear()
    with pytest.raises(Boom) as info:
        tuner.optimize(failing, n_trials=3)
    assert info.value is error
    assert lines(caplog, logging.ERROR) == [
        "Error during optimization: database at postgresql://***@db/optuna went away"
    ]


def test_every_trial_pruned(caplog):
    tuner = OptunaTuner()

    def pruned(trial):
        raise optuna.TrialPruned()

    caplog.clear()
    with pytest.raises(ValueError) as info:
        tuner.optimize(pruned, n_trials=3)
    assert lines(caplog, logging.ERROR) == [f"Error during optimization: {info.value}"]
    assert [t.state for t in tuner.get_trials()] == [optuna.trial.TrialState.PRUNED] * 3


def test_getters_with_a_study():
    pandas = pytest.importorskip("pandas")
    tuner = OptunaTuner(OptunaConfig(direction="maximize"))
    with pytest.raises(ValueError):
        tuner.get_best_value()  # no completed trial: Optuna's error, unchanged
    tuner.optimize(lambda t: t.suggest_int("n", 1, 3), n_trials=5)
    tuner.optimize(lambda t: t.suggest_int("n", 1, 3), n_trials=5)
    assert repr(tuner) == "OptunaTuner(study='davovad_ad_study', n_trials=10)"
    assert type(tuner.get_best_value()) is float and tuner.get_best_value() == tuner.study.best_value
    assert tuner.get_best_params() == tuner.study.best_params and tuner.get_best_trial() == tuner.study.best_trial
    frame = tuner.get_trials_dataframe()
    assert isinstance(frame, pandas.DataFrame) and len(frame) == 10


def test_internal_steps_go_through_the_object():
    calls = []

    class Recording(OptunaTuner):
        def _create_sampler(self):
            calls.append("sampler")
            return super()._create_sampler()

        def _create_pruner(self):
            calls.append("pruner")
            return super()._create_pruner()

    tuner = Recording()
    tuner._create_study()
    assert calls == ["sampler", "pruner", "sampler", "pruner"]


# ------------------------------------------------------------------ plots


@pytest.fixture
def plotted():
    pytest.importorskip("plotly")
    tuner = OptunaTuner(OptunaConfig(sampler="Random", sampler_kwargs={"seed": 2}))
    tuner.optimize(lambda t: t.suggest_float("x", 0, 1) + t.suggest_float("y", 0, 1), n_trials=6)
    return tuner


PLOTS = [
    ("plot_optimization_history", "optimization history", "optimization history"),
    ("plot_param_importances", "parameter importances", "parameter importances"),
    ("plot_parallel_coordinate", "parallel coordinate plot", "parallel coordinate"),
]


@pytest.mark.parametrize("method, saved, failed", PLOTS)
def test_plots_show_without_a_path(plotted, caplog, monkeypatch, method, saved, failed):
    import plotly.basedatatypes

    shown = []
    monkeypatch.setattr(plotly.basedatatypes.BaseFigure, "show", lambda self, *a, **k: shown.append(self))
    caplog.clear()
    assert getattr(plotted, method)() is None and getattr(plotted, method)("") is None
    assert len(shown) == 2 and lines(caplog) == []


def image_engine():
    try:
        import kaleido  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("method, saved, failed", PLOTS)
def test_plots_saved_as_png(plotted, caplog, tmp_path, method, saved, failed):
    if not image_engine():
        pytest.skip("plotly's image export engine (kaleido) is not installed")
    path = str(tmp_path / f"{method}.png")
    caplog.clear()
    try:
        getattr(plotted, method)(path)
    except Exception as e:  # pragma: no cover - the export engine could not start
        pytest.skip(f"image export failed: {e}")
    if lines(caplog, logging.ERROR):
        pytest.skip("image export failed: " + lines(caplog)[0])
    assert lines(caplog) == [f"Saved {saved} to {path}"]
    assert open(path, "rb").read(8) == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("method, saved, failed", PLOTS)
def test_failing_export_is_one_error_line(plotted, caplog, tmp_path, monkeypatch, method, saved, failed):
    import plotly.basedatatypes

    def refuse(self, path, *args, **kwargs):
        raise OSError(f"cannot write {path}")

    monkeypatch.setattr(plotly.basedatatypes.BaseFigure, "write_image", refuse)
    caplog.clear()
    path = str(tmp_path / "missing" / "plot.png")
    assert getattr(plotted, method)(path) is None
    assert lines(caplog) == [f"Error plotting {failed}: cannot write {path}"]


def test_plot_argument_type_and_missing_plotting_library(plotted, caplog, monkeypatch):
    with pytest.raises(TypeError, match=r"Argument 'save_path' has incorrect type \(expected str, got int\)"):
        plotted.plot_optimization_history(123)
    monkeypatch.setitem(sys.modules, "optuna.visualization", None)
    caplog.clear()
    plotted.plot_param_importances()
    assert lines(caplog) == [
        "Error plotting parameter importances: import of optuna.visualization halted; None in sys.modules"
    ]


# ------------------------------------------------------------------ without Optuna


def test_without_optuna(monkeypatch, caplog, recwarn):
    monkeypatch.setitem(sys.modules, "optuna", None)
    tuner = OptunaTuner(OptunaConfig(study_name="offline"))
    missing = "Optuna not available. Install with: pip install optuna\nTuner will not function without Optuna."
    assert lines(caplog) == [missing]
    # Seen without logging set up, once: at construction, not again when optimize returns {}.
    assert [(w.category, str(w.message), w.filename) for w in recwarn] == [(RuntimeWarning, missing, __file__)]
    assert (tuner.optuna, tuner.optuna_available, tuner.study) == (None, False, None)
    caplog.clear()
    assert tuner._create_study() is None and lines(caplog) == []
    assert tuner.optimize(quadratic) == {}
    assert lines(caplog) == ["Optuna not available or study not created"]
    assert (tuner.get_best_params(), tuner.get_trials()) == ({}, [])
    assert (tuner.get_best_value(), tuner.get_best_trial(), tuner.get_trials_dataframe()) == (None, None, None)
    caplog.clear()
    for method, _, _ in PLOTS:
        assert getattr(tuner, method)("x.png") is None
    assert lines(caplog) == ["Cannot plot: Optuna not available or no study"] * 3
    assert repr(tuner) == "OptunaTuner(study='offline', not initialized)"
    with pytest.raises(TypeError):
        tuner.optimize(quadratic, callbacks=())  # argument checks come first
    assert len(recwarn) == 1
