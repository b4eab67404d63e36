"""Sums, means and population variances in NumPy's summation order, bit for bit."""

import numpy as np
import pytest

from korvane._testing import native_engine as ne


@pytest.mark.parametrize("scale", [1e-3, 1.0, 1e6])
def test_matches_numpy_on_every_length(scale):
    rng = np.random.default_rng(7)
    for n in range(1, 401):
        values = rng.normal(size=n) * scale + rng.uniform(-1, 1)
        assert ne.pairwise_stats(values.tolist()) == (np.sum(values), np.mean(values), np.var(values)), n


@pytest.mark.parametrize(
    "values, mean",
    [
        ([0.1] * 10, 0.1),
        ([0.05] * 10, 0.05),
        ([0.05] * 20, 0.05000000000000001),
    ],
)
def test_repeated_values_keep_strict_boundaries(values, mean):
    assert ne.pairwise_stats(values)[1] == mean
    assert sum(values) / len(values) != mean or len(values) == 20
