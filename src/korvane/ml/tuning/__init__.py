"""Hyperparameter tuning: grid, random and Bayesian search, and Optuna studies."""

from korvane.ml.tuning.exhaustive_search import GridSearch
from korvane.ml.tuning.gp_search import BayesianOptimizer
from korvane.ml.tuning.optuna_bridge import OptunaConfig, OptunaTuner
from korvane.ml.tuning.sampled_search import RandomSearch

__all__ = ["GridSearch", "RandomSearch", "BayesianOptimizer", "OptunaTuner", "OptunaConfig"]
