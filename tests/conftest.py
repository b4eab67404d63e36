"""Suite-wide fixtures."""

import logging

import pytest

pytest_plugins = ["fakes.plugin"]


@pytest.fixture
def log(caplog, request):
    """caplog, recording the test module's LOGGER from DEBUG up."""
    caplog.set_level(logging.DEBUG, logger=request.module.LOGGER)
    return caplog
